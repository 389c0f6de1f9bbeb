// The scheduled-task wizard: collects one task (a scheduled scan or signature update)
// page by page into a ServiceSetTimerSettingsRequest and sends it with request 34 on Finish.
// Each page's Next decides the page after it, so going back and choosing differently
// replaces the rest of the path. Cancel sends nothing.
#pragma once

#include <QStringList>

#include <functional>
#include <map>
#include <vector>

#include "gui/pages/manage_common.h"
#include "gui/pages/timer_texts.h"
#include "ipc/messages.h"
#include "gui/gui_context.h"
#include "ui/qt/gui_dialog.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QTimeEdit;

namespace Velnor::Gui {

class TimerDutyWizard : public Kestrin::UI::GuiDialog {
    Q_OBJECT

  public:
    // The wizard's pages by their template ids.
    enum Page : int {
        kActions = 190, kScanSettings = 194, kTask = 195, kOnce = 197, kDaily = 196,
        kWeekly = 201, kRepeat = 198, kMissedRun = 193, kFinal = 191,
    };
    // The key of the summary's schedule line (SummaryLabel), beside the template's ids.
    static constexpr int kScheduleSummary = 0;
    // Weekly check boxes, Monday to Sunday.
    static constexpr int kDayBoxes[7] = {1034, 1038, 1039, 1037, 1033, 1035, 1036};
    // Finish while the service is away: the task is not saved.
    static constexpr int kNotSavedText = 9022;

    // record: empty (Id 0) to add a task, a stored task to edit it.
    TimerDutyWizard(GuiContext& context, const ServiceSetTimerSettingsRequest& record,
                    QWidget* parent = nullptr);

    int CurrentPage() const;
    const ServiceSetTimerSettingsRequest& Record() const noexcept { return record_; }
    bool CanGoNext() const;
    bool CanFinish() const;
    // The buttons of the wizard frame; false when the step is refused (the page stays).
    bool Next();
    void Back();
    void Finish();

    PagePrompts& Prompts() noexcept { return prompts_; }
    // Sends the finished task (default: request 34 through the wizard). The page that runs
    // the wizard sends it itself, to read it back after the wizard closed.
    std::function<void(const ServiceSetTimerSettingsRequest& record)> submit;
    // The removable-drive choice of the scan settings page (the mount paths offered);
    // empty when cancelled.
    std::function<QStringList(QWidget* parent, const QStringList& drives)> choose_drives;

    // Controls, for the pages' owners and tests.
    QComboBox* ActionList() const { return action_list_; }
    QComboBox* ScanTypeList() const { return scan_types_; }
    QPushButton* SelectFileButton() const { return select_file_; }
    QPushButton* SelectDiskButton() const { return select_disk_; }
    QLineEdit* NameField() const { return name_; }
    QButtonGroup* ScheduleRadios() const { return schedule_; }
    QComboBox* RunPlaceList() const { return run_place_; }
    QDateEdit* OnceDate() const { return once_date_; }
    QTimeEdit* OnceTime() const { return once_time_; }
    QTimeEdit* DailyTime() const { return daily_time_; }
    QTimeEdit* WeeklyTime() const { return weekly_time_; }
    QCheckBox* DayBox(int day) const { return days_[day - 1]; }
    QLineEdit* RepeatField() const { return repeat_; }
    QButtonGroup* MissedRunRadios() const { return missed_; }
    QLineEdit* IntervalField() const { return interval_; }
    QLabel* SummaryLabel(int id) const;
    const QStringList& ScanPaths() const noexcept { return scan_paths_; }
    // The paths chosen for a custom or removable-disk scan, as the scan settings page
    // lists them under its button (hidden while none is chosen).
    QListWidget* ChosenPathsList() const { return chosen_; }
    void OnSelectFile();
    void OnSelectRemovableDisk();

  private:
    QString Text(int id) const { return context_.Resources().LoadString(id); }
    QWidget* BuildPage(int page);
    void Activate(int page);
    void ShowPage(int page);
    void UpdateButtons();
    void OnScheduleClicked(int radio);
    void OnMissedRunClicked(int radio);
    void OnScanTypeChanged(int entry);
    void SetScanPaths(const QStringList& paths);
    void ShowChosenPaths();

    GuiContext& context_;
    PagePrompts prompts_ = PagePrompts::Desktop();
    ServiceSetTimerSettingsRequest record_;
    std::vector<int> path_;  // pages shown, in order; the last is the current one
    QStackedWidget* stack_ = nullptr;
    std::map<int, QWidget*> pages_;
    QPushButton *back_ = nullptr, *next_ = nullptr, *finish_ = nullptr, *cancel_ = nullptr;

    QComboBox* action_list_ = nullptr;
    QComboBox* scan_types_ = nullptr;
    QPushButton* select_file_ = nullptr;
    QPushButton* select_disk_ = nullptr;
    QListWidget* chosen_ = nullptr;
    QStringList scan_paths_;
    QLineEdit* name_ = nullptr;
    QButtonGroup* schedule_ = nullptr;
    QComboBox* run_place_ = nullptr;
    QDateEdit* once_date_ = nullptr;
    QTimeEdit* once_time_ = nullptr;
    QTimeEdit* daily_time_ = nullptr;
    QTimeEdit* weekly_time_ = nullptr;
    QCheckBox* days_[7] = {};
    QLineEdit* repeat_ = nullptr;
    QButtonGroup* missed_ = nullptr;
    QLabel* interval_label_ = nullptr;
    QLineEdit* interval_ = nullptr;
    std::map<int, QLabel*> summary_;
};

}  // namespace Velnor::Gui
