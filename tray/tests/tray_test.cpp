// The tray agent against a scripted service over the real pipes, headless: the state it
// follows, the icon, the alert queue, the removable-disk prompts, the quick panel and the
// disable-protection dialog. Velnor.Gui is a stand-in script that records its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>

#include <fstream>
#include <memory>
#include <sstream>

#include "ipc/event_values.h"
#include "tray/system_tray.h"
#include "ui/testing/offscreen_app.h"

namespace {

using namespace Velnor::Tray;
using ui_testing::PumpUntil;

constexpr char16_t kPipe[] = u"\\\\.\\pipe\\traytest";

SerializedObject Settings(bool notifications_disabled, bool switch2, int32_t alert_count) {
    ServiceSystemInfoResponse info;
    info.NotificationsDisabled = notifications_disabled;
    info.ComputerProtection = true;
    info.WebProtection = switch2;
    info.ProtectionSwitch3 = true;
    info.AlertTimeoutCount = alert_count;
    return ServiceResponse::MakeSystemInfo(info);
}

SerializedObject Detection(const std::u16string& path, int32_t type = 2, bool infected = true,
                           int32_t action = 0) {
    ServiceFileEndEventArgument file;
    file.Type = type;
    file.Path = path;
    file.IsInfected = infected;
    file.ThreatName = u"Test.Threat";
    file.Action = action;
    return ServiceEvent::MakeFileEnd(file);
}

SerializedObject Site(const std::string& address) {
    ServiceSiteAddressBlockEventArguments site;
    site.Address = address;
    return ServiceEvent::Make<ServiceEventKind::SiteBlocked>(site);
}

SerializedObject Drives(std::vector<std::pair<std::u16string, int32_t>> drives) {
    ServiceHardwareChangedEventArgument change;
    for (auto& [root, state] : drives) change.Drives.push_back({root, state});
    return ServiceEvent::Make<ServiceEventKind::HardwareChanged>(change);
}

SerializedObject RemoteMessage(const std::u16string& text) {
    ShowRemoteMessageEventArguments message;
    message.Message = text;
    return ServiceEvent::Make<ServiceEventKind::ShowRemoteMessage>(message);
}

SerializedObject RememberedChoice(bool remember) {
    ServiceRememberChoiseScanAllRemovableDrives choice;
    choice.IsEnabled = remember;
    return ServiceResponse::MakeRememberChoice(choice);
}

SerializedObject Simple(ServiceEventKind kind) { return ServiceEvent::MakeSimple(kind); }

struct Probe : QObject, Kestrin::UI::ServiceEventReceiver {
    void OnServiceEvent(const int32_t&, IServiceEventArgument*) override { ++seen; }
    int seen = 0;
};

class TrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui_testing::OffscreenApp();
        // The stand-in main user interface writes one line per start.
        gui_log_ = programs_.Join("gui.log");
        const std::string gui = programs_.WriteFile(
            kGuiProgram, "#!/bin/sh\necho \"start $*\" >> '" + gui_log_ + "'\n");
        ASSERT_EQ(::chmod(gui.c_str(), 0755), 0);
        service_ = std::make_unique<ui_testing::ScriptedService>(kPipe);
        service_->Answer(ServiceRequestKind::GetSystemInfo, Settings(false, true, 30));
        connector_ = std::make_unique<ServiceConnector>(kPipe);
        bridge_ = std::make_unique<Kestrin::UI::ServiceEventBridge>(*connector_);
        context_ = std::make_unique<TrayContext>(
            *bridge_,
            Kestrin::UI::ResourceHandle::Load(QString(VELNOR_BIN_DIR) + "/" + kResourceLibrary),
            QString::fromStdString(programs_.Path()));
        QObject::connect(context_.get(), &TrayContext::stateChanged, [this] { ++changes_; });
        tray_ = std::make_unique<SystemTray>(*context_);
        bridge_->Subscribe(static_cast<int32_t>(ServiceEventKind::Event29), &probe_);
    }
    void TearDown() override {
        tray_.reset();
        // Closed windows still waiting for deletion unsubscribe from the bridge.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        context_.reset();
        bridge_->Unsubscribe(&probe_);
        bridge_.reset();
        connector_.reset();
        service_.reset();
    }
    void Connect() {
        connector_->Start();
        ASSERT_TRUE(PumpUntil([&] { return context_->IsReported(); }));
        ASSERT_TRUE(service_->WaitForEventClients(1));
    }
    // Plays the events, then one that only the probe follows, and waits for that one: events
    // reach the user-interface thread in order, so every event before it has been handled.
    void Play(std::initializer_list<SerializedObject> events) {
        for (const auto& event : events) service_->Broadcast(event);
        const int before = probe_.seen;
        service_->Broadcast(Simple(ServiceEventKind::Event29));
        ASSERT_TRUE(PumpUntil([&] { return probe_.seen > before; }));
    }
    std::vector<std::string> GuiStarts(size_t at_least) {
        std::vector<std::string> lines;
        PumpUntil([&] {
            lines.clear();
            std::ifstream in(gui_log_);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            return lines.size() >= at_least;
        }, std::chrono::seconds(at_least ? 20 : 0));
        return lines;
    }
    // Waits until count requests of the kind came and returns them.
    std::vector<ServiceRequest> Sent(ServiceRequestKind kind, size_t count) {
        EXPECT_TRUE(service_->WaitForRequests(kind, count));
        return service_->Requests(kind);
    }

    ui_testing::ScopedRoot root_;
    testing_support::TempFolder programs_;
    std::string gui_log_;
    std::unique_ptr<ui_testing::ScriptedService> service_;
    std::unique_ptr<ServiceConnector> connector_;
    std::unique_ptr<Kestrin::UI::ServiceEventBridge> bridge_;
    std::unique_ptr<TrayContext> context_;
    std::unique_ptr<SystemTray> tray_;
    int changes_ = 0;
    Probe probe_;
};

TEST_F(TrayTest, StateFollowsTheReplyAndTheEventsAndTheIconShowsIt) {
    // Before any reply nothing reads as on: the icon shows an unprotected machine and its
    // tip says why.
    EXPECT_FALSE(context_->State().AllProtectionOn());
    EXPECT_EQ(tray_->IconStateShown(), SystemTray::kIconProtectionOff);
    EXPECT_EQ(tray_->Icon().toolTip(), "VELNOR Granite\nNot connected to the protection service");
    EXPECT_FALSE(tray_->Icon().icon().isNull());
    service_->Answer(ServiceRequestKind::GetSystemInfo, Settings(true, true, 0));
    Connect();
    EXPECT_EQ(tray_->Icon().toolTip(), "VELNOR Granite");
    EXPECT_EQ(service_->Requests(ServiceRequestKind::CheckForUpdates).size(), 1u);
    EXPECT_TRUE(context_->State().NotificationsDisabled);
    EXPECT_EQ(context_->State().AlertTimeoutCount, 0);
    EXPECT_EQ(tray_->IconStateShown(), SystemTray::kIconNotificationsOff);

    // All off, then switch 2 alone back on: still not all on.
    Play({Simple(ServiceEventKind::AllProtectionDisabled), Simple(ServiceEventKind::WebProtectionEnabled)});
    EXPECT_FALSE(context_->State().ComputerProtection);
    EXPECT_TRUE(context_->State().WebProtection);
    EXPECT_FALSE(context_->State().ProtectionSwitch3);
    EXPECT_EQ(tray_->IconStateShown(), SystemTray::kIconProtectionOff);

    ServiceGetTimerCountLimit limit;
    limit.Limit = 7;
    Play({Simple(ServiceEventKind::AllProtectionEnabled), Simple(ServiceEventKind::NotificationsEnabled),
          ServiceEvent::Make<ServiceEventKind::AlertTimeoutLimit>(limit)});
    EXPECT_EQ(context_->State().AlertTimeoutCount, 7);
    EXPECT_EQ(tray_->IconStateShown(), SystemTray::kIconProtected);

    // The service gone: unprotected until a reconnect has asked again.
    service_->Stop();
    ASSERT_TRUE(PumpUntil([&] { return !connector_->IsConnected(); }));
    ASSERT_TRUE(PumpUntil([&] { return tray_->IconStateShown() == SystemTray::kIconProtectionOff; }));
    tray_->OpenPanel(QPoint(400, 400));
    ASSERT_NE(tray_->Panel(), nullptr);
    QPointer<QuickPanel> panel = tray_->Panel();
    EXPECT_FALSE(panel->Switch()->isEnabled());
    EXPECT_EQ(panel->Switch()->GetCheck(), 0);
    // Only the main window itself opens without the service; what would show the service's
    // state waits for it.
    const int waiting[] = {QuickPanel::kSettings, QuickPanel::kUpdates, QuickPanel::kQuarantine,
                           QuickPanel::kProtection, QuickPanel::kNotifications};
    for (int row : waiting) EXPECT_FALSE(panel->RowButton(row)->isEnabled()) << row;
    EXPECT_TRUE(panel->RowButton(QuickPanel::kOpen)->isEnabled());
    panel->RowButton(QuickPanel::kSettings)->click();
    EXPECT_TRUE(GuiStarts(0).empty());
    service_->Restart();
    ASSERT_TRUE(PumpUntil(
        [&] { return service_->Requests(ServiceRequestKind::GetSystemInfo).size() == 2; }));
    ASSERT_TRUE(PumpUntil([&] { return tray_->IconStateShown() != SystemTray::kIconProtectionOff; }));
    // A panel open meanwhile takes the state the service reports again.
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->Switch()->isEnabled());
    EXPECT_EQ(panel->Switch()->GetCheck(), 1);
    for (int row : waiting) EXPECT_TRUE(panel->RowButton(row)->isEnabled()) << row;
}

TEST_F(TrayTest, ClicksStartTheMainUserInterfaceByItsPath) {
    tray_->OnActivated(QSystemTrayIcon::Trigger);
    tray_->OnActivated(QSystemTrayIcon::DoubleClick);
    tray_->OnActivated(QSystemTrayIcon::MiddleClick);
    EXPECT_EQ(GuiStarts(2), (std::vector<std::string>{"start ", "start "}));
}

TEST_F(TrayTest, OneAlertPerPathShownOneAtATime) {
    Connect();
    Play({Detection(u"/home/u/a.exe"), Detection(u"/home/u/a.exe"),
          Detection(u"/home/u/on-demand.exe", 1), Detection(u"/home/u/clean.exe", 2, false),
          Detection(u"/home/u/b.exe"), Site("bad.example"), Site("bad.example")});
    ASSERT_EQ(tray_->QueuedAlerts().size(), 3u);
    VirusAlertDialog* first = tray_->Alert();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->PathLine(), "File Path: /home/u/a.exe");
    // At the work area's corner.
    const QRect area = first->screen()->availableGeometry();
    EXPECT_EQ(first->geometry().bottomRight(), area.bottomRight());

    // The path of the alert on screen still counts as queued.
    Play({Detection(u"/home/u/a.exe")});
    EXPECT_EQ(tray_->QueuedAlerts().size(), 3u);

    const int64_t first_id = first->AlertId();
    (first->CloseLink())->click();
    ASSERT_TRUE(PumpUntil([&] { return tray_->Alert() && tray_->Alert()->AlertId() != first_id; }));
    EXPECT_EQ(tray_->Alert()->PathLine(), "File Path: /home/u/b.exe");
    EXPECT_EQ(tray_->QueuedAlerts().size(), 2u);

    // "Close All" drops the rest, shown or not.
    tray_->Alert()->CloseAll()->setChecked(true);
    (tray_->Alert()->CloseLink())->click();
    ASSERT_TRUE(PumpUntil([&] { return !tray_->Alert(); }));
    EXPECT_TRUE(tray_->QueuedAlerts().empty());
}

// Escape, or the window manager's close, dismisses the alert as its close link does: three
// detections give three alerts, one after another.
TEST_F(TrayTest, EveryWayOfClosingAnAlertDismissesIt) {
    Connect();
    Play({Detection(u"/home/u/1.exe")});
    ASSERT_NE(tray_->Alert(), nullptr);
    std::vector<QString> shown{tray_->Alert()->PathLine()};
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(tray_->Alert(), &escape);
    ASSERT_TRUE(PumpUntil([&] { return !tray_->Alert(); }));
    EXPECT_TRUE(tray_->QueuedAlerts().empty());

    Play({Detection(u"/home/u/2.exe"), Detection(u"/home/u/3.exe")});
    ASSERT_NE(tray_->Alert(), nullptr);
    shown.push_back(tray_->Alert()->PathLine());
    const int64_t second = tray_->Alert()->AlertId();
    tray_->Alert()->close();  // as the window manager closes it
    ASSERT_TRUE(PumpUntil([&] { return tray_->Alert() && tray_->Alert()->AlertId() != second; }));
    shown.push_back(tray_->Alert()->PathLine());
    EXPECT_EQ(shown, (std::vector<QString>{"File Path: /home/u/1.exe", "File Path: /home/u/2.exe",
                                           "File Path: /home/u/3.exe"}));
}

TEST_F(TrayTest, AlertTextsAndTimeOut) {
    struct Case {
        TrayAlert alert;
        const char* name;
        const char* action;
        const char* path;
    };
    const Case cases[] = {
        {{u"Eicar", u"/tmp/x", 0, TrayAlert::kFileThreat, {}}, "Threat Name: Eicar", "Action: Deleted - quarantined", "File Path: /tmp/x"},
        {{u"Eicar", u"/tmp/100%s", 1, TrayAlert::kFileThreat, {}}, "Threat Name: Eicar", "Action: Deleted", "File Path: /tmp/100%s"},
        {{u"Eicar", u"/tmp/x", 2, TrayAlert::kFileThreat, {}}, "Threat Name: Eicar", "Action: ", "File Path: /tmp/x"},
        {{u"Eicar", u"/tmp/x", 4, TrayAlert::kFileThreat, {}}, "Threat Name: Eicar", "Action: No action", "File Path: /tmp/x"},
        // The refused opener of another's file: the path alone.
        {{{}, u"/srv/x", kFileEndActionOpenRefused, TrayAlert::kFileThreat, {}}, "", "Action: Blocked", "File Path: /srv/x"},
        {{{}, {}, 0, TrayAlert::kBlockedSite, std::string(150, 'w') + ".example"},
         nullptr, "Action: Blocked", ""},
    };
    for (const Case& c : cases) {
        VirusAlertDialog alert(*context_, 1, c.alert);
        EXPECT_EQ(alert.ActionLine(), c.action);
        EXPECT_EQ(alert.PathLine(), c.path);
        if (c.name)
            EXPECT_EQ(alert.NameLine(), c.name);
        else  // a long address is kept whole
            EXPECT_EQ(alert.NameLine(), "Threat Name: " + QString(150, 'w') + ".example");
    }

    // Any non-zero count closes after 30 ticks; 0 never.
    VirusAlertDialog timed(*context_, 5, cases[0].alert);
    int64_t closed = -1;
    bool all = true;
    QObject::connect(&timed, &VirusAlertDialog::alertClosed, [&](int64_t id, bool close_all) {
        closed = id;
        all = close_all;
    });
    for (int i = 0; i < 29; ++i) timed.Tick();
    EXPECT_EQ(closed, -1);
    timed.Tick();
    EXPECT_EQ(closed, 5);
    EXPECT_FALSE(all);

    service_->Answer(ServiceRequestKind::GetSystemInfo, Settings(false, true, 0));
    Connect();
    ASSERT_TRUE(PumpUntil([&] { return context_->State().AlertTimeoutCount == 0; }));
    VirusAlertDialog manual(*context_, 6, cases[0].alert);
    EXPECT_EQ(manual.TicksToClose(), 0);
}

// A threat name or a path wider than its line takes the lines it needs, one text under the
// other, the window growing for them: each shows whole, however it breaks. Only texts too
// long for the tallest window end in an ellipsis, and each text's tip holds it whole. No
// line is wider than the window's body, no text overlaps the next or the "Close All" row.
TEST_F(TrayTest, LongNamesAndPathsTakeTheLinesTheyNeed) {
    const std::u16string long_path =
        u"/home/user/Downloads/setup-tool-2.4.1/a rather deep folder/and another/bin/x86_64/"
        u"installer-with-a-long-name.exe";
    const struct {
        std::u16string name, path;
        bool whole;
    } cases[] = {{u"Trojan.Win32.Downloader.Generic.Variant.Sample", u"/tmp/x", true},
                 {u"Eicar", long_path, true},
                 {std::u16string(400, u'x'), long_path, true},
                 {std::u16string(4000, u'x'), std::u16string(4000, u'p'), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size());
        VirusAlertDialog alert(*context_, 1, {c.name, c.path, 0, TrayAlert::kFileThreat, {}});
        const QString name_line = alert.NameLine(), path_line = alert.PathLine();
        Kestrin::UI::AdvancedText* name = alert.NameText();
        Kestrin::UI::AdvancedText* path = alert.PathText();
        EXPECT_EQ(name->toolTip(), name_line);
        EXPECT_EQ(path->toolTip(), path_line);
        EXPECT_LE(name->geometry().bottom(), alert.ActionText()->geometry().top());
        EXPECT_LE(alert.ActionText()->geometry().bottom(), path->geometry().top());
        EXPECT_LT(path->geometry().bottom(), alert.CloseAll()->geometry().top());
        EXPECT_LE(alert.height(), 480);
        for (Kestrin::UI::AdvancedText* text : {name, path}) {
            const QFontMetricsF metrics(text->font.CreateFont());
            for (const QString& line : text->Lines()) EXPECT_LE(metrics.horizontalAdvance(line), text->width());
        }
        QString shown_name = name->Lines().join(""), shown_path = path->Lines().join("");
        if (c.whole) {
            EXPECT_EQ(shown_name.remove(' '), QString(name_line).remove(' '));
            EXPECT_EQ(shown_path.remove(' '), QString(path_line).remove(' '));
            EXPECT_GT(path->Lines().size(), c.path == long_path ? 1 : 0);
        } else {
            EXPECT_EQ(alert.height(), 480);
            EXPECT_TRUE(name->Lines().back().endsWith(QChar(0x2026)));
            ASSERT_FALSE(path->Lines().isEmpty());
            EXPECT_TRUE(path->Lines().back().contains(QChar(0x2026)));
        }
    }
}

TEST_F(TrayTest, NotificationsOffShowNothing) {
    Connect();
    Play({Simple(ServiceEventKind::NotificationsDisabled), Detection(u"/x"), Site("a.example"),
          Drives({{u"/media/u/STICK", 1}}),
          RemoteMessage(u"hello"),
          Simple(ServiceEventKind::AskScanRemovableDrives)});
    EXPECT_TRUE(tray_->QueuedAlerts().empty());
    EXPECT_EQ(tray_->Alert(), nullptr);
    EXPECT_EQ(tray_->DrivePrompt(), nullptr);
    EXPECT_EQ(tray_->RemoteMessage(), nullptr);
    EXPECT_TRUE(GuiStarts(0).empty());

    // Back on: the remote message shows its text as plain text, without blocking.
    Play({Simple(ServiceEventKind::NotificationsEnabled),
          RemoteMessage(u"<b>hello</b>"),
          Simple(ServiceEventKind::AskScanRemovableDrives)});
    ASSERT_NE(tray_->RemoteMessage(), nullptr);
    EXPECT_EQ(tray_->RemoteMessage()->text(), "<b>hello</b>");
    EXPECT_EQ(tray_->RemoteMessage()->textFormat(), Qt::PlainText);
    EXPECT_EQ(GuiStarts(1), std::vector<std::string>{"start scanRemovableDrives"});
}

TEST_F(TrayTest, ArrivedDrivesArePromptedOneAfterAnother) {
    service_->Answer(ServiceRequestKind::GetRememberChoiceScanAllRemovableDrives,
                     RememberedChoice(true));
    Connect();
    Play({Drives({{u"/media/u/ONE", 1}, {u"/media/u/GONE", 2}, {u"/media/u/TWO", 1}})});
    RemovableDiskDialog* first = tray_->DrivePrompt();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Drive(), "/media/u/ONE");
    EXPECT_EQ(tray_->QueuedDrives(), 1u);
    // Events keep flowing while the prompt waits.
    Play({Detection(u"/y")});
    EXPECT_EQ(tray_->QueuedAlerts().size(), 1u);
    // The remembered choice ticks the box.
    ASSERT_TRUE(PumpUntil([&] { return first->Remember()->isChecked(); }));

    // Ten seconds without an answer: closed, nothing scanned or stored. (The next prompt may
    // take the closed one's address: it is known by its drive.)
    for (int i = 0; i < RemovableDiskDialog::kTicksToClose; ++i) first->Tick();
    ASSERT_TRUE(PumpUntil([&] {
        return tray_->DrivePrompt() && tray_->DrivePrompt()->Drive() == "/media/u/TWO";
    }));
    RemovableDiskDialog* second = tray_->DrivePrompt();
    EXPECT_EQ(second->Drive(), "/media/u/TWO");
    EXPECT_TRUE(service_->Requests(ServiceRequestKind::ScanRemovableDrives).empty());

    ASSERT_TRUE(PumpUntil([&] { return second->Remember()->isChecked(); }));
    (second->ScanButton())->click();
    const auto scans = Sent(ServiceRequestKind::ScanRemovableDrives, 1);
    auto scan = scans.at(0).ArgumentAs<ServiceScanFilesRequest>();
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->Paths, std::vector<std::u16string>{u"/media/u/TWO"});
    auto remember = Sent(ServiceRequestKind::SetRememberChoiceScanAllRemovableDrives, 1)
                        .at(0).ArgumentAs<ServiceRememberChoiseScanAllRemovableDrives>();
    ASSERT_TRUE(remember);
    EXPECT_TRUE(remember->IsEnabled);
    const auto kinds = service_->Kinds();
    EXPECT_LT(std::find(kinds.begin(), kinds.end(), 28), std::find(kinds.begin(), kinds.end(), 71));
    EXPECT_EQ(GuiStarts(1), std::vector<std::string>{"start scanRemovableDrives"});
    ASSERT_TRUE(PumpUntil([&] { return !tray_->DrivePrompt(); }));
}

TEST_F(TrayTest, QuickPanelFollowsTheStateAndSendsItsCommands) {
    Connect();
    tray_->OpenPanel(QPoint(5, 5));
    QuickPanel* panel = tray_->Panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->pos(), QPoint(10, 10));
    EXPECT_EQ(panel->RowButton(QuickPanel::kOpen)->text(), "Open VELNOR Granite");
    EXPECT_EQ(panel->RowButton(QuickPanel::kProtection)->text(), "Disable Protection");
    EXPECT_EQ(panel->RowButton(QuickPanel::kNotifications)->text(), "Disable Notification");
    EXPECT_EQ(panel->Switch()->GetCheck(), 1);

    // Rows start the main user interface on their pages.
    for (int row : {QuickPanel::kOpen, QuickPanel::kSettings, QuickPanel::kUpdates, QuickPanel::kQuarantine})
        (panel->RowButton(row))->click();
    auto starts = GuiStarts(4);
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, (std::vector<std::string>{"start ", "start quarantine", "start settings", "start update"}));

    // The service takes it (notifications read back off): no refusal to show.
    service_->Answer(ServiceRequestKind::GetSystemInfo, Settings(true, true, 30));
    (panel->RowButton(QuickPanel::kNotifications))->click();
    Sent(ServiceRequestKind::DisableNotificationsNotify, 1);

    // All on: the toggle asks how long, it sends nothing itself.
    (panel->RowButton(QuickPanel::kProtection))->click();
    ASSERT_NE(tray_->DisableDialog(), nullptr);
    DisableProtectionDialog* dialog = tray_->DisableDialog();
    dialog->showMinimized();
    tray_->ShowDisableProtection();  // a second request while it is open: the same dialog, shown
    EXPECT_EQ(tray_->DisableDialog(), dialog);
    EXPECT_FALSE(dialog->isMinimized());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->Choice()->currentIndex(), 0);
    // The service takes it: protection reads back off, and the dialog closes.
    ServiceSystemInfoResponse off;
    off.WebProtection = off.ProtectionSwitch3 = true;
    off.AlertTimeoutCount = 30;
    service_->Answer(ServiceRequestKind::GetSystemInfo, ServiceResponse::MakeSystemInfo(off));
    (dialog->OkButton())->click();
    auto timed = Sent(ServiceRequestKind::DisableProtectionWithTimer, 1).at(0)
                     .ArgumentAs<DisableProtectionWithTimerActionRequest>();
    ASSERT_TRUE(timed);
    EXPECT_EQ(timed->Minutes, 10);
    EXPECT_EQ(timed->Switch, 1);
    ASSERT_TRUE(PumpUntil([&] { return !tray_->DisableDialog(); }));

    // The service switches off: red icon, the panel offers to enable, which is request 19.
    Play({Simple(ServiceEventKind::WebProtectionDisabled)});
    EXPECT_EQ(tray_->IconStateShown(), SystemTray::kIconProtectionOff);
    tray_->OpenPanel(QPoint(400, 400));
    panel = tray_->Panel();
    EXPECT_EQ(panel->RowButton(QuickPanel::kProtection)->text(), "Enable Protection");
    EXPECT_EQ(panel->Switch()->GetCheck(), 0);
    (panel->RowButton(QuickPanel::kProtection))->click();
    Sent(ServiceRequestKind::EnableAllProtectionNotify, 1);
    // Event 10 turns the panel and the icon back.
    Play({Simple(ServiceEventKind::AllProtectionEnabled)});
    EXPECT_EQ(panel->RowButton(QuickPanel::kProtection)->text(), "Disable Protection");
    EXPECT_EQ(panel->Switch()->GetCheck(), 1);
    EXPECT_EQ(tray_->IconStateShown(), SystemTray::kIconProtected);
    // Protection goes off while the panel is open (event 11: the file filter ended; event
    // 40: web protection alone): the switch follows at once, beside the red header and the
    // row that offers to enable.
    for (ServiceEventKind off : {ServiceEventKind::AllProtectionDisabled, ServiceEventKind::WebProtectionDisabled}) {
        Play({Simple(ServiceEventKind::AllProtectionEnabled)});
        ASSERT_EQ(panel->Switch()->GetCheck(), 1);
        Play({Simple(off)});
        EXPECT_EQ(panel->RowButton(QuickPanel::kProtection)->text(), "Enable Protection");
        EXPECT_EQ(panel->Switch()->GetCheck(), 0) << int(off);
    }
    // A click on the switch while protection is off asks for it, and the switch stays off
    // until the service says it is on (a refusal brings nothing).
    panel->Switch()->click();
    Sent(ServiceRequestKind::EnableAllProtectionNotify, 2);
    EXPECT_EQ(panel->Switch()->GetCheck(), 0);

    // Notifications off and all on: the orange look, and the row offers to enable them.
    Play({Simple(ServiceEventKind::AllProtectionEnabled), Simple(ServiceEventKind::NotificationsDisabled)});
    EXPECT_EQ(tray_->IconStateShown(), SystemTray::kIconNotificationsOff);
    EXPECT_EQ(panel->RowButton(QuickPanel::kNotifications)->text(), "Enable Notification");
    QImage look(panel->size(), QImage::Format_ARGB32_Premultiplied);
    panel->render(&look);
    EXPECT_EQ(look.pixel(3, 20), QColor(0xF7, 0x94, 0x1E).rgb());
    panel->RowButton(QuickPanel::kNotifications)->click();
    Sent(ServiceRequestKind::EnableNotificationsNotify, 1);

    // A right click while the panel is open replaces it.
    QPointer<QuickPanel> old = panel;
    tray_->OpenPanel(QPoint(300, 300));
    EXPECT_TRUE(old.isNull());
    EXPECT_NE(tray_->Panel(), nullptr);
}

TEST_F(TrayTest, DisableProtectionChoices) {
    Connect();
    struct Case {
        int index;
        bool ok;
        int32_t minutes;  // -1: request 58, 0: nothing
    };
    const Case cases[] = {{0, true, 10}, {1, true, 30}, {2, true, 60}, {3, true, 240},
                          {4, true, -1}, {2, false, 0}};
    size_t timed = 0;
    // The service here reads protection back on: each dialog stays open after its OK, as
    // after a refusal, and goes with the test, before the context it draws from.
    std::vector<QPointer<DisableProtectionDialog>> open;
    for (const Case& c : cases) {
        auto* dialog = new DisableProtectionDialog(*context_);
        open.emplace_back(dialog);
        dialog->show();
        dialog->Choice()->setCurrentIndex(c.index);
        (c.ok ? dialog->OkButton() : dialog->CancelButton())->click();
        if (c.minutes > 0) {
            auto sent = Sent(ServiceRequestKind::DisableProtectionWithTimer, ++timed);
            EXPECT_EQ(sent.back().ArgumentAs<DisableProtectionWithTimerActionRequest>()->Minutes, c.minutes);
        } else if (c.minutes < 0) {
            Sent(ServiceRequestKind::DisableAllProtectionNotify, 1);
        }
    }
    // Cancel sent nothing: a request after it is the next one the service sees.
    context_->Send(ServiceRequest::MakeSimple(ServiceRequestKind::GetLogicalDrives));
    Sent(ServiceRequestKind::GetLogicalDrives, 1);
    EXPECT_EQ(service_->Requests(ServiceRequestKind::DisableProtectionWithTimer).size(), 4u);
    EXPECT_EQ(service_->Requests(ServiceRequestKind::DisableAllProtectionNotify).size(), 1u);
    for (const QPointer<DisableProtectionDialog>& dialog : open) delete dialog.data();
}

// Each window drawn at scale 1: the header in its colour, the glyphs and texts on it. With
// VELNOR_TRAY_SCREENSHOTS=<folder> the pictures are also written there.
TEST_F(TrayTest, WindowsDrawTheirHeaders) {
    const QString folder = qEnvironmentVariable("VELNOR_TRAY_SCREENSHOTS");
    auto render = [&](QWidget* window, const char* name) {
        QImage image(window->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        window->render(&image);
        if (!folder.isEmpty()) EXPECT_TRUE(image.save(folder + "/" + name, "PNG"));
        return image;
    };
    // Before the service reports: the rows that need it are greyed.
    tray_->OpenPanel(QPoint(400, 400));
    render(tray_->Panel(), "tray-quick-panel-not-connected.png");
    Connect();  // the service reports all protection on
    tray_->OpenPanel(QPoint(400, 400));
    QImage panel = render(tray_->Panel(), "tray-quick-panel.png");
    EXPECT_EQ(panel.pixel(100, 56), QColor(0x00, 0x70, 0x99).rgb());
    EXPECT_EQ(panel.pixel(3, 20), QColor(0x00, 0x8B, 0xBE).rgb());

    VirusAlertDialog alert(*context_, 1,
                           {u"Trojan.Win32.Downloader.Generic.Variant.Sample",
                            u"/home/user/Downloads/setup-tool-2.4.1/bin/installer.exe", 0,
                            TrayAlert::kFileThreat, {}});
    QImage alert_image = render(&alert, "tray-threat-alert.png");
    EXPECT_EQ(alert_image.pixel(150, 5), QColor(0xD9, 0x2B, 0x2B).rgb());

    DisableProtectionDialog disable(*context_);
    QImage disable_image = render(&disable, "tray-disable-protection.png");
    EXPECT_EQ(disable_image.pixel(300, 5), QColor(0xED, 0x1C, 0x24).rgb());

    RemovableDiskDialog drive(*context_, "/media/user/USB STICK");
    QImage drive_image = render(&drive, "tray-removable-disk.png");
    EXPECT_EQ(drive_image.pixel(150, 70), QColor(0x00, 0x59, 0x7D).rgb());
}

}  // namespace
