// The pages and dialogs of scanning from the desktop: the scan page with its four scan
// tiles and the after-scan power action, the scan progress page that launches and follows
// scans (one record per task, a live page while it runs and a result page once it ended),
// the live threat list, the scan logs page with its detail dialog and exports, and the
// removable-disk and multi-folder choosers.
//
// Every page reaches the rest of the program through one ScanEnvironment: the service
// bridge, the string table, navigation, and the boundaries a test replaces (modal runs,
// message boxes, the save dialog, opening a file, the power call).
// User-interface thread only.
#pragma once

#include <QElapsedTimer>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "gui/pages/kestrin_page.h"
#include "gui/pages/removable_scan_control.h"
#include "gui/pages/scan_records.h"
#include "ui/qt/gui_dialog.h"
#include "ui/widgets/buttons.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/list_control.h"
#include "ui/widgets/shell_tree.h"

class QDialog;
class QMenu;
class QProgressBar;
class QStandardItemModel;

namespace Velnor::Gui {

// Dialog ids of the scan pages.
enum ScanPageId : int {
    kBrowseMultiFolderId = 155,
    kScanProgressPageId = 181,
    kRemovableDiskScanDialogId = 184,
    kScanPageId = 186,
    kScanResultDialogId = 187,
    kScanResultPageId = 559,
    kShowLogsPageId = 612,
    kScanLogsDetailDialogId = 620,
    kActiveScanPageId = 635,
};

// Dialog units of "MS Shell Dlg" 8 at 96 dpi (base units 6 x 13) in layout pixels.
constexpr int DluX(int units) { return units * 6 / 4; }
constexpr int DluY(int units) { return units * 13 / 8; }

class ScanProgressPage;

struct ScanEnvironment {
    explicit ScanEnvironment(GuiContext& context);
    // The context's one environment, made on first use and gone with the context.
    static ScanEnvironment& Of(GuiContext& context);

    GuiContext& context;
    Kestrin::UI::ServiceEventBridge& bridge;
    // The string-table text of an id; empty when there is none.
    std::function<QString(int id)> text;
    // The main window shows the page (by default through the scan pages' navigation).
    std::function<void(int page_id)> navigate;
    // The page that navigates for the dialogs and task pages.
    QPointer<KestrinPage> navigator;

    // A removable-drive scan was requested and has not ended.
    bool removable_scan_requested = false;
    PowerActionPolicy power;
    // How long a live page that watched its task to the end shows it done, at 100 per cent,
    // before the result takes its place (0: at once). The last progress and the end come
    // together: without a pause the ring would never be seen complete.
    int finished_hold_ms = 800;
    // A scan asked for while the service is away starts when the service reports within this
    // time (a start that is still connecting, a service that restarts); later, the user
    // chooses again.
    int start_while_away_ms = 5000;

    // Boundaries (defaults: the real thing).
    std::function<int(QDialog& dialog)> run_modal;
    std::function<bool(QWidget* owner, const QString& text, const QString& caption)> ask_yes_no;
    std::function<void(QWidget* owner, const QString& text, const QString& caption)> tell;
    // The path to export to, or empty when the user cancelled.
    std::function<QString(QWidget* owner, const QString& file_name)> choose_save_path;
    // Opens a written export with the desktop's program for it; false when there is none.
    std::function<bool(const QString& path)> open_file;
    std::function<bool(int action)> power_action;
    // The places of the browse dialog's tree.
    std::function<std::vector<Kestrin::UI::ShellTreePlace>()> places;
    // The settings password prompt after a refused stop: true when the service accepted the
    // typed password (default: the settings password dialog, run through run_modal).
    std::function<bool(QWidget* owner)> settings_password;

    // Sends a scan start and takes the started task's id from the reply for the power
    // action (only scans this window started end in one).
    void SendScanStart(const SerializedObject& request, QObject* guard);
    ExportTexts Texts() const;

    // The boundaries as the pages call them. While one of them runs its modal loop, the
    // events behind it keep coming, and one of them may end the task whose page (or
    // dialog) waits below the loop: no page is deleted while any of these runs.
    int RunModal(QDialog& dialog);
    // The question whether to stop a task (its owner's task).
    bool AskYesNo(QWidget* owner, const QString& text, const QString& caption);
    void Tell(QWidget* owner, const QString& text, const QString& caption);
    QString ChooseSavePath(QWidget* owner, const QString& file_name);
    // An export: the path chosen (file_name offered), the text written there and the file
    // opened. A file that cannot be written, or that no program opens, is told of (texts
    // kExportNotWrittenText and kExportNotOpenedText, the path for %1).
    void Export(QWidget* owner, const QString& file_name, const QString& text);
    static constexpr int kExportNotWrittenText = 9070, kExportNotOpenedText = 9071;
    bool AskSettingsPassword(QWidget* owner);
    // A page the program is done with: hidden now, deleted once no modal loop of the
    // pages runs and control is back in the event loop (never under a handler of its own).
    void Dispose(QWidget* page);
    // The task of the page (or dialog) ended: the question whether to stop it, or the
    // password prompt after a refused stop, that it has open closes unanswered.
    void EndStopPrompts(QWidget* owner);
    bool ModalRunning() const noexcept { return modal_runs_ > 0; }

    // Stops the task (request 50) and remembers that this window asked, so that its
    // result says the scan was stopped.
    void StopTask(int64_t task_id);
    // The settings password was given after a refused stop: the task stops (request 100).
    void StopTaskWithPassword(int64_t task_id);
    // The service refused a stop: the task is not taken as stopped unless asked again.
    void StopRefused(int64_t task_id) { stop_requested_.erase(task_id); }
    // True once for a task this window stopped.
    bool TakeStopped(int64_t task_id) { return stop_requested_.erase(task_id) > 0; }
    // This window asked the service to stop the task.
    bool IsStopping(int64_t task_id) const { return stop_requested_.contains(task_id); }

  private:
    class ModalRun;
    class StopPrompt;
    void ScheduleDisposal();

    int modal_runs_ = 0;
    bool disposal_scheduled_ = false;
    std::vector<QPointer<QWidget>> disposed_;
    std::set<int64_t> stop_requested_;
    // The owners of the stop prompts open now (nested loops: innermost last).
    std::vector<QPointer<QWidget>> stop_prompt_owners_;
};

class ScanPage : public KestrinPage {
    Q_OBJECT

  public:
    explicit ScanPage(GuiContext& context, QWidget* parent = nullptr);
    void InitPage() override;
    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;
    void Draw(int frame, QPainter& painter, int width, int height) override;

    // Tiles by scan type (1 custom, 3 removable, 4 smart, 5 complete).
    Kestrin::UI::NavigationButton* Tile(int scan_type) const;
    Kestrin::UI::BasicButton* PowerButton() const { return power_button_; }
    QMenu* PowerMenu() const { return power_menu_; }
    void ChoosePowerAction(int action);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void TaskEnded(int64_t task_id, int32_t scan_type);

    ScanEnvironment& env_;
    Kestrin::UI::NavigationButton* tiles_[4] = {};
    Kestrin::UI::BasicButton* power_button_ = nullptr;
    QMenu* power_menu_ = nullptr;
    RemovableScanControl removable_;
};

class ActiveScanPage;
class ScanResultPage;

// One scan task of the progress page and the page it shows: a live page while the task
// runs, a result page once it ended. Destroying the record destroys its page.
class ScanTaskRecord {
  public:
    ScanTaskRecord(ScanEnvironment& env, ScanProgressPage* owner);
    ~ScanTaskRecord();
    ScanTaskRecord(const ScanTaskRecord&) = delete;
    ScanTaskRecord& operator=(const ScanTaskRecord&) = delete;

    // Creates the task's page: live when the end time is 0, else the result page.
    void ShowTaskPage();
    // The task ended: the live page gives way to a result page of the log, which says the
    // scan was stopped or did not finish when it did not run to its end.
    void Finish(const ScanLog& log);
    ScanLog AsLog() const;
    QWidget* Page() const;
    ActiveScanPage* LivePage() const { return active_; }
    ScanResultPage* ResultPage() const { return result_; }

    int64_t task_id = 0;
    int32_t scan_type = 0;
    int64_t start_time = 0;
    int64_t end_time = 0;
    int64_t scanned = 0;
    int64_t infected = 0;
    bool completed = false;
    int32_t end_state = ScanEndFinished;  // as the service tells it
    bool stopped = false;                 // this window stopped it
    // The task ended and its live page shows it done until the result takes its place.
    bool finishing = false;
    std::u16string name;

  private:
    void Place(QWidget* page);
    // The task's pages go (see ScanEnvironment::Dispose); a live page stops acting for it.
    void DropPages();

    ScanEnvironment& env_;
    ScanProgressPage* owner_;
    QPointer<ActiveScanPage> active_;
    QPointer<ScanResultPage> result_;
};

class ScanProgressPage : public KestrinPage {
    Q_OBJECT

  public:
    explicit ScanProgressPage(GuiContext& context, QWidget* parent = nullptr);
    void InitPage() override;
    // kSelectScanType from the main window.
    bool OnPageMessage(int message, int64_t wparam, int64_t lparam) override;
    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;
    void Draw(int frame, QPainter& painter, int width, int height) override;

    // WM_SELECT_SCAN_TYPE: the scan the next show starts when none of its type waits.
    void SelectScanType(int scan_type) { pending_scan_type_ = scan_type; }
    int PendingScanType() const noexcept { return pending_scan_type_; }
    // WM_REMOVE_SCAN_TASK: the user acknowledged the task's result.
    void RemoveTask(int64_t task_id);
    void ShowTask(int index);
    void Previous();
    void Next();

    const std::vector<std::shared_ptr<ScanTaskRecord>>& Tasks() const { return tasks_; }
    int CurrentTask() const noexcept { return current_; }
    Kestrin::UI::AdvancedText* CounterText() const { return counter_; }
    Kestrin::UI::AdvancedText* LimitText() const { return limit_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void OnServiceAway(bool away) override;

  private:
    // Asks for the tasks of the type the page was shown for; with none, starts its scan
    // when start_when_none, else leaves for the scan page.
    void ListTasks(bool start_when_none);
    void OnPendingLogs(const ServiceResponse& reply, int scan_type, int running,
                       bool start_when_none);
    void StartScan(int scan_type);
    void AddRunningTask(const ServiceTaskBeginEventArgument& begin);
    void AddTaskFromLog(const ScanLog& log);
    void FinishTask(const ServiceScanTaskEndArgument& end);
    void UpdateArrows();
    void SetWaiting(bool waiting);

    ScanEnvironment& env_;
    Kestrin::UI::LinkButton* next_ = nullptr;
    Kestrin::UI::LinkButton* previous_ = nullptr;
    Kestrin::UI::AdvancedText* limit_ = nullptr;
    QProgressBar* progress_ = nullptr;
    Kestrin::UI::AdvancedText* processing_ = nullptr;
    Kestrin::UI::AdvancedText* counter_ = nullptr;
    int pending_scan_type_ = 0;
    int listed_type_ = 0;  // the scan type of the present show
    QElapsedTimer asked_while_away_;  // since the page was shown while the service was away
    std::vector<std::shared_ptr<ScanTaskRecord>> tasks_;
    int current_ = 0;
    uint64_t generation_ = 0;  // a hide ends the chain of the previous show
};

class ScanResultDialog;

// The page keeps what it shows of its task: a prompt of the page may outlast the task's
// record, and an answer given after the task ended does nothing.
class ActiveScanPage : public Kestrin::UI::GuiDialog {
    Q_OBJECT

  public:
    ActiveScanPage(ScanEnvironment& env, const ScanTaskRecord& task, QWidget* parent);
    ~ActiveScanPage() override;
    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;
    void Draw(int frame, QPainter& painter, int width, int height) override;

    struct Values {
        int64_t task_id = 0, detected = 0, scanned = 0;
        std::u16string path;
        int64_t progress = 0;
    };
    void ShowScanValues(const Values& values);
    void Stop();
    void NewScan();
    // The task ended or left the list: the page and its threat list act no more for it.
    void TaskGone();
    // The task ran to its end: the ring full, the end's counts, and the page acts no more.
    void ShowFinished(int64_t scanned, int64_t detected);
    bool TaskLive() const noexcept { return task_live_; }

    Kestrin::UI::AdvancedProgressControl* Progress() const { return progress_; }
    uint64_t Scale() const noexcept { return scale_; }
    ScanResultDialog* Results() const { return results_; }
    Kestrin::UI::BasicButton* Button(int id) const;
    Kestrin::UI::AdvancedText* Text(int id) const;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void ApplyScanType();
    void LayoutButtons();
    void StartClock();
    // Takes the scale the service counts the task's progress in from the first values that
    // carry one (the reply to request 84 or a file-end event).
    void TakeScale(int64_t max_progress);

    ScanEnvironment& env_;
    const int64_t task_id_;
    const int32_t scan_type_;
    // The task's start as the service gave it; else the time the page first saw it run,
    // taken once, so that showing the page again never restarts the clock.
    int64_t start_time_;
    const std::u16string name_;
    bool task_live_ = true;
    Kestrin::UI::BasicButton* details_ = nullptr;
    Kestrin::UI::BasicButton* cancel_ = nullptr;
    Kestrin::UI::BasicButton* pause_ = nullptr;
    Kestrin::UI::BasicButton* new_scan_ = nullptr;
    Kestrin::UI::AdvancedProgressControl* progress_ = nullptr;
    Kestrin::UI::AdvancedText *scanned_ = nullptr, *detected_ = nullptr, *status_ = nullptr,
                              *current_ = nullptr, *title_ = nullptr, *subtitle_ = nullptr;
    ScanResultDialog* results_ = nullptr;
    uint64_t scale_ = 100;
    bool new_scan_allowed_ = false;
};

class ScanResultDialog : public KestrinPage {
    Q_OBJECT

  public:
    ScanResultDialog(ScanEnvironment& env, int64_t task_id, QWidget* parent);
    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;
    void Draw(int frame, QPainter& painter, int width, int height) override;

    void AddDetectedFile(const ServiceFileEndEventArgument& event);
    void ShowProgress(int64_t task_id, int percent, const std::u16string& path);
    // Sets the current row's action (menu commands 32784, 32778, 32785, 32772).
    void SetRowAction(int row, int action);
    void Apply();
    void Stop();
    void TaskGone();

    const std::vector<ThreatRow>& Rows() const { return rows_; }
    int64_t DetectedCount() const noexcept { return detected_; }
    Kestrin::UI::AdvancedListCtrl* List() const { return list_; }
    QProgressBar* ProgressBar() const { return progress_; }
    Kestrin::UI::AdvancedText* Summary() const { return summary_; }
    QMenu* ActionMenu() const { return menu_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    void AppendRow(const ThreatRow& row);
    void BuildRowsFromDetails();

    ScanEnvironment& env_;
    int64_t task_id_;
    bool task_live_ = true;
    std::vector<ThreatRow> rows_;
    std::vector<ScanLogDetail> details_;
    int64_t detected_ = 0, scanned_ = 0;
    Kestrin::UI::AdvancedListCtrl* list_ = nullptr;
    QStandardItemModel* model_ = nullptr;
    QMenu* menu_ = nullptr;
    QProgressBar* progress_ = nullptr;
    Kestrin::UI::AdvancedText *title_ = nullptr, *summary_ = nullptr, *current_ = nullptr;
    Kestrin::UI::LinkButton* close_ = nullptr;
    QPoint drag_from_;
    bool dragging_ = false;
};

class ScanResultPage : public KestrinPage {
    Q_OBJECT

  public:
    // A scan that did not run to its end (the log's EndState, or `stopped`: this window
    // stopped it) has a verdict that says so, never a clean one.
    ScanResultPage(ScanEnvironment& env, const ScanLog& log, QWidget* parent, bool stopped = false);
    void Draw(int frame, QPainter& painter, int width, int height) override;

    // OK: the service marks the log completed; a custom or removable scan leaves the
    // progress page's list, the others return to the scan page.
    void Acknowledge();
    void ShowLogs();

    const ScanLog& Log() const noexcept { return log_; }
    Kestrin::UI::Argb VerdictColour() const noexcept { return verdict_colour_; }
    const QString& VerdictText() const noexcept { return verdict_text_; }
    // The ring in the middle of the page, and where the verdict is drawn under it.
    static QRectF Ring();
    QRectF VerdictBox() const;
    Kestrin::UI::AdvancedText* Title() const { return title_; }
    Kestrin::UI::AdvancedText* Subtitle() const { return subtitle_; }

  private:
    static QFont VerdictFont();

    ScanEnvironment& env_;
    ScanLog log_;
    Kestrin::UI::Argb verdict_colour_ = 0xFF75B243;
    QString verdict_text_;
    int verdict_image_ = 513;  // the shield in the ring
    Kestrin::UI::BasicButton* ok_ = nullptr;
    Kestrin::UI::BasicButton* logs_ = nullptr;
    Kestrin::UI::AdvancedText *title_ = nullptr, *subtitle_ = nullptr;
};

class ShowLogsPage : public KestrinPage {
    Q_OBJECT

  public:
    explicit ShowLogsPage(GuiContext& context, QWidget* parent = nullptr);
    ~ShowLogsPage() override;
    void InitPage() override;
    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;
    void Draw(int frame, QPainter& painter, int width, int height) override;

    void ShowDetails(int row);
    void Export();

    const std::vector<ScanLog>& Records() const { return records_; }
    QTableView* List() const { return list_; }
    QStandardItemModel* Model() const { return model_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void OnServiceAway(bool away) override;

  private:
    void Clear();

    ScanEnvironment& env_;
    QTableView* list_ = nullptr;
    QStandardItemModel* model_ = nullptr;
    Kestrin::UI::BasicButton* show_ = nullptr;
    Kestrin::UI::BasicButton* export_ = nullptr;
    std::vector<ScanLog> records_;
};

class ScanLogsDetailDialog : public KestrinPage {
    Q_OBJECT

  public:
    ScanLogsDetailDialog(ScanEnvironment& env, const ScanLog& log, QWidget* parent);
    ~ScanLogsDetailDialog() override;
    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;
    void Draw(int frame, QPainter& painter, int width, int height) override;

    void Export();
    void Done() { QDialog::done(QDialog::Rejected); }
    // Escape and the window's close button end the dialog (pages ignore them).
    void reject() override { Done(); }
    QStringList Lines() const;
    const std::vector<ScanLogDetail>& Records() const { return records_; }

  private:
    ScanEnvironment& env_;
    ScanLog log_;
    QTableView* list_ = nullptr;
    QStandardItemModel* model_ = nullptr;
    Kestrin::UI::BasicButton* export_ = nullptr;
    Kestrin::UI::BasicButton* done_ = nullptr;
    std::vector<ScanLogDetail> records_;
    bool listing_ = false;
};

class RemovableDiskScanDialog : public Kestrin::UI::GuiDialog {
    Q_OBJECT

  public:
    RemovableDiskScanDialog(ScanEnvironment& env, std::vector<std::u16string> drives,
                            QWidget* parent);

    void SelectAll();
    void SetChecked(int row, bool checked);
    // "Scan selected disk": the warning when nothing is chosen, else request 28.
    void ScanSelected();
    // The paths the scan would cover now.
    std::vector<std::u16string> ChosenPaths() const;
    int ColumnWidth() const;

  private:
    ScanEnvironment& env_;
    std::vector<std::u16string> drives_;
    bool select_all_ = false;
    Kestrin::UI::AdvancedListCtrl* list_ = nullptr;
    QStandardItemModel* model_ = nullptr;
};

// The drive-list column is round(w / 100) x 50 pixels wide.
int RemovableColumnWidth(int list_width);

// The files and folders to act on, ticked in a tree of the places (a custom scan, the
// exclusions' Add, the quarantine's Add, the scheduled-task wizard's file choice).
class BrowseMultiFolder : public Kestrin::UI::AdvancedDialog {
    Q_OBJECT

  public:
    BrowseMultiFolder(ScanEnvironment& env, QWidget* parent);
    BrowseMultiFolder(std::vector<Kestrin::UI::ShellTreePlace> places, QWidget* parent);
    // Runs the dialog on the desktop's places: the ticked paths; none when cancelled.
    static QStringList Choose(QWidget* parent);

    Kestrin::UI::AdvancedShellTree* Tree() const { return tree_; }
    void Ok();
    void Cancel();
    void reject() override { Cancel(); }

    std::vector<std::u16string> selected_paths;
    bool cancelled = false;

  private:
    Kestrin::UI::AdvancedShellTree* tree_ = nullptr;
};

}  // namespace Velnor::Gui
