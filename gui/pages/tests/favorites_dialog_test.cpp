// The favourites dialog: the registry's pages with their paths, exactly four ticked rows
// stored in row order, any other number refused with the message.
#include <QFile>
#include <QTableWidget>

#include "gui/pages/favorites_dialog.h"
#include "gui/pages/page_registry.h"
#include "manage_fixture.h"
#include "platform/testing/temp_folder.h"

namespace {

using namespace Velnor::Gui;

class FavoritesDialogTest : public manage_test::ManagePageTest {
  protected:
    testing_support::TempFolder folder_;
    QString Path() const { return QString::fromStdString(folder_.Path()) + "/velnor/GuiConfig.ini"; }
};

TEST_F(FavoritesDialogTest, FourTickedRowsAreStoredInRowOrder) {
    FavoritesDialog dialog(Context(), Path());
    std::vector<QString> told;
    dialog.tell = [&told](QWidget*, const QString& text) { told.push_back(text); };
    dialog.show();
    ASSERT_EQ(dialog.List()->rowCount(), static_cast<int>(PageTable().size()));
    const auto row_of = [&](int id) {
        for (int row = 0; row < dialog.List()->rowCount(); ++row)
            if (dialog.List()->item(row, 0)->data(Qt::UserRole).toInt() == id) return row;
        return -1;
    };
    const QString slash = "/";
    EXPECT_EQ(dialog.PagePath(181), Text(507) + slash + Text(535) + slash + Text(581));
    EXPECT_EQ(dialog.List()->item(row_of(202), 1)->text(),
              Text(507) + slash + Text(125) + slash + Text(352));
    EXPECT_EQ(dialog.List()->item(0, 2)->text(), "Description");

    const int ticks[] = {12, 3, 8, 1};  // click order
    for (int row : ticks) dialog.List()->item(row, 0)->setCheckState(Qt::Checked);
    dialog.List()->item(5, 0)->setCheckState(Qt::Checked);
    dialog.OnOk();  // five: refused, nothing written
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], QString::fromUtf8(FavoritesDialog::kChooseFour));
    EXPECT_FALSE(QFile::exists(Path()));
    EXPECT_TRUE(dialog.isVisible());

    dialog.List()->item(5, 0)->setCheckState(Qt::Unchecked);
    dialog.OnOk();
    EXPECT_FALSE(dialog.isVisible());
    GuiConfig config(Path());
    config.Load();
    const auto id = [&](int row) { return dialog.List()->item(row, 0)->data(Qt::UserRole).toInt(); };
    EXPECT_EQ(config.Favorites, (std::array<int32_t, 4>{id(1), id(3), id(8), id(12)}));
}

}  // namespace
