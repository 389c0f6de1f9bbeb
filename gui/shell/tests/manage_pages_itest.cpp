// The managing pages against the real service program (run through the service runner in a
// private VELNOR_ROOT and network namespace): exclusions and scheduled tasks made and
// removed in the pages and read back over the service's socket by the test, the protection
// switches and a timed disable changing the state the service reports, and a file
// quarantined from the page, listed, restored byte for byte and gone from the list; a
// submission made in the analysis wizard stored and listed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QButtonGroup>
#include <QComboBox>
#include <QLineEdit>
#include <QTableWidget>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gui/gui_context.h"
#include "gui/pages/analysis_page.h"
#include "gui/pages/analysis_wizard.h"
#include "gui/pages/exclusions_page.h"
#include "gui/pages/quarantine_page.h"
#include "gui/pages/settings_pages.h"
#include "gui/pages/timer_page.h"
#include "gui/pages/timer_wizard.h"
#include "support/processes.h"
#include "ui/testing/offscreen_app.h"

namespace {

namespace fs = std::filesystem;
using namespace Velnor::Gui;
using ui_testing::PumpUntil;
const std::string kBin = VELNOR_BIN_DIR;
constexpr auto kServiceStart = std::chrono::seconds(120);
constexpr auto kAnswer = std::chrono::seconds(60);

// A second client of the service that reads the lists the way any client does.
struct Reader : QObject, Kestrin::UI::ServiceEventReceiver {
    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override {
        if (kind == static_cast<int32_t>(ServiceEventKind::AnalysisPage)) {
            auto* page = dynamic_cast<ServiceAnalysisEventArguments*>(argument);
            if (!page) return;
            if (page->IsFirstPage) pending_analysis.clear();
            pending_analysis.insert(pending_analysis.end(), page->Items.begin(), page->Items.end());
            if (page->IsLastPage) analysis = std::exchange(pending_analysis, {});
            return;
        }
        if (kind == static_cast<int32_t>(ServiceEventKind::WhiteListPage)) {
            auto* page = dynamic_cast<ServiceGetWhiteListEventArgument*>(argument);
            if (!page) return;
            pending.insert(pending.end(), page->Items.begin(), page->Items.end());
            if (page->IsLastPage) {
                white_list = std::exchange(pending, {});
                ++white_lists;
            }
        }
    }
    std::vector<WhiteListData> pending, white_list;
    std::vector<ServiceSendToAnalysisRequest> pending_analysis, analysis;
    int white_lists = 0;
};

PagePrompts Answering(QStringList paths) {
    PagePrompts prompts;
    prompts.choose_paths = [paths](QWidget*) { return paths; };
    prompts.choose_folder = [](QWidget*, const QString&) { return QString(); };
    prompts.confirm = [](QWidget*, const QString&, const QString&) { return true; };
    prompts.warn = [](QWidget*, const QString&) {};
    return prompts;
}

class ManagePagesServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui_testing::OffscreenApp();
        ASSERT_TRUE(gui_test::InstallService(kBin, root_.Path()));
        StartService();
        connector_ = std::make_unique<ServiceConnector>();
        bridge_ = std::make_unique<Kestrin::UI::ServiceEventBridge>(*connector_);
        context_ = std::make_unique<GuiContext>(
            *bridge_, Kestrin::UI::ResourceHandle::Load(QString::fromStdString(kBin) +
                                                        "/libVelnor.Gui.Resource.so"));
        int infos = 0;
        QObject::connect(context_.get(), &GuiContext::systemInfoArrived, [&] { ++infos; });
        connector_->Start();
        ASSERT_TRUE(PumpUntil([&] { return infos >= 1; }, kServiceStart));
        reader_connector_ = std::make_unique<ServiceConnector>();
        reader_bridge_ = std::make_unique<Kestrin::UI::ServiceEventBridge>(*reader_connector_);
        reader_bridge_->Subscribe(static_cast<int32_t>(ServiceEventKind::WhiteListPage), &reader_);
        reader_bridge_->Subscribe(static_cast<int32_t>(ServiceEventKind::AnalysisPage), &reader_);
        reader_connector_->Start();
        ASSERT_TRUE(PumpUntil([&] { return reader_connector_->IsConnected(); }, kAnswer));
    }
    void TearDown() override {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (reader_bridge_) reader_bridge_->Unsubscribe(&reader_);
        reader_bridge_.reset();
        reader_connector_.reset();
        context_.reset();
        bridge_.reset();
        connector_.reset();
        gui_test::Stop(runner_);
        EXPECT_EQ(network_.EndLeftovers(), "") << "left running after the service stopped";
    }
    void StartService() {
        ASSERT_TRUE(network_.Made()) << "no network namespace for the service: " << network_.Error();
        runner_ = gui_test::StartService(kBin, root_.Path(), network_, kServiceStart);
        ASSERT_GT(runner_, 0) << "the service or its network filter did not start";
    }
    // The white list as the second client reads it now.
    std::vector<WhiteListData> ReadWhiteList() {
        const int before = reader_.white_lists;
        reader_bridge_->SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::PageWhiteList));
        EXPECT_TRUE(PumpUntil([&] { return reader_.white_lists > before; }, kAnswer));
        return reader_.white_list;
    }
    std::vector<ServiceSetTimerSettingsRequest> ReadTasks() {
        auto reply = reader_bridge_->SendRequest(
            ServiceRequest::MakeSimple(ServiceRequestKind::GetScheduledScans));
        EXPECT_TRUE(PumpUntil([&] { return reply->IsCompleted(); }, kAnswer));
        auto tasks = reply->Response().ArgumentAs<ServiceTimerDutiesResponse>();
        return tasks ? tasks->Tasks : std::vector<ServiceSetTimerSettingsRequest>{};
    }
    ServiceSystemInfoResponse ReadState() {
        auto reply = reader_bridge_->SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo));
        EXPECT_TRUE(PumpUntil([&] { return reply->IsCompleted(); }, kAnswer));
        auto info = reply->Response().ArgumentAs<ServiceSystemInfoResponse>();
        return info ? *info : ServiceSystemInfoResponse{};
    }
    template <class Page>
    std::unique_ptr<Page> Show(const QStringList& paths = {}) {
        auto page = std::make_unique<Page>(*context_);
        page->Prompts() = Answering(paths);
        page->resize(846, 383);
        page->InitPage();
        page->show();
        return page;
    }

    testing_support::PrivateNetwork network_;
    ui_testing::ScopedRoot root_;
    pid_t runner_ = -1;
    std::unique_ptr<ServiceConnector> connector_, reader_connector_;
    std::unique_ptr<Kestrin::UI::ServiceEventBridge> bridge_, reader_bridge_;
    std::unique_ptr<GuiContext> context_;
    Reader reader_;
};

TEST_F(ManagePagesServiceTest, ExclusionsAndScheduledTasksMakeARoundTrip) {
    const fs::path file = fs::path(root_.Path()) / "kept-out.bin";
    std::ofstream(file) << "not to be scanned";
    auto exclusions = Show<ExclusionsPage>({QString::fromStdString(file.string())});
    exclusions->OnAdd();
    ASSERT_TRUE(PumpUntil([&] { return exclusions->List()->rowCount() == 1; }, kAnswer));
    std::vector<WhiteListData> listed = ReadWhiteList();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(fs::path(listed[0].FileName), file);
    EXPECT_EQ(listed[0].WayOfAdding, 2);
    exclusions->List()->selectRow(0);
    exclusions->OnRemove();
    ASSERT_TRUE(PumpUntil([&] { return ReadWhiteList().empty(); }, kAnswer));
    EXPECT_TRUE(PumpUntil([&] { return exclusions->List()->rowCount() == 0; }, kAnswer));

    auto timer = Show<TimerPage>();
    ServiceSetTimerSettingsRequest empty;
    TimerDutyWizard wizard(*context_, empty);
    wizard.show();
    ASSERT_TRUE(wizard.Next());  // update
    wizard.NameField()->setText("Nightly signatures");
    wizard.ScheduleRadios()->button(2)->click();  // daily
    wizard.RunPlaceList()->setCurrentIndex(2);
    ASSERT_TRUE(wizard.Next());
    ASSERT_TRUE(wizard.Next());
    ASSERT_TRUE(wizard.Next());
    wizard.Finish();
    // The service's event 9 fills the page; the second client reads the same task.
    ASSERT_TRUE(PumpUntil([&] { return timer->List()->rowCount() == 1; }, kAnswer));
    std::vector<ServiceSetTimerSettingsRequest> tasks = ReadTasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].TaskName, u"Nightly signatures");
    EXPECT_EQ(tasks[0].Type, 2);
    EXPECT_EQ(tasks[0].Work, 2);
    EXPECT_EQ(tasks[0].Location, 3);
    EXPECT_NE(tasks[0].Id, 0);
    EXPECT_EQ(timer->List()->item(0, 4)->text(), context_->Resources().LoadString(430));
    timer->List()->selectRow(0);
    timer->OnDeleteTask();
    ASSERT_TRUE(PumpUntil([&] { return timer->List()->rowCount() == 0; }, kAnswer));
    EXPECT_TRUE(ReadTasks().empty());
}

TEST_F(ManagePagesServiceTest, ProtectionSwitchesAndATimedDisableChangeTheReportedState) {
    SettingsActiveProtectionTab tab(*context_);
    tab.show();
    ASSERT_TRUE(ReadState().ComputerProtection);
    tab.OnCommand(694);  // web protection off until restart
    ASSERT_TRUE(PumpUntil([&] { return !tab.ShownOn(2); }, kAnswer));
    ServiceSystemInfoResponse state = ReadState();
    EXPECT_FALSE(state.WebProtection);
    EXPECT_TRUE(state.ComputerProtection);
    tab.OnCommand(695);
    ASSERT_TRUE(PumpUntil([&] { return tab.ShownOn(2); }, kAnswer));
    EXPECT_TRUE(ReadState().WebProtection);

    tab.OnCommand(700);  // e-mail protection off until restart
    ASSERT_TRUE(PumpUntil([&] { return !tab.ShownOn(3); }, kAnswer));
    EXPECT_FALSE(ReadState().ProtectionSwitch3);
    tab.OnCommand(701);
    ASSERT_TRUE(PumpUntil([&] { return tab.ShownOn(3); }, kAnswer));

    tab.OnCommand(216);  // computer protection off for 10 minutes
    ASSERT_TRUE(PumpUntil([&] { return !tab.ShownOn(1) && !tab.ShownOn(2) && !tab.ShownOn(3); }, kAnswer));
    state = ReadState();
    EXPECT_FALSE(state.ComputerProtection);
    EXPECT_FALSE(state.WebProtection);
    EXPECT_FALSE(state.ProtectionSwitch3);
    tab.OnCommand(221);
    ASSERT_TRUE(PumpUntil([&] { return tab.ShownOn(1) && tab.ShownOn(2) && tab.ShownOn(3); }, kAnswer));
    EXPECT_TRUE(ReadState().ComputerProtection);
}

TEST_F(ManagePagesServiceTest, AQuarantinedFileIsListedRestoredAndGone) {
    const fs::path file = fs::path(root_.Path()) / "home/user/suspect.bin";
    fs::create_directories(file.parent_path());
    std::string bytes;
    for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>((i * 131) & 0xFF));
    { std::ofstream(file, std::ios::binary) << bytes; }
    auto page = Show<QuarantinePage>({QString::fromStdString(file.string())});
    ASSERT_TRUE(PumpUntil([&] { return !page->IsProcessing(); }, kAnswer));
    page->OnAddToQuarantine();
    ASSERT_TRUE(PumpUntil([&] { return page->List()->rowCount() == 1 && !page->IsProcessing(); }, kAnswer));
    EXPECT_EQ(fs::path(page->Records()[0].Name), file);
    EXPECT_EQ(page->Records()[0].Size, 70000);
    // The original goes once its archive is in place.
    EXPECT_TRUE(PumpUntil([&] { return !fs::exists(file); }, kAnswer));

    page->List()->selectRow(0);
    page->OnRestoreButton();
    ASSERT_TRUE(PumpUntil([&] { return fs::exists(file) && !page->IsProcessing(); }, kAnswer));
    EXPECT_EQ(page->List()->rowCount(), 0);
    std::ifstream in(file, std::ios::binary);
    std::stringstream restored;
    restored << in.rdbuf();
    EXPECT_TRUE(restored.str() == bytes) << "restored bytes differ";
}

TEST_F(ManagePagesServiceTest, ASubmissionFromTheWizardIsStoredAndListed) {
    const fs::path file = fs::path(root_.Path()) / "home/user/dropper.bin";
    fs::create_directories(file.parent_path());
    { std::ofstream(file, std::ios::binary) << "a sample to look at"; }
    const QString path = QString::fromStdString(file.string());
    AnalysisPage page(*context_);
    page.resize(846, 383);
    page.InitPage();
    page.run_modal = [&](QDialog& dialog) {
        auto* wizard = qobject_cast<AnalysisWizard*>(&dialog);
        EXPECT_NE(wizard, nullptr);
        if (!wizard) return int(QDialog::Rejected);
        wizard->choose_files = [path](QWidget*, const QString&) { return QStringList{path}; };
        wizard->OnChooseFile();
        wizard->EmailBox()->setText("user@example.test");
        EXPECT_TRUE(wizard->Next());
        wizard->Type(1014, "Starts at every log-in");
        EXPECT_TRUE(wizard->Finish());
        return wizard->result();
    };
    page.show();
    page.SendButton()->click();
    // The service stores it and sends the page's program the list again: the page shows it.
    // A second client sees the lists it asks for alone, and this one lists it too.
    const auto listed = [&](const std::vector<ServiceSendToAnalysisRequest>& rows) {
        for (const auto& row : rows)
            if (row.FileName == path.toStdU16String()) return true;
        return false;
    };
    ASSERT_TRUE(PumpUntil([&] { return listed(page.Records()); }, kAnswer));
    reader_bridge_->SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::PageAnalysisList));
    ASSERT_TRUE(PumpUntil([&] { return listed(reader_.analysis); }, kAnswer));
    const auto& row = page.Records().back();
    EXPECT_FALSE(row.Id.empty());
    EXPECT_EQ(row.AnalysisType, 1);
    EXPECT_EQ(row.Email, u"user@example.test");
    EXPECT_EQ(row.Symptoms, u"Starts at every log-in");
    EXPECT_FALSE(row.IsQuarantineItem);
    EXPECT_EQ(page.List()->item(static_cast<int>(page.Records().size()) - 1, 1)->text(), path);
}

}  // namespace
