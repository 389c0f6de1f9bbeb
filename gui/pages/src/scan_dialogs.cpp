#include <QHeaderView>
#include <QStandardItemModel>

#include <algorithm>
#include <cmath>

#include "scan_support.h"

namespace Velnor::Gui {

using namespace scan_detail;

int RemovableColumnWidth(int list_width) {
    return int(std::lround(list_width / 100.0)) * 50;
}

RemovableDiskScanDialog::RemovableDiskScanDialog(ScanEnvironment& env,
                                                 std::vector<std::u16string> drives,
                                                 QWidget* parent)
    : GuiDialog(env.bridge, kRemovableDiskScanDialogId, parent), env_(env), drives_(std::move(drives)) {
    setWindowTitle(env_.text(413));
    // Wider than the layout: a mount path is longer than a drive letter, so the list takes
    // 200 pixels, and the dialog and its buttons widen with it.
    constexpr int kWiden = 200 - DluX(68);
    resize(DluX(233) + kWiden, DluY(153));
    list_ = new Kestrin::UI::AdvancedListCtrl(this);
    list_->setObjectName("1232");
    list_->setGeometry(DluX(18), DluY(22), DluX(68) + kWiden, DluY(101));
    model_ = new QStandardItemModel(0, 1, list_);
    model_->setHorizontalHeaderLabels({env_.text(364)});
    list_->setModel(model_);
    list_->verticalHeader()->hide();
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Mount paths are longer than drive letters: the column takes at least the list's width.
    list_->setColumnWidth(0, std::max(RemovableColumnWidth(list_->width()), list_->viewport()->width()));
    list_->setWordWrap(false);
    list_->setTextElideMode(Qt::ElideMiddle);
    for (const std::u16string& drive : drives_) {
        auto* item = new QStandardItem(Qs(drive));
        item->setCheckable(true);
        item->setCheckState(Qt::Unchecked);
        model_->appendRow(item);
    }
    auto* select_all = MakeButton(this, 1140, "Select all", 276,
                                  QRect(DluX(90) + kWiden, DluY(50), DluX(110), DluY(42)));
    select_all->image_scale = 0.51f;
    // The scan button is wider than the layout's 71 units: its caption fits whole.
    auto* scan = MakeButton(this, 1, "Scan selected disk", 0,
                            QRect(DluX(69) + kWiden, DluY(132), DluX(91), DluY(14)));
    auto* cancel = MakeButton(this, 2, "Cancel", 0,
                              QRect(DluX(175) + kWiden, DluY(132), DluX(51), DluY(14)));
    connect(select_all, &QAbstractButton::clicked, this, &RemovableDiskScanDialog::SelectAll);
    connect(scan, &QAbstractButton::clicked, this, &RemovableDiskScanDialog::ScanSelected);
    connect(cancel, &QAbstractButton::clicked, this, [this] {
        env_.navigate(kScanPageId);
        reject();
    });
}

int RemovableDiskScanDialog::ColumnWidth() const { return list_->columnWidth(0); }

void RemovableDiskScanDialog::SelectAll() {
    select_all_ = !select_all_;
    for (int r = 0; r < model_->rowCount(); ++r) SetChecked(r, select_all_);
}

void RemovableDiskScanDialog::SetChecked(int row, bool checked) {
    if (QStandardItem* item = model_->item(row)) item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

std::vector<std::u16string> RemovableDiskScanDialog::ChosenPaths() const {
    if (select_all_) return drives_;
    std::vector<std::u16string> paths;
    for (int r = 0; r < model_->rowCount(); ++r)
        if (model_->item(r)->checkState() == Qt::Checked) paths.push_back(Us(model_->item(r)->text()));
    return paths;
}

void RemovableDiskScanDialog::ScanSelected() {
    const std::vector<std::u16string> paths = ChosenPaths();
    if (paths.empty()) {
        env_.Tell(this, env_.text(488), env_.text(658));
        return;
    }
    if (!env_.removable_scan_requested) {
        ServiceScanFilesRequest request;
        request.Paths = paths;
        request.TaskName = paths.front();
        env_.SendScanStart(ScanFilesRequest(ServiceRequestKind::ScanRemovableDrives, request.Paths, request.TaskName), this);
        env_.removable_scan_requested = true;
    }
    accept();
}

BrowseMultiFolder::BrowseMultiFolder(ScanEnvironment& env, QWidget* parent)
    : BrowseMultiFolder(env.places(), parent) {}

QStringList BrowseMultiFolder::Choose(QWidget* parent) {
    BrowseMultiFolder browse(Kestrin::UI::ShellTreeModel::DefaultPlaces(), parent);
    browse.exec();
    QStringList paths;
    if (browse.cancelled) return paths;
    for (const std::u16string& path : browse.selected_paths) paths << Qs(path);
    return paths;
}

BrowseMultiFolder::BrowseMultiFolder(std::vector<Kestrin::UI::ShellTreePlace> places, QWidget* parent)
    : AdvancedDialog(parent) {
    setWindowTitle("File Selection");
    resize(DluX(311), DluY(177));
    tree_ = new Kestrin::UI::AdvancedShellTree(std::move(places), this);
    tree_->setObjectName("1225");
    tree_->setGeometry(DluX(7), DluY(7), DluX(297), DluY(143));
    tree_->expand(tree_->Model().RootIndex());
    auto* ok = MakeButton(this, 1, "OK", 0, QRect(DluX(201), DluY(156), DluX(50), DluY(14)));
    auto* cancel = MakeButton(this, 2, "Cancel", 0, QRect(DluX(254), DluY(156), DluX(50), DluY(14)));
    connect(ok, &QAbstractButton::clicked, this, &BrowseMultiFolder::Ok);
    connect(cancel, &QAbstractButton::clicked, this, &BrowseMultiFolder::Cancel);
    tree_->setFocus();
}

void BrowseMultiFolder::Ok() {
    selected_paths.clear();
    for (const QString& path : tree_->CollectChecked()) selected_paths.push_back(Us(path));
    cancelled = false;
    accept();
}

void BrowseMultiFolder::Cancel() {
    selected_paths.clear();
    cancelled = true;
    QDialog::reject();
}

}  // namespace Velnor::Gui
