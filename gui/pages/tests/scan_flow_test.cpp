// Scanning from the desktop against the scripted service: a custom scan started from the
// scan page runs to its result page with its threat listed, acknowledging it sends request
// 68, the power action follows only scans this window started, and the logs page lists,
// shows and exports the logs.
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdlib>
#include <map>
#include <ctime>

#include "gui/pages/settings_pages.h"
#include "support/scan_fixture.h"

namespace {

using namespace Velnor::Gui;
using namespace scan_testing;
using ui_testing::PumpUntil;

QString Qs(const std::u16string& text) { return QString::fromStdU16String(text); }

class ScanFlowTest : public ScanPagesTest {
  protected:
    struct Begun {
        int64_t id;
        std::u16string name;
    };
    // Two custom scans begin; the progress page once both show their live pages (null when
    // they do not).
    ScanProgressPage* TwoLiveTasks(const Begun& first, const Begun& second) {
        Navigate(kScanProgressPageId);
        auto* progress = Page<ScanProgressPage>(kScanProgressPageId);
        Broadcast(TaskBegin(first.id, 1, first.name));
        Broadcast(TaskBegin(second.id, 1, second.name));
        const bool shown = PumpUntil([&] {
            return progress->Tasks().size() == 2 && progress->Tasks()[0]->LivePage() &&
                   progress->Tasks()[1]->LivePage();
        });
        return shown ? progress : nullptr;
    }
};

TEST_F(ScanFlowTest, CustomScanRunsToItsResultAndAcknowledgingCompletesIt) {
    QTemporaryDir folder;
    ASSERT_TRUE(QFile(folder.filePath("a.txt")).open(QIODevice::WriteOnly));
    service_->Answer(ServiceRequestKind::ScanFiles, ScanTaskReply(42));
    env_->places = [&] { return std::vector<Kestrin::UI::ShellTreePlace>{{folder.path(), "scan-folder"}}; };
    on_modal = [&](QDialog& dialog) {
        auto* browse = qobject_cast<BrowseMultiFolder*>(&dialog);
        ASSERT_TRUE(browse);
        auto& model = browse->Tree()->Model();
        model.Apply(model.index(0, 0, model.RootIndex()), Kestrin::UI::ShellTreeModel::kChecked);
        browse->Ok();
    };
    Connect();
    Navigate(kScanPageId);
    auto* scan_page = Page<ScanPage>(kScanPageId);
    scan_page->ChoosePowerAction(2);
    EXPECT_EQ(scan_page->PowerButton()->text(), ScanStrings().value(471));

    scan_page->Tile(1)->click();
    ASSERT_TRUE(WaitFor(ServiceRequestKind::ScanFiles, 1));
    auto request = service_->Requests(ServiceRequestKind::ScanFiles)[0].ArgumentAs<ServiceScanFilesRequest>();
    ASSERT_EQ(request->Paths.size(), 1u);
    EXPECT_EQ(Qs(request->Paths[0]), folder.path());
    EXPECT_EQ(request->TaskName, request->Paths[0]);  // one path names the task
    EXPECT_EQ(navigations.back(), kScanProgressPageId);
    auto* progress = Page<ScanProgressPage>(kScanProgressPageId);
    EXPECT_EQ(progress->PendingScanType(), 0);  // used once

    const std::u16string clean = folder.path().toStdU16String() + u"/a.txt";
    const std::u16string bad = folder.path().toStdU16String() + u"/eicar.com";
    Broadcast(TaskBegin(42, 1, request->TaskName));
    // The live page subscribes to file ends when it is made.
    ASSERT_TRUE(PumpUntil([&] { return progress->Tasks().size() == 1; }));
    Broadcast(FileEnd(42, 1, 5000, clean, false, 1, 0));
    Broadcast(FileEnd(42, 1, 4257, bad, true, 2, 1));
    ASSERT_TRUE(PumpUntil([&] {
        return progress->Tasks().size() == 1 && progress->Tasks()[0]->LivePage() &&
               progress->Tasks()[0]->LivePage()->Results()->Rows().size() == 1;
    }));
    ActiveScanPage* live = progress->Tasks()[0]->LivePage();
    EXPECT_TRUE(live->isVisible());
    EXPECT_EQ(live->Scale(), 10000u);
    EXPECT_EQ(live->Progress()->status_text, "%42.57");
    EXPECT_EQ(live->Text(1261)->Text(), "2");
    EXPECT_EQ(live->Text(1260)->Text(), "1");
    EXPECT_EQ(live->Text(1285)->Text(), ScanStrings().value(412));
    EXPECT_TRUE(live->Button(1290)->isVisible());  // new scan offered for a custom scan
    EXPECT_FALSE(live->Button(1289)->isVisible());
    ScanResultDialog* results = live->Results();
    EXPECT_EQ(results->Rows()[0].ThreatName, u"EICAR-Test-File");
    EXPECT_EQ(results->Summary()->Text(), ScanStrings().value(506));
    EXPECT_TRUE(results->ProgressBar()->property("error").toBool());
    // A real-time scanner's file end for the same id changes nothing.
    Broadcast(FileEnd(42, 2, 9000, bad + u"x", true, 3, 2));

    Broadcast(TaskEnd(42, 1, 2, 1, 1700000000, 1700003725));
    ASSERT_TRUE(PumpUntil([&] { return progress->Tasks()[0]->ResultPage() != nullptr; }));
    ScanResultPage* result = progress->Tasks()[0]->ResultPage();
    EXPECT_TRUE(result->isVisible());
    EXPECT_EQ(result->VerdictText(), ScanStrings().value(589));
    EXPECT_EQ(result->VerdictColour(), 0xFFED1C24u);
    EXPECT_EQ(result->Log().InfectedObjectsCount, 1);
    // The power action: this window's scan, once, then reset.
    ASSERT_TRUE(PumpUntil([&] { return !power_calls.empty(); }));
    EXPECT_EQ(power_calls, std::vector<int>{2});
    EXPECT_EQ(scan_page->PowerButton()->text(), ScanStrings().value(470));

    result->Acknowledge();
    ASSERT_TRUE(WaitFor(ServiceRequestKind::CompleteScanTask, 1));
    EXPECT_EQ(service_->Requests(ServiceRequestKind::CompleteScanTask)[0]
                  .ArgumentAs<ServiceCompleteScanTask>()->TaskId, 42);
    EXPECT_TRUE(progress->Tasks().empty());
    EXPECT_EQ(navigations.back(), kScanPageId);

    // Showing the progress page again asks the service but starts no scan.
    const size_t asked_before = service_->Requests(ServiceRequestKind::GetScanLogsWithTaskType).size();
    Navigate(kScanProgressPageId);
    ASSERT_TRUE(WaitFor(ServiceRequestKind::GetScanLogsWithTaskType, asked_before + 1));
    // Two requests after it: a scan the page started on the reply would reach the service
    // before the second is answered (one request pipe, in order).
    for (int i = 0; i < 2; ++i) {
        auto marker = bridge_->SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetScanLogsCount));
        ASSERT_TRUE(PumpUntil([&] { return marker->IsCompleted(); }));
    }
    EXPECT_EQ(service_->Requests(ServiceRequestKind::ScanFiles).size(), 1u);
    EXPECT_EQ(service_->Requests(ServiceRequestKind::GetScanLogsWithTaskType).back()
                  .ArgumentAs<ServiceGetScanLogsWithTaskTypeRequest>()->ScanType, 0);

    // A scan this window did not start ends: no power action.
    scan_page->ChoosePowerAction(4);
    Broadcast(TaskEnd(77, 4, 1, 0, 1, 2));
    Broadcast(TaskEnd(42, 4, 1, 0, 1, 2));
    ASSERT_TRUE(PumpUntil([&] { return scan_page->Tile(4)->text().contains(ScanStrings().value(107)); }));
    EXPECT_EQ(power_calls, std::vector<int>{2});
}

// A scan watched to its end: the ring starts at 0, follows the file ends, and shows 100 with
// the end's counts for a moment before the result takes its place. One this window stopped
// shows its result at once.
TEST_F(ScanFlowTest, AScanWatchedToItsEndShowsItDoneBeforeItsResult) {
    env_->finished_hold_ms = 300;
    Connect();
    Navigate(kScanProgressPageId);
    auto* progress = Page<ScanProgressPage>(kScanProgressPageId);
    Broadcast(TaskBegin(42, 1, u"/srv"));
    ASSERT_TRUE(PumpUntil([&] { return progress->Tasks().size() == 1 && progress->Tasks()[0]->LivePage(); }));
    ActiveScanPage* live = progress->Tasks()[0]->LivePage();
    EXPECT_EQ(live->Progress()->status_text, "%0.00");
    Broadcast(FileEnd(42, 1, 2, u"/srv/a", false, 2, 0));
    ASSERT_TRUE(PumpUntil([&] { return live->Progress()->status_text == "%0.02"; }));
    Broadcast(FileEnd(42, 1, 8309, u"/srv/b", false, 24000, 0));
    Broadcast(TaskEnd(42, 1, 30001, 0, 1700000000, 1700000003));
    ASSERT_TRUE(PumpUntil([&] { return progress->Tasks()[0]->finishing; }));
    EXPECT_TRUE(live->isVisible());
    EXPECT_EQ(live->Progress()->status_text, "%100.00");
    EXPECT_EQ(live->Text(1261)->Text(), "30001");
    EXPECT_EQ(live->Text(1262)->Text(), ScanStrings().value(408));
    EXPECT_FALSE(live->Button(1288)->isEnabled());
    EXPECT_EQ(progress->Tasks()[0]->ResultPage(), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return progress->Tasks()[0]->ResultPage() != nullptr; }));
    EXPECT_TRUE(progress->Tasks()[0]->ResultPage()->isVisible());

    // Stopped here: no moment at 100.
    Broadcast(TaskBegin(43, 1, u"/srv"));
    ASSERT_TRUE(PumpUntil([&] { return progress->Tasks().size() == 2 && progress->Tasks()[0]->LivePage(); }));
    progress->Tasks()[0]->LivePage()->Stop();
    ASSERT_TRUE(WaitFor(ServiceRequestKind::StopScanTask, 1));
    Broadcast(TaskEnd(43, 1, 3, 0, 1700000000, 1700000003));
    ASSERT_TRUE(PumpUntil([&] { return progress->Tasks()[0]->ResultPage() != nullptr; }));
    EXPECT_FALSE(progress->Tasks()[0]->finishing);
}

// The service goes while a scan is shown, and a custom scan is asked for while it is away:
// the progress page shows no task as running and says that the service is not connected
// (no "Processing..."), asks for nothing and opens no chooser; once the service is back it
// lists the tasks as the service has them, and with none the user chooses again (a scan
// asked for just before, as at a start still connecting, goes on).
TEST_F(ScanFlowTest, WhileTheServiceIsAwayTheProgressPageSaysSoAndStartsNothing) {
    env_->start_while_away_ms = 0;
    int modal_runs = 0;
    on_modal = [&](QDialog&) { ++modal_runs; };
    Connect();
    Navigate(kScanProgressPageId);
    auto* progress = Page<ScanProgressPage>(kScanProgressPageId);
    Broadcast(TaskBegin(42, 1, u"/srv"));
    ASSERT_TRUE(PumpUntil([&] { return progress->Tasks().size() == 1; }));
    QWidget* processing = progress->findChild<QWidget*>("672");
    ASSERT_NE(processing, nullptr);

    service_->Stop();
    ASSERT_TRUE(PumpUntil([&] { return !context_->IsReported(); }));
    EXPECT_TRUE(progress->Tasks().empty());
    ASSERT_NE(progress->AwayNotice(), nullptr);
    EXPECT_TRUE(progress->AwayNotice()->isVisible());
    EXPECT_EQ(progress->AwayNotice()->text(), ScanStrings().value(kNotConnectedText));
    EXPECT_FALSE(processing->isVisible());

    Navigate(kScanPageId);
    const size_t asked = service_->Requests(ServiceRequestKind::GetScanLogsCount).size();
    Page<ScanPage>(kScanPageId)->Tile(1)->click();
    ASSERT_TRUE(PumpUntil([&] { return progress->isVisible(); }));
    EXPECT_TRUE(progress->AwayNotice()->isVisible());
    EXPECT_FALSE(processing->isVisible());
    EXPECT_EQ(modal_runs, 0);

    service_->Restart();
    ASSERT_TRUE(PumpUntil([&] { return context_->IsReported(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(PumpUntil([&] { return navigations.back() == kScanPageId; }));
    EXPECT_EQ(service_->Requests(ServiceRequestKind::GetScanLogsCount).size(), asked + 1);
    EXPECT_TRUE(service_->Requests(ServiceRequestKind::ScanFiles).empty());
    EXPECT_EQ(modal_runs, 0);

    // Asked for just before the service reports: the chooser opens then.
    env_->start_while_away_ms = 5000;
    service_->Stop();
    ASSERT_TRUE(PumpUntil([&] { return !context_->IsReported(); }));
    Page<ScanPage>(kScanPageId)->Tile(1)->click();
    ASSERT_TRUE(PumpUntil([&] { return progress->isVisible(); }));
    EXPECT_EQ(modal_runs, 0);
    service_->Restart();
    ASSERT_TRUE(PumpUntil([&] { return modal_runs == 1; }, std::chrono::seconds(20)));
}

TEST_F(ScanFlowTest, ARefusedStopAsksTheServiceForTheSettingsPasswordOnce) {
    service_->Answer(ServiceRequestKind::VerifySettingsPassword, [](const ServiceRequest& request) {
        ServiceVerifySettingsPasswordResponse answer;
        answer.IsValid = request.ArgumentAs<ServiceUserPassword>()->Password == u"Secret";
        return ServiceResponse::Make<ServiceResponseKind::VerifySettingsPassword>(answer);
    });
    QString typed;
    int prompts = 0, opened_prompts = 0;
    // The real dialog runs modally; a wrong password is told and the prompt cancelled.
    on_modal = [&](QDialog& dialog) {
        auto* prompt = qobject_cast<SettingsPasswordDialog*>(&dialog);
        ASSERT_TRUE(prompt);
        ++prompts;
        prompt->tell = [prompt](QWidget*, const QString&, const QString&) { prompt->reject(); };
        QTimer::singleShot(0, prompt, [&, prompt] {
            ++opened_prompts;
            prompt->PasswordField()->setText(typed);
            prompt->OnOk();
        });
        prompt->exec();
    };
    Connect();
    auto* progress = TwoLiveTasks({7, u"one"}, {8, u"two"});
    ASSERT_NE(progress, nullptr);

    ServiceStopScanResponse stopped;
    Broadcast(ServiceEvent::MakeStopScan(stopped));  // a stop that was not refused
    stopped.StopRefused = true;
    typed = "secret";
    Broadcast(ServiceEvent::MakeStopScan(stopped));
    // Each live page asks; the service refuses both, nothing is sent.
    ASSERT_TRUE(PumpUntil([&] { return prompts == 2; }));
    EXPECT_EQ(opened_prompts, 2);
    EXPECT_EQ(service_->Requests(ServiceRequestKind::VerifySettingsPassword).size(), 2u);

    typed = "Secret";
    Broadcast(ServiceEvent::MakeStopScan(stopped));
    // The first page's accepted password dismisses the second page's prompt.
    ASSERT_TRUE(PumpUntil([&] { return prompts == 4; }));
    EXPECT_EQ(opened_prompts, 3);
    ASSERT_TRUE(WaitFor(ServiceRequestKind::SetScanTaskFlag, 1));
    EXPECT_EQ(service_->Requests(ServiceRequestKind::VerifySettingsPassword).size(), 3u);
    const auto flags = service_->Requests(ServiceRequestKind::SetScanTaskFlag);
    ASSERT_EQ(flags.size(), 1u);
    auto flag = flags[0].ArgumentAs<ServiceManageScanTaskRequest>();
    EXPECT_TRUE(flag->TaskId == 7 || flag->TaskId == 8);
    EXPECT_FALSE(flag->Pause);
}

// The task ends while a real prompt of its page waits in its own modal loop: the prompt,
// which asks about a task that is over, closes unanswered; the page lives until its loop
// ended, nothing is sent, and the page goes afterwards.
TEST_F(ScanFlowTest, ATaskEndingUnderARealPromptClosesIt) {
    service_->Answer(ServiceRequestKind::VerifySettingsPassword, [](const ServiceRequest&) {
        ServiceVerifySettingsPasswordResponse answer;
        answer.IsValid = true;
        return ServiceResponse::Make<ServiceResponseKind::VerifySettingsPassword>(answer);
    });
    // The desktop's own question box, not the test's stub.
    const ScanEnvironment desktop(*context_);
    env_->ask_yes_no = desktop.ask_yes_no;
    on_modal = [](QDialog& dialog) { dialog.exec(); };
    Connect();
    auto* progress = Page<ScanProgressPage>(kScanProgressPageId);

    struct Case {
        const char* prompt;
        std::function<void(ActiveScanPage*)> open;
    };
    const Case cases[] = {
        {"the page's Stop", [](ActiveScanPage* page) { page->Button(1288)->click(); }},
        {"the threat list's Stop", [](ActiveScanPage* page) { page->Results()->Stop(); }},
        {"the password after a refused stop", [this](ActiveScanPage*) {
             ServiceStopScanResponse refused;
             refused.StopRefused = true;
             Broadcast(ServiceEvent::MakeStopScan(refused));
         }},
    };
    int64_t task = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt);
        Navigate(kScanProgressPageId);
        ++task;
        Broadcast(TaskBegin(task, 1, u"one"));
        ASSERT_TRUE(PumpUntil([&] {
            return !progress->Tasks().empty() && progress->Tasks()[0]->task_id == task &&
                   progress->Tasks()[0]->LivePage();
        }));
        QPointer<ActiveScanPage> live = progress->Tasks()[0]->LivePage();
        bool prompted = false, ended = false, alive_under_prompt = false, closed = false;
        // Runs inside the prompt's loop once the prompt is up.
        std::function<void()> under_prompt = [&] {
            QWidget* prompt = QApplication::activeModalWidget();
            if (!prompt) {
                QTimer::singleShot(10, under_prompt);
                return;
            }
            prompted = true;
            QPointer<QWidget> open = prompt;
            Broadcast(TaskEnd(task, 1, 3, 0, 100, 200));
            ended = PumpUntil([&] { return progress->Tasks()[0]->ResultPage() != nullptr; });
            closed = PumpUntil([&] { return open.isNull() || !open->isVisible(); });
            alive_under_prompt = !live.isNull();
        };
        QTimer::singleShot(0, under_prompt);
        c.open(live);
        ASSERT_TRUE(PumpUntil([&] { return prompted && QApplication::activeModalWidget() == nullptr; }));
        EXPECT_TRUE(ended);
        EXPECT_TRUE(closed) << "the prompt stayed open after its task ended";
        EXPECT_TRUE(alive_under_prompt) << "the page went while its prompt was open";
        // The page goes once its prompt returned.
        EXPECT_TRUE(PumpUntil([&] { return live.isNull(); }));
        auto marker = bridge_->SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetScanLogsCount));
        ASSERT_TRUE(PumpUntil([&] { return marker->IsCompleted(); }));
        EXPECT_TRUE(service_->Requests(ServiceRequestKind::StopScanTask).empty());
        EXPECT_TRUE(service_->Requests(ServiceRequestKind::SetScanTaskFlag).empty());
        EXPECT_EQ(progress->Tasks()[0]->ResultPage()->VerdictText(), ScanStrings().value(590));
        progress->Tasks()[0]->ResultPage()->Acknowledge();
    }
}

// A scan stopped from its page ends in a result that says so, and the result outlives a
// minimised window.
TEST_F(ScanFlowTest, AStoppedScanSaysSoAndItsResultOutlivesMinimising) {
    Connect();
    auto* progress = TwoLiveTasks({21, u"stopped"}, {22, u"finished"});
    ASSERT_NE(progress, nullptr);
    progress->Tasks()[1]->LivePage()->Button(1288)->click();  // task 21, answered Yes
    ASSERT_TRUE(WaitFor(ServiceRequestKind::StopScanTask, 1));
    EXPECT_EQ(service_->Requests(ServiceRequestKind::StopScanTask)[0]
                  .ArgumentAs<ServiceManageScanTaskRequest>()->TaskId, 21);
    Broadcast(TaskEnd(21, 1, 5, 0, 100, 200));
    Broadcast(TaskEnd(22, 1, 9, 0, 100, 300));
    ASSERT_TRUE(PumpUntil([&] {
        return progress->Tasks()[0]->ResultPage() && progress->Tasks()[1]->ResultPage();
    }));
    EXPECT_EQ(progress->Tasks()[1]->ResultPage()->VerdictText(), ScanStrings().value(9010));
    EXPECT_EQ(progress->Tasks()[0]->ResultPage()->VerdictText(), ScanStrings().value(590));

    progress->ShowTask(1);
    host_->showMinimized();
    host_->showNormal();
    ASSERT_EQ(progress->Tasks().size(), 2u);
    ScanResultPage* shown = progress->Tasks()[1]->ResultPage();
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(progress->CounterText()->Text(), "2 / 2");
    EXPECT_FALSE(progress->findChild<QProgressBar*>("671")->isVisible()) << "still processing";
}

// The clock of a scan whose start the service did not give counts from when the page first
// saw it run: a No to Stop and the page shown again (the window minimised and restored)
// leave it where it was.
TEST_F(ScanFlowTest, TheScanClockKeepsItsStartWhenThePageShowsAgain) {
    service_->Answer(ServiceRequestKind::GetLastScanValues, [](const ServiceRequest& request) {
        ServiceGetLastScanValuesResponse values;
        values.TaskId = request.ArgumentAs<ServiceGetLastScanValuesRequest>()->TaskId;
        return ServiceResponse::Make<ServiceResponseKind::LastScanValues>(values);
    });
    answer_yes = false;
    Connect();
    Navigate(kScanProgressPageId);
    auto* progress = Page<ScanProgressPage>(kScanProgressPageId);
    Broadcast(TaskBegin(31, 1, u"clock"));
    ASSERT_TRUE(PumpUntil([&] { return !progress->Tasks().empty() && progress->Tasks()[0]->LivePage(); }));
    ActiveScanPage* live = progress->Tasks()[0]->LivePage();
    ASSERT_TRUE(PumpUntil([&] { return live->Progress()->start_time != 0; }));
    const int64_t started = live->Progress()->start_time;
    ASSERT_TRUE(PumpUntil([&] { return std::time(nullptr) > started; }, std::chrono::seconds(3)));
    live->Button(1288)->click();  // Stop, answered No
    const size_t asked_before = service_->Requests(ServiceRequestKind::GetLastScanValues).size();
    live->hide();
    live->show();
    ASSERT_TRUE(WaitFor(ServiceRequestKind::GetLastScanValues, asked_before + 1));
    // The reply is taken once the next one is: ask for a marker behind it.
    auto marker = bridge_->SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetScanLogsCount));
    ASSERT_TRUE(PumpUntil([&] { return marker->IsCompleted(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(live->Progress()->start_time, started) << "the clock started again";
    EXPECT_TRUE(service_->Requests(ServiceRequestKind::StopScanTask).empty());
}

// A page that comes to a running scan (the service's reply to request 84) reads the values
// in the service's scale, before any file of the task has ended: 30 %, not nearly 100.
TEST_F(ScanFlowTest, APageShownDuringAScanReadsItsProgressInTheServicesScale) {
    service_->Answer(ServiceRequestKind::GetLastScanValues, [](const ServiceRequest& request) {
        ServiceGetLastScanValuesResponse values;
        values.TaskId = request.ArgumentAs<ServiceGetLastScanValuesRequest>()->TaskId;
        values.Progress = 3000;
        values.MaxProgress = 10000;
        values.InfectedObjectCount = 120;
        return ServiceResponse::Make<ServiceResponseKind::LastScanValues>(values);
    });
    Connect();
    Navigate(kScanProgressPageId);
    auto* progress = Page<ScanProgressPage>(kScanProgressPageId);
    Broadcast(TaskBegin(33, 1, u"halfway"));
    ASSERT_TRUE(PumpUntil([&] { return !progress->Tasks().empty() && progress->Tasks()[0]->LivePage(); }));
    ActiveScanPage* live = progress->Tasks()[0]->LivePage();
    ASSERT_TRUE(PumpUntil([&] { return live->Text(1261)->Text() == "120"; }));
    EXPECT_EQ(live->Scale(), 10000u);
    EXPECT_EQ(live->Progress()->status_text, "%30.00");
    // The files that end later move it on in the same scale.
    Broadcast(FileEnd(33, 1, 4500, u"/srv/next", false, 121, 0));
    ASSERT_TRUE(PumpUntil([&] { return live->Progress()->status_text == "%45.00"; }));
}

TEST_F(ScanFlowTest, TilesFollowScansAndDrives) {
    Connect();
    Navigate(kScanPageId);
    auto* page = Page<ScanPage>(kScanPageId);
    ServiceFileBeginEventArgument file;
    file.TaskId = 8;
    file.Type = 5;
    file.Progress = 2500;
    file.MaxProgress = 10000;
    Broadcast(TaskBegin(8, 5, u""));
    Broadcast(ServiceEvent::Make<ServiceEventKind::FileBegin>(file));
    file.Type = 2;  // the real-time scanner's: no tile
    file.Progress = 9000;
    Broadcast(ServiceEvent::Make<ServiceEventKind::FileBegin>(file));
    ASSERT_TRUE(PumpUntil([&] { return page->Tile(5)->progress_done == 2500; }));
    EXPECT_EQ(page->Tile(5)->progress_total, 10000);

    // A removable drive arrives, then leaves.
    ServiceHardwareChangedEventArgument drives;
    drives.Drives.resize(1);
    drives.Drives[0].State = 1;
    Broadcast(ServiceEvent::Make<ServiceEventKind::HardwareChanged>(drives));
    ASSERT_TRUE(PumpUntil([&] { return page->Tile(3)->isEnabled(); }));
    drives.Drives[0].State = 2;
    Broadcast(ServiceEvent::Make<ServiceEventKind::HardwareChanged>(drives));
    ASSERT_TRUE(PumpUntil([&] { return !page->Tile(3)->isEnabled(); }));

    // A complete scan ends: its tile says so and stays so on the next show while its range
    // is above 0; a tile never used gets its default text back.
    Broadcast(TaskEnd(8, 5, 10, 0, 1, 2));
    ASSERT_TRUE(PumpUntil([&] { return page->Tile(5)->text().contains(ScanStrings().value(107)); }));
    EXPECT_EQ(page->Tile(5)->progress_done, 0);
    Navigate(kShowLogsPageId);
    Navigate(kScanPageId);
    EXPECT_TRUE(page->Tile(5)->text().contains(ScanStrings().value(107)));
    EXPECT_TRUE(page->Tile(4)->text().contains(ScanStrings().value(102)));
}

// A scan the service's stop cut short (seen ending, or listed after the service came back)
// and one another window stopped are results that say so, never a clean verdict, with
// what they scanned; a live page that watched such a scan end shows no moment at 100.
TEST_F(ScanFlowTest, ScansThatDidNotRunToTheirEndAreNeverShownClean) {
    env_->finished_hold_ms = 300;
    ServiceScanLogsWithTaskTypeResponse pending;
    const int32_t states[] = {ScanEndServiceStopped, ScanEndCutShort, ScanEndStopped, ScanEndFinished};
    for (int64_t id : {5, 6, 7, 8}) {
        ScanLog log;
        log.TaskId = id;
        log.ScanType = 1;
        log.StartDate = 100 * id;
        log.EndDate = 100 * id + 50;
        log.ScannedObjectsCount = 64442;
        log.EndState = states[id - 5];
        pending.Items.push_back(log);
    }
    service_->Answer(ServiceRequestKind::GetScanLogsWithTaskType,
                     ServiceResponse::Make<ServiceResponseKind::ScanLogsWithTaskType>(pending));
    Connect();
    Navigate(kScanPageId);
    Page<ScanPage>(kScanPageId)->Tile(1)->click();
    auto* progress = Page<ScanProgressPage>(kScanProgressPageId);
    ASSERT_TRUE(PumpUntil([&] { return progress->Tasks().size() == 4; }));
    std::map<int64_t, QString> verdicts;
    for (const auto& task : progress->Tasks()) {
        ASSERT_TRUE(task->ResultPage()) << task->task_id;
        verdicts[task->task_id] = task->ResultPage()->VerdictText();
        EXPECT_EQ(task->ResultPage()->VerdictColour(),
                  task->task_id == 8 ? 0xFF75B243u : 0xFFF7941Eu) << task->task_id;
        EXPECT_EQ(task->ResultPage()->Log().ScannedObjectsCount, 64442);
    }
    const QString notFinished = ScanStrings().value(9080);
    EXPECT_EQ(verdicts, (std::map<int64_t, QString>{{5, notFinished},
                                                    {6, notFinished},
                                                    {7, ScanStrings().value(9010)},
                                                    {8, ScanStrings().value(590)}}));

    // Seen ending: the end tells that the service's stop cut it short.
    Broadcast(TaskBegin(42, 1, u"/usr"));
    ASSERT_TRUE(PumpUntil([&] { return progress->Tasks().size() == 5 && progress->Tasks()[0]->LivePage(); }));
    Broadcast(FileEnd(42, 1, 3200, u"/usr/lib/a", false, 64442, 0));
    Broadcast(TaskEnd(42, 1, 64442, 0, 1700000000, 1700000300, ScanEndServiceStopped));
    ASSERT_TRUE(PumpUntil([&] { return progress->Tasks()[0]->ResultPage() != nullptr; }));
    EXPECT_FALSE(progress->Tasks()[0]->finishing);
    ScanResultPage* result = progress->Tasks()[0]->ResultPage();
    EXPECT_EQ(result->VerdictText(), notFinished);
    EXPECT_EQ(result->Log().EndState, ScanEndServiceStopped);
    EXPECT_EQ(result->Log().ScannedObjectsCount, 64442);
}

TEST_F(ScanFlowTest, UnacknowledgedScansAreShownInsteadOfANewScan) {
    ServiceScanLogsWithTaskTypeResponse pending;
    for (int64_t id : {5, 6, 7}) {
        ScanLog log;
        log.TaskId = id;
        log.ScanType = 4;
        log.StartDate = 100 * id;
        log.EndDate = id == 6 ? 0 : 100 * id + 50;
        pending.Items.push_back(log);
    }
    ServiceScanLogsCountResponse running;
    running.Count = 16;
    service_->Answer(ServiceRequestKind::GetScanLogsCount, ServiceResponse::Make<ServiceResponseKind::ScanLogsCount>(running));
    service_->Answer(ServiceRequestKind::GetScanLogsWithTaskType,
                     ServiceResponse::Make<ServiceResponseKind::ScanLogsWithTaskType>(pending));
    Connect();
    Navigate(kScanPageId);
    Page<ScanPage>(kScanPageId)->Tile(4)->click();
    auto* progress = Page<ScanProgressPage>(kScanProgressPageId);
    ASSERT_TRUE(PumpUntil([&] { return progress->Tasks().size() == 3; }));
    std::vector<int64_t> order;
    for (const auto& task : progress->Tasks()) order.push_back(task->task_id);
    EXPECT_EQ(order, (std::vector<int64_t>{6, 7, 5}));  // running first, then later end first
    EXPECT_TRUE(progress->Tasks()[0]->LivePage());
    EXPECT_TRUE(progress->Tasks()[1]->ResultPage());
    EXPECT_FALSE(progress->LimitText()->isVisible());  // listed tasks hide it
    EXPECT_EQ(progress->CounterText()->Text(), "1 / 3");
    progress->Previous();
    EXPECT_EQ(progress->CounterText()->Text(), "3 / 3");
    EXPECT_TRUE(progress->Tasks()[2]->Page()->isVisible());
    EXPECT_FALSE(progress->Tasks()[0]->Page()->isVisible());
    EXPECT_TRUE(service_->Requests(ServiceRequestKind::QuickScan).empty());

    // OK on a smart scan's result sends 68 and goes back to the scan page, keeping the task.
    progress->Tasks()[2]->ResultPage()->Acknowledge();
    ASSERT_TRUE(WaitFor(ServiceRequestKind::CompleteScanTask, 1));
    EXPECT_EQ(navigations.back(), kScanPageId);
    EXPECT_TRUE(progress->Tasks().empty());  // hidden: the list is rebuilt at the next show
}

TEST_F(ScanFlowTest, ThreatListActionsAndDetailsStreams) {
    Connect();
    ScanTaskRecord record(*env_, Page<ScanProgressPage>(kScanProgressPageId));
    ScanResultDialog dialog(*env_, 9, nullptr);
    for (int i = 0; i < 3; ++i) {
        ServiceFileEndEventArgument end;
        end.TaskId = 9;
        end.IsInfected = true;
        end.Path = u"/f" + QString::number(i).toStdU16String();
        end.QuarantineId = u"q" + QString::number(i).toStdU16String();
        end.DetectionCount = i + 1;
        dialog.AddDetectedFile(end);
    }
    dialog.SetRowAction(0, 1);
    dialog.SetRowAction(1, 2);
    dialog.SetRowAction(2, 1);
    EXPECT_EQ(dialog.List()->model()->index(1, 3).data().toString(), ScanStrings().value(496));
    dialog.Apply();
    ASSERT_TRUE(WaitFor(ServiceRequestKind::RestoreQuarantineItems, 1));
    std::vector<int32_t> kinds;
    for (int32_t kind : service_->Kinds())
        if (kind == 10 || kind == 12 || kind == 13) kinds.push_back(kind);
    EXPECT_EQ(kinds, (std::vector<int32_t>{13, 10}));  // delete first, no white list
    EXPECT_EQ(service_->Requests(ServiceRequestKind::DeleteQuarantineItems)[0]
                  .ArgumentAs<ServiceIdListActionRequest>()->Ids,
              (std::vector<std::u16string>{u"q0", u"q2"}));
    EXPECT_EQ(told, QStringList{ScanStrings().value(504)});

    // Logged details: another task's page is ignored; a listed file adds no row.
    dialog.show();
    ASSERT_TRUE(WaitFor(ServiceRequestKind::PageScanLogDetails, 1));
    ServiceScanLogDetailsEventArgument other, own;
    other.Items.resize(1);
    other.Items[0].TaskId = 8;
    other.Items[0].FileName = u"/other";
    other.IsFirstPage = other.IsLastPage = true;
    own.Items.resize(2);
    own.Items[0].TaskId = own.Items[1].TaskId = 9;
    own.Items[0].FileName = u"/f1";
    own.Items[1].FileName = u"/logged";
    own.IsFirstPage = own.IsLastPage = true;
    Broadcast(ServiceEvent::MakeScanLogDetails(other));
    Broadcast(ServiceEvent::MakeScanLogDetails(own));
    ASSERT_TRUE(PumpUntil([&] { return dialog.Rows().size() == 4; }));
    EXPECT_EQ(dialog.Rows()[3].FileName, u"/logged");
    EXPECT_EQ(dialog.DetectedCount(), 4);
}

TEST_F(ScanFlowTest, LogsPageListsShowsAndExports) {
    setenv("TZ", "UTC", 1);
    tzset();
    Connect();
    Navigate(kShowLogsPageId);
    ASSERT_TRUE(WaitFor(ServiceRequestKind::PageScanLogs, 1));
    auto* logs = Page<ShowLogsPage>(kShowLogsPageId);
    ServiceScanLogsEventArgument stale, first, second;
    stale.Items.resize(1);  // the rest of an earlier stream: not a first page
    first.Items.resize(1);
    first.IsFirstPage = true;
    first.Items[0].TaskId = 3;
    first.Items[0].ScanType = 2;
    first.Items[0].StartDate = 1700000000;
    first.Items[0].ScannedObjectsCount = 5000000000LL;
    second.Items.resize(1);
    second.Items[0].TaskId = 4;
    second.Items[0].ScanType = 1;
    second.Items[0].StartDate = 1700000000;
    second.Items[0].EndDate = 1700000010;
    second.Items[0].EndState = ScanEndServiceStopped;  // the service's stop cut it short
    second.IsLastPage = true;
    Broadcast(ServiceEvent::Make<ServiceEventKind::ScanLogsPage>(stale));
    Broadcast(ServiceEvent::Make<ServiceEventKind::ScanLogsPage>(first));
    Broadcast(ServiceEvent::Make<ServiceEventKind::ScanLogsPage>(second));
    ASSERT_TRUE(PumpUntil([&] { return logs->Records().size() == 2; }));
    EXPECT_EQ(logs->Model()->item(0, 3)->text(), ScanStrings().value(391));
    EXPECT_EQ(logs->Model()->item(0, 2)->text(), "");
    EXPECT_EQ(logs->Model()->item(0, 4)->text(), "5000000000");
    EXPECT_EQ(logs->Model()->item(1, 2)->text(),
              "14.11.2023 22:13:30 (" + ScanStrings().value(9082) + ")");

    // Export: cancelled writes nothing; chosen writes and opens that file.
    logs->Export();
    EXPECT_TRUE(opened.isEmpty());
    QTemporaryDir dir;
    save_path = dir.filePath("ScanLogs.txt");
    logs->Export();
    ASSERT_EQ(opened, QStringList{save_path});
    QFile file(save_path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF" "Scan Start Time"));
    EXPECT_EQ(bytes.count("\r\n"), 3);
    EXPECT_TRUE(told.isEmpty());
    // A file that cannot be written is not opened, and the user is told.
    save_path = dir.filePath("missing/ScanLogs.txt");
    logs->Export();
    EXPECT_EQ(opened.size(), 1);
    ASSERT_EQ(told.size(), 1);
    EXPECT_EQ(told[0], ScanStrings().value(ScanEnvironment::kExportNotWrittenText).arg(save_path));
    // Written, but no program opens it: the user learns where it lies.
    opens = false;
    save_path = dir.filePath("kept.txt");
    logs->Export();
    EXPECT_TRUE(QFile::exists(save_path));
    ASSERT_EQ(told.size(), 2);
    EXPECT_EQ(told[1], ScanStrings().value(ScanEnvironment::kExportNotOpenedText).arg(save_path));
    EXPECT_TRUE(told[1].contains(save_path));
    opens = true;

    // Details of the second log; hiding the page stops the stream.
    bool checked = false;
    on_modal = [&](QDialog& dialog) {
        auto* detail = qobject_cast<ScanLogsDetailDialog*>(&dialog);
        ASSERT_TRUE(detail);
        ASSERT_TRUE(WaitFor(ServiceRequestKind::PageScanLogDetails, 1));
        ServiceScanLogDetailsEventArgument other, own;
        other.Items.resize(1);
        other.Items[0].TaskId = 99;
        other.IsFirstPage = true;
        own.Items.resize(1);
        own.Items[0].TaskId = 4;
        own.Items[0].Action = 4;
        own.Items[0].MalwareName = u"EICAR";
        own.Items[0].FileName = u"/x";
        own.IsFirstPage = own.IsLastPage = true;
        Broadcast(ServiceEvent::MakeScanLogDetails(other));
        Broadcast(ServiceEvent::MakeScanLogDetails(own));
        ASSERT_TRUE(PumpUntil([&] { return detail->Lines().size() == 8; }));
        EXPECT_EQ(detail->Lines()[0], "Scan Start Time: 14.11.2023 22:13:20");
        // After its stop time, what ended it.
        EXPECT_EQ(detail->Lines()[1], "Scan Stop Time: 14.11.2023 22:13:30");
        EXPECT_EQ(detail->Lines()[2], ScanStrings().value(9084));
        EXPECT_EQ(detail->Lines()[6], "Scan Time: 00:00:10");
        EXPECT_EQ(detail->Lines()[7], "[]    No action    EICAR    \"/x\"");
        checked = true;
    };
    logs->ShowDetails(1);
    EXPECT_TRUE(checked);
    logs->ShowDetails(2);  // no such row: nothing opens
    Navigate(kScanPageId);
    ASSERT_TRUE(WaitFor(ServiceRequestKind::StopProcess, 2));
    EXPECT_TRUE(logs->Records().empty());
}

TEST_F(ScanFlowTest, RemovableDiskDialogChoosesDrives) {
    ServiceGetLogicalDrivesResponse drives;
    drives.Drives.resize(3);
    drives.Drives[0].RootPath = u"/media/a";
    drives.Drives[0].State = 1;
    drives.Drives[1].RootPath = u"/media/unready";
    drives.Drives[1].State = 3;
    drives.Drives[2].RootPath = u"/media/b";
    drives.Drives[2].State = 1;
    service_->Answer(ServiceRequestKind::GetLogicalDrives,
                     ServiceResponse::MakeLogicalDrives(ServiceResponseKind::LogicalDrives, drives));
    service_->Answer(ServiceRequestKind::ScanRemovableDrives, ScanTaskReply(50));
    std::vector<std::u16string> offered;
    on_modal = [&](QDialog& dialog) {
        auto* removable = qobject_cast<RemovableDiskScanDialog*>(&dialog);
        ASSERT_TRUE(removable);
        offered = removable->ChosenPaths();
        removable->ScanSelected();  // nothing checked: the warning
        EXPECT_EQ(told, QStringList{ScanStrings().value(488)});
        removable->SetChecked(0, true);
        removable->SetChecked(1, true);
        removable->ScanSelected();
    };
    Connect();
    Navigate(kScanPageId);
    Page<ScanPage>(kScanPageId)->ShowScanProgressPage(3);
    ASSERT_TRUE(WaitFor(ServiceRequestKind::ScanRemovableDrives, 1));
    auto request = service_->Requests(ServiceRequestKind::ScanRemovableDrives)[0].ArgumentAs<ServiceScanFilesRequest>();
    EXPECT_EQ(request->Paths, (std::vector<std::u16string>{u"/media/a", u"/media/b"}));
    EXPECT_EQ(request->TaskName, u"/media/a");
    EXPECT_TRUE(offered.empty());
    EXPECT_TRUE(env_->removable_scan_requested);

    RemovableDiskScanDialog dialog(*env_, {u"/m/1", u"/m/2"}, nullptr);
    dialog.SelectAll();
    dialog.SetChecked(1, false);
    EXPECT_EQ(dialog.ChosenPaths().size(), 2u);  // select all covers every drive
    dialog.SelectAll();
    EXPECT_TRUE(dialog.ChosenPaths().empty());
    EXPECT_EQ(RemovableColumnWidth(300), 150);
    EXPECT_EQ(RemovableColumnWidth(350), 200);
}

}  // namespace
