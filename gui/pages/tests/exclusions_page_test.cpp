// The exclusions page against a scripted service: the list shown once complete, what each row
// excludes, the chunked additions, remove and move of every selected entry.
#include <QTableWidget>

#include "gui/pages/exclusions_page.h"
#include "manage_fixture.h"
#include "platform/testing/temp_folder.h"

namespace {

using Velnor::Gui::ExclusionsPage;

SerializedObject Listing(int first_id, int count, bool last) {
    ServiceGetWhiteListEventArgument page;
    for (int i = 0; i < count; ++i) {
        WhiteListData entry;
        entry.Id = first_id + i;
        entry.FileName = u"/srv/data/file" + std::u16string(1, u'a' + (first_id + i) % 26);
        entry.WayOfAdding = (first_id + i) % 4;
        entry.Size = 1024 * (first_id + i);
        entry.Date = 1772872205;
        page.Items.push_back(entry);
    }
    page.IsLastPage = last;
    return ServiceEvent::MakeWhiteList(page);
}

class ExclusionsPageTest : public manage_test::ManagePageTest {
  protected:
    void SetUp() override {
        ManagePageTest::SetUp();
        page_ = MakePage<ExclusionsPage>();
        Sent(ServiceRequestKind::PageWhiteList, 1);
    }
    void TearDown() override {
        page_.reset();
        ManagePageTest::TearDown();
    }
    std::unique_ptr<ExclusionsPage> page_;
};

TEST_F(ExclusionsPageTest, ShowsTheListOnlyWhenItsLastPartArrived) {
    Play({Listing(1, 5, false), Listing(6, 5, false)});
    EXPECT_EQ(page_->List()->rowCount(), 0);
    Play({Listing(11, 2, true)});
    ASSERT_EQ(page_->List()->rowCount(), 12);
    EXPECT_EQ(page_->Records()[11].Id, 12);
    EXPECT_EQ(page_->List()->item(11, 1)->text(), "/srv/data/filem");
    EXPECT_EQ(page_->List()->item(1, 2)->text(), page_->WayOfAddingText(2));
    EXPECT_EQ(page_->List()->item(1, 3)->text(), "2.00 KB");

    // An empty list is one empty part, flagged last.
    Play({Listing(0, 0, true)});
    EXPECT_EQ(page_->List()->rowCount(), 0);

    // Hiding empties the rows; showing asks again.
    Play({Listing(1, 3, true)});
    page_->hide();
    EXPECT_EQ(page_->List()->rowCount(), 0);
    page_->show();
    Sent(ServiceRequestKind::PageWhiteList, 2);
}

TEST_F(ExclusionsPageTest, AddedPathsGoInFivesWithTheLastFlagged) {
    testing_support::TempFolder files;
    QStringList chosen;
    for (int i = 0; i < 6; ++i)
        chosen << QString::fromStdString(files.WriteFile("f" + std::to_string(i), std::string(i * 10, 'x')));
    chosen << QString::fromStdString(files.Path()) + "/missing";
    paths_.push_back(chosen);
    page_->OnAdd();
    const auto sent = Sent(ServiceRequestKind::AddWhiteListEntries, 2);
    ASSERT_EQ(sent.size(), 2u);
    auto first = sent[0].ArgumentAs<ServiceWhiteListData>();
    auto second = sent[1].ArgumentAs<ServiceWhiteListData>();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->Items.size(), 5u);
    EXPECT_FALSE(first->RefreshList);
    ASSERT_EQ(second->Items.size(), 2u);
    EXPECT_TRUE(second->RefreshList);
    EXPECT_EQ(first->Items[3].Size, 30);
    EXPECT_EQ(first->Items[3].WayOfAdding, 2);
    EXPECT_EQ(first->Items[3].Id, 0);
    EXPECT_EQ(QString::fromStdU16String(second->Items[1].FileName), chosen.last());
    EXPECT_EQ(second->Items[1].Size, 0);

    // A cancelled choice sends nothing.
    page_->OnAdd();
    Flush(*page_);
    EXPECT_EQ(service_->Requests(ServiceRequestKind::AddWhiteListEntries).size(), 2u);
}

TEST_F(ExclusionsPageTest, RemoveAndMoveActOnEverySelectedEntryWhenConfirmed) {
    Play({Listing(40, 4, true)});
    page_->OnRemove();  // nothing selected: a warning only
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0], Text(386));

    page_->List()->selectRow(3);
    page_->List()->selectionModel()->select(page_->List()->model()->index(1, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    answers_ = {false, true, true};
    page_->OnRemove();  // answered No
    page_->OnRemove();
    const auto removed = Sent(ServiceRequestKind::WhiteListEntryAction, 2);
    page_->OnMoveToQuarantine();
    const auto moved = Sent(ServiceRequestKind::WhiteListPathAction, 2);
    Flush(*page_);
    ASSERT_EQ(service_->Requests(ServiceRequestKind::WhiteListEntryAction).size(), 2u);
    ASSERT_EQ(moved.size(), 2u);
    // Every selected row, in the list's order.
    for (const auto& sent : {removed, moved}) {
        EXPECT_EQ(sent[0].ArgumentAs<ServiceDoActionsWithIdRequest>()->Id, 41);
        EXPECT_EQ(sent[1].ArgumentAs<ServiceDoActionsWithIdRequest>()->Id, 43);
    }
    EXPECT_EQ(shown_.back(), Text(387));
}

// The listing tells a restore's row by its way of adding; the page says for each row what it
// keeps out of scanning.
TEST_F(ExclusionsPageTest, EachRowSaysWhatItExcludes) {
    struct Case {
        std::u16string name;
        int32_t way;
        int64_t size;
        const char* excludes;
        const char* way_text;
    } cases[] = {
        {u"/home/u/restored.bin", kWayOfAddingRestored, 68,
         "Only this file with its restored content", "Restored from quarantine"},
        {u"/srv/tools/", 2, 4096, "Everything in this folder", "Adding manually"},
        {u"/opt/tool", 2, 300, "This path, and this content anywhere",
         "Adding manually"},
        {u"/opt/not-yet-there", 2, 0, "Whatever this path holds", "Adding manually"},
        {u"/srv/old/", 3, 0, "Everything in this folder", "Unknown"},
    };
    ServiceGetWhiteListEventArgument listing;
    for (const Case& c : cases) {
        WhiteListData entry;
        entry.Id = static_cast<int32_t>(listing.Items.size()) + 1;
        entry.FileName = c.name;
        entry.WayOfAdding = c.way;
        entry.Size = c.size;
        listing.Items.push_back(entry);
    }
    listing.IsLastPage = true;
    Play({ServiceEvent::MakeWhiteList(listing)});
    QTableWidget* list = page_->List();
    ASSERT_EQ(list->rowCount(), int(std::size(cases)));
    EXPECT_EQ(list->horizontalHeaderItem(ExclusionsPage::kExcludesColumn)->text(), "Excludes");
    for (int row = 0; row < list->rowCount(); ++row) {
        const Case& c = cases[row];
        EXPECT_EQ(list->item(row, ExclusionsPage::kExcludesColumn)->text(), c.excludes) << row;
        EXPECT_EQ(list->item(row, ExclusionsPage::kWayColumn)->text(), c.way_text) << row;
    }
}

}  // namespace
