// Velnor.Gui.SystemTray as a program under an X server and a D-Bus session of the test's own,
// against a scripted service in a private VELNOR_ROOT. The test serves a stand-in
// notification-area host (org.kde.StatusNotifierWatcher) on that bus: the icon registers
// with it, a click on the icon starts a stand-in Velnor.Gui from the agent's folder, a second
// agent ends at once, and hidden mode shows nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <iostream>
#include <map>
#include <string>

#include "platform/registry.h"
#include "support/processes.h"
#include "tray/system_tray.h"
#include "tray/tray_context.h"
#include "ui/qt/desktop_program.h"
#include "ui/qt/single_instance.h"
#include "ui/testing/offscreen_app.h"
#include "ui/testing/scripted_service.h"

namespace {

namespace fs = std::filesystem;
using ui_testing::PumpUntil;

}  // namespace

// The host side of the notification area as far as an item needs it.
class StubWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ HostRegistered)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ Items)
    Q_PROPERTY(int ProtocolVersion READ Version)

  public:
    bool HostRegistered() const { return true; }
    QStringList Items() const { return items; }
    int Version() const { return 0; }
    QStringList items;

  public slots:
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
        // An item may give its object path instead of its name: the sender is the item then.
        items << (service.startsWith('/') ? message.service() : service);
        emit StatusNotifierItemRegistered(items.back());
    }
    void RegisterStatusNotifierHost(const QString&) {}

  signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierHostRegistered();
};

// The desktop's notification service as far as the alerts need it.
class StubNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

  public:
    struct Shown {
        uint id;
        QString summary, body;
        QStringList actions;
        int timeout;
    };
    std::vector<Shown> shown;

  public slots:
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap&, int timeout) {
        shown.push_back({uint(shown.size() + 1), summary, body, actions, timeout});
        return shown.back().id;
    }
    QStringList GetCapabilities() { return {"actions", "body"}; }
    void CloseNotification(uint id) { closed.push_back(id); }

  public:
    std::vector<uint> closed;  // by the client
};

namespace {

// The agent's core in the test's process, connected to the scripted service, with its
// alerts and prompts going to the notification service on the bus.
struct NotifyingTray {
    NotifyingTray(const fs::path& programs, QDBusConnection& bus)
        : bridge(connector),
          context(bridge,
                  Kestrin::UI::ResourceHandle::Load(
                      QString::fromStdString((programs / Velnor::Tray::kResourceLibrary).string())),
                  QString::fromStdString(programs.string())),
          tray(context) {
        tray.UseDesktopNotifications(bus);
        connector.Start();
    }
    ServiceConnector connector;
    Kestrin::UI::ServiceEventBridge bridge;
    Velnor::Tray::TrayContext context;
    Velnor::Tray::SystemTray tray;
};

class TrayProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui_testing::OffscreenApp();
        ASSERT_TRUE(x_.Running()) << "Xvfb did not start";
        const fs::path root = root_.Path();
        // The agent runs from a folder of its own, beside a stand-in Velnor.Gui.
        programs_ = root / "programs";
        fs::create_directories(programs_);
        for (const char* file : {Velnor::Tray::kProgramName, Velnor::Tray::kResourceLibrary})
            fs::copy_file(fs::path(VELNOR_BIN_DIR) / file, programs_ / file);
        gui_log_ = (root / "gui.log").string();
        {
            std::ofstream gui(programs_ / Velnor::Tray::kGuiProgram);
            gui << "#!/bin/sh\necho \"start $*\" >> '" << gui_log_ << "'\n";
        }
        ::chmod((programs_ / Velnor::Tray::kGuiProgram).c_str(), 0755);
        runtime_ = root / "xdg-runtime";
        fs::create_directories(runtime_);
        ::chmod(runtime_.c_str(), 0700);

        // A D-Bus session of the test's own.
        const std::string bus = "unix:path=" + (root / "bus").string();
        bus_pid_ = gui_test::Spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + bus}, {},
                                   (root / "bus.log").string());
        ASSERT_TRUE(ui_testing::Eventually([&] { return fs::exists(root / "bus"); }));
        connection_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus), "tray-test"));
        ASSERT_TRUE(connection_->isConnected());
        ASSERT_TRUE(connection_->registerObject("/StatusNotifierWatcher", &watcher_,
                                                QDBusConnection::ExportAllContents));
        ASSERT_TRUE(connection_->registerService("org.kde.StatusNotifierWatcher"));

        env_ = {{"VELNOR_ROOT", root_.Path()},
                {"XDG_RUNTIME_DIR", runtime_.string()},
                {"DISPLAY", x_.Display()},
                {"QT_QPA_PLATFORM", "xcb"},
                {"DBUS_SESSION_BUS_ADDRESS", bus},
                {"ASAN_OPTIONS", "detect_leaks=0"}};
        log_ = (root / "tray.log").string();
    }
    void TearDown() override {
        gui_test::Stop(agent_);
        connection_.reset();
        QDBusConnection::disconnectFromBus("tray-test");
        gui_test::Stop(bus_pid_);
        if (HasFailure()) {
            std::ifstream in(log_);
            std::cerr << "agent output:\n" << in.rdbuf() << "\n";
        }
    }
    pid_t StartAgent() {
        return gui_test::Spawn({(programs_ / Velnor::Tray::kProgramName).string()}, env_, log_);
    }
    bool CallItem(const char* method) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            watcher_.items.back(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method);
        call << 20 << 20;
        return connection_->call(call, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
    }
    // The test serves the notification service on its bus.
    void ServeNotifications(StubNotifications& notifications) {
        ASSERT_TRUE(connection_->registerObject("/org/freedesktop/Notifications", &notifications,
                                                QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(connection_->registerService("org.freedesktop.Notifications"));
    }
    // A signal of the notification service.
    void Signal(const char* name, QList<QVariant> arguments) {
        QDBusMessage message = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                          "org.freedesktop.Notifications", name);
        message.setArguments(arguments);
        ASSERT_TRUE(connection_->send(message));
    }
    std::vector<std::string> GuiStarts() {
        std::vector<std::string> lines;
        std::ifstream in(gui_log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    gui_test::XServer x_;
    ui_testing::ScopedRoot root_;
    ui_testing::ScriptedService service_;
    StubWatcher watcher_;
    std::unique_ptr<QDBusConnection> connection_;
    fs::path programs_, runtime_;
    std::string gui_log_, log_;
    std::map<std::string, std::string> env_;
    pid_t bus_pid_ = -1;
    pid_t agent_ = -1;
};

TEST_F(TrayProgramTest, IconRegistersAndAClickStartsTheMainUserInterface) {
    agent_ = StartAgent();
    // The test serves the host: its events must run while it waits.
    ASSERT_TRUE(PumpUntil([&] { return !service_.Requests(ServiceRequestKind::GetSystemInfo).empty(); }));
    ASSERT_TRUE(PumpUntil([&] { return !watcher_.items.isEmpty(); })) << "the icon did not register";
    // The lock is named after the agent's desktop session.
    qputenv("DISPLAY", QByteArray::fromStdString(x_.Display()));
    EXPECT_TRUE(Kestrin::UI::IsTrayAgentRunning(
        QString::fromStdString((runtime_ / "velnor").string())));

    // A second agent in the same session ends at once.
    const pid_t second = StartAgent();
    int status = -1;
    ASSERT_TRUE(PumpUntil([&] { return ::waitpid(second, &status, WNOHANG) == second; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(watcher_.items.size(), 1);

    ASSERT_TRUE(CallItem("Activate"));
    ASSERT_TRUE(PumpUntil([&] { return GuiStarts().size() == 1; }));
    EXPECT_EQ(GuiStarts(), std::vector<std::string>{"start "});

    // An arriving drive gives its prompt window.
    ServiceHardwareChangedEventArgument change;
    change.Drives.push_back({u"/media/user/STICK", 1});
    service_.Broadcast(ServiceEvent::Make<ServiceEventKind::HardwareChanged>(change));
    ASSERT_TRUE(PumpUntil([&] {
        return !service_.Requests(ServiceRequestKind::GetRememberChoiceScanAllRemovableDrives).empty();
    }));
    EXPECT_TRUE(PumpUntil([&] { return x_.CountWindows(Velnor::Tray::kProductName) == 1; }));

    // A right click opens the quick panel.
    ASSERT_TRUE(CallItem("ContextMenu"));
    EXPECT_TRUE(PumpUntil([&] { return x_.CountWindows(Velnor::Tray::kProductName) == 2; }));
}

TEST_F(TrayProgramTest, AlertsBecomeDesktopNotificationsWhereWindowsCannotPlaceThemselves) {
    StubNotifications notifications;
    ASSERT_NO_FATAL_FAILURE(ServeNotifications(notifications));
    NotifyingTray agent(programs_, *connection_);
    Velnor::Tray::SystemTray& tray = agent.tray;
    ASSERT_TRUE(service_.WaitForEventClients(1));

    for (const char16_t* path : {u"/home/u/a.exe", u"/home/u/a.exe", u"/home/u/b.exe"}) {
        ServiceFileEndEventArgument file;
        file.Type = 2;
        file.IsInfected = true;
        file.Path = path;
        file.ThreatName = u"Test.Threat";
        service_.Broadcast(ServiceEvent::MakeFileEnd(file));
    }
    ASSERT_TRUE(PumpUntil([&] { return tray.QueuedAlerts().size() == 2 && notifications.shown.size() == 1; }));
    const auto& first = notifications.shown[0];
    EXPECT_EQ(first.summary, "THREAT DETECTED");
    EXPECT_EQ(first.body, "Action: Deleted - quarantined\nThreat Name: Test.Threat\nFile Path: /home/u/a.exe");
    EXPECT_EQ(first.actions, (QStringList{"close-all", "Close All"}));
    EXPECT_EQ(first.timeout, 30000);
    EXPECT_EQ(tray.Alert(), nullptr);

    // Closed: the next one; its "Close All" drops the queue.
    ASSERT_TRUE(PumpUntil([&] { return tray.NotificationId() == 1; }));
    Signal("NotificationClosed", {uint(1), uint(2)});
    ASSERT_TRUE(PumpUntil([&] { return notifications.shown.size() == 2; }));
    EXPECT_TRUE(notifications.shown[1].body.endsWith("File Path: /home/u/b.exe"));
    ASSERT_TRUE(PumpUntil([&] { return tray.NotificationId() == 2; }));
    Signal("ActionInvoked", {uint(2), QString("close-all")});
    ASSERT_TRUE(PumpUntil([&] { return tray.QueuedAlerts().empty(); }));
    EXPECT_EQ(notifications.shown.size(), 2u);
}

TEST_F(TrayProgramTest, DrivePromptsBecomeDesktopNotificationsWhereWindowsCannotPlaceThemselves) {
    StubNotifications notifications;
    ASSERT_NO_FATAL_FAILURE(ServeNotifications(notifications));
    NotifyingTray agent(programs_, *connection_);
    Velnor::Tray::SystemTray& tray = agent.tray;
    ASSERT_TRUE(service_.WaitForEventClients(1));

    ServiceHardwareChangedEventArgument change;
    for (const char16_t* drive : {u"/media/u/ONE", u"/media/u/TWO", u"/media/u/THREE"})
        change.Drives.push_back({drive, 1});
    change.Drives.push_back({u"/media/u/GONE", 2});
    service_.Broadcast(ServiceEvent::Make<ServiceEventKind::HardwareChanged>(change));

    // One notification at a time, with the prompt's choices and its ten seconds; no window.
    ASSERT_TRUE(PumpUntil([&] { return notifications.shown.size() == 1 && tray.QueuedDrives() == 2; }));
    EXPECT_EQ(notifications.shown[0].summary, "Removable Disk /media/u/ONE is Detected!.");
    EXPECT_EQ(notifications.shown[0].body, "Scaning the disk is recommended against to malwares.");
    EXPECT_EQ(notifications.shown[0].actions, (QStringList{"scan", "Scan", "skip", "Skip"}));
    EXPECT_EQ(notifications.shown[0].timeout, 10000);
    EXPECT_EQ(tray.DrivePrompt(), nullptr);

    // "Scan": the drive is scanned as from the window (no remembered choice is offered, so
    // none is stored), the notification is closed and the next drive follows.
    EXPECT_EQ(tray.NotifiedDrive(), "/media/u/ONE");
    ASSERT_TRUE(PumpUntil([&] { return tray.DriveNotificationId() == 1; }));
    Signal("ActionInvoked", {uint(1), QString("scan")});
    ASSERT_TRUE(PumpUntil([&] { return notifications.shown.size() == 2; }));
    ASSERT_TRUE(service_.WaitForRequests(ServiceRequestKind::ScanRemovableDrives, 1));
    auto scan = service_.Requests(ServiceRequestKind::ScanRemovableDrives).at(0).ArgumentAs<ServiceScanFilesRequest>();
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->Paths, std::vector<std::u16string>{u"/media/u/ONE"});
    EXPECT_TRUE(service_.Requests(ServiceRequestKind::SetRememberChoiceScanAllRemovableDrives).empty());
    ASSERT_TRUE(PumpUntil([&] { return GuiStarts().size() == 1; }));
    EXPECT_EQ(GuiStarts(), std::vector<std::string>{"start scanRemovableDrives"});
    EXPECT_TRUE(PumpUntil([&] { return notifications.closed == std::vector<uint>{1}; }));
    EXPECT_TRUE(notifications.shown[1].summary.contains("/media/u/TWO"));

    // Closed by the user: nothing scanned, the next one. Unanswered: closed after its ten
    // seconds even by a service that keeps it.
    ASSERT_TRUE(PumpUntil([&] { return tray.DriveNotificationId() == 2; }));
    Signal("NotificationClosed", {uint(2), uint(2)});
    ASSERT_TRUE(PumpUntil([&] { return notifications.shown.size() == 3; }));
    EXPECT_TRUE(notifications.shown[2].summary.contains("/media/u/THREE"));
    ASSERT_TRUE(PumpUntil([&] { return notifications.closed.size() == 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(notifications.closed.back(), 3u);
    EXPECT_TRUE(tray.NotifiedDrive().isEmpty());
    EXPECT_EQ(tray.QueuedDrives(), 0u);
    EXPECT_EQ(service_.Requests(ServiceRequestKind::ScanRemovableDrives).size(), 1u);
}

TEST_F(TrayProgramTest, HiddenModeShowsNothing) {
    ASSERT_EQ(platform::registry::CreateKey(Kestrin::UI::kSilenceKey), 0);
    ASSERT_EQ(platform::registry::SetValue(Kestrin::UI::kSilenceKey, Kestrin::UI::kHiddenModeValue, ""), 0);
    EXPECT_EQ(gui_test::WaitExit(StartAgent()), 0);
    EXPECT_TRUE(watcher_.items.isEmpty());
    EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(TrayProgramTest, HelpPrintsTheUsageAndShowsNothing) {
    EXPECT_EQ(gui_test::WaitExit(gui_test::Spawn(
                  {(programs_ / Velnor::Tray::kProgramName).string(), "--help"}, env_, log_)),
              0);
    std::ifstream in(log_);
    std::stringstream usage;
    usage << in.rdbuf();
    EXPECT_NE(usage.str().find("Usage: Velnor.Gui.SystemTray"), std::string::npos) << usage.str();
    EXPECT_TRUE(watcher_.items.isEmpty());
    EXPECT_TRUE(service_.Requests().empty());
}

}  // namespace

#include "tray_program_itest.moc"
