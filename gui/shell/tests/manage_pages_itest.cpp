// The managing pages against the real service program (run through the service runner in a
// private VELNOR_ROOT and network namespace): exclusions and scheduled tasks made and
// removed in the pages and read back over the service's socket by the test, the protection
// switches and a timed disable changing the state the service reports, and a file
// quarantined from the page, listed, restored byte for byte and gone from the list; a
// submission made in the analysis wizard stored and listed. As an ordinary user (uid 65534)
// every privileged action of the pages is refused: each shows the refusal and leaves its
// page usable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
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
#include "gui/pages/guarded_change.h"
#include "gui/pages/quarantine_page.h"
#include "gui/pages/settings_pages.h"
#include "gui/pages/timer_page.h"
#include "gui/pages/timer_wizard.h"
#include "gui/pages/web_threats_page.h"
#include "support/processes.h"
#include "support/service_access.h"
#include "ui/testing/offscreen_app.h"

namespace {

using gui_test::ActingAs;
using gui_test::ExecuteSql;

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

// The messages that a change needs an administrator, shown now.
int RefusalsShown() {
    int count = 0;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == kAdministratorNeededName && window->isVisible()) ++count;
    return count;
}

void CloseRefusals() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == kAdministratorNeededName) window->close();
}

class ManagePagesServiceTest : public ::testing::Test {
  protected:
    // The pages' connection is this user's (root unless a test says otherwise).
    explicit ManagePagesServiceTest(uid_t pages_uid = 0) : pages_uid_(pages_uid) {}
    // Before the service starts, with its database made.
    virtual void Prepare() {}

    void SetUp() override {
        ui_testing::OffscreenApp();
        ASSERT_TRUE(gui_test::InstallService(kBin, root_.Path()));
        Prepare();
        StartService();
        connector_ = std::make_unique<ServiceConnector>();
        bridge_ = std::make_unique<Kestrin::UI::ServiceEventBridge>(*connector_);
        context_ = std::make_unique<GuiContext>(
            *bridge_, Kestrin::UI::ResourceHandle::Load(QString::fromStdString(kBin) +
                                                        "/libVelnor.Gui.Resource.so"));
        int infos = 0;
        QObject::connect(context_.get(), &GuiContext::systemInfoArrived, [&] { ++infos; });
        if (pages_uid_ != 0) {
            // That user must reach the service's sockets below the root.
            ASSERT_EQ(::chmod(root_.Path().c_str(), 0755), 0);
            ActingAs user(pages_uid_, pages_uid_);
            ASSERT_TRUE(user.Ok());
            connector_->Start();
            ASSERT_TRUE(PumpUntil([&] { return connector_->IsConnected(); }, kServiceStart));
        } else {
            connector_->Start();
        }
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

    // The analysis page, shown, whose Send runs the wizard through to a submission of the
    // file as a program that starts at every log-in.
    std::unique_ptr<AnalysisPage> SubmittingThroughTheWizard(const QString& file) {
        auto page = std::make_unique<AnalysisPage>(*context_);
        page->resize(846, 383);
        page->InitPage();
        page->run_modal = [file](QDialog& dialog) {
            auto* wizard = qobject_cast<AnalysisWizard*>(&dialog);
            EXPECT_NE(wizard, nullptr);
            if (!wizard) return int(QDialog::Rejected);
            wizard->choose_files = [file](QWidget*, const QString&) { return QStringList{file}; };
            wizard->OnChooseFile();
            wizard->EmailBox()->setText("user@example.test");
            EXPECT_TRUE(wizard->Next());
            wizard->Type(1014, "Starts at every log-in");
            EXPECT_TRUE(wizard->Finish());
            return wizard->result();
        };
        page->show();
        return page;
    }

    std::string ServiceLog() const {
        std::ifstream in(root_.Path() + "/service.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string Database() const { return root_.Path() + "/var/lib/VELNOR/Granite/Velnor.db"; }
    // Sends the request as the second client (root) and waits for its reply.
    ServiceResponse Ask(const SerializedObject& request) {
        auto reply = reader_bridge_->SendRequest(request);
        EXPECT_TRUE(PumpUntil([&] { return reply->IsCompleted(); }, kAnswer));
        return reply->Response();
    }

    const uid_t pages_uid_;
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
    const fs::path second = fs::path(root_.Path()) / "kept-out-too.bin";
    std::ofstream(file) << "not to be scanned";
    std::ofstream(second) << "nor this";
    auto exclusions = Show<ExclusionsPage>(
        {QString::fromStdString(file.string()), QString::fromStdString(second.string())});
    exclusions->OnAdd();
    ASSERT_TRUE(PumpUntil([&] { return exclusions->List()->rowCount() == 2; }, kAnswer));
    std::vector<WhiteListData> listed = ReadWhiteList();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(fs::path(listed[0].FileName), file);
    EXPECT_EQ(listed[0].WayOfAdding, 2);
    // The service read the file's content: the row excludes its path and that content.
    EXPECT_EQ(listed[0].Size, 17);
    EXPECT_EQ(exclusions->List()->item(0, ExclusionsPage::kExcludesColumn)->text(),
              exclusions->ScopeText(ExclusionsPage::Scope::kPathAndContent));
    // Both rows selected, both removed.
    exclusions->List()->selectAll();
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
    // The service's event 9 fills the page, after the installation's own update task; the
    // second client reads the same tasks.
    ASSERT_TRUE(PumpUntil([&] { return timer->List()->rowCount() == 2; }, kAnswer));
    std::vector<ServiceSetTimerSettingsRequest> tasks = ReadTasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].TaskName, u"Global Update");
    EXPECT_EQ(tasks[1].TaskName, u"Nightly signatures");
    EXPECT_EQ(tasks[1].Type, 2);
    EXPECT_EQ(tasks[1].Work, 2);
    EXPECT_EQ(tasks[1].Location, 3);
    EXPECT_NE(tasks[1].Id, 0);
    EXPECT_EQ(timer->List()->item(1, 4)->text(), context_->Resources().LoadString(430));
    timer->List()->selectRow(1);
    timer->OnDeleteTask();
    ASSERT_TRUE(PumpUntil([&] { return timer->List()->rowCount() == 1; }, kAnswer));
    tasks = ReadTasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].TaskName, u"Global Update");
}

// The service lists a folder with its separator at the end: the page knows the folder it
// chose in that row, and root's change is no refusal, on the first try and on the second
// (which the service leaves as it is, the folder being listed already).
TEST_F(ManagePagesServiceTest, AFolderExclusionOfRootIsListedWithoutARefusal) {
    const fs::path folder = fs::path(root_.Path()) / "kept-out";
    fs::create_directories(folder);
    std::ofstream(folder / "inside.bin") << "not to be scanned";
    auto exclusions = Show<ExclusionsPage>({QString::fromStdString(folder.string())});
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        exclusions->OnAdd();
        ASSERT_TRUE(exclusions->ChangeWaiting());
        ASSERT_TRUE(PumpUntil([&] { return !exclusions->ChangeWaiting(); }, kAnswer));
        EXPECT_EQ(RefusalsShown(), 0);
        CloseRefusals();
        ASSERT_EQ(exclusions->List()->rowCount(), 1);
        EXPECT_EQ(exclusions->List()->item(0, ExclusionsPage::kNameColumn)->text(),
                  QString::fromStdString(folder.string() + "/"));
        EXPECT_EQ(exclusions->List()->item(0, ExclusionsPage::kExcludesColumn)->text(),
                  exclusions->ScopeText(ExclusionsPage::Scope::kFolder));
    }
    const std::vector<WhiteListData> listed = ReadWhiteList();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(QString::fromStdU16String(listed[0].FileName), QString::fromStdString(folder.string() + "/"));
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
    auto analysis = SubmittingThroughTheWizard(path);
    AnalysisPage& page = *analysis;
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

// ---- An ordinary user --------------------------------------------------------------------

class ManagePagesAsNobodyTest : public ManagePagesServiceTest {
  protected:
    ManagePagesAsNobodyTest() : ManagePagesServiceTest(65534) {}
    void Prepare() override {
        // One blocked address in the web-threat log.
        ASSERT_TRUE(ExecuteSql(Database(),
                            "INSERT INTO NetFilterLogs (Id, Address, CreationTime, IsSentToRemote, "
                            "ScanResultCode, UrlScanResultCode) VALUES ('w-1', 'blocked.example.test', "
                            "1700000000, 0, 0, 0)"));
    }
    void TearDown() override {
        CloseRefusals();
        ManagePagesServiceTest::TearDown();
    }
    // Waits for the action's refusal and closes it.
    bool Refused() {
        const bool shown = PumpUntil([] { return RefusalsShown() == 1; }, kAnswer);
        CloseRefusals();
        PumpUntil([] { return RefusalsShown() == 0; });
        return shown;
    }
    // A file the user may read, for the actions that name one.
    QString ReadableFile(const std::string& name) {
        const fs::path file = fs::path(root_.Path()) / name;
        std::ofstream(file) << "an ordinary file";
        ::chmod(file.c_str(), 0644);
        return QString::fromStdString(file.string());
    }
};

TEST_F(ManagePagesAsNobodyTest, EveryPrivilegedActionShowsTheRefusalAndLeavesThePageUsable) {
    // What there is to act on, made by root.
    const QString kept = ReadableFile("kept.bin");
    // Its own file: an ordinary user is shown only quarantine items of files it owned.
    ASSERT_EQ(::chown(kept.toStdString().c_str(), 65534, 65534), 0);
    {
        ServiceQuarantineData data;
        Quarantine record;
        record.Id = u"4b0c2c1e-5d55-4c7b-9d0b-9a1f2f3e4d5c";
        record.Name = kept.toStdU16String();
        record.Reason = u"User defined";
        record.Date = 1700000000;
        record.Size = 16;
        data.Items = {record};
        data.RefreshList = true;
        Ask(ServiceRequest::Make<ServiceRequestKind::QuarantineFiles>(data));
        ServiceWhiteListData exclusions;
        WhiteListData entry;
        entry.FileName = ReadableFile("excluded.bin").toStdU16String();
        entry.WayOfAdding = 2;
        exclusions.Items = {entry};
        exclusions.RefreshList = true;
        Ask(ServiceRequest::Make<ServiceRequestKind::AddWhiteListEntries>(exclusions));
        ServiceSetTimerSettingsRequest task;
        task.TaskName = u"Nightly";
        task.Type = 2;
        task.Work = 2;
        task.Location = 1;
        Ask(ServiceRequest::Make<ServiceRequestKind::SaveScheduledScan>(task));
    }
    ASSERT_EQ(ReadWhiteList().size(), 1u);
    ASSERT_EQ(ReadTasks().size(), 2u);  // with the service's own "Global Update"

    // Quarantine: every action refused, the record stays listed and the page usable.
    auto quarantine = Show<QuarantinePage>({ReadableFile("to-quarantine.bin")});
    ASSERT_TRUE(PumpUntil([&] { return quarantine->List()->rowCount() == 1 && !quarantine->IsProcessing(); },
                          kAnswer));
    const std::pair<const char*, std::function<void()>> quarantine_actions[] = {
        {"delete", [&] { quarantine->OnDeleteButton(); }},
        {"restore", [&] { quarantine->OnRestoreButton(); }},
        {"delete all", [&] { quarantine->OnDeleteAll(); }},
        {"add", [&] { quarantine->OnAddToQuarantine(); }},
    };
    for (const auto& [name, act] : quarantine_actions) {
        SCOPED_TRACE(name);
        quarantine->List()->selectRow(0);
        act();
        EXPECT_TRUE(Refused());
        ASSERT_TRUE(PumpUntil([&] { return !quarantine->IsProcessing() && quarantine->List()->rowCount() == 1; }));
        quarantine->List()->selectRow(0);
        EXPECT_TRUE(quarantine->ItemButtonsEnabled());
    }

    // Exclusions: adding and removing refused, the entry stays.
    auto exclusions = Show<ExclusionsPage>({ReadableFile("to-exclude.bin")});
    ASSERT_TRUE(PumpUntil([&] { return exclusions->List()->rowCount() == 1; }, kAnswer));
    exclusions->OnAdd();
    EXPECT_TRUE(Refused());
    exclusions->List()->selectRow(0);
    exclusions->OnRemove();
    EXPECT_TRUE(Refused());
    EXPECT_EQ(exclusions->List()->rowCount(), 1);
    EXPECT_EQ(ReadWhiteList().size(), 1u);

    // Web threats: the blocked names are the machine's, shown to administrators only; an
    // ordinary user's page lists none, and deleting them all leaves it usable.
    auto threats = Show<WebThreatsPage>();
    ASSERT_TRUE(PumpUntil([&] { return !threats->IsProcessing(); }, kAnswer));
    EXPECT_EQ(threats->List()->rowCount(), 0);
    threats->OnDeleteAll();
    ASSERT_TRUE(PumpUntil([&] { return !threats->IsProcessing(); }, kAnswer));
    EXPECT_EQ(threats->List()->rowCount(), 0);

    // Scheduled tasks: an ordinary user is shown only its own (it has none); saving one is
    // refused and the tasks stay as they were.
    auto timer = Show<TimerPage>();
    // Once a later request is answered, the page's listing is in (one connection, in order).
    auto listed = bridge_->SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo));
    ASSERT_TRUE(PumpUntil([&] { return listed->IsCompleted(); }, kAnswer));
    EXPECT_EQ(timer->List()->rowCount(), 0);
    // What the wizard's Finish hands the page.
    ServiceSetTimerSettingsRequest task;
    task.TaskName = u"Refused task";
    task.Type = 2;
    task.Work = 2;
    task.Location = 1;
    timer->SaveTask(task);
    EXPECT_TRUE(Refused());
    EXPECT_EQ(timer->List()->rowCount(), 0);
    EXPECT_EQ(ReadTasks().size(), 2u);

    // Analysis: the wizard's submission refused, nothing listed.
    auto analysis = SubmittingThroughTheWizard(ReadableFile("sample.bin"));
    analysis->SendButton()->click();
    EXPECT_TRUE(Refused());
    EXPECT_TRUE(analysis->Records().empty());

    // A setting: refused, the switch shows what the service kept.
    SettingsVirusScanTab scan(*context_);
    scan.show();
    // Once a later request is answered, the tab's values are in (one connection, in order).
    auto marker = bridge_->SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo));
    ASSERT_TRUE(PumpUntil([&] { return marker->IsCompleted(); }, kAnswer));
    const int before = scan.ArchiveScan()->GetCheck();
    scan.ArchiveScan()->SetCheck(before ? 0 : 1);  // as a click turns it
    scan.OnArchiveClicked();
    EXPECT_TRUE(Refused()) << ServiceLog();
    EXPECT_EQ(scan.ArchiveScan()->GetCheck(), before);
    EXPECT_NE(ServiceLog().find("refused: uid 65534"), std::string::npos);
}

}  // namespace
