// The shell tree over a temporary folder tree: lazy loading and order, the tri-state rules
// as a table of steps, the collection of checked paths, and the view's check toggling.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTemporaryDir>

#include "ui/testing/offscreen_app.h"
#include "ui/widgets/shell_tree.h"

namespace {

using Kestrin::UI::AdvancedShellTree;
using Kestrin::UI::ShellTreeItem;
using Kestrin::UI::ShellTreeModel;
using Kestrin::UI::ShellTreePlace;

class ShellTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui_testing::OffscreenApp();
        ASSERT_TRUE(folder_.isValid());
        const QDir root(folder_.path());
        for (const char* dir : {"Alpha/sub", "beta", "empty"}) ASSERT_TRUE(root.mkpath(dir));
        for (const char* file : {"Zeta.txt", "apple.txt", "Alpha/a1.txt", "Alpha/sub/s.txt", "beta/b.txt"}) {
            QFile f(root.filePath(file));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        ASSERT_TRUE(QFile::link(root.filePath("Alpha"), root.filePath("link")));
        places_ = {{folder_.path(), "test", false},
                   {folder_.path() + "/no-medium-widgets", "Media", true}};
    }

    // The index of a path under the computer item ("" = the place itself), loading on the
    // way as an expansion would.
    QModelIndex At(ShellTreeModel& model, const QString& relative) {
        model.Load(model.RootIndex());
        QModelIndex index = model.index(1, 0, model.RootIndex());  // "test", after "Media"
        if (relative.isEmpty()) return index;
        for (const QString& name : relative.split('/')) {
            model.Load(index);
            QModelIndex next;
            for (int row = 0; row < model.rowCount(index); ++row) {
                if (model.Record(model.index(row, 0, index))->display_name == name)
                    next = model.index(row, 0, index);
            }
            if (!next.isValid()) ADD_FAILURE() << "no " << name.toStdString();
            index = next;
        }
        return index;
    }

    QStringList Names(ShellTreeModel& model, const QModelIndex& parent) {
        QStringList names;
        for (int row = 0; row < model.rowCount(parent); ++row)
            names << model.Record(model.index(row, 0, parent))->display_name;
        return names;
    }

    QStringList Collected(ShellTreeModel& model) {
        QStringList paths;
        model.CollectChecked(model.RootIndex(), paths);
        for (QString& path : paths) path.replace(folder_.path(), "T");
        return paths;
    }

    QTemporaryDir folder_{QDir::tempPath() + "/velnor-widgets-tree-XXXXXX"};
    std::vector<ShellTreePlace> places_;
};

TEST_F(ShellTreeTest, ChildrenLoadOnExpansionFoldersFirstByNameWithoutCase) {
    ShellTreeModel model(places_);
    const QModelIndex computer = model.RootIndex();
    EXPECT_EQ(model.Record(computer)->kind, ShellTreeItem::kComputer);
    EXPECT_EQ(model.rowCount(computer), 0);  // nothing read before the first expansion
    model.Load(computer);
    EXPECT_EQ(Names(model, computer), QStringList({"Media", "test"}));

    const QModelIndex place = At(model, "");
    EXPECT_EQ(model.Record(place)->kind, ShellTreeItem::kDrive);
    EXPECT_TRUE(model.hasChildren(place));
    EXPECT_EQ(model.rowCount(place), 0);
    model.Load(place);
    // The link to a folder is shown as one, with its target, among the folders.
    const QString link_name = "link \u2192 " + folder_.path() + "/Alpha";
    EXPECT_EQ(Names(model, place),
              QStringList({"Alpha", "beta", "empty", link_name, "apple.txt", "Zeta.txt"}));
    EXPECT_TRUE(model.hasChildren(At(model, "Alpha")));
    EXPECT_FALSE(model.IsLoaded(At(model, "Alpha")));
    EXPECT_FALSE(model.hasChildren(At(model, "empty")));
    EXPECT_FALSE(model.hasChildren(At(model, "apple.txt")));
    EXPECT_EQ(model.Record(At(model, "Alpha/sub/s.txt"))->path, folder_.path() + "/Alpha/sub/s.txt");

    // The tree never follows it, and it has no box to tick: a scan would not walk it. Its
    // tip names the folder to choose instead; toggling it does nothing.
    const QModelIndex link = model.index(3, 0, place);
    EXPECT_EQ(model.Record(link)->kind, ShellTreeItem::kFolderLink);
    EXPECT_EQ(model.Record(link)->path, folder_.path() + "/link");
    EXPECT_FALSE(model.hasChildren(link));
    EXPECT_FALSE(model.canFetchMore(link));
    EXPECT_FALSE(model.flags(link) & Qt::ItemIsUserCheckable);
    EXPECT_FALSE(model.data(link, Qt::CheckStateRole).isValid());
    EXPECT_TRUE(model.data(link, Qt::ToolTipRole).toString().contains(folder_.path() + "/Alpha"));
    EXPECT_FALSE(model.data(link, Qt::DecorationRole).value<QIcon>().isNull());
    model.Toggle(link);
    EXPECT_EQ(model.CheckState(link), ShellTreeModel::kNoState);
    // Every other entry ticked one by one ticks the place: the link takes no part.
    for (int row = 0; row < model.rowCount(place); ++row)
        if (row != 3) model.Toggle(model.index(row, 0, place));
    EXPECT_EQ(model.CheckState(place), ShellTreeModel::kChecked);
    EXPECT_EQ(model.CheckState(link), ShellTreeModel::kNoState);
    model.Toggle(place);

    // A removable place offers an expand button without being read; no medium, no children.
    const QModelIndex media = model.index(0, 0, computer);
    EXPECT_TRUE(model.hasChildren(media));
    model.Load(media);
    EXPECT_EQ(model.rowCount(media), 0);

    // Collapsing drops the children and keeps the button.
    model.Unload(place);
    EXPECT_EQ(model.rowCount(place), 0);
    EXPECT_TRUE(model.hasChildren(place));
}

TEST_F(ShellTreeTest, TriStateRulesAndCheckedPaths) {
    using S = ShellTreeModel;
    enum Action { kToggle, kUnload, kLoad };
    struct Step {
        Action action;
        const char* item;  // relative to the place; "@" = the computer item
        std::vector<std::pair<const char*, int>> states;
        QStringList collected;
    } steps[] = {
        // Checking the computer checks every place; each place is collected once.
        {kToggle, "@", {{"@", S::kChecked}, {"", S::kChecked}}, {"T/no-medium-widgets", "T"}},
        // Loading under a checked item loads checked.
        {kLoad, "", {{"Alpha", S::kChecked}, {"Zeta.txt", S::kChecked}}, {"T/no-medium-widgets", "T"}},
        // Unchecking one folder: its parents become partly checked, the rest is listed.
        {kToggle,
         "Alpha",
         {{"Alpha", S::kUnchecked}, {"", S::kPartlyChecked}, {"@", S::kPartlyChecked}},
         {"T/no-medium-widgets", "T/beta", "T/empty", "T/apple.txt", "T/Zeta.txt"}},
        // Collapsing and expanding a partly checked folder reloads its children checked.
        {kUnload, "", {{"", S::kPartlyChecked}}, {"T/no-medium-widgets"}},
        {kLoad,
         "",
         {{"Alpha", S::kChecked}, {"beta", S::kChecked}},
         {"T/no-medium-widgets", "T/Alpha", "T/beta", "T/empty", "T/apple.txt", "T/Zeta.txt"}},
        // A partly checked item toggles to unchecked, with its loaded subtree.
        {kToggle, "", {{"", S::kUnchecked}, {"Alpha", S::kUnchecked}, {"@", S::kPartlyChecked}},
         {"T/no-medium-widgets"}},
        // Deep: a checked folder loaded, one grandchild unchecked.
        {kToggle, "Alpha", {{"Alpha", S::kChecked}, {"", S::kPartlyChecked}}, {"T/no-medium-widgets", "T/Alpha"}},
        {kToggle,
         "Alpha/sub",
         {{"Alpha/sub", S::kUnchecked}, {"Alpha", S::kPartlyChecked}, {"", S::kPartlyChecked}},
         {"T/no-medium-widgets", "T/Alpha/a1.txt"}},
        // Checking the last unchecked child makes the parent checked again.
        {kToggle, "Alpha/sub", {{"Alpha", S::kChecked}, {"", S::kPartlyChecked}}, {"T/no-medium-widgets", "T/Alpha"}},
    };
    ShellTreeModel model(places_);
    model.Load(model.RootIndex());
    int number = 0;
    for (const Step& step : steps) {
        ++number;
        const QModelIndex item = QString(step.item) == "@" ? model.RootIndex() : At(model, step.item);
        switch (step.action) {
            case kToggle: model.Toggle(item); break;
            case kUnload: model.Unload(item); break;
            case kLoad: model.Load(item); break;
        }
        for (const auto& [name, state] : step.states) {
            const QModelIndex index = QString(name) == "@" ? model.RootIndex() : At(model, name);
            EXPECT_EQ(model.CheckState(index), state) << "step " << number << " item " << name;
        }
        EXPECT_EQ(Collected(model), step.collected) << "step " << number;
    }
}

TEST_F(ShellTreeTest, TheViewTogglesOnTheCheckBoxAndTheSpaceBarOnly) {
    AdvancedShellTree tree(places_);
    tree.resize(400, 300);
    tree.show();
    ShellTreeModel& model = tree.Model();
    const QModelIndex place = model.index(1, 0, model.RootIndex());
    ASSERT_EQ(model.Record(place)->display_name, "test");
    tree.expand(place);  // loads through the view
    EXPECT_EQ(model.rowCount(place), 6);

    auto click = [&](QPoint point) {
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent event(type, point, tree.viewport()->mapToGlobal(point), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                              Qt::NoModifier);
            QCoreApplication::sendEvent(tree.viewport(), &event);
        }
    };
    const QModelIndex beta = model.index(1, 0, place);
    const QRect row = tree.visualRect(beta);
    // Beside the check box: selected, state unchanged.
    click(QPoint(row.right() - 5, row.center().y()));
    EXPECT_EQ(tree.currentIndex(), beta);
    EXPECT_EQ(model.CheckState(beta), ShellTreeModel::kUnchecked);
    // On the check box at the start of the item.
    click(QPoint(row.left() + tree.style()->pixelMetric(QStyle::PM_IndicatorWidth) / 2 + 3,
                 row.center().y()));
    EXPECT_EQ(model.CheckState(beta), ShellTreeModel::kChecked);
    EXPECT_EQ(model.CheckState(place), ShellTreeModel::kPartlyChecked);

    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    QCoreApplication::sendEvent(&tree, &space);
    EXPECT_EQ(model.CheckState(beta), ShellTreeModel::kUnchecked);
    EXPECT_EQ(model.CheckState(place), ShellTreeModel::kUnchecked);

    model.Toggle(place);
    EXPECT_EQ(tree.CollectChecked(), QStringList({folder_.path()}));

    // Collapsing through the view drops the children.
    tree.collapse(place);
    EXPECT_EQ(model.rowCount(place), 0);
    tree.expand(place);
    EXPECT_EQ(model.rowCount(place), 6);
    EXPECT_EQ(model.CheckState(model.index(0, 0, place)), ShellTreeModel::kChecked);
}

}  // namespace
