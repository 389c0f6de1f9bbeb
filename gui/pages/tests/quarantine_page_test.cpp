// The quarantine page against a scripted service: listings in parts, chunked actions on the
// selection, confirmations, adding files and folders, the hand-off to the analysis page.
#include <QDir>
#include <QMenu>
#include <QProgressBar>
#include <QTableWidget>

#include "gui/pages/quarantine_page.h"
#include "manage_fixture.h"
#include "platform/testing/temp_folder.h"

namespace {

using Velnor::Gui::QuarantinePage;

std::u16string IdOf(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return QString::fromLatin1(text).toStdU16String();
}

SerializedObject Listing(int first, int count, bool is_first, bool is_last) {
    ServiceQuarantineEventArgument page;
    for (int i = first; i < first + count; ++i) {
        Quarantine record;
        record.Id = IdOf(i);
        record.Name = u"/home/user/sample" + QString::number(i).toStdU16String();
        record.Reason = u"Test.Threat";
        record.Date = 1772872205;
        record.Size = 1048576;
        page.Items.push_back(record);
    }
    page.IsFirstPage = is_first;
    page.IsLastPage = is_last;
    return ServiceEvent::Make<ServiceEventKind::QuarantinePage>(page);
}

class QuarantinePageTest : public manage_test::ManagePageTest {
  protected:
    void SetUp() override {
        ManagePageTest::SetUp();
        page_ = MakePage<QuarantinePage>();
        Sent(ServiceRequestKind::PageQuarantineList, 1);
    }
    void TearDown() override {
        page_.reset();
        ManagePageTest::TearDown();
    }
    void ListTwelve() {
        Play({Listing(0, 5, true, false), Listing(5, 5, false, false), Listing(10, 2, false, true)});
        ASSERT_EQ(page_->List()->rowCount(), 12);
    }
    static std::vector<size_t> Sizes(const std::vector<ServiceRequest>& requests,
                                     std::vector<bool>* flags = nullptr) {
        std::vector<size_t> sizes;
        for (const auto& request : requests) {
            auto ids = request.ArgumentAs<ServiceIdListActionRequest>();
            sizes.push_back(ids ? ids->Ids.size() : 0);
            if (flags) flags->push_back(ids && ids->RefreshList);
        }
        return sizes;
    }
    std::unique_ptr<QuarantinePage> page_;
};

TEST_F(QuarantinePageTest, ListingsInPartsAndTheProcessingIndicator) {
    EXPECT_TRUE(page_->IsProcessing());
    // Parts of a listing that began earlier are ignored until a first part comes.
    Play({Listing(50, 5, false, false)});
    EXPECT_EQ(page_->List()->rowCount(), 0);
    EXPECT_TRUE(page_->IsProcessing());

    // An empty quarantine: one part, first and last.
    Play({Listing(0, 0, true, true)});
    EXPECT_EQ(page_->List()->rowCount(), 0);
    EXPECT_FALSE(page_->IsProcessing());

    ListTwelve();
    EXPECT_EQ(page_->List()->item(11, 1)->text(), "/home/user/sample11");
    EXPECT_EQ(page_->List()->item(0, 2)->text(), "Test.Threat");
    EXPECT_EQ(page_->List()->item(0, 3)->text(), "1.00 MB");
    // The empty listing left no row to select again.
    EXPECT_TRUE(page_->List()->selectionModel()->selectedRows().isEmpty());
    EXPECT_FALSE(page_->ItemButtonsEnabled());
    page_->List()->selectRow(3);
    EXPECT_TRUE(page_->ItemButtonsEnabled());

    page_->hide();
    const auto stops = Sent(ServiceRequestKind::StopProcess, 1);
    EXPECT_EQ(stops[0].ArgumentAs<ServiceStopProcessRequest>()->RequestKind, 9);
    EXPECT_EQ(page_->List()->rowCount(), 0);
}

TEST_F(QuarantinePageTest, ActionsGoInChunksAndTheListingSelectsTheRowAgain) {
    ListTwelve();
    page_->List()->selectAll();
    page_->OnRestoreButton();
    std::vector<bool> flags;
    EXPECT_EQ(Sizes(Sent(ServiceRequestKind::RestoreQuarantineItems, 3), &flags),
              (std::vector<size_t>{5, 5, 2}));
    EXPECT_EQ(flags, (std::vector<bool>{false, false, true}));
    EXPECT_TRUE(page_->IsProcessing());
    EXPECT_EQ(page_->List()->rowCount(), 0);

    // The next listing selects the first row that was selected.
    Play({Listing(0, 9, true, true)});
    ASSERT_EQ(page_->List()->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(page_->List()->selectionModel()->selectedRows()[0].row(), 0);

    // Nine selected rows go in one request; answered No, a deletion sends nothing.
    page_->List()->selectAll();
    answers_ = {false, true};
    page_->OnDeleteButton();
    page_->OnDeleteButton();
    EXPECT_EQ(Sizes(Sent(ServiceRequestKind::DeleteQuarantineItems, 1)), (std::vector<size_t>{9}));
    ASSERT_EQ(shown_.size(), 2u);
    EXPECT_EQ(shown_[0], Text(726));

    // The last row deleted: the new last row is selected.
    Play({Listing(0, 3, true, true)});
    page_->List()->selectRow(2);
    answers_ = {true};
    page_->OnDeleteButton();
    Sent(ServiceRequestKind::DeleteQuarantineItems, 2);
    Play({Listing(0, 2, true, true)});
    ASSERT_EQ(page_->List()->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(page_->List()->selectionModel()->selectedRows()[0].row(), 1);

    answers_ = {true};
    page_->OnDeleteAll();
    Sent(ServiceRequestKind::DeleteAllQuarantine, 1);
}

TEST_F(QuarantinePageTest, MenuCommandsActOnTheSelection) {
    ListTwelve();
    page_->List()->selectRow(4);
    page_->OnMenuCommand(QuarantinePage::kException);
    const auto excepted = Sent(ServiceRequestKind::RestoreQuarantineItemsEx, 1);
    EXPECT_EQ(excepted[0].ArgumentAs<ServiceIdListActionRequest>()->Ids,
              std::vector<std::u16string>{IdOf(4)});

    ListTwelve();
    page_->List()->selectRow(6);
    page_->OnMenuCommand(QuarantinePage::kRestoreTo);  // folder choice cancelled
    folders_.push_back("/srv/restored");
    page_->OnMenuCommand(QuarantinePage::kRestoreTo);
    const auto placed = Sent(ServiceRequestKind::RestoreQuarantineItemToLocation, 1);
    auto to = placed[0].ArgumentAs<ServiceQuarantineRestoreLocationRequest>();
    EXPECT_EQ(to->Location, u"/srv/restored");
    EXPECT_EQ(to->Ids, std::vector<std::u16string>{IdOf(6)});
    EXPECT_TRUE(to->RefreshList);

    ListTwelve();
    page_->List()->selectRow(7);
    std::vector<Quarantine> handed;
    QObject::connect(page_.get(), &QuarantinePage::sendForAnalysis,
                     [&handed](const Quarantine& record) { handed.push_back(record); });
    page_->OnMenuCommand(QuarantinePage::kSendForAnalysis);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].Id, IdOf(7));

    // Every entry of the menu is offered.
    int commands = 0;
    for (QAction* action : page_->Menu()->actions()) commands += action->isSeparator() ? 0 : 1;
    EXPECT_EQ(commands, 5);
}

TEST_F(QuarantinePageTest, AddingFilesAndTheEntriesDirectlyInAFolder) {
    testing_support::TempFolder files;
    const std::string single = files.WriteFile("single.bin", "abc");
    QDir(QString::fromStdString(files.Path())).mkpath("folder/sub/deeper");
    files.WriteFile("folder/one.txt", "1");
    files.WriteFile("folder/sub/not-listed.txt", "2");
    paths_.push_back({QString::fromStdString(single),
                      QString::fromStdString(files.Path()) + "/folder",
                      QString::fromStdString(files.Path()) + "/missing"});
    page_->OnAddToQuarantine();
    const auto sent = Sent(ServiceRequestKind::QuarantineFiles, 1);
    auto data = sent[0].ArgumentAs<ServiceQuarantineData>();
    ASSERT_EQ(data->Items.size(), 3u);
    EXPECT_TRUE(data->RefreshList);
    EXPECT_EQ(QString::fromStdU16String(data->Items[0].Name), QString::fromStdString(single));
    EXPECT_EQ(data->Items[0].Size, 3);
    EXPECT_TRUE(QString::fromStdU16String(data->Items[1].Name).endsWith("/folder/one.txt"));
    EXPECT_TRUE(QString::fromStdU16String(data->Items[2].Name).endsWith("/folder/sub"));
    EXPECT_EQ(QString::fromStdU16String(data->Items[0].Reason), Text(402));
    EXPECT_EQ(data->Items[0].Id.size(), 36u);
    EXPECT_NE(data->Items[0].Id, data->Items[1].Id);

    // Nothing to add: nothing sent and no waiting for a listing that will not come.
    Play({Listing(0, 1, true, true)});
    paths_.push_back({QString::fromStdString(files.Path()) + "/missing"});
    page_->OnAddToQuarantine();
    Flush(*page_);
    EXPECT_EQ(service_->Requests(ServiceRequestKind::QuarantineFiles).size(), 1u);
    EXPECT_FALSE(page_->IsProcessing());
}

}  // namespace
