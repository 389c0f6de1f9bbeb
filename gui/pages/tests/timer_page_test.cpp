// The scheduled tasks page and the scheduled-task wizard against a scripted service.
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTimeEdit>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "gui/pages/timer_page.h"
#include "gui/pages/timer_texts.h"
#include "gui/pages/timer_wizard.h"
#include "manage_fixture.h"

namespace {

using manage_test::CloseRefusals;
using manage_test::RefusalMessages;
using Velnor::Gui::TimerDutyWizard;
using Velnor::Gui::TimerPage;

ServiceSetTimerSettingsRequest Task(int32_t id, const char16_t* name, int32_t type, int32_t work) {
    ServiceSetTimerSettingsRequest task;
    task.Id = id;
    task.TaskName = name;
    task.Type = type;
    task.ScanType = type == 1 ? 2 : 0;
    task.Work = work;
    task.Location = 2;
    task.TimeOfTask = QDateTime(QDate(2026, 3, 7), QTime(8, 30, 5)).toSecsSinceEpoch();
    task.TaskRepeatValue = u"60";
    task.IsNotWorking = 3;
    return task;
}

SerializedObject Tasks(std::vector<ServiceSetTimerSettingsRequest> tasks) {
    ServiceTimerDutiesResponse reply;
    reply.Tasks = std::move(tasks);
    return ServiceResponse::Make<ServiceResponseKind::TimerDuties>(reply);
}

class TimerTest : public manage_test::ManagePageTest {
  protected:
    Velnor::Gui::TextOf TextSource() {
        return [this](int id) { return Text(id); };
    }
    std::unique_ptr<TimerDutyWizard> Wizard(const ServiceSetTimerSettingsRequest& record) {
        auto wizard = std::make_unique<TimerDutyWizard>(Context(), record);
        wizard->Prompts() = Scripted();
        wizard->show();
        return wizard;
    }
    ServiceSetTimerSettingsRequest Saved(size_t count) {
        const auto saved = Sent(ServiceRequestKind::SaveScheduledScan, count);
        return saved.size() >= count ? *saved[count - 1].ArgumentAs<ServiceSetTimerSettingsRequest>()
                                     : ServiceSetTimerSettingsRequest{};
    }
};

TEST_F(TimerTest, TheListFollowsRepliesAndEvents) {
    // The service keeps its tasks: it deletes and saves unless it refuses.
    std::mutex lock;
    std::vector<ServiceSetTimerSettingsRequest> kept{Task(1, u"nightly", 1, 2), Task(2, u"signatures", 2, 4)};
    bool refusing = false;
    service_->Answer(ServiceRequestKind::GetScheduledScans, [&](const ServiceRequest&) {
        std::lock_guard hold(lock);
        return Tasks(kept);
    });
    service_->Answer(ServiceRequestKind::DeleteScheduledScan, [&](const ServiceRequest& request) {
        std::lock_guard hold(lock);
        if (refusing) return SerializedObject{};
        const int32_t id = request.ArgumentAs<ServiceDoActionsWithIdRequest>()->Id;
        std::erase_if(kept, [id](const auto& task) { return task.Id == id; });
        return Tasks(kept);
    });
    service_->Answer(ServiceRequestKind::SaveScheduledScan, [&](const ServiceRequest& request) {
        std::lock_guard hold(lock);
        if (!refusing) kept.push_back(*request.ArgumentAs<ServiceSetTimerSettingsRequest>());
        kept.back().Id = 9;
        return SerializedObject{};
    });
    TimerPage page(Context());
    page.Prompts() = Scripted();
    std::vector<ServiceSetTimerSettingsRequest> wizard_runs;
    page.run_wizard = [&](const ServiceSetTimerSettingsRequest& record) { wizard_runs.push_back(record); };
    page.resize(846, 383);
    page.InitPage();
    page.show();
    ASSERT_TRUE(ui_testing::PumpUntil([&] { return page.List()->rowCount() == 2; }));
    EXPECT_EQ(page.List()->item(0, 0)->text(), "nightly");
    EXPECT_EQ(page.List()->item(1, 1)->text(), Text(420));
    EXPECT_EQ(page.List()->item(0, 2)->text(), Velnor::Gui::FormatSchedule(page.Tasks()[0], TextSource()));
    EXPECT_EQ(page.List()->item(1, 3)->text(), Text(424));
    // Location 2 is the wizard's second run place.
    EXPECT_EQ(page.List()->item(0, 4)->text(), Text(432));

    // Edit and Delete without a selection do nothing; Add starts from an empty record.
    page.OnEdit();
    page.OnDeleteTask();
    page.OnAdd();
    ASSERT_EQ(wizard_runs.size(), 1u);
    EXPECT_EQ(wizard_runs[0].Id, 0);
    page.List()->selectRow(1);
    page.OnEdit();
    ASSERT_EQ(wizard_runs.size(), 2u);
    EXPECT_EQ(wizard_runs[1].Id, 2);
    EXPECT_EQ(wizard_runs[1].TaskName, u"signatures");

    answers_ = {false, true};
    page.OnDeleteTask();
    page.List()->selectRow(0);
    page.OnDeleteTask();
    const auto deleted = Sent(ServiceRequestKind::DeleteScheduledScan, 1);
    EXPECT_EQ(deleted[0].ArgumentAs<ServiceDoActionsWithIdRequest>()->Id, 1);
    ASSERT_TRUE(ui_testing::PumpUntil([&] { return page.List()->rowCount() == 1; }));
    EXPECT_EQ(RefusalMessages(), 0);

    // The wizard's task is saved by the page and read back; a refusal shows the tasks kept
    // and says so, for saving and deleting alike.
    page.SaveTask(Task(0, u"weekly", 1, 1));
    Sent(ServiceRequestKind::SaveScheduledScan, 1);
    ASSERT_TRUE(ui_testing::PumpUntil([&] { return page.List()->rowCount() == 2; }));
    EXPECT_EQ(RefusalMessages(), 0);
    refusing = true;
    page.SaveTask(Task(0, u"refused", 1, 1));
    ASSERT_TRUE(ui_testing::PumpUntil([&] { return RefusalMessages() == 1; }));
    CloseRefusals();
    page.List()->selectRow(0);
    answers_ = {true};
    page.OnDeleteTask();
    ASSERT_TRUE(ui_testing::PumpUntil([&] { return RefusalMessages() == 1; }));
    CloseRefusals();
    EXPECT_EQ(page.List()->rowCount(), 2);

    // Event 9 refills, a list without tasks empties.
    ServiceTimerDutiesEventArguments changed;
    changed.Tasks = {Task(5, u"a", 1, 0), Task(6, u"b", 1, 1), Task(7, u"c", 2, 3)};
    Play({ServiceEvent::Make<ServiceEventKind::TimerDutiesChanged>(changed)});
    EXPECT_EQ(page.List()->rowCount(), 3);
    Play({ServiceEvent::Make<ServiceEventKind::TimerDutiesChanged>(ServiceTimerDutiesEventArguments{})});
    EXPECT_EQ(page.List()->rowCount(), 0);
}

TEST_F(TimerTest, AddingAWeeklyCustomScan) {
    auto wizard = Wizard({});
    EXPECT_EQ(wizard->CurrentPage(), TimerDutyWizard::kActions);
    EXPECT_EQ(wizard->ActionList()->currentIndex(), 1);  // a new task starts on "Update"
    wizard->ActionList()->setCurrentIndex(0);
    ASSERT_TRUE(wizard->Next());
    ASSERT_EQ(wizard->CurrentPage(), TimerDutyWizard::kScanSettings);

    wizard->ScanTypeList()->setCurrentIndex(2);
    EXPECT_FALSE(wizard->SelectFileButton()->isHidden());
    EXPECT_TRUE(wizard->SelectDiskButton()->isHidden());
    EXPECT_FALSE(wizard->Next());  // a custom scan needs its files
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0], Text(426));
    EXPECT_TRUE(wizard->ChosenPathsList()->isHidden());
    paths_.push_back({"/srv/a", "/srv/b"});
    wizard->OnSelectFile();
    // What was chosen shows under the button, and only for the scans that take it.
    QListWidget* chosen = wizard->ChosenPathsList();
    EXPECT_FALSE(chosen->isHidden());
    ASSERT_EQ(chosen->count(), 2);
    EXPECT_EQ(chosen->item(0)->text(), "/srv/a");
    EXPECT_EQ(chosen->item(1)->text(), "/srv/b");
    wizard->ScanTypeList()->setCurrentIndex(1);
    EXPECT_TRUE(chosen->isHidden());
    wizard->ScanTypeList()->setCurrentIndex(2);
    EXPECT_FALSE(chosen->isHidden());
    ASSERT_TRUE(wizard->Next());

    ASSERT_EQ(wizard->CurrentPage(), TimerDutyWizard::kTask);
    EXPECT_FALSE(wizard->CanGoNext());  // no name yet
    wizard->NameField()->setText("weekly custom");
    wizard->ScheduleRadios()->button(3)->click();
    wizard->RunPlaceList()->setCurrentIndex(2);
    ASSERT_TRUE(wizard->Next());

    ASSERT_EQ(wizard->CurrentPage(), TimerDutyWizard::kWeekly);
    wizard->DayBox(5)->setChecked(true);
    wizard->DayBox(1)->setChecked(true);
    wizard->DayBox(3)->setChecked(true);
    wizard->DayBox(3)->setChecked(false);
    wizard->WeeklyTime()->setTime(QTime(21, 15, 0));
    ASSERT_TRUE(wizard->Next());

    ASSERT_EQ(wizard->CurrentPage(), TimerDutyWizard::kMissedRun);
    EXPECT_EQ(wizard->MissedRunRadios()->checkedId(), 0);
    EXPECT_FALSE(wizard->IntervalField()->isEnabled());
    wizard->MissedRunRadios()->button(2)->click();
    EXPECT_TRUE(wizard->IntervalField()->isEnabled());
    wizard->IntervalField()->setText("0");
    EXPECT_FALSE(wizard->Next());  // no zero interval
    wizard->IntervalField()->setText("12");
    ASSERT_TRUE(wizard->Next());

    ASSERT_EQ(wizard->CurrentPage(), TimerDutyWizard::kFinal);
    EXPECT_EQ(wizard->SummaryLabel(1179)->text(), "weekly custom");
    EXPECT_EQ(wizard->SummaryLabel(1180)->text(), Text(419));
    EXPECT_EQ(wizard->SummaryLabel(1155)->text(), Text(412));
    EXPECT_EQ(wizard->SummaryLabel(1124)->text(), Text(422));
    wizard->Finish();
    const ServiceSetTimerSettingsRequest saved = Saved(1);
    EXPECT_EQ(saved.Id, 0);
    EXPECT_EQ(saved.Type, 1);
    EXPECT_EQ(saved.ScanType, 3);
    EXPECT_EQ(saved.CustomScanPaths, (std::vector<std::u16string>{u"/srv/a", u"/srv/b"}));
    EXPECT_EQ(saved.TaskName, u"weekly custom");
    EXPECT_EQ(saved.Work, 3);
    EXPECT_EQ(saved.Location, 3);
    EXPECT_EQ(saved.Days, (std::vector<int32_t>{5, 1}));
    EXPECT_EQ(QDateTime::fromSecsSinceEpoch(saved.TimeOfTask).time(), QTime(21, 15, 0));
    EXPECT_EQ(saved.IsNotWorking, 1);
    EXPECT_EQ(saved.TaskTimeInterval, u"12");
    // What the wizard stored reads back as chosen on the list page.
    EXPECT_EQ(Velnor::Gui::RunPlaceText(saved.Location, TextSource()), Text(430));
    EXPECT_EQ(Velnor::Gui::MissedRunRadio(saved.IsNotWorking), 2);
}

TEST_F(TimerTest, EditingAStoredDailyTaskKeepsItsId) {
    ServiceSetTimerSettingsRequest stored = Task(17, u"morning update", 2, 2);
    auto wizard = Wizard(stored);
    EXPECT_EQ(wizard->ActionList()->currentIndex(), 1);
    ASSERT_TRUE(wizard->Next());
    ASSERT_EQ(wizard->CurrentPage(), TimerDutyWizard::kTask);  // an update skips the scan page
    EXPECT_EQ(wizard->NameField()->text(), "morning update");
    EXPECT_EQ(wizard->ScheduleRadios()->checkedId(), 2);
    EXPECT_EQ(wizard->RunPlaceList()->currentIndex(), 1);
    ASSERT_TRUE(wizard->Next());
    ASSERT_EQ(wizard->CurrentPage(), TimerDutyWizard::kDaily);
    EXPECT_EQ(wizard->DailyTime()->time(), QTime(8, 30, 5));
    ASSERT_TRUE(wizard->Next());
    EXPECT_EQ(wizard->MissedRunRadios()->checkedId(), 1);  // stored code 3
    ASSERT_TRUE(wizard->Next());
    EXPECT_EQ(wizard->SummaryLabel(1155)->text(), Text(424));
    wizard->Finish();
    const ServiceSetTimerSettingsRequest saved = Saved(1);
    EXPECT_EQ(saved.Id, 17);
    EXPECT_EQ(saved.Work, 2);
    EXPECT_EQ(saved.Location, 2);
    EXPECT_EQ(saved.IsNotWorking, 3);
    EXPECT_EQ(QDateTime::fromSecsSinceEpoch(saved.TimeOfTask).time(), QTime(8, 30, 5));
}

// Finish while the service is away: the task is not sent (it would be saved whenever the
// service came back), the wizard says so and stays; Finish once it is back saves it.
TEST_F(TimerTest, FinishWhileTheServiceIsAwaySavesNothingAndSaysSo) {
    auto wizard = Wizard(Task(17, u"morning update", 2, 2));
    for (int step = 0; step < 4; ++step) ASSERT_TRUE(wizard->Next());
    ASSERT_EQ(wizard->CurrentPage(), TimerDutyWizard::kFinal);
    service_->Stop();
    ASSERT_TRUE(ui_testing::PumpUntil([&] { return !Context().IsReported(); }));
    wizard->Finish();
    EXPECT_EQ(shown_, std::vector<QString>{Text(TimerDutyWizard::kNotSavedText)});
    EXPECT_TRUE(wizard->isVisible());
    EXPECT_NE(wizard->result(), QDialog::Accepted);

    service_->Restart();
    ASSERT_TRUE(ui_testing::PumpUntil([&] { return Context().IsReported(); }, std::chrono::seconds(20)));
    wizard->Finish();
    EXPECT_EQ(Saved(1).Id, 17);
    EXPECT_EQ(wizard->result(), QDialog::Accepted);
    Flush(*wizard);
    EXPECT_EQ(service_->Requests(ServiceRequestKind::SaveScheduledScan).size(), 1u);
}

TEST_F(TimerTest, ChangingTheScheduleClearsWhatTheNewKindDoesNotUse) {
    ServiceSetTimerSettingsRequest stored = Task(3, u"t", 2, 3);
    stored.Days = {1, 5};
    stored.DateOfTask = 1772872205;
    auto wizard = Wizard(stored);
    ASSERT_TRUE(wizard->Next());
    wizard->ScheduleRadios()->button(0)->click();  // weekly -> once
    EXPECT_TRUE(wizard->Record().Days.empty());
    EXPECT_TRUE(wizard->Record().TaskRepeatValue.empty());
    wizard->ScheduleRadios()->button(2)->click();  // once -> daily
    EXPECT_EQ(wizard->Record().DateOfTask, 0);
    // Back to weekly: the boxes follow the cleared days.
    wizard->ScheduleRadios()->button(3)->click();
    ASSERT_TRUE(wizard->Next());
    for (int day = 1; day <= 7; ++day) EXPECT_FALSE(wizard->DayBox(day)->isChecked());
    wizard->Back();
    wizard->Back();
    EXPECT_EQ(wizard->CurrentPage(), TimerDutyWizard::kActions);
}

// A new task's time pickers start on the present local time (to the minute), and the
// summary says when the task runs: for a single run its day and time.
TEST_F(TimerTest, ANewTaskStartsAtThePresentTimeAndItsSummarySaysWhen) {
    const auto near_now = [](QTime shown) {
        const int apart = std::abs(shown.secsTo(QTime::currentTime()));
        return std::min(apart, 86400 - apart) <= 90;
    };
    auto wizard = Wizard({});
    ASSERT_TRUE(wizard->Next());  // update
    wizard->NameField()->setText("once");
    wizard->ScheduleRadios()->button(0)->click();
    ASSERT_TRUE(wizard->Next());
    ASSERT_EQ(wizard->CurrentPage(), TimerDutyWizard::kOnce);
    EXPECT_TRUE(near_now(wizard->OnceTime()->time())) << wizard->OnceTime()->time().toString().toStdString();
    EXPECT_EQ(wizard->OnceTime()->time().second(), 0);
    wizard->OnceDate()->setDate(QDate(2026, 3, 9));
    wizard->OnceTime()->setTime(QTime(6, 45));
    ASSERT_TRUE(wizard->Next());
    ASSERT_TRUE(wizard->Next());
    ASSERT_EQ(wizard->CurrentPage(), TimerDutyWizard::kFinal);
    EXPECT_EQ(wizard->SummaryLabel(TimerDutyWizard::kScheduleSummary)->text(),
              QString(Text(446)).replace("%s", "09.03.2026 06:45:00"));

    // Daily and weekly alike; the summary of a daily task names its time.
    for (int radio : {2, 3}) {
        auto other = Wizard({});
        ASSERT_TRUE(other->Next());
        other->NameField()->setText("again");
        other->ScheduleRadios()->button(radio)->click();
        ASSERT_TRUE(other->Next());
        QTimeEdit* picker = radio == 2 ? other->DailyTime() : other->WeeklyTime();
        EXPECT_TRUE(near_now(picker->time())) << radio;
        picker->setTime(QTime(23, 5));
        ASSERT_TRUE(other->Next());
        ASSERT_TRUE(other->Next());
        EXPECT_TRUE(other->SummaryLabel(TimerDutyWizard::kScheduleSummary)->text().contains("23:05:00"))
            << radio;
    }
}

TEST_F(TimerTest, RepeatMinutesShowAndRefuse) {
    const std::pair<const char16_t*, const char*> shown[] = {
        {u"15", "15"}, {u"60", "60"}, {u"", "60"}, {u"0", "60"}, {u"x", "60"}};
    for (const auto& [stored_value, text] : shown) {
        ServiceSetTimerSettingsRequest stored = Task(4, u"r", 2, 4);
        stored.TaskRepeatValue = stored_value;
        auto wizard = Wizard(stored);
        ASSERT_TRUE(wizard->Next());
        ASSERT_TRUE(wizard->Next());
        ASSERT_EQ(wizard->CurrentPage(), TimerDutyWizard::kRepeat);
        EXPECT_EQ(wizard->RepeatField()->text().toStdString(), text);
    }
    auto wizard = Wizard(Task(4, u"r", 2, 4));
    ASSERT_TRUE(wizard->Next());
    ASSERT_TRUE(wizard->Next());
    wizard->RepeatField()->setText("0");
    EXPECT_FALSE(wizard->Next());
    wizard->RepeatField()->setText("0045");
    ASSERT_TRUE(wizard->Next());
    EXPECT_EQ(wizard->Record().TaskRepeatValue, u"45");
}

}  // namespace
