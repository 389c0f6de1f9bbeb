#include "ui/widgets/shell_tree.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStandardPaths>

#include <algorithm>
#include <string_view>

#include "platform/mount_table.h"

namespace Kestrin::UI {

struct ShellTreeModel::Node {
    ShellTreeItem record;
    Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;
    bool has_children = false;
    bool removable = false;
    int state = kUnchecked;
    // The row of this node in its parent.
    int Row() const {
        if (!parent) return 0;
        for (size_t i = 0; i < parent->children.size(); ++i) {
            if (parent->children[i].get() == this) return int(i);
        }
        return 0;
    }
};

namespace {

// Reserved places first, then the computer, then folders before files, then by name
// without regard to case.
bool Before(const ShellTreeItem& a, const ShellTreeItem& b) {
    auto rank = [](int kind) {
        switch (kind) {
            case ShellTreeItem::kProfileFolder: return 0;
            case ShellTreeItem::kDocumentsFolder: return 1;
            case ShellTreeItem::kComputer: return 2;
            case ShellTreeItem::kFile: return 4;
            default: return 3;
        }
    };
    if (rank(a.kind) != rank(b.kind)) return rank(a.kind) < rank(b.kind);
    return a.display_name.compare(b.display_name, Qt::CaseInsensitive) < 0;
}

class WaitCursor {
  public:
    WaitCursor() {
        if (qobject_cast<QApplication*>(QCoreApplication::instance()))
            QApplication::setOverrideCursor(Qt::WaitCursor), active_ = true;
    }
    ~WaitCursor() {
        if (active_) QApplication::restoreOverrideCursor();
    }

  private:
    bool active_ = false;
};

}  // namespace

ShellTreeModel::ShellTreeModel(std::vector<ShellTreePlace> places, QObject* parent)
    : QAbstractItemModel(parent), root_(std::make_unique<Node>()), places_(std::move(places)) {
    auto computer = std::make_unique<Node>();
    computer->record = {ShellTreeItem::kComputer, tr("Computer"), QString(), QString()};
    computer->parent = root_.get();
    computer->has_children = true;
    root_->children.push_back(std::move(computer));
}

ShellTreeModel::~ShellTreeModel() = default;

std::vector<ShellTreePlace> ShellTreeModel::DefaultPlaces() {
    std::vector<ShellTreePlace> places;
    places.push_back({QStringLiteral("/"), QStringLiteral("/"), false});
    const QString home = QDir::homePath();
    if (!home.isEmpty() && home != QLatin1String("/"))
        places.push_back({home, QFileInfo(home).fileName(), false});
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (mounts.open(QIODevice::ReadOnly)) {
        const QByteArray table = mounts.readAll();
        for (const platform::MountEntry& mount : platform::ParseMountInfo(std::string_view(table.data(), table.size()))) {
            const QString path = QString::fromStdString(mount.point);
            if (path.startsWith(QLatin1String("/media/")) || path.startsWith(QLatin1String("/run/media/")))
                places.push_back({path, QFileInfo(path).fileName(), true});
        }
    }
    return places;
}

ShellTreeModel::Node* ShellTreeModel::NodeOf(const QModelIndex& index) const {
    return index.isValid() ? static_cast<Node*>(index.internalPointer()) : root_.get();
}

QModelIndex ShellTreeModel::IndexOf(Node* node) const {
    if (!node || node == root_.get()) return {};
    return createIndex(node->Row(), 0, node);
}

QModelIndex ShellTreeModel::RootIndex() const { return IndexOf(root_->children.front().get()); }

const ShellTreeItem* ShellTreeModel::Record(const QModelIndex& index) const {
    return index.isValid() ? &NodeOf(index)->record : nullptr;
}

int ShellTreeModel::CheckState(const QModelIndex& index) const {
    return index.isValid() ? NodeOf(index)->state : kNoState;
}

bool ShellTreeModel::IsLoaded(const QModelIndex& index) const {
    return !NodeOf(index)->children.empty();
}

QModelIndex ShellTreeModel::index(int row, int column, const QModelIndex& parent) const {
    Node* node = NodeOf(parent);
    if (column != 0 || row < 0 || row >= int(node->children.size())) return {};
    return createIndex(row, 0, node->children[size_t(row)].get());
}

QModelIndex ShellTreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) return {};
    return IndexOf(NodeOf(child)->parent);
}

int ShellTreeModel::rowCount(const QModelIndex& parent) const {
    return int(NodeOf(parent)->children.size());
}

bool ShellTreeModel::hasChildren(const QModelIndex& parent) const {
    const Node* node = NodeOf(parent);
    return !node->children.empty() || node->has_children;
}

bool ShellTreeModel::canFetchMore(const QModelIndex& parent) const {
    const Node* node = NodeOf(parent);
    return parent.isValid() && node->has_children && node->children.empty();
}

void ShellTreeModel::fetchMore(const QModelIndex& parent) { Load(parent); }

bool ShellTreeModel::HasEntries(const QString& path) {
    QDirIterator entries(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    return entries.hasNext();
}

void ShellTreeModel::Load(const QModelIndex& index) {
    Node* node = NodeOf(index);
    if (!index.isValid() || !node->has_children || !node->children.empty()) return;
    WaitCursor wait;
    const int child_state =
        node->state == kChecked || node->state == kPartlyChecked ? kChecked : kUnchecked;
    std::vector<std::unique_ptr<Node>> children;
    auto add = [&](ShellTreeItem record, bool has_children, bool removable) {
        auto child = std::make_unique<Node>();
        child->record = std::move(record);
        child->parent = node;
        child->has_children = has_children;
        child->removable = removable;
        child->state = child_state;
        children.push_back(std::move(child));
    };
    switch (node->record.kind) {
        case ShellTreeItem::kComputer:
            for (const ShellTreePlace& place : places_) {
                add({ShellTreeItem::kDrive, place.display_name.isEmpty() ? place.path : place.display_name,
                     place.path, QString()},
                    place.removable || HasEntries(place.path), place.removable);
            }
            break;
        case ShellTreeItem::kProfileFolder:
        case ShellTreeItem::kDocumentsFolder:
        case ShellTreeItem::kDrive:
        case ShellTreeItem::kFolder: {
            const QFileInfoList entries = QDir(node->record.path).entryInfoList(
                QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
            for (const QFileInfo& entry : entries) {
                if (entry.isSymLink() && entry.isDir()) {
                    const QString target = entry.symLinkTarget();
                    add({ShellTreeItem::kFolderLink,
                         entry.fileName() + QStringLiteral(" \u2192 ") + target, entry.filePath(),
                         target},
                        false, false);
                    children.back()->state = kNoState;
                    continue;
                }
                const bool folder = entry.isDir() && !entry.isSymLink();
                add({folder ? ShellTreeItem::kFolder : ShellTreeItem::kFile, entry.fileName(),
                     entry.filePath(), QString()},
                    folder && HasEntries(entry.filePath()), false);
            }
            break;
        }
        default:
            break;
    }
    std::stable_sort(children.begin(), children.end(),
                     [](const auto& a, const auto& b) { return Before(a->record, b->record); });
    if (children.empty()) {
        // Nothing to show after all (an unreadable or emptied folder): no expand button.
        node->has_children = false;
        emit dataChanged(index, index);
        return;
    }
    beginInsertRows(index, 0, int(children.size()) - 1);
    node->children = std::move(children);
    endInsertRows();
}

void ShellTreeModel::Unload(const QModelIndex& index) {
    Node* node = NodeOf(index);
    if (!index.isValid() || node->children.empty()) return;
    const bool has_children = node->has_children;
    beginRemoveRows(index, 0, int(node->children.size()) - 1);
    node->children.clear();
    endRemoveRows();
    node->has_children = has_children;
}

void ShellTreeModel::Toggle(const QModelIndex& index) {
    if (!index.isValid()) return;
    const int state = NodeOf(index)->state;
    if (state == kNoState) return;
    if (state == kChecked || state == kPartlyChecked) {
        Apply(index, kUnchecked);
    } else if (state <= kUnchecked) {
        Apply(index, kChecked);
    }
}

int ShellTreeModel::StateFromChildren(const Node* node) {
    if (node->children.empty()) return kUnchecked;
    bool any_checked = false, any_unchecked = false;
    for (const auto& child : node->children) {
        // An item without a box (a link to a folder) is neither: it does not count.
        if (child->state == kNoState) continue;
        const int state = child->state;
        if (state == kPartlyChecked) return kPartlyChecked;
        if (state == kChecked) {
            if (any_unchecked) return kPartlyChecked;
            any_checked = true;
        } else {
            if (any_checked) return kPartlyChecked;
            any_unchecked = true;
        }
    }
    return any_checked ? kChecked : kUnchecked;
}

void ShellTreeModel::NotifyState(Node* node) {
    const QModelIndex index = IndexOf(node);
    emit dataChanged(index, index, {Qt::CheckStateRole});
}

void ShellTreeModel::SetState(Node* node, int value) {
    if (node->state == kNoState) return;
    node->state = value;
    NotifyState(node);
    for (auto& child : node->children) SetState(child.get(), value);
}

void ShellTreeModel::Apply(const QModelIndex& index, int value) {
    if (!index.isValid()) return;
    Node* node = NodeOf(index);
    SetState(node, value);
    for (Node* ancestor = node->parent; ancestor && ancestor != root_.get();
         ancestor = ancestor->parent) {
        ancestor->state = StateFromChildren(ancestor);
        NotifyState(ancestor);
    }
}

void ShellTreeModel::CollectChecked(const QModelIndex& index, QStringList& paths) const {
    if (!index.isValid()) return;
    const Node* node = NodeOf(index);
    if (node->state == kChecked && !node->record.path.isEmpty()) {
        paths << node->record.path;
        return;
    }
    if (node->state != kChecked && node->state != kPartlyChecked) return;
    for (const auto& child : node->children) CollectChecked(IndexOf(child.get()), paths);
}

QVariant ShellTreeModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const Node* node = NodeOf(index);
    switch (role) {
        case Qt::DisplayRole:
            return node->record.display_name;
        case Qt::ToolTipRole:
            if (node->record.kind == ShellTreeItem::kFolderLink) {
                return tr("%1 is a link to the folder %2. Scans do not follow links: choose %2 "
                          "to scan what it holds.")
                    .arg(node->record.path, node->record.target);
            }
            return node->record.path;
        case Qt::CheckStateRole:
            if (node->state == kNoState) return {};
            return node->state == kChecked         ? Qt::Checked
                   : node->state == kPartlyChecked ? Qt::PartiallyChecked
                                                   : Qt::Unchecked;
        case Qt::DecorationRole:
            switch (node->record.kind) {
                case ShellTreeItem::kComputer: return icons_.icon(QFileIconProvider::Computer);
                case ShellTreeItem::kDrive: return icons_.icon(QFileIconProvider::Drive);
                case ShellTreeItem::kFile: return icons_.icon(QFileIconProvider::File);
                case ShellTreeItem::kFolderLink: return LinkIcon();
                default: return icons_.icon(QFileIconProvider::Folder);
            }
        default:
            return {};
    }
}

bool ShellTreeModel::setData(const QModelIndex& index, const QVariant&, int role) {
    if (role != Qt::CheckStateRole || !index.isValid()) return false;
    Toggle(index);
    return true;
}

Qt::ItemFlags ShellTreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    if (NodeOf(index)->state == kNoState) return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

QIcon ShellTreeModel::LinkIcon() const {
    if (!link_icon_.isNull()) return link_icon_;
    // The folder's icon with a small arrow in its lower left corner, as file managers mark a
    // link, at each size the folder's icon comes in.
    const QIcon folder = icons_.icon(QFileIconProvider::Folder);
    QList<QSize> sizes = folder.availableSizes();
    if (sizes.isEmpty()) sizes = {QSize(16, 16), QSize(32, 32)};
    for (const QSize& size : sizes) {
        QPixmap pixmap = folder.pixmap(size);
        if (pixmap.isNull()) {
            pixmap = QPixmap(size);
            pixmap.fill(Qt::transparent);
        }
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal side = size.width() * 0.55;
        const QRectF badge(0, size.height() - side, side, side);
        painter.setPen(QPen(QColor(0x60, 0x60, 0x60), 1));
        painter.setBrush(Qt::white);
        painter.drawRect(badge.adjusted(0.5, 0.5, -0.5, -0.5));
        // An arrow bending up and to the right.
        QPainterPath arrow;
        const auto at = [&](qreal x, qreal y) {
            return QPointF(badge.left() + x * side, badge.top() + y * side);
        };
        arrow.moveTo(at(0.25, 0.8));
        arrow.quadTo(at(0.25, 0.35), at(0.7, 0.35));
        painter.setPen(QPen(QColor(0x20, 0x20, 0x20), std::max(1.0, side / 8)));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(arrow);
        QPolygonF head;
        head << at(0.55, 0.15) << at(0.85, 0.35) << at(0.55, 0.55);
        painter.setBrush(QColor(0x20, 0x20, 0x20));
        painter.setPen(Qt::NoPen);
        painter.drawPolygon(head);
        painter.end();
        link_icon_.addPixmap(pixmap);
    }
    return link_icon_;
}

AdvancedShellTree::AdvancedShellTree(QWidget* parent)
    : AdvancedShellTree(ShellTreeModel::DefaultPlaces(), parent) {}

AdvancedShellTree::AdvancedShellTree(std::vector<ShellTreePlace> places, QWidget* parent)
    : QTreeView(parent), model_(new ShellTreeModel(std::move(places), this)) {
    setModel(model_);
    setHeaderHidden(true);
    setUniformRowHeights(true);
    // Children are read afresh at every expansion.
    connect(this, &QTreeView::collapsed, model_, &ShellTreeModel::Unload);
    connect(this, &QTreeView::expanded, model_, &ShellTreeModel::Load);
    expand(model_->RootIndex());
}

QStringList AdvancedShellTree::CollectChecked() const {
    QStringList paths;
    model_->CollectChecked(model_->RootIndex(), paths);
    return paths;
}

void AdvancedShellTree::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space) {
        model_->Toggle(currentIndex());
        event->accept();
        return;
    }
    QTreeView::keyPressEvent(event);
}

}  // namespace Kestrin::UI
