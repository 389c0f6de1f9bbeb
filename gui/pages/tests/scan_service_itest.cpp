// Scanning from the desktop against the real service program (through the runner, in a
// network namespace of the test's own, on the bundled signature set): a custom scan of a
// folder holding the detection test file, started from the scan page, runs to its result
// page with the threat listed; acknowledging it completes the ScanLogs row; the logs page's
// export holds the row.
#include <QDialog>
#include <QImage>
#include <QFile>
#include <QStandardItemModel>
#include <QTemporaryDir>

#include <ctime>

#include "gui/pages/scan_pages.h"
#include "ipc/testing/service_session.h"
#include "ui/qt/resource_handle.h"
#include "ui/testing/offscreen_app.h"

namespace {

using namespace Velnor::Gui;
namespace fs = std::filesystem;
using service_session::DispatcherTest;
using service_session::InstallSignatures;
using service_session::QueryText;
using ui_testing::PumpUntil;
constexpr auto kScanTime = std::chrono::seconds(120);

// The scan pages of a window over the real service: the scan page, the progress page and
// the logs page, navigated as the main window does.
struct ScanWindow {
    ScanWindow()
        : bridge(connector),
          resources(Kestrin::UI::ResourceHandle::Load(QString(VELNOR_BIN_DIR) + "/libVelnor.Gui.Resource.so")),
          context(bridge, resources),
          env(ScanEnvironment::Of(context)) {
        host.resize(850, 600);
        scan_page = new ScanPage(context, &host);
        progress = new ScanProgressPage(context, &host);
        logs = new ShowLogsPage(context, &host);
        pages = {scan_page, progress, logs};
        for (KestrinPage* page : pages) {
            page->setGeometry(0, 0, 846, 383);
            page->hide();
            page->InitPage();
            // What the main window does with a page's scan type.
            QObject::connect(page, &KestrinPage::mainWindowMessage, &host,
                             [this](int message, qint64 wparam, qint64) {
                                 if (message != kSelectScanType) return;
                                 progress->OnPageMessage(message, wparam, 0);
                                 env.navigate(kScanProgressPageId);
                             }, Qt::QueuedConnection);
        }
        env.navigate = [this](int id) {
            for (KestrinPage* page : pages) page->setVisible(page->DialogId() == id);
        };
        env.tell = [](QWidget*, const QString& text, const QString&) { ADD_FAILURE() << text.toStdString(); };
    }
    // Shown and connected, once the service reported.
    bool Open() {
        host.show();
        connector.Start();
        return PumpUntil([&] { return context.IsReported(); }, kScanTime);
    }

    ServiceConnector connector;
    Kestrin::UI::ServiceEventBridge bridge;
    std::shared_ptr<Kestrin::UI::ResourceHandle> resources;
    GuiContext context;
    ScanEnvironment& env;
    QWidget host;
    ScanPage* scan_page = nullptr;
    ScanProgressPage* progress = nullptr;
    ShowLogsPage* logs = nullptr;
    std::vector<KestrinPage*> pages;
};

class ScanServiceTest : public DispatcherTest {
  protected:
    void SetUp() override {
        ui_testing::OffscreenApp();
        DispatcherTest::SetUp();
    }
    void BeforeServiceStart() override {
#ifdef VELNOR_DEFAULT_SIGNATURES
        InstallSignatures(root_, VELNOR_DEFAULT_SIGNATURES);
#endif
    }
};

#ifdef VELNOR_DEFAULT_SIGNATURES
TEST_F(ScanServiceTest, CustomScanToItsAcknowledgedResultAndTheExport) {
    // What the scan finds is reported and left in place.
    service_session::Client client(false);
    ASSERT_TRUE(client.Connect());
    ServiceSuggestedActionRequestResponse suggested;
    suggested.SuggestedAction = 2;
    ASSERT_TRUE(client.Ask(service_session::With<ServiceRequestKind::SetSuggestedAction>(suggested)));

    const fs::path folder = fs::path(root_) / "uiscan-folder";
    fs::create_directories(folder);
    fs::copy_file(std::string(VELNOR_SOURCE_DIR) + "/engine/scanning/defaults/detection-test.txt",
                  folder / "detection-test.txt");
    std::ofstream(folder / "clean.txt") << "nothing to see";

    ScanWindow window;
    ASSERT_TRUE(window.resources->IsLoaded());
    ScanEnvironment& env = window.env;
    const auto& resources = window.resources;
    ScanPage* scan_page = window.scan_page;
    ScanProgressPage* progress = window.progress;
    ShowLogsPage* logs = window.logs;
    env.places = [&] {
        return std::vector<Kestrin::UI::ShellTreePlace>{{QString::fromStdString(folder.string()), "folder"}};
    };
    QStringList details;
    QString export_path;
    env.run_modal = [&](QDialog& dialog) {
        if (auto* browse = qobject_cast<BrowseMultiFolder*>(&dialog)) {
            auto& model = browse->Tree()->Model();
            model.Apply(model.index(0, 0, model.RootIndex()), Kestrin::UI::ShellTreeModel::kChecked);
            browse->Ok();
        } else if (auto* detail = qobject_cast<ScanLogsDetailDialog*>(&dialog)) {
            PumpUntil([&] { return detail->Lines().size() >= 7; }, kScanTime);
            details = detail->Lines();
        }
        return dialog.result();
    };
    QTemporaryDir out;
    env.choose_save_path = [&](QWidget*, const QString& name) { return out.filePath(name); };
    env.open_file = [&](const QString& path) {
        export_path = path;
        return true;
    };
    ASSERT_TRUE(window.Open());

    env.navigate(kScanPageId);
    scan_page->Tile(1)->click();
    ASSERT_TRUE(PumpUntil([&] {
        return !progress->Tasks().empty() && progress->Tasks()[0]->ResultPage() != nullptr;
    }, kScanTime)) << ServiceLog();
    ScanResultPage* result = progress->Tasks()[0]->ResultPage();
    const int64_t task = result->Log().TaskId;
    EXPECT_EQ(result->Log().ScanType, 1);
    EXPECT_EQ(result->Log().InfectedObjectsCount, 1);
    EXPECT_EQ(result->VerdictText(), resources->LoadString(589));
    EXPECT_EQ(result->Subtitle()->Text(), QString::fromStdString(folder.string()));
    // The threat is listed in the task's log details.
    result->ShowLogs();
    ASSERT_EQ(details.size(), 7);
    EXPECT_TRUE(details[6].contains("Velnor-Detection-Test")) << details[6].toStdString();
    EXPECT_TRUE(details[6].contains("detection-test.txt")) << details[6].toStdString();

    // OK: the service marks the log completed, and the task leaves the list.
    result->Acknowledge();
    const std::string completed = "SELECT IsCompleted FROM ScanLogs WHERE TaskId=" + std::to_string(task);
    ASSERT_TRUE(PumpUntil([&] { return QueryText(Database(), completed) == "1"; }, kScanTime));
    EXPECT_TRUE(progress->Tasks().empty());
    EXPECT_TRUE(scan_page->isVisible());

    // The logs page lists the log; its export holds the row.
    env.navigate(kShowLogsPageId);
    ASSERT_TRUE(PumpUntil([&] {
        for (const ScanLog& log : logs->Records())
            if (log.TaskId == task) return true;
        return false;
    }, kScanTime));
    logs->Export();
    ASSERT_FALSE(export_path.isEmpty());
    QFile file(export_path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF" "Scan Start Time"));
    EXPECT_EQ(bytes.count("\r\n"), qsizetype(logs->Records().size() + 1));
    EXPECT_TRUE(bytes.contains(resources->LoadString(412).rightJustified(30).toUtf8()));
}

// A scan started elsewhere without a name, as the console tool starts one, and shown here:
// its pages name it by its path. Cut short by a kill of the service, once the service is
// back its result page and the logs page say it did not finish, and give its duration up
// to the last moment the service knew it running and the files it had scanned then, each
// true to within a second: not the time of the restart, nor its detections alone.
TEST_F(ScanServiceTest, AScanCutShortByAKillShowsWhenItStoppedAndWhatItScanned) {
    const fs::path folder = fs::path(root_) / "uiscan-killed";
    fs::create_directories(folder);
    for (int i = 0; i < 3000; ++i) std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << "clean " << i;
    const QString path = QString::fromStdString(folder.string());
    service_session::Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Synchronize());
    ASSERT_TRUE(service_session::SignaturesLoaded(client)) << ServiceLog();
    ServiceScanFilesRequest scan;
    scan.Paths = {platform::FromUtf8(folder.string())};
    auto task = client.Response<ServiceScanTaskResponse>(service_session::With<ServiceRequestKind::ScanFiles>(scan));
    ASSERT_TRUE(task && task->TaskId > 0);
    const int64_t id = task->TaskId;
    // Held paused once files were scanned, midway.
    bool scanning = false;
    client.EventsUntil(
        [&](const ServiceEvent& e) {
            auto end = e.ArgumentAs<ServiceFileEndEventArgument>();
            scanning = e.Kind == ServiceEventKind::FileEnd && end && end->TaskId == id && end->InfectedObjectCount > 0;
            return scanning;
        },
        kScanTime);
    ASSERT_TRUE(scanning) << ServiceLog();
    ServiceManageScanTaskRequest pause;
    pause.TaskId = id;
    pause.Pause = true;
    ASSERT_TRUE(client.Ask(service_session::With<ServiceRequestKind::PauseResumeScanTask>(pause)));
    const int64_t paused_at = std::time(nullptr);

    ScanWindow window;
    ASSERT_TRUE(window.Open());
    window.progress->OnPageMessage(kSelectScanType, 1, 0);
    window.env.navigate(kScanProgressPageId);
    ASSERT_TRUE(PumpUntil([&] {
        return window.progress->Tasks().size() == 1 && window.progress->Tasks()[0]->LivePage() != nullptr;
    }, kScanTime)) << ServiceLog();
    EXPECT_EQ(window.progress->Tasks()[0]->LivePage()->Text(1286)->Text(), path);

    // The service knows it running, paused as it is, second by second.
    const std::string at = "SELECT LastRunningDate FROM ScanLogs WHERE TaskId=" + std::to_string(id);
    ASSERT_TRUE(PumpUntil([&] {
        const std::string kept = QueryText(Database(), at);
        return !kept.empty() && std::stoll(kept) >= paused_at + 2;
    }, kScanTime)) << QueryText(Database(), at);
    ServiceGetLastScanValuesRequest asked;
    asked.TaskId = id;
    auto live = client.Response<ServiceGetLastScanValuesResponse>(
        service_session::With<ServiceRequestKind::GetLastScanValues>(asked));
    ASSERT_TRUE(live);
    const int64_t killed_at = std::time(nullptr);
    KillService();
    ASSERT_TRUE(PumpUntil([&] { return window.progress->Tasks().empty(); }, kScanTime));
    StartService();
    WaitForDaemons();

    ASSERT_TRUE(PumpUntil([&] {
        return window.progress->Tasks().size() == 1 && window.progress->Tasks()[0]->ResultPage() != nullptr;
    }, kScanTime)) << ServiceLog();
    ScanResultPage* result = window.progress->Tasks()[0]->ResultPage();
    const ScanLog log = result->Log();
    EXPECT_EQ(log.TaskId, id);
    EXPECT_EQ(log.EndState, ScanEndCutShort);
    EXPECT_EQ(result->VerdictText(), window.resources->LoadString(9080));
    EXPECT_EQ(result->Subtitle()->Text(), path);
    // Stopped within a second of the kill (whole seconds), never at the restart.
    EXPECT_GE(log.EndDate, killed_at - 2);
    EXPECT_LE(log.EndDate, killed_at);
    EXPECT_GE(log.EndDate - log.StartDate, paused_at + 2 - log.StartDate);
    // What it had scanned: the live count lags the file last judged by one at most.
    EXPECT_GE(log.ScannedObjectsCount, live->InfectedObjectCount);
    EXPECT_LE(log.ScannedObjectsCount, live->InfectedObjectCount + 1);
    if (const QString folder_out = qEnvironmentVariable("VELNOR_GUI_SCREENSHOTS"); !folder_out.isEmpty()) {
        QImage image(window.host.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        window.host.render(&image);
        image.save(folder_out + "/scan-cut-short-by-a-kill.png");
    }

    // The logs page lists it so: its stop time, marked not finished, and its count.
    window.env.navigate(kShowLogsPageId);
    int row = -1;
    ASSERT_TRUE(PumpUntil([&] {
        const auto& records = window.logs->Records();
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i].TaskId == id) row = int(i);
        return row >= 0;
    }, kScanTime));
    EXPECT_EQ(window.logs->Records()[row].EndDate, log.EndDate);
    EXPECT_EQ(window.logs->Records()[row].ScannedObjectsCount, log.ScannedObjectsCount);
    const QString stop = window.logs->Model()->item(row, 2)->text();
    EXPECT_TRUE(stop.startsWith(FormatLogTime(log.EndDate))) << stop.toStdString();
    EXPECT_TRUE(stop.contains(window.resources->LoadString(9082))) << stop.toStdString();
    EXPECT_EQ(window.logs->Model()->item(row, 4)->text(), FormatCount(log.ScannedObjectsCount));
}
#endif

}  // namespace
