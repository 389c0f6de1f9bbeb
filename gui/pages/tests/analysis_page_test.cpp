// The analysis page against a scripted service: the list shown once complete, never
// doubled, status events on every row of their submission, and the reason a submission
// cannot go anywhere.
#include <QMessageBox>
#include <QTableWidget>

#include "ipc/event_values.h"
#include "gui/pages/analysis_page.h"
#include "manage_fixture.h"

namespace {

using Velnor::Gui::AnalysisPage;

SerializedObject Listing(int first, int count, bool is_first, bool is_last) {
    ServiceAnalysisEventArguments page;
    for (int i = first; i < first + count; ++i) {
        ServiceSendToAnalysisRequest record;
        record.Id = u"a" + QString::number(i).toStdU16String();
        record.AnalysisType = i % 2 == 0 ? 1 : 2;
        record.FileName = u"/home/user/sample" + QString::number(i).toStdU16String();
        record.SiteAddress = u"http://site" + QString::number(i).toStdU16String() + u".test/";
        record.Size = int64_t{3758096384};
        record.Date = 1772872205;
        record.AnalysisStatus = 1;
        page.Items.push_back(record);
    }
    page.IsFirstPage = is_first;
    page.IsLastPage = is_last;
    return ServiceEvent::MakeAnalysis(page);
}

class AnalysisPageTest : public manage_test::ManagePageTest {};

TEST_F(AnalysisPageTest, ListedOnceCompleteNeverDoubledStatusOnEveryRow) {
    auto page = MakePage<AnalysisPage>();
    Sent(ServiceRequestKind::PageAnalysisList, 1);
    Play({Listing(0, 5, true, false)});
    EXPECT_EQ(page->List()->rowCount(), 0);
    Play({Listing(5, 2, false, true)});
    ASSERT_EQ(page->List()->rowCount(), 7);
    EXPECT_EQ(page->List()->item(0, 1)->text(), "/home/user/sample0");
    EXPECT_EQ(page->List()->item(1, 1)->text(), "http://site1.test/");
    EXPECT_EQ(page->List()->item(0, 2)->text(), "3.50 GB");
    EXPECT_EQ(page->List()->item(0, 4)->text(), Text(583));

    // A listing flagged last only (no first part) replaces the rows instead of adding.
    Play({Listing(0, 3, false, true)});
    EXPECT_EQ(page->List()->rowCount(), 3);

    // The same submission twice in a listing: its status reaches both rows.
    Play({Listing(1, 1, true, false), Listing(1, 1, false, true)});
    ASSERT_EQ(page->List()->rowCount(), 2);
    ServiceSendAnalysisStatusResponse status;
    status.Id = u"a1";
    status.AnalysisStatus = 4;
    Play({ServiceEvent::MakeSendAnalysisStatus(status)});
    EXPECT_EQ(page->List()->item(0, 4)->text(), Text(582));
    EXPECT_EQ(page->List()->item(1, 4)->text(), Text(582));
    status.AnalysisStatus = 9;
    Play({ServiceEvent::MakeSendAnalysisStatus(status)});
    EXPECT_EQ(page->List()->item(0, 4)->text(), Text(582));

    // No update server: the page says that submissions are not set up (once, however many
    // fail meanwhile); the row keeps what the service lists.
    status.AnalysisStatus = kAnalysisStatusNotSetUp;
    Play({ServiceEvent::MakeSendAnalysisStatus(status), ServiceEvent::MakeSendAnalysisStatus(status)});
    const auto boxes = page->findChildren<QMessageBox*>(AnalysisPage::kNotSetUpName);
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0]->isVisible());
    EXPECT_EQ(boxes[0]->text(), Text(AnalysisPage::kNotSetUpText));
    EXPECT_EQ(page->List()->item(0, 4)->text(), Text(582));
}

}  // namespace
