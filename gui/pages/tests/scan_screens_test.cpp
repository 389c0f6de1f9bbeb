// Every scan page and dialog rendered offscreen from scripted states: the controls'
// geometry and sampled colours as the layouts give them; the pictures go to
// docs/screenshots/gui/.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>

#include "support/scan_fixture.h"
#include "support/page_bench.h"

namespace {

using namespace Velnor::Gui;
using namespace scan_testing;
using ui_testing::PumpUntil;
using Kestrin::UI::Argb;

class ScanScreensTest : public ScanPagesTest {
  protected:
    // Renders the widget and writes its screenshot.
    QImage Shot(QWidget* widget, const QString& name) {
        QCoreApplication::processEvents();
        QImage image = page_testing::Render(widget);
        EXPECT_TRUE(page_testing::SaveScreenshot(image, name));
        return image;
    }

};

struct Sample {
    const char* what;
    int x, y;
    Argb colour;
};

void ExpectSamples(const QImage& image, std::initializer_list<Sample> samples) {
    for (const Sample& s : samples)
        EXPECT_EQ(QString::number(image.pixel(s.x, s.y), 16).toStdString(),
                  QString::number(s.colour, 16).toStdString())
            << s.what << " at " << s.x << "," << s.y;
}

void ExpectGeometry(QWidget* parent, std::initializer_list<std::pair<const char*, QRect>> boxes) {
    for (const auto& [id, box] : boxes) {
        QWidget* child = parent->findChild<QWidget*>(id);
        ASSERT_TRUE(child) << id;
        const QRect g = child->geometry();
        EXPECT_EQ(std::vector<int>({g.x(), g.y(), g.width(), g.height()}),
                  std::vector<int>({box.x(), box.y(), box.width(), box.height()}))
            << id;
    }
}

TEST_F(ScanScreensTest, ScanPageTilesAndPowerButton) {
    Connect();
    Navigate(kScanPageId);
    auto* page = Page<ScanPage>(kScanPageId);
    page->ChoosePowerAction(3);
    const QImage image = Shot(page, "scan_page");
    ExpectGeometry(page, {{"288", QRect(10, 15, 203, 122)},
                          {"285", QRect(218, 15, 203, 122)},
                          {"286", QRect(426, 15, 203, 122)},
                          {"287", QRect(634, 15, 203, 122)}});
    EXPECT_EQ(page->PowerButton()->geometry(),
              QRect(13, page->height() + (50 - DluY(15)) / 2 - 50, DluX(173), DluY(15)));
    EXPECT_EQ(page->PowerButton()->text(), ScanStrings().value(472));
    ExpectSamples(image, {{"page background", 5, 5, 0xFFFFFFFF}, {"between tiles", 215, 60, 0xFFFFFFFF}});
}

TEST_F(ScanScreensTest, LivePageAndThreatList) {
    Connect();
    Navigate(kScanProgressPageId);
    auto* progress = Page<ScanProgressPage>(kScanProgressPageId);
    ASSERT_TRUE(WaitFor(ServiceRequestKind::GetScanLogsWithTaskType, 1));
    Broadcast(TaskBegin(10, 1, u"/home/user/Documents"));
    ASSERT_TRUE(PumpUntil([&] { return progress->Tasks().size() == 1; }));
    Broadcast(FileEnd(10, 1, 4257, u"/home/user/Documents/eicar.com", true, 1234, 1));
    ActiveScanPage* live = progress->Tasks()[0]->LivePage();
    ASSERT_TRUE(PumpUntil([&] { return live->Results()->Rows().size() == 1; }));
    Shot(progress, "scan_progress_page");
    EXPECT_EQ(live->geometry(), QRect(150, 5, 550, 375));
    const int cy = (375 - 50) / 2;
    const QImage image = Shot(live, "active_scan_page");
    ExpectGeometry(live, {{"5000", QRect(190, cy - 85, 170, 170)},
                          {"1261", QRect(50, cy - 15, 120, 30)},
                          {"1260", QRect(380, cy - 15, 120, 30)},
                          {"1262", QRect(0, 257, 550, 20)},
                          {"1265", QRect(0, 280, 550, 18)}});
    // New Scan, Cancel, Details: 100 x 25 with gaps of 10, centred on x 275.
    const int top = 298 + (375 - 298) / 2 - 25 / 2;
    ExpectGeometry(live, {{"1290", QRect(115, top, 100, 25)},
                          {"1288", QRect(225, top, 100, 25)},
                          {"1287", QRect(335, top, 100, 25)}});
    ExpectSamples(image, {
        {"band", 100, cy - 20, 0xFFF3F3F4},
        {"outer ring", 192, cy, 0xFFF3F3F4},
        {"inner ring", 233, cy, 0xFF7C7D80},
        {"disc", 275, cy - 50, 0xFFFFFFFF},
        {"found sweep", 346, cy, 0xFFED1C24},
    });

    ScanResultDialog* results = live->Results();
    results->show();
    const QImage dialog = Shot(results, "scan_result_dialog");
    const int W = results->width(), H = results->height();
    EXPECT_EQ(results->size(), QSize(DluX(430), DluY(330)));
    ExpectGeometry(results, {{"1153", QRect(45, 0, 200, 50)},
                             {"1146", QRect(10, 60, W - 20, 35)},  // wider: the whole intro
                             {"1211", QRect(DluX(7), 110, DluX(415), 18)},
                             {"1148", QRect(W - DluX(50) - 3, H - 30, 64, 20)},
                             {"1215", QRect(W - 2 * DluX(50) - 6, H - 30, 64, 20)},
                             {"667", QRect(W - 35, 15, 20, 20)}});
    ExpectSamples(dialog, {{"header", 300, 25, 0xFF005475},
                           {"rule", 300, 97, 0xFFDDDDDD},
                           {"frame", 0, 300, 0xFF005475},
                           {"body", 620, 104, 0xFFFFFFFF}});
    results->hide();
}

TEST_F(ScanScreensTest, ResultPagesShowTheirVerdict) {
    Connect();
    auto* progress = Page<ScanProgressPage>(kScanProgressPageId);
    const int cy = (375 - 50) / 2;
    struct Case {
        const char* name;
        int64_t infected;
        Argb colour;
        int verdict;
        bool stopped = false;  // by this window
        int32_t end_state = ScanEndFinished;
    } cases[] = {{"scan_result_page", 3, 0xFFED1C24, 589},
                 {"scan_result_page_clean", 0, 0xFF75B243, 590},
                 {"scan_result_page_stopped", 1, 0xFFF7941E, 9010, true},
                 // The service's stop cut it short: nothing found so far is no clean verdict.
                 {"scan_result_page_not_finished", 0, 0xFFF7941E, 9080, false, ScanEndServiceStopped}};
    for (const Case& c : cases) {
        ScanLog log;
        log.TaskId = 4;
        log.ScanType = 1;
        log.TaskName = u"/home/user/Downloads";
        log.StartDate = 1700000000;
        log.EndDate = 1700003725;
        log.ScannedObjectsCount = 5000000000LL;
        log.InfectedObjectsCount = c.infected;
        log.EndState = c.end_state;
        ScanResultPage page(*env_, log, progress, c.stopped);
        EXPECT_EQ(page.VerdictText(), ScanStrings().value(c.verdict)) << c.name;
        page.setGeometry(150, 5, 550, 375);
        page.show();
        const QImage image = page_testing::Render(&page);
        // On its page, as the main window shows it: the corner image once, uncut.
        const QImage shown = Shot(progress, c.name);
        ExpectGeometry(&page, {{"1257", QRect(DluX(115), DluY(203), DluX(50), DluY(14))},
                               {"1256", QRect(DluX(175), DluY(203), DluX(78), DluY(14))}});
        ExpectSamples(image, {{"band", 100, cy - 50, 0xFFF3F3F4},
                              {"rule", 150, cy, 0xFFECECED},
                              {"verdict ring", 231, cy, c.colour},
                              {"outer ring", 193, cy, 0xFFF3F3F4}});
        // The progress page's body and corner image show through the result page.
        ExpectSamples(shown, {{"page", 155, 10, 0xFFFFFFFF}});
        // The verdict, whatever its length, is centred under the ring and inside the page.
        const QRectF verdict = page.VerdictBox();
        EXPECT_NEAR(verdict.center().x(), ScanResultPage::Ring().center().x(), 0.5) << c.name;
        EXPECT_GT(verdict.top(), ScanResultPage::Ring().bottom()) << c.name;
        EXPECT_TRUE(QRectF(page.rect()).contains(verdict)) << c.name;
        EXPECT_EQ(page.Title()->Text(), ScanStrings().value(412));
        EXPECT_EQ(page.Subtitle()->Text(), "/home/user/Downloads");
    }
}

TEST_F(ScanScreensTest, LogsPageDetailDialogAndChoosers) {
    setenv("TZ", "UTC", 1);
    tzset();
    Connect();
    Navigate(kShowLogsPageId);
    ASSERT_TRUE(WaitFor(ServiceRequestKind::PageScanLogs, 1));
    auto* logs = Page<ShowLogsPage>(kShowLogsPageId);
    ServiceScanLogsEventArgument listing;
    listing.IsFirstPage = listing.IsLastPage = true;
    for (int i = 0; i < 4; ++i) {
        ScanLog log;
        log.TaskId = i + 1;
        log.ScanType = i == 3 ? 1 : i + 1;
        log.StartDate = 1700000000 + i * 4000;
        log.EndDate = i == 2 ? 0 : log.StartDate + 3725;
        log.ScannedObjectsCount = 1000 * (i + 1);
        log.InfectedObjectsCount = i;
        // The last one the service's stop cut short.
        if (i == 3) log.EndState = ScanEndServiceStopped;
        listing.Items.push_back(log);
    }
    Broadcast(ServiceEvent::Make<ServiceEventKind::ScanLogsPage>(listing));
    ASSERT_TRUE(PumpUntil([&] { return logs->Records().size() == 4; }));
    const QImage image = Shot(logs, "scan_logs_page");
    ExpectGeometry(logs, {{"1282", QRect(0, 0, 846, 333)},
                          {"1280", QRect(275, 339, 175, 37)},
                          {"1281", QRect(475, 339, 100, 37)}});
    ExpectSamples(image, {{"page", 700, 350, 0xFFFFFFFF}});

    ScanLogsDetailDialog detail(*env_, listing.Items[3], nullptr);
    ServiceScanLogDetailsEventArgument page;
    page.IsFirstPage = page.IsLastPage = true;
    page.Items.resize(1);
    page.Items[0].TaskId = 4;
    page.Items[0].MalwareName = u"EICAR-Test-File";
    page.Items[0].FileName = u"/home/user/eicar.com";
    page.Items[0].CreationTime = 1700012500;
    detail.show();
    Broadcast(ServiceEvent::MakeScanLogDetails(page));
    // Six summary lines, what ended the scan, and the detection.
    ASSERT_TRUE(PumpUntil([&] { return detail.Lines().size() == 8; }));
    EXPECT_EQ(detail.Lines()[2], ScanStrings().value(9084));
    Shot(&detail, "scan_log_detail_dialog");
    EXPECT_EQ(detail.size(), QSize(DluX(544), DluY(333)));
    ExpectGeometry(&detail, {{"1283", QRect(DluX(7), DluY(7), DluX(530), DluY(287))}});

    RemovableDiskScanDialog removable(*env_, {u"/media/user/USB-STICK", u"/media/user/CARD"}, nullptr);
    removable.SetChecked(0, true);
    removable.show();
    Shot(&removable, "removable_disk_scan_dialog");
    // The list is 200 pixels wide for mount paths; what stands right of it moves with it.
    const int widen = 200 - DluX(68);
    ExpectGeometry(&removable, {{"1232", QRect(DluX(18), DluY(22), 200, DluY(101))},
                                {"1140", QRect(DluX(90) + widen, DluY(50), DluX(110), DluY(42))},
                                {"1", QRect(DluX(69) + widen, DluY(132), DluX(91), DluY(14))},
                                {"2", QRect(DluX(175) + widen, DluY(132), DluX(51), DluY(14))}});
    EXPECT_GE(removable.ColumnWidth(), RemovableColumnWidth(DluX(68)));

    QTemporaryDir folder;
    QDir(folder.path()).mkpath("Documents/Reports");
    QDir(folder.path()).mkpath("Music");
    // A link to a folder shows as one, never expanded.
    QDir(folder.path()).mkpath("usr/bin");
    ASSERT_TRUE(QFile::link(folder.filePath("usr/bin"), folder.filePath("programs")));
    env_->places = [&] { return std::vector<Kestrin::UI::ShellTreePlace>{{folder.path(), "Home"}}; };
    BrowseMultiFolder browse(*env_, nullptr);
    auto& model = browse.Tree()->Model();
    const QModelIndex home = model.index(0, 0, model.RootIndex());
    browse.Tree()->expand(home);
    model.Apply(model.index(0, 0, home), Kestrin::UI::ShellTreeModel::kChecked);
    browse.show();
    Shot(&browse, "browse_multi_folder");
    ExpectGeometry(&browse, {{"1225", QRect(DluX(7), DluY(7), DluX(297), DluY(143))}});
    browse.Ok();
    ASSERT_EQ(browse.selected_paths.size(), 1u);
    EXPECT_EQ(QString::fromStdU16String(browse.selected_paths[0]), folder.filePath("Documents"));
}

}  // namespace
