// The main window against the scripted service: navigation and Back through the page tree,
// the commands of a command line, the header's status for each notification level, the
// geometry and sampled colours of the window and of its own pages, and their screenshots.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QKeyEvent>
#include <QLabel>
#include <QDir>
#include <QMessageBox>
#include <QFile>
#include <QTableWidget>
#include <QTemporaryDir>

#include <optional>

#include "gui/main_window.h"
#include "gui/pages/analysis_page.h"
#include "gui/pages/analysis_wizard.h"
#include "gui/pages/favorites_dialog.h"
#include "gui/pages/gui_config.h"
#include "gui/pages/link_text.h"
#include "gui/pages/main_pages.h"
#include "gui/pages/notification_manager.h"
#include "gui/pages/popup_action_dialog.h"
#include "gui/pages/quarantine_page.h"
#include "gui/pages/settings_pages.h"
#include "gui/pages/web_addresses.h"
#include "support/page_bench.h"
#include "ui/testing/scripted_service.h"
#include "ui/widgets/buttons.h"

namespace {

using namespace Velnor::Gui;
using page_testing::ColourAt;
using ui_testing::PumpUntil;

class MainWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bench_.Connect());
        window_ = std::make_unique<MainWindow>(bench_.Context());
        window_->run_modal = [this](QDialog& dialog) {
            modal_runs_ << dialog.metaObject()->className();
            return int(QDialog::Rejected);
        };
        window_->show();
        window_->NavigateTo(kHomePage);
    }
    void TearDown() override { window_.reset(); }

    // Clicks a child button of a page and lets the queued navigation run.
    void Click(int page, const char* name) {
        auto* button = window_->Page(page)->findChild<QAbstractButton*>(name);
        ASSERT_NE(button, nullptr) << name;
        button->click();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    QImage Shot() { return page_testing::Render(window_.get()); }
    QStringList modal_runs_;
    void Status(bool computer, bool update, bool notifications_off) {
        ServiceState state = bench_.Context().State();
        state.ComputerProtection = computer;
        state.UpdateAvailable = update;
        state.NotificationsDisabled = notifications_off;
        bench_.Context().SetState(state);
    }

    page_testing::PageBench bench_{u"uimain-mainwindow"};
    std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowTest, NavigationFollowsThePageTree) {
    struct Step {
        const char* action;  // "go" or "back"
        int page;            // for "go"
        int current;
        int back_target;
        const char* title;   // header title; "" on the start page
    } steps[] = {
        {"go", 180, 180, 203, "QUARANTINE"},  // straight from home: Back still leads to tools
        {"back", 0, 203, 175, "Tools"},
        {"back", 0, 175, 175, ""},
        {"go", 181, 181, 186, "SCAN PAGE"},
        {"go", 181, 181, 186, "SCAN PAGE"},   // the page shown already: nothing changes
        {"back", 0, 186, 175, "VIRUS SCAN"},
        {"go", 579, 579, 175, "About VELNOR"},
        {"go", 188, 175, 175, ""},  // the settings dialog runs, then the home page shows
    };
    for (const Step& step : steps) {
        if (std::string(step.action) == "go")
            window_->NavigateTo(step.page);
        else
            window_->Back();
        SCOPED_TRACE(std::string(step.action) + " " + std::to_string(step.page));
        EXPECT_EQ(window_->CurrentPage(), step.current);
        EXPECT_EQ(window_->BackTarget(), step.back_target);
        EXPECT_EQ(window_->HeaderTitle(), QString::fromUtf8(step.title));
        EXPECT_TRUE(window_->Page(step.current)->isVisible());
        EXPECT_EQ(window_->findChild<QWidget*>("backLink")->isVisible(), step.current != kHomePage);
    }
    // Only the current page shows, at the content rectangle.
    int visible = 0;
    for (const auto& bookmark : window_->Pages().Bookmarks()) visible += bookmark->page->isVisible();
    EXPECT_EQ(visible, 1);
    EXPECT_EQ(window_->Page(kHomePage)->geometry(), QRect(2, 182, 846, 383));
    EXPECT_EQ(modal_runs_, QStringList{"Velnor::Gui::SettingsDialog"});
}

// Started with "settings" before the connection stands: the settings wait for the service's
// values, then show them.
TEST(MainWindowColdStartTest, SettingsShowTheServicesValuesAfterAColdStart) {
    page_testing::PageBench bench(u"uimain-coldsettings");
    ServiceAutoUpdateFeatures features;
    features.IsAutoUpdateEnable = true;
    features.UpdatePeriod = 7;
    bench.Service().Answer(ServiceRequestKind::GetAutoUpdateFeatures,
                           ServiceResponse::MakeAutoUpdateFeatures(features));
    MainWindow window(bench.Context());
    QString interval;
    bool values_before_show = false;
    int runs = 0;
    window.run_modal = [&](QDialog& dialog) {
        ++runs;
        values_before_show = bench.Context().SystemInfo().has_value();
        auto* settings = qobject_cast<SettingsDialog*>(&dialog);
        EXPECT_NE(settings, nullptr);
        if (!settings) return int(QDialog::Rejected);
        settings->show();
        auto* general = static_cast<SettingsGeneralTab*>(settings->Tab(1));
        PumpUntil([&] { return !general->Interval()->text().isEmpty(); });
        interval = general->Interval()->text();
        return int(QDialog::Rejected);
    };
    window.show();
    window.NavigateTo(kSettingsPage);
    EXPECT_EQ(runs, 0) << "the settings ran before the service's values were in";
    EXPECT_EQ(window.CurrentPage(), kHomePage);
    ASSERT_TRUE(bench.Connect());
    ASSERT_TRUE(PumpUntil([&] { return runs == 1; }));
    EXPECT_TRUE(values_before_show);
    EXPECT_EQ(interval, "7");
}

// Started with "settings" where no service can answer: an attempt that finds no socket, or
// one nobody listens on, ends the wait at once (the settings say themselves that the service
// is away), whether it came before the command or while the command waited. A service that
// took the connection and has not answered yet is waited for. The wait is long here: only
// the failed connection can have ended it.
TEST(MainWindowColdStartTest, SettingsWaitOnlyForAServiceThatCanAnswer) {
    enum Socket { kNone, kNobodyListens, kListening };
    const struct {
        const char* name;
        Socket socket;
        bool connect_first;
        bool waits;
    } cases[] = {{"no socket, found before the command", kNone, true, false},
                 {"no socket, found while waiting", kNone, false, false},
                 {"nobody listens", kNobodyListens, false, false},
                 {"taken and not answered", kListening, false, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string pipe = u"uimain-settingswait" + std::u16string(1, char16_t(u'a' + n++));
        page_testing::PageBench bench(pipe);
        bench.Service().Stop();
        std::optional<ui_testing::UnservedSockets> sockets;
        if (c.socket != kNone)
            sockets.emplace(u"\\\\.\\pipe\\" + pipe, c.socket == kListening
                                                              ? ui_testing::UnservedSockets::kListening
                                                              : ui_testing::UnservedSockets::kNobodyListens);
        ASSERT_TRUE(!sockets || sockets->Made());
        ServiceConnector& connector = bench.Bridge().Connector();
        MainWindow window(bench.Context());
        window.settings_wait_ms = 600000;
        int runs = 0;
        window.run_modal = [&](QDialog&) {
            ++runs;
            return int(QDialog::Rejected);
        };
        window.show();
        if (c.connect_first) {
            connector.Start();
            ASSERT_TRUE(PumpUntil([&] { return connector.IsServiceAbsent(); }));
        }
        window.NavigateTo(kSettingsPage);
        connector.Start();
        if (c.waits) {
            ASSERT_TRUE(PumpUntil([&] { return bench.Context().IsConnected(); }));
            QCoreApplication::processEvents();
            EXPECT_EQ(runs, 0) << "the settings did not wait for a service that took the connection";
        } else {
            EXPECT_TRUE(PumpUntil([&] { return runs == 1; }));
        }
    }
}

// The External Media Management tile leads to the settings of removable drives: the
// settings window on its Active Protection tab.
TEST_F(MainWindowTest, ExternalMediaLeadsToTheRemovableDriveSettings) {
    int tab = 0;
    window_->run_modal = [&](QDialog& dialog) {
        if (auto* settings = qobject_cast<SettingsDialog*>(&dialog)) tab = settings->SelectedTab();
        return int(QDialog::Rejected);
    };
    window_->NavigateTo(158);
    Click(158, "button1106");
    ASSERT_TRUE(PumpUntil([&] { return tab != 0; }));
    EXPECT_EQ(tab, 2);
    // The next settings window opens on its first tab again.
    window_->NavigateTo(kSettingsPage);
    EXPECT_EQ(tab, 1);
}

TEST_F(MainWindowTest, QuarantineHandsItsRecordToTheAnalysisWizard) {
    auto* analysis = static_cast<AnalysisPage*>(window_->Page(AnalysisPage::kDialogId));
    std::vector<std::pair<bool, QString>> runs;  // kind list enabled, file box
    analysis->run_modal = [&](QDialog& dialog) {
        auto* wizard = qobject_cast<AnalysisWizard*>(&dialog);
        EXPECT_NE(wizard, nullptr);
        if (wizard) runs.emplace_back(wizard->KindList()->isEnabled(), wizard->FileBox()->text());
        return int(QDialog::Rejected);
    };
    window_->NavigateTo(kQuarantinePage);
    {
        // The sender's record lives only for the call.
        Quarantine record;
        record.Id = u"5f0c1a2e-0000-4000-8000-000000000001";
        record.Name = u"/home/user/Downloads/invoice.pdf.exe";
        emit static_cast<QuarantinePage*>(window_->Page(kQuarantinePage))->sendForAnalysis(record);
    }
    EXPECT_EQ(window_->CurrentPage(), AnalysisPage::kDialogId);
    ASSERT_TRUE(PumpUntil([&] { return !runs.empty(); }));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_FALSE(runs[0].first);
    EXPECT_EQ(runs[0].second, "/home/user/Downloads/invoice.pdf.exe");
    // Reached from the tools page, the page opens no wizard.
    window_->NavigateTo(203);
    window_->NavigateTo(AnalysisPage::kDialogId);
    QCoreApplication::processEvents();
    EXPECT_EQ(runs.size(), 1u);
}

TEST_F(MainWindowTest, AnIdWithoutAPageHidesEveryPage) {
    window_->NavigateTo(158);
    window_->NavigateTo(177);  // no such page (no tile leads there any more)
    ASSERT_TRUE(PumpUntil([&] { return !window_->Page(158)->isVisible(); }));
    for (const auto& bookmark : window_->Pages().Bookmarks())
        EXPECT_FALSE(bookmark->page->isVisible()) << bookmark->dialog_id;
    EXPECT_EQ(window_->CurrentPage(), 158);
}

TEST_F(MainWindowTest, CommandsOpenTheirPages) {
    struct Case {
        QStringList words;
        int page;
    } cases[] = {
        {{"help"}, kHelpPage},     {{"about"}, kAboutPage},   {{"quarantine"}, kQuarantinePage},
        {{"update"}, kUpdatePage}, {{"settings"}, kHomePage}, {{"logs"}, kHomePage},
        {{}, kHomePage},           {{"scan"}, kScanPage},
    };
    for (const Case& c : cases) {
        CommandLine command;
        command.Parse(QStringList{"Velnor.Gui"} + c.words);
        window_->Act(command);
        EXPECT_EQ(window_->CurrentPage(), c.page) << c.words.join(' ').toStdString();
    }
    EXPECT_TRUE(bench_.Service().Requests(ServiceRequestKind::ScanFiles).empty())
        << "a scan without a usable path sends nothing";
}

TEST_F(MainWindowTest, AScanTheServiceTookOpensItsProgress) {
    ServiceScanTaskResponse taken;
    taken.TaskId = 7;
    bench_.Service().Answer(ServiceRequestKind::ScanFiles,
                            ServiceResponse::Make<ServiceResponseKind::ScanTask>(taken));
    window_->StartScan({"/srv/a", "/srv/b|c"});
    ASSERT_TRUE(PumpUntil([&] { return window_->CurrentPage() == kScanProgressPage; }));
    auto request = bench_.Service().Requests(ServiceRequestKind::ScanFiles).at(0)
                       .ArgumentAs<ServiceScanFilesRequest>();
    EXPECT_EQ(request->Paths, (std::vector<std::u16string>{u"/srv/a", u"/srv/b|c"}));
    EXPECT_EQ(request->TaskName, u"Multiple File Scan");

    // Refused (empty reply): the window stays where it is.
    bench_.Service().Answer(ServiceRequestKind::ScanFiles, SerializedObject{});
    window_->NavigateTo(kHomePage);
    window_->StartScan({"/srv/one"});
    ASSERT_TRUE(bench_.Service().WaitForRequests(ServiceRequestKind::ScanFiles, 2));
    ASSERT_TRUE(PumpUntil([&] { return bench_.Service().Requests().size() >= 3; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(window_->CurrentPage(), kHomePage);
    EXPECT_EQ(bench_.Service().Requests(ServiceRequestKind::ScanFiles)[1]
                  .ArgumentAs<ServiceScanFilesRequest>()->TaskName,
              u"/srv/one");
}

TEST_F(MainWindowTest, EscapeKeepsTheWindowAndCloseEndsIt) {
    std::vector<int> finished;
    QObject::connect(window_.get(), &QDialog::finished,
                     [&finished](int result) { finished.push_back(result); });
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(window_.get(), &escape);
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(finished.empty());
    window_->findChild<QAbstractButton*>("closeButton")->click();
    EXPECT_EQ(finished, std::vector<int>{-1});
}

TEST_F(MainWindowTest, TilesAndToolbarLeadToTheirPages) {
    struct Case {
        int from;
        const char* button;
        int to;
    } cases[] = {
        {kHomePage, "button1098", kScanPage},      {kHomePage, "button1103", kUpdatePage},
        {kHomePage, "button1102", 203},            {kHomePage, "button1237", kQuarantinePage},
        {kHomePage, "button1096", kHelpPage},      {203, "button308", kQuarantinePage},
        {203, "button307", 612},                   {203, "button306", 148},
        {203, "button305", 176},                   {203, "button720", 721},
        {519, "button1240", kScanPage},            {519, "button1241", 519},  // disabled
        {kHomePage, "button5502", kScanProgressPage},
    };
    for (const Case& c : cases) {
        window_->NavigateTo(c.from);
        Click(c.from, c.button);
        EXPECT_EQ(window_->CurrentPage(), c.to) << c.from << " " << c.button;
    }
    // The removable-disk scan goes to the scan progress page, which asks the service for
    // unacknowledged removable-disk scans before it offers the drives.
    bench_.Service().Answer(ServiceRequestKind::GetScanLogsCount,
                            ServiceResponse::Make<ServiceResponseKind::ScanLogsCount>({}));
    window_->NavigateTo(kHomePage);
    auto* removable = window_->Page(kHomePage)->findChild<QAbstractButton*>("button5503");
    removable->setEnabled(true);
    removable->click();
    EXPECT_TRUE(PumpUntil([&] {
        for (const auto& request : bench_.Service().Requests(ServiceRequestKind::GetScanLogsWithTaskType))
            if (request.ArgumentAs<ServiceGetScanLogsWithTaskTypeRequest>()->ScanType == 3) return true;
        return false;
    }));
    EXPECT_EQ(window_->CurrentPage(), kScanProgressPage);
    // The page starts the scan once drives are chosen; the window sends no scan itself.
    EXPECT_TRUE(bench_.Service().Requests(ServiceRequestKind::ScanRemovableDrives).empty());
}

TEST_F(MainWindowTest, RemovableScanFollowsTheDrives) {
    auto* removable = window_->Page(kHomePage)->findChild<QAbstractButton*>("button5503");
    // No removable drive: disabled after the page was shown.
    ASSERT_TRUE(PumpUntil([&] {
        return bench_.Service().Requests(ServiceRequestKind::GetLogicalDrives).size() >= 1;
    }));
    EXPECT_TRUE(removable->isEnabled()) << "an empty reply leaves the button as it was";
    ServiceGetLogicalDrivesResponse none;
    bench_.Service().Answer(ServiceRequestKind::GetLogicalDrives,
                            ServiceResponse::Make<ServiceResponseKind::LogicalDrives>(none));
    window_->NavigateTo(kHelpPage);
    window_->NavigateTo(kHomePage);
    ASSERT_TRUE(PumpUntil([&] { return !removable->isEnabled(); }));
    ServiceHardwareChangedEventArgument change;
    change.Drives.push_back({u"/media/usb", 1});
    bench_.Service().Broadcast(ServiceEvent::Make<ServiceEventKind::HardwareChanged>(change));
    ASSERT_TRUE(PumpUntil([&] { return removable->isEnabled(); }));
}

// A window started while the service is away: the removable-drive scan (the home page's
// toolbar button, the scan page's tile) is off and asks for no drives, since a click could
// only say that it is not connected; once the service reported, the shown page asks and the
// drives decide; the service gone, both are off again at once.
TEST(MainWindowAwayTest, RemovableScanFollowsTheService) {
    page_testing::PageBench bench(u"uimain-awaydrives");
    ServiceGetLogicalDrivesResponse drives;
    drives.Drives.push_back({u"STICK", u"/media/user/STICK", u"l", 0, 1});
    bench.Service().Answer(ServiceRequestKind::GetLogicalDrives,
                           ServiceResponse::MakeLogicalDrives(ServiceResponseKind::LogicalDrives, drives));
    MainWindow window(bench.Context());
    window.show();
    window.NavigateTo(kHomePage);
    auto* button = window.Page(kHomePage)->findChild<QAbstractButton*>("button5503");
    auto* tile = window.Page(kScanPage)->findChild<QAbstractButton*>("287");
    ASSERT_TRUE(button && tile);
    EXPECT_FALSE(button->isEnabled());
    window.NavigateTo(kScanPage);
    EXPECT_FALSE(tile->isEnabled());
    window.NavigateTo(kHomePage);

    ASSERT_TRUE(bench.Connect());
    ASSERT_TRUE(PumpUntil([&] { return button->isEnabled(); }));
    EXPECT_FALSE(tile->isEnabled()) << "a hidden page asks once it is shown";
    // A request sent after the rest: once it is in, so is every earlier one. Only the shown
    // page asked, after the service was back; nothing of the time it was away came late.
    window.Page(kHomePage)->SendRequest(
        ServiceRequest::Make<ServiceRequestKind::Unhandled48>(ServiceDoActionsWithIdRequest{}));
    ASSERT_TRUE(bench.Service().WaitForRequests(ServiceRequestKind::Unhandled48, 1));
    EXPECT_EQ(bench.Service().Requests(ServiceRequestKind::GetLogicalDrives).size(), 1u);
    window.NavigateTo(kScanPage);
    ASSERT_TRUE(PumpUntil([&] { return tile->isEnabled(); }));

    bench.Service().Stop();
    ASSERT_TRUE(PumpUntil([&] { return !bench.Context().IsReported(); }));
    EXPECT_FALSE(tile->isEnabled());
    EXPECT_FALSE(button->isEnabled());
}

TEST_F(MainWindowTest, HeaderStatusFollowsTheHighestPriority) {
    struct Case {
        bool computer, update, notifications_off;
        int level;
        int text;
        uint32_t band;
    } cases[] = {
        {true, false, false, 1, 358, 0xFF7EC34A},
        {true, true, true, 3, 458, 0xFFF7941E},
        {true, false, true, 3, 553, 0xFFF7941E},
        {false, true, false, 4, 361, 0xFFED1C24},
    };
    for (const Case& c : cases) {
        Status(c.computer, c.update, c.notifications_off);
        const QImage shot = Shot();
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NotificationManager::Instance().MaxPriority(), c.level);
        EXPECT_EQ(StatusForLevel(c.level, c.update).text, c.text);
        EXPECT_EQ(ColourAt(shot, 600, 160), c.band);  // status band
        EXPECT_EQ(ColourAt(shot, 1, 300), c.band);    // window frame
    }
}

TEST_F(MainWindowTest, NotificationsByState) {
    struct Case {
        bool computer, web, update, notifications_off;
        std::vector<int32_t> kinds;
        int max;
    } cases[] = {
        {true, true, false, false, {4}, 1},
        {true, false, true, false, {3, 4}, 4},
        {true, true, true, true, {5, 4}, 3},
        {true, true, false, true, {2, 4}, 3},
    };
    for (const Case& c : cases) {
        ServiceState state = bench_.Context().State();
        state.ComputerProtection = c.computer;
        state.WebProtection = c.web;
        state.UpdateAvailable = c.update;
        state.NotificationsDisabled = c.notifications_off;
        bench_.Context().SetState(state);
        NotificationManager& manager = NotificationManager::Instance();
        manager.Rebuild(bench_.Context());
        std::vector<int32_t> kinds;
        for (const auto& notification : manager.Notifications()) kinds.push_back(notification.kind);
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(manager.MaxPriority(), c.max);
    }
    // Without a known update time the database line is the label alone.
    ServiceState state = bench_.Context().State();
    state.UpdateTime = 0;
    bench_.Context().SetState(state);
    NotificationManager::Instance().Rebuild(bench_.Context());
    EXPECT_EQ(NotificationManager::Instance().Notifications().back().text, "Last update date : ");
    EXPECT_EQ(static_cast<HomePage*>(window_->Page(kHomePage))->UpdateLine(), "Last update date : ");
}

TEST_F(MainWindowTest, GeometryAndColoursOfTheWindowAndItsPages) {
    struct Geometry {
        int page;
        const char* name;
        QRect rect;  // in the page (or the window for page 0)
    } geometry[] = {
        {0, "settingsButton", QRect(744, 11, 33, 26)},
        {0, "minimiseButton", QRect(774, 8, 33, 26)},
        {0, "closeButton", QRect(804, 11, 33, 26)},
        {0, "backLink", QRect(203, 81, 45, 45)},
        {0, "parentTitleLink", QRect(240, 75, 95, 21)},
        {0, "webLink", QRect(35, 575, 100, 20)},
        {kHomePage, "button1098", QRect(30, 44, 145, 145)},
        {kHomePage, "button1096", QRect(670, 44, 145, 145)},
        {kHomePage, "informationPanel", QRect(370, 300, 476, 87)},
        {kHelpPage, "link1112", QRect(59, 62, 300, 20)},
        {kHelpPage, "link1114", QRect(59, 221, 453, 20)},
        {kHelpPage, "image1083", QRect(20, 10, 27, 29)},
        {519, "button1244", QRect(10, 147, 203, 122)},
        {203, "button720", QRect(10, 147, 203, 122)},
        {158, "button1106", QRect(10, 15, 203, 122)},
    };
    for (const Geometry& g : geometry) {
        QWidget* owner = g.page ? static_cast<QWidget*>(window_->Page(g.page)) : window_.get();
        auto* control = owner->findChild<QWidget*>(g.name);
        ASSERT_NE(control, nullptr) << g.name;
        EXPECT_EQ(control->geometry(), g.rect) << g.name;
    }
    // The toolbar shares 840 pixels from x = 5 without gaps.
    auto* home = static_cast<HomePage*>(window_->Page(kHomePage));
    EXPECT_EQ(home->ToolbarButton(0)->x(), 5);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(home->ToolbarButton(i)->x(), home->ToolbarButton(i - 1)->geometry().right() + 1);
    EXPECT_LE(home->ToolbarButton(3)->geometry().right() + 1, 845);
    EXPECT_GE(home->ToolbarButton(3)->geometry().right() + 1, 842);
    EXPECT_EQ(HomePage::ToolbarWidths({1, 1, 1, 1}), (std::vector<int>{210, 210, 210, 210}));
    EXPECT_EQ(TilePage::SlotRect(4), QRect(10, 147, 203, 122));

    struct Colour {
        int page;  // shown first
        QPoint at;
        uint32_t argb;
    } colours[] = {
        {kHomePage, {10, 170}, 0xFFECEAE5},   // logo box
        {kHomePage, {500, 25}, 0xFFFFFFFF},   // header band
        {kHomePage, {400, 180}, 0xFF007EAC},  // header line
        {kHomePage, {400, 580}, 0xFFF4F2EC},  // footer band
        {kHomePage, {400, 566}, 0xFF007EAC},  // footer line
        {kHomePage, {400, 416}, 0xFF00709A},  // home: top of the blue band
        {kHomePage, {400, 420}, 0xFF0080BC},  // home: blue band
        {kHomePage, {10, 490}, 0xFFF4FBFE},   // home: light band
        {kHelpPage, {600, 160}, 0xFF008CBE},  // a page's title band
        {kHelpPage, {400, 182 + 141}, 0xFFCCCCCC},  // help: separator
        {kHelpPage, {400, 182 + 135}, 0xFFFFFFFF},  // help: white body
    };
    for (const Colour& c : colours) {
        window_->NavigateTo(c.page);
        EXPECT_EQ(ColourAt(Shot(), c.at.x(), c.at.y()), c.argb)
            << c.page << " at " << c.at.x() << "," << c.at.y();
    }
}

TEST_F(MainWindowTest, HelpLinksOpenTheInstalledDocumentation) {
    std::vector<QUrl> opened;
    auto saved = WebAddressOpener();
    WebAddressOpener() = [&opened](const QUrl& address) {
        opened.push_back(address);
        return true;
    };
    window_->NavigateTo(kHelpPage);
    auto* help = static_cast<HelpPage*>(window_->Page(kHelpPage));
    // No documentation installed: nothing opens, and a message says so.
    const auto told = [&](const char* why) {
        QMessageBox* shown = nullptr;
        for (auto* box : window_->findChildren<QMessageBox*>(kOpenFailedName))
            if (box->isVisible() && box->text().contains(why)) shown = box;
        if (shown) shown->close();
        return shown != nullptr;
    };
    emit help->FaqLink()->clicked();
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(PumpUntil([&] { return told("not installed"); }));
    // Nor a browser: the same.
    WebAddressOpener() = [](const QUrl&) { return false; };
    const QString folder = QString::fromStdString(std::string(getenv("VELNOR_ROOT"))) +
                           "/opt/VELNOR/Granite/doc/";
    QDir().mkpath(folder);
    for (const char* name : {"frequently-asked-questions.html", "about.html"}) {
        QFile file(folder + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    emit help->AboutLink()->clicked();
    EXPECT_TRUE(PumpUntil([&] { return told("no web browser"); }));
    WebAddressOpener() = [&opened](const QUrl& address) {
        opened.push_back(address);
        return true;
    };
    emit help->FaqLink()->clicked();
    emit help->FaqLink()->clicked();
    emit help->AboutLink()->clicked();
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[0], opened[1]);
    EXPECT_EQ(opened[0].toLocalFile(), folder + "frequently-asked-questions.html");
    EXPECT_EQ(opened[2].toLocalFile(), folder + "about.html");
    WebAddressOpener() = saved;
}

TEST_F(MainWindowTest, PopupSitsInTheWorkAreasCorner) {
    PopupActionDialog* popup = window_->Popup();
    EXPECT_FALSE(popup->ActionLink()->isVisible());
    window_->OnMessage(kShowPopupAction, 0, 0);
    EXPECT_FALSE(popup->isVisible());
    popup->SetContent("Threat detected", "Object: /srv/x", 513, "/srv/x", "Scan device");
    window_->OnMessage(kShowPopupAction, 1, 0);
    ASSERT_TRUE(popup->isVisible());
    const QRect area = WorkArea(popup);
    EXPECT_EQ(popup->frameGeometry().bottomRight(), area.bottomRight());
    EXPECT_EQ(popup->size(), QSize(351, 231));
    page_testing::SaveScreenshot(page_testing::Render(popup), "popup-action");
    emit popup->ActionLink()->clicked();
    ASSERT_TRUE(PumpUntil([&] { return !popup->isVisible(); }));
    EXPECT_EQ(bench_.Service().Requests(ServiceRequestKind::ScanFiles).at(0)
                  .ArgumentAs<ServiceScanFilesRequest>()->Paths,
              std::vector<std::u16string>{u"/srv/x"});
}

TEST_F(MainWindowTest, Screenshots) {
    struct Picture {
        int page;
        const char* name;
    } shots[] = {
        {kHomePage, "home"},        {kAboutPage, "about"}, {kHelpPage, "help"},
        {519, "protection"},        {158, "data-security"}, {203, "tools"},
    };
    for (const Picture& s : shots) {
        window_->NavigateTo(s.page);
        EXPECT_TRUE(page_testing::SaveScreenshot(Shot(), s.name)) << s.name;
    }
    window_->NavigateTo(kHomePage);
    Status(false, false, false);
    EXPECT_TRUE(page_testing::SaveScreenshot(Shot(), "home-protection-off"));
    Status(true, true, false);
    EXPECT_TRUE(page_testing::SaveScreenshot(Shot(), "home-update-needed"));
    // The service gone: the header and the panel say so, in the unprotected colour.
    bench_.Service().Stop();
    ASSERT_TRUE(PumpUntil([&] { return !bench_.Context().IsConnected(); }));
    const QImage away = Shot();
    EXPECT_EQ(ColourAt(away, 600, 160), 0xFFED1C24u);
    EXPECT_EQ(NotificationManager::Instance().MaxPriority(), 4);
    EXPECT_TRUE(page_testing::SaveScreenshot(away, "home-not-connected"));
    // Every page's header says so too, in the same colour, and the pages that show the
    // service's data say it where the data would be.
    const struct {
        int page;
        const char* name;
    } away_pages[] = {{kQuarantinePage, "quarantine-not-connected"},
                      {176, "exclusions-not-connected"},
                      {202, "scheduled-tasks-not-connected"},
                      {kUpdatePage, "update-not-connected"}};
    for (const auto& page : away_pages) {
        window_->NavigateTo(page.page);
        const QImage shot = Shot();
        EXPECT_EQ(ColourAt(shot, 600, 160), 0xFFED1C24u) << page.name;
        EXPECT_TRUE(page_testing::SaveScreenshot(shot, page.name));
    }
    window_->OnMessage(kSelectScanType, 1, 0);
    ASSERT_EQ(window_->CurrentPage(), kScanProgressPage);
    EXPECT_TRUE(window_->Page(kScanProgressPage)->AwayNotice()->isVisible());
    EXPECT_TRUE(page_testing::SaveScreenshot(Shot(), "scan-progress-not-connected"));
    // The gear opens the settings at once (they say themselves that the service is away).
    window_->settings_wait_ms = 0;
    modal_runs_.clear();
    window_->NavigateTo(kSettingsPage);
    EXPECT_EQ(modal_runs_, QStringList{"Velnor::Gui::SettingsDialog"});
}

}  // namespace

namespace {

TEST_F(MainWindowTest, InformationPanelShowsTheServicesSystemInformation) {
    auto* home = static_cast<HomePage*>(window_->Page(kHomePage));
    const QDateTime date = QDateTime::fromSecsSinceEpoch(1765584000).toLocalTime();
    EXPECT_EQ(home->Information()->Lines(),
              (QStringList{"Program version: 4100",
                           "Signature database: 77",
                           "Computer protection: On    Web protection: On    E-mail protection: On"}));
    EXPECT_EQ(home->UpdateLine(), "Last update date : " + date.toString("dd.MM.yyyy HH:mm:ss"));
    // The service's password fields are never kept in the window's copy.
    EXPECT_TRUE(bench_.Context().SystemInfo()->SettingsPassword.empty());
    EXPECT_TRUE(bench_.Context().SystemInfo()->ResetPassword.empty());

    // Event 44 stores the removable-device protection flag.
    ServiceRemovableDeviceProtectionResponse flag;
    flag.IsEnabled = true;
    bench_.Service().Broadcast(
        ServiceEvent::Make<ServiceEventKind::RemovableDeviceProtection>(flag));
    ASSERT_TRUE(PumpUntil([&] { return bench_.Context().State().RemovableDeviceProtection; }));
}

TEST_F(MainWindowTest, FavoritesFillTheToolbar) {
    const struct {
        std::array<int32_t, 4> stored;
        std::array<int, 4> pages;
    } table[] = {
        {{0, 0, 0, 0}, {181, 181, 181, 180}},
        {{176, 0, 0, 181}, {176, 180, 0, 181}},  // the stored 181 uses up the defaults
        {{180, 0, 0, 0}, {180, 181, 181, 181}},
        {{-5, 99, 202, 0}, {-5, 99, 202, 181}},
    };
    for (const auto& row : table) EXPECT_EQ(HomePage::FavoritePages(row.stored), row.pages);

    auto* home = static_cast<HomePage*>(window_->Page(kHomePage));
    QTemporaryDir folder;
    home->config_path = folder.filePath("velnor/GuiConfig.ini");
    EXPECT_FALSE(home->AddFavoriteButton()->isVisible()) << "hidden until favourites are chosen";
    // The dialog's OK with four ticked pages: exclusions, quarantine, timer, scan page.
    home->run_modal = [&](QDialog& dialog) {
        auto* favorites = qobject_cast<FavoritesDialog*>(&dialog);
        EXPECT_NE(favorites, nullptr);
        if (!favorites) return int(QDialog::Rejected);
        favorites->tell = [](QWidget*, const QString&) {};
        for (int row = 0; row < favorites->List()->rowCount(); ++row) {
            const int id = favorites->List()->item(row, 0)->data(Qt::UserRole).toInt();
            if (id == 176 || id == 180 || id == 202 || id == 181)
                favorites->List()->item(row, 0)->setCheckState(Qt::Checked);
        }
        favorites->OnOk();
        return favorites->result();
    };
    home->OnAddFavorite();
    GuiConfig stored(home->config_path);
    stored.Load();
    EXPECT_EQ(stored.Favorites, (std::array<int32_t, 4>{181, 180, 176, 202}));  // registry order
    const QString captions[] = {"SCAN PAGE", "QUARANTINE", "EXCLUSIONS", "TIMER"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(home->ToolbarButton(i)->text(), captions[i]);
    EXPECT_TRUE(home->AddFavoriteButton()->isVisible());
    // Five buttons share the 840 pixels.
    EXPECT_EQ(home->ToolbarButton(0)->x(), 5);
    EXPECT_EQ(home->AddFavoriteButton()->x(), home->ToolbarButton(3)->geometry().right() + 1);
    EXPECT_GE(home->AddFavoriteButton()->geometry().right() + 1, 840);
    EXPECT_LE(home->AddFavoriteButton()->geometry().right() + 1, 845);
    EXPECT_TRUE(page_testing::SaveScreenshot(Shot(), "home-favorites"));

    // A favourite leads to its page; the scan page's button keeps the scan of its place.
    home->ToolbarButton(1)->setEnabled(true);
    home->ToolbarButton(1)->click();
    ASSERT_TRUE(PumpUntil([&] { return window_->CurrentPage() == kQuarantinePage; }));
    window_->NavigateTo(kHomePage);
    home->ToolbarButton(0)->click();
    ASSERT_TRUE(PumpUntil([&] { return window_->CurrentPage() == kScanProgressPage; }));

    // A new home page reads the stored favourites.
    HomePage again(bench_.Context());
    again.config_path = home->config_path;
    again.InitPage();
    EXPECT_EQ(again.ToolbarButton(3)->text(), "TIMER");
}

}  // namespace
