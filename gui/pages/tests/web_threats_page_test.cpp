// The web threats page against a scripted service: the log in parts, chunked deletion.
#include <QTableWidget>

#include "gui/pages/web_threats_page.h"
#include "manage_fixture.h"

namespace {

using Velnor::Gui::WebThreatsPage;

SerializedObject Log(int first, int count, bool is_first, bool is_last) {
    ServiceWebThreatsEventArgument page;
    for (int i = first; i < first + count; ++i) {
        NetFilterLog log;
        log.Id = u"log-" + QString::number(i).toStdU16String();
        log.Address = "http://blocked" + std::to_string(i) + ".example/";
        if (i == 0) log.Address += std::string(2, '\0');
        log.CreationTime = i == 1 ? 0 : 1772872205;
        page.Items.push_back(log);
    }
    page.IsFirstPage = is_first;
    page.IsLastPage = is_last;
    return ServiceEvent::Make<ServiceEventKind::WebThreatsPage>(page);
}

class WebThreatsPageTest : public manage_test::ManagePageTest {
  protected:
    void SetUp() override {
        ManagePageTest::SetUp();
        page_ = MakePage<WebThreatsPage>();
        Sent(ServiceRequestKind::PageWebThreats, 1);
    }
    void TearDown() override {
        page_.reset();
        ManagePageTest::TearDown();
    }
    std::unique_ptr<WebThreatsPage> page_;
};

TEST_F(WebThreatsPageTest, TheLogInPartsAndItsDeletion) {
    EXPECT_TRUE(page_->IsProcessing());
    Play({Log(0, 0, true, true)});
    EXPECT_EQ(page_->List()->rowCount(), 0);
    EXPECT_FALSE(page_->IsProcessing());

    Play({Log(0, 5, true, false), Log(5, 5, false, false), Log(10, 0, false, true)});
    ASSERT_EQ(page_->List()->rowCount(), 10);
    EXPECT_EQ(page_->List()->item(0, 1)->text(), "http://blocked0.example/");
    EXPECT_EQ(page_->List()->item(1, 0)->text(), "");

    page_->OnDelete();  // nothing selected: no question, nothing sent
    EXPECT_TRUE(shown_.empty());
    page_->List()->selectAll();
    answers_ = {true};
    page_->OnDelete();
    const auto deleted = Sent(ServiceRequestKind::DeleteWebThreatLogEntries, 2);
    ASSERT_EQ(deleted.size(), 2u);
    EXPECT_EQ(deleted[0].ArgumentAs<ServiceIdListActionRequest>()->Ids.size(), 5u);
    EXPECT_FALSE(deleted[0].ArgumentAs<ServiceIdListActionRequest>()->RefreshList);
    EXPECT_TRUE(deleted[1].ArgumentAs<ServiceIdListActionRequest>()->RefreshList);
    EXPECT_TRUE(page_->IsProcessing());

    answers_ = {false, true};
    page_->OnDeleteAll();
    page_->OnDeleteAll();
    Sent(ServiceRequestKind::DeleteAllWebThreatLogEntries, 1);
    Flush(*page_);
    EXPECT_EQ(service_->Requests(ServiceRequestKind::DeleteAllWebThreatLogEntries).size(), 1u);

    page_->hide();
    const auto stops = Sent(ServiceRequestKind::StopProcess, 1);
    EXPECT_EQ(stops[0].ArgumentAs<ServiceStopProcessRequest>()->RequestKind, 102);
}

}  // namespace
