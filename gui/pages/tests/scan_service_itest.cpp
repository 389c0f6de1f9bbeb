// Scanning from the desktop against the real service program (through the runner, in a
// network namespace of the test's own, on the bundled signature set): a custom scan of a
// folder holding the detection test file, started from the scan page, runs to its result
// page with the threat listed; acknowledging it completes the ScanLogs row; the logs page's
// export holds the row.
#include <QDialog>
#include <QFile>
#include <QStandardItemModel>
#include <QTemporaryDir>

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

    ServiceConnector connector;
    Kestrin::UI::ServiceEventBridge bridge(connector);
    auto resources = Kestrin::UI::ResourceHandle::Load(QString(VELNOR_BIN_DIR) + "/libVelnor.Gui.Resource.so");
    ASSERT_TRUE(resources->IsLoaded());
    GuiContext context(bridge, resources);
    ScanEnvironment& env = ScanEnvironment::Of(context);
    QWidget host;
    host.resize(850, 600);
    auto* scan_page = new ScanPage(context, &host);
    auto* progress = new ScanProgressPage(context, &host);
    auto* logs = new ShowLogsPage(context, &host);
    std::vector<KestrinPage*> pages{scan_page, progress, logs};
    for (KestrinPage* page : pages) {
        page->setGeometry(0, 0, 846, 383);
        page->hide();
        page->InitPage();
        // What the main window does with a page's scan type.
        QObject::connect(page, &KestrinPage::mainWindowMessage, &host,
                         [&, progress](int message, qint64 wparam, qint64) {
                             if (message != kSelectScanType) return;
                             progress->OnPageMessage(message, wparam, 0);
                             env.navigate(kScanProgressPageId);
                         }, Qt::QueuedConnection);
    }
    env.navigate = [&](int id) {
        for (KestrinPage* page : pages) page->setVisible(page->DialogId() == id);
    };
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
    env.tell = [](QWidget*, const QString& text, const QString&) { ADD_FAILURE() << text.toStdString(); };
    host.show();
    connector.Start();
    ASSERT_TRUE(PumpUntil([&] { return context.IsReported(); }, kScanTime));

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
#endif

}  // namespace
