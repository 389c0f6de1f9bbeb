// The tree of places, folders and files from which the user picks what a custom scan
// covers, with tri-state check boxes.
//
// One top-level item ("Computer") holds the places: the root of the file system, the home
// folder and every mounted removable medium. Children load when an item is expanded and
// are dropped when it collapses. Checking an item sets its whole loaded subtree and
// recomputes its ancestors (checked, unchecked, or partly checked when its loaded
// children differ); a folder loaded under a checked or partly checked parent starts
// checked. CollectChecked reads the selection back as a short list of paths: each fully
// checked item once, without its contents.
//
// A symbolic link to a folder (/bin on a merged system) is shown as what it is, a link to a
// folder ("bin → /usr/bin"), never expanded and never ticked: a scan walks no link, so
// ticking it would scan nothing; its tip names the folder to pick instead. Other links are
// listed as files. So the tree never walks into a loop.
// User-interface thread only; folders are listed synchronously when expanded.
#pragma once

#include <QAbstractItemModel>
#include <QFileIconProvider>
#include <QIcon>
#include <QStringList>
#include <QTreeView>

#include <memory>
#include <vector>

namespace Kestrin::UI {

struct ShellTreeItem {
    enum Kind : int {
        kProfileFolder = 2,
        kDocumentsFolder = 3,
        kComputer = 4,
        kDrive = 6,
        kFolder = 7,
        kFile = 8,
        kFolderLink = 9,
    };
    int kind = kFile;
    QString display_name;
    QString path;  // empty for the computer item
    QString target;  // a link's target (kFolderLink)
};

// A place shown under the computer item.
struct ShellTreePlace {
    QString path;
    QString display_name;
    // Removable media always offer an expand button, without the medium being read.
    bool removable = false;
};

class ShellTreeModel : public QAbstractItemModel {
    Q_OBJECT
  public:
    // Check states of the items; a link to a folder has none and takes no part in its
    // parent's.
    enum Check : int { kNoState = 0, kUnchecked = 1, kChecked = 2, kPartlyChecked = 3 };

    // The places under the computer item; DefaultPlaces when not given.
    explicit ShellTreeModel(std::vector<ShellTreePlace> places, QObject* parent = nullptr);
    ~ShellTreeModel() override;

    // "/", the home folder, and the mount points of removable media (under /media and
    // /run/media, as the desktop's automounter places them).
    static std::vector<ShellTreePlace> DefaultPlaces();

    QModelIndex RootIndex() const;
    const ShellTreeItem* Record(const QModelIndex& index) const;
    int CheckState(const QModelIndex& index) const;
    bool IsLoaded(const QModelIndex& index) const;

    // Loads the children when the item has some and none are loaded yet.
    void Load(const QModelIndex& index);
    // Drops the children; the expand button stays.
    void Unload(const QModelIndex& index);

    // A click on the check box: checked and partly checked become unchecked, unchecked
    // becomes checked.
    void Toggle(const QModelIndex& index);
    // Sets the item and its loaded subtree to value, then recomputes the ancestors.
    void Apply(const QModelIndex& index, int value);
    // Appends the paths of the checked selection under the item.
    void CollectChecked(const QModelIndex& index, QStringList& paths) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override { return 1; }
    bool hasChildren(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // Any change of the check state from the view is a toggle.
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    struct Node;
    Node* NodeOf(const QModelIndex& index) const;
    QModelIndex IndexOf(Node* node) const;
    void SetState(Node* node, int value);
    void NotifyState(Node* node);
    static int StateFromChildren(const Node* node);
    static bool HasEntries(const QString& path);

    QIcon LinkIcon() const;

    std::unique_ptr<Node> root_;  // invisible; holds the computer item
    std::vector<ShellTreePlace> places_;
    QFileIconProvider icons_;
    mutable QIcon link_icon_;  // the folder's icon with a link's arrow, made when first shown
};

class AdvancedShellTree : public QTreeView {
    Q_OBJECT
  public:
    explicit AdvancedShellTree(QWidget* parent = nullptr);
    // With the given places (tests give a temporary folder).
    AdvancedShellTree(std::vector<ShellTreePlace> places, QWidget* parent = nullptr);

    ShellTreeModel& Model() const { return *model_; }
    // The checked selection under the computer item.
    QStringList CollectChecked() const;

  protected:
    // The space bar toggles the current item.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    ShellTreeModel* model_;
};

}  // namespace Kestrin::UI
