#include "gui/pages/timer_wizard.h"
#include "gui/pages/dialog_template.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <algorithm>

#include "gui/pages/string_util.h"

namespace Velnor::Gui {

namespace {

QLabel* Static(QWidget* parent, const QString& text, const QRect& rect, int id = -1) {
    auto* label = new QLabel(text, parent);
    // The template's widths fit its own font; ours may be wider, so a one-line text gets
    // the room to the page's right edge.
    label->setGeometry(rect.height() > 20 ? rect : QRect(rect.topLeft(), QSize(420, rect.height())));
    label->setWordWrap(rect.height() > 20);
    if (rect.height() <= 20) FitLineHeight(label);
    if (id >= 0) label->setObjectName(QString::number(id));
    return label;
}

QRect Du(int x, int y, int w, int h) { return DialogUnitsToPixels(x, y, w, h); }

// The caption of a radio button that wraps onto as many lines as it needs (a radio's own text
// never wraps); a click on it is a click on the radio.
class RadioCaption : public QLabel {
  public:
    RadioCaption(const QString& text, QRadioButton* radio, QWidget* parent)
        : QLabel(text, parent), radio_(radio) {
        setWordWrap(true);
        radio_->setAccessibleName(text);
    }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        QLabel::mouseReleaseEvent(event);
        if (isEnabled()) radio_->click();
    }

  private:
    QRadioButton* radio_;
};

// A radio button with its caption beside it, as one row of a layout.
QRadioButton* AddRadioRow(QVBoxLayout* rows, QWidget* parent, const QString& text) {
    auto* row = new QHBoxLayout();
    auto* radio = new QRadioButton(parent);
    row->addWidget(radio, 0, Qt::AlignTop);
    row->addWidget(new RadioCaption(text, radio, parent), 1);
    rows->addLayout(row);
    return radio;
}

// The time a new task's picker starts on: now, to the minute.
QTime NowToTheMinute() {
    const QTime now = QTime::currentTime();
    return QTime(now.hour(), now.minute());
}

// A stored time value's clock time (local); the fallback when the value is 0.
QTime ClockOf(int64_t seconds, QTime fallback) {
    return seconds == 0 ? fallback : QDateTime::fromSecsSinceEpoch(seconds).time();
}

int64_t ValueOf(QDate date, QTime time) {
    return QDateTime(date, time).toSecsSinceEpoch();
}

// The width at which the picker shows each date of a year whole in its format, names and
// all, beside its buttons.
int WidthForLongestDate(const QDateEdit* edit, int height) {
    const QFontMetrics metrics(edit->font());
    int longest = 0;
    const QDate first(2000, 1, 1);  // a leap year: every weekday of every month, days 1 to 31
    for (int day = 0; day < 366; ++day)
        longest = std::max(longest, metrics.horizontalAdvance(
                                        edit->locale().toString(first.addDays(day), edit->displayFormat())));
    QStyleOptionSpinBox option;
    option.initFrom(edit);
    option.rect = QRect(0, 0, 1000, height);
    option.frame = edit->hasFrame();
    option.buttonSymbols = edit->buttonSymbols();
    option.subControls = QStyle::SC_SpinBoxFrame | QStyle::SC_SpinBoxEditField |
                         QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown;
    const QRect field = edit->style()->subControlRect(QStyle::CC_SpinBox, &option,
                                                      QStyle::SC_SpinBoxEditField, edit);
    // The edit field's own margins (2 on each side) and its cursor.
    constexpr int kFieldMargins = 6;
    return longest + kFieldMargins + (option.rect.width() - field.width());
}

QStringList ChooseDrives(QWidget* parent, const QStringList& drives) {
    // The drives listed one under another in a scrolling panel, so that every box can be
    // reached however many drives there are.
    QDialog dialog(parent);
    dialog.setWindowTitle("Dialog");
    auto* layout = new QVBoxLayout(&dialog);
    auto* area = new QScrollArea(&dialog);
    auto* panel = new QWidget(area);
    auto* boxes_layout = new QVBoxLayout(panel);
    std::vector<QCheckBox*> boxes;
    for (const QString& drive : drives) {
        boxes.push_back(new QCheckBox(drive, panel));
        boxes_layout->addWidget(boxes.back());
    }
    area->setWidget(panel);
    layout->addWidget(area);
    auto* all = new QPushButton("Select all...", &dialog);
    bool all_on = false;
    QObject::connect(all, &QPushButton::clicked, &dialog, [&] {
        all_on = !all_on;
        for (QCheckBox* box : boxes) box->setChecked(all_on);
    });
    layout->addWidget(all);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted) return {};
    QStringList chosen;
    for (QCheckBox* box : boxes)
        if (box->isChecked()) chosen << box->text();
    return chosen;
}

}  // namespace

TimerDutyWizard::TimerDutyWizard(GuiContext& context, const ServiceSetTimerSettingsRequest& record,
                                 QWidget* parent)
    : GuiDialog(context.Bridge(), kActions, parent), context_(context), record_(record) {
    setObjectName("TimerDutyWizard");
    setWindowTitle(Text(352));
    choose_drives = ChooseDrives;
    const WizardFrame frame = WizardFrame::Make(this, Du(0, 0, 310, 176).size());
    stack_ = frame.stack;
    back_ = frame.back;
    next_ = frame.next;
    finish_ = frame.finish;
    cancel_ = frame.cancel;
    connect(back_, &QPushButton::clicked, this, &TimerDutyWizard::Back);
    connect(next_, &QPushButton::clicked, this, [this] { Next(); });
    connect(finish_, &QPushButton::clicked, this, &TimerDutyWizard::Finish);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    for (int page : {kActions, kScanSettings, kTask, kOnce, kDaily, kWeekly, kRepeat, kMissedRun,
                     kFinal}) {
        pages_[page] = BuildPage(page);
        stack_->addWidget(pages_[page]);
    }
    path_.push_back(kActions);
    Activate(kActions);
    ShowPage(kActions);
}

QWidget* TimerDutyWizard::BuildPage(int page) {
    auto* widget = new QWidget(stack_);
    widget->setObjectName(QString::number(page));
    switch (page) {
        case kActions:
            Static(widget, "Scheduled task :", Du(6, 6, 65, 8));
            action_list_ = new QComboBox(widget);
            action_list_->setGeometry(Du(6, 18, 276, 14));
            action_list_->addItems({Text(419), Text(420)});
            break;
        case kScanSettings:
            Static(widget, "Scan Type :", Du(6, 6, 54, 8));
            scan_types_ = new QComboBox(widget);
            scan_types_->setGeometry(Du(7, 18, 296, 14));
            scan_types_->addItems({Text(413), Text(425), Text(412), Text(415)});
            select_file_ = new QPushButton("Select file", widget);
            select_file_->setGeometry(Du(83, 64, 131, 26));
            select_file_->hide();
            select_disk_ = new QPushButton("Select removable disk", widget);
            select_disk_->setGeometry(Du(83, 64, 131, 26));
            // What the button chose, for the user to see before going on.
            chosen_ = new QListWidget(widget);
            chosen_->setObjectName("chosenPaths");
            chosen_->setGeometry(Du(7, 96, 296, 74));
            chosen_->setSelectionMode(QAbstractItemView::NoSelection);
            chosen_->setFocusPolicy(Qt::NoFocus);
            chosen_->setTextElideMode(Qt::ElideMiddle);
            chosen_->hide();
            connect(scan_types_, &QComboBox::currentIndexChanged, this,
                    &TimerDutyWizard::OnScanTypeChanged);
            connect(select_file_, &QPushButton::clicked, this, &TimerDutyWizard::OnSelectFile);
            connect(select_disk_, &QPushButton::clicked, this,
                    &TimerDutyWizard::OnSelectRemovableDisk);
            break;
        case kTask: {
            Static(widget, "Task Name :", Du(6, 6, 36, 8));
            name_ = new QLineEdit(widget);
            name_->setGeometry(Du(6, 19, 276, 14));
            connect(name_, &QLineEdit::textChanged, this, &TimerDutyWizard::UpdateButtons);
            auto* group = new QGroupBox("Run the task", widget);
            group->setGeometry(Du(6, 36, 276, 60));
            schedule_ = new QButtonGroup(widget);
            const char* texts[] = {"Once", "Renewed", "Daily", "Weekly"};
            for (int i = 0; i < 4; ++i) {
                auto* radio = new QRadioButton(texts[i], widget);
                radio->setGeometry(Du(12, 48 + 12 * i, 60, 10));
                schedule_->addButton(radio, i);
            }
            connect(schedule_, &QButtonGroup::idClicked, this, &TimerDutyWizard::OnScheduleClicked);
            Static(widget, "The task place to work:", Du(6, 101, 80, 8));
            run_place_ = new QComboBox(widget);
            for (int id : kRunPlaceTexts) run_place_->addItem(Text(id));
            // As wide as its longest entry needs, at least as the layout's.
            run_place_->setGeometry(Du(6, 111, 90, 14));
            run_place_->resize(std::max(run_place_->width(), run_place_->sizeHint().width()),
                               run_place_->height());
            break;
        }
        case kOnce: {
            Static(widget, "The task will run only once at specified place and time", Du(6, 6, 198, 8));
            Static(widget, "Execution date of the task :", Du(6, 24, 82, 8));
            once_date_ = new QDateEdit(QDate::currentDate(), widget);
            once_date_->setDisplayFormat("dddd, d MMMM yyyy");
            // The long date's names take more room than the layout's 100 units: as wide as
            // the longest date of a year shows.
            const QRect place = Du(6, 36, 100, 15);
            once_date_->setGeometry(place.x(), place.y(),
                                    std::max(place.width(), WidthForLongestDate(once_date_, place.height())),
                                    place.height());
            Static(widget, "Execution time of the task :", Du(6, 60, 82, 8));
            once_time_ = new QTimeEdit(widget);
            once_time_->setDisplayFormat("HH:mm:ss");
            once_time_->setGeometry(Du(6, 72, 100, 15));
            break;
        }
        case kDaily:
            Static(widget, "Specified task will run everyday at selected time.", Du(6, 6, 222, 8));
            Static(widget, "Execution time of the task:", Du(6, 24, 80, 8));
            daily_time_ = new QTimeEdit(widget);
            daily_time_->setDisplayFormat("HH:mm:ss");
            daily_time_->setGeometry(Du(6, 36, 60, 15));
            break;
        case kWeekly: {
            Static(widget, "The task will be run at everyweek specified day and time.", Du(6, 6, 276, 8));
            Static(widget, "Execution time of the task:", Du(6, 24, 80, 8));
            weekly_time_ = new QTimeEdit(NowToTheMinute(), widget);
            weekly_time_->setDisplayFormat("HH:mm:ss");
            weekly_time_->setGeometry(Du(6, 36, 60, 15));
            auto* group = new QGroupBox("Run the task at that days", widget);
            group->setGeometry(Du(6, 54, 276, 54));
            const QPoint places[7] = {{12, 66}, {12, 78}, {12, 90}, {84, 66},
                                      {84, 78}, {156, 66}, {156, 78}};
            for (int day = 1; day <= 7; ++day) {
                auto* box = new QCheckBox(Text(437 + day), widget);
                box->setObjectName(QString::number(kDayBoxes[day - 1]));
                box->setGeometry(Du(places[day - 1].x(), places[day - 1].y(), 70, 10));
                days_[day - 1] = box;
                connect(box, &QCheckBox::toggled, this, [this, day](bool on) {
                    auto& days = record_.Days;
                    days.erase(std::remove(days.begin(), days.end(), day), days.end());
                    if (on) days.push_back(day);
                });
            }
            break;
        }
        case kRepeat:
            Static(widget, "The task will run renovated after specified time interval", Du(6, 6, 216, 8));
        {
            auto* label = Static(widget, "The time between the execution operations of task (min.):",
                                 Du(6, 27, 157, 8));
            // The text is wider in our font than the layout's 157 units: the field follows it
            // instead of covering its end.
            label->resize(label->sizeHint().width(), label->height());
            repeat_ = new QLineEdit(widget);
            const QRect field = Du(164, 24, 46, 14);
            repeat_->setGeometry(std::max(field.x(), label->geometry().right() + 1 + Du(0, 0, 4, 0).width()),
                                 field.y(), field.width(), field.height());
            repeat_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,4}"), repeat_));
            break;
        }
        case kMissedRun: {
            // Laid out, not placed: the texts wrap to their lines and nothing below them
            // can come to lie under them.
            auto* page = new QVBoxLayout(widget);
            page->setContentsMargins(Du(6, 6, 0, 0).topLeft().x(), Du(6, 6, 0, 0).topLeft().y(),
                                     Du(6, 6, 0, 0).topLeft().x(), 0);
            auto* intro = new QLabel(
                "If the task is not completed at specified time (for example when computer is "
                "closed ), finishes in the shortest time or next normal specified time.",
                widget);
            intro->setWordWrap(true);
            page->addWidget(intro);
            auto* group = new QGroupBox("If task did not work", widget);
            auto* rows = new QVBoxLayout(group);
            missed_ = new QButtonGroup(widget);
            const char* radios[] = {
                "Wait until the next specified time", "Run the task in the shortest time",
                "Through the last execution time of the task if it has been longer than the "
                "specified time interval, run the task immediately."};
            for (int i = 0; i < 3; ++i) missed_->addButton(AddRadioRow(rows, group, radios[i]), i);
            connect(missed_, &QButtonGroup::idClicked, this, &TimerDutyWizard::OnMissedRunClicked);
            // The interval belongs to the third choice: under it, indented as its caption.
            auto* interval = new QHBoxLayout();
            interval->addSpacing(missed_->button(2)->sizeHint().width() + rows->spacing());
            interval_label_ = new QLabel("Task time interval (hour):", group);
            interval_label_->setObjectName("1196");
            interval->addWidget(interval_label_);
            interval_ = new QLineEdit(group);
            interval_->setFixedWidth(Du(0, 0, 49, 14).width());
            interval_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,4}"), interval_));
            interval->addWidget(interval_);
            interval->addStretch();
            rows->addLayout(interval);
            page->addWidget(group);
            page->addStretch();
            break;
        }
        case kFinal: {
            auto* page = new QVBoxLayout(widget);
            page->setContentsMargins(Du(6, 6, 0, 0).topLeft().x(), Du(6, 6, 0, 0).topLeft().y(),
                                     Du(6, 6, 0, 0).topLeft().x(), 0);
            page->addWidget(new QLabel("Task is completed.", widget));
            auto* group = new QGroupBox("Overview to scheduled task", widget);
            auto* rows = new QVBoxLayout(group);
            rows->setSpacing(2);
            // Each line of the overview: its caption, then its value under it.
            const auto line = [&](const char* caption, int id, const char* name) {
                if (!rows->isEmpty()) rows->addSpacing(4);
                auto* title = new QLabel(caption, group);
                title->setWordWrap(true);
                rows->addWidget(title);
                auto* value = new QLabel(group);
                value->setWordWrap(true);
                value->setObjectName(name);
                rows->addWidget(value);
                summary_[id] = value;
            };
            line("Task name:", 1179, "1179");
            line("Task type:", 1180, "1180");
            line("Scan type:", 1155, "1155");
            line("When it runs:", kScheduleSummary, "schedule");
            line("Opertaion to be held if the task does not run at specified time:", 1124,
                 "1124");
            page->addWidget(group);
            page->addStretch();
            break;
        }
    }
    return widget;
}

QLabel* TimerDutyWizard::SummaryLabel(int id) const {
    auto found = summary_.find(id);
    return found == summary_.end() ? nullptr : found->second;
}

int TimerDutyWizard::CurrentPage() const { return path_.back(); }

void TimerDutyWizard::ShowPage(int page) {
    stack_->setCurrentWidget(pages_[page]);
    UpdateButtons();
}

bool TimerDutyWizard::CanGoNext() const {
    const int page = CurrentPage();
    if (page == kFinal) return false;
    if (page == kTask) return !name_->text().isEmpty();
    return true;
}

bool TimerDutyWizard::CanFinish() const { return CurrentPage() == kFinal; }

void TimerDutyWizard::UpdateButtons() {
    back_->setEnabled(path_.size() > 1);
    next_->setEnabled(CanGoNext());
    finish_->setEnabled(CanFinish());
}

void TimerDutyWizard::OnScanTypeChanged(int entry) {
    select_file_->setVisible(entry == 2);
    select_disk_->setVisible(entry == 0);
    ShowChosenPaths();
}

void TimerDutyWizard::SetScanPaths(const QStringList& paths) {
    scan_paths_ = paths;
    ShowChosenPaths();
}

void TimerDutyWizard::ShowChosenPaths() {
    chosen_->clear();
    for (const QString& path : scan_paths_) {
        chosen_->addItem(path);
        chosen_->item(chosen_->count() - 1)->setToolTip(path);
    }
    // Under the button that chose them: files and folders for a custom scan, drives for a
    // removable-disk scan.
    const int entry = scan_types_->currentIndex();
    chosen_->setVisible(!scan_paths_.isEmpty() && (entry == 0 || entry == 2));
}

void TimerDutyWizard::OnSelectFile() {
    const QStringList chosen = prompts_.choose_paths(this);
    if (!chosen.isEmpty()) SetScanPaths(chosen);
}

void TimerDutyWizard::OnSelectRemovableDisk() {
    // The drives are the service's to list: without it the question would be answered
    // whenever it comes back.
    if (!context_.IsReported()) {
        prompts_.warn(this, context_.NotConnectedText());
        return;
    }
    SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetLogicalDrives))
        ->Then([this](const ServiceResponse& reply) {
            auto drives = reply.ArgumentAs<ServiceGetLogicalDrivesResponse>();
            if (!drives) return;
            QStringList removable;
            for (const LogicalDriveInfo& drive : drives->Drives)
                if (drive.State == 1) removable << QString::fromStdU16String(drive.RootPath);
            const QStringList chosen = choose_drives(this, removable);
            if (!chosen.isEmpty()) SetScanPaths(chosen);
        });
}

void TimerDutyWizard::OnScheduleClicked(int radio) {
    switch (radio) {
        case 0:  // once
            record_.TaskRepeatValue.clear();
            record_.Days.clear();
            break;
        case 1:  // repeatedly
            record_.DateOfTask = 0;
            record_.TimeOfTask = 0;
            record_.Days.clear();
            break;
        case 2:  // daily
            record_.DateOfTask = 0;
            record_.TaskRepeatValue.clear();
            record_.Days.clear();
            break;
        case 3:  // weekly
            record_.DateOfTask = 0;
            record_.TaskRepeatValue.clear();
            break;
    }
}

void TimerDutyWizard::OnMissedRunClicked(int radio) {
    const bool interval = radio == 2;
    interval_label_->setEnabled(interval);
    interval_->setEnabled(interval);
    if (interval) {
        interval_->setFocus();
        interval_->selectAll();
    }
}

void TimerDutyWizard::Activate(int page) {
    // A new task starts on the present time; a stored one on its own.
    const QTime now = NowToTheMinute();
    switch (page) {
        case kActions:
            action_list_->setCurrentIndex(record_.Type == 1 ? 0 : 1);
            break;
        case kScanSettings:
            scan_types_->setCurrentIndex(record_.ScanType >= 1 && record_.ScanType <= 4
                                             ? record_.ScanType - 1
                                             : 0);
            OnScanTypeChanged(scan_types_->currentIndex());
            break;
        case kTask:
            schedule_->button(0)->setChecked(true);
            if (!record_.TaskName.empty()) {
                name_->setText(QString::fromStdU16String(record_.TaskName));
                const int radio = record_.Work == 2 ? 2 : record_.Work == 3 ? 3 : record_.Work == 4 ? 1 : 0;
                schedule_->button(radio)->setChecked(true);
                run_place_->setCurrentIndex(RunPlaceEntry(record_.Location));
            }
            break;
        case kOnce:
            if (record_.DateOfTask != 0)
                once_date_->setDate(QDateTime::fromSecsSinceEpoch(record_.DateOfTask).date());
            once_time_->setTime(ClockOf(record_.TimeOfTask, now));
            break;
        case kDaily:
            daily_time_->setTime(ClockOf(record_.TimeOfTask, now));
            break;
        case kWeekly: {
            // The boxes follow the record's days on every visit (the task page may have
            // cleared them meanwhile).
            const std::vector<int32_t> days = record_.Days;
            for (int day = 1; day <= 7; ++day) {
                QSignalBlocker block(days_[day - 1]);
                days_[day - 1]->setChecked(std::find(days.begin(), days.end(), day) != days.end());
            }
            if (record_.TimeOfTask != 0) weekly_time_->setTime(ClockOf(record_.TimeOfTask, now));
            break;
        }
        case kRepeat: {
            const QString stored = QString::fromStdU16String(record_.TaskRepeatValue);
            int32_t minutes = 0;
            const bool number = Kestrin::StringUtil::TryParseInt32(stored, minutes);
            repeat_->setText(!number || minutes == 0 || minutes == 60 ? QString("60") : stored);
            repeat_->setFocus();
            repeat_->selectAll();
            break;
        }
        case kMissedRun: {
            interval_->setText("24");
            const int radio = MissedRunRadio(record_.IsNotWorking);
            missed_->button(radio)->setChecked(true);
            if (radio == 2) interval_->setText(QString::fromStdU16String(record_.TaskTimeInterval));
            OnMissedRunClicked(radio);
            break;
        }
        case kFinal:
            summary_[1179]->setText(QString::fromStdU16String(record_.TaskName));
            summary_[1180]->setText(TaskTypeText(record_.Type, [this](int id) { return Text(id); }));
            summary_[1155]->setText(ScanTypeText(record_.ScanType, [this](int id) { return Text(id); }));
            summary_[kScheduleSummary]->setText(
                ScheduleSummaryText(record_, [this](int id) { return Text(id); }));
            summary_[1124]->setText(MissedRunText(record_.IsNotWorking, [this](int id) { return Text(id); }));
            break;
    }
}

bool TimerDutyWizard::Next() {
    if (!CanGoNext()) return false;
    int next = 0;
    switch (CurrentPage()) {
        case kActions:
            record_.Type = action_list_->currentIndex() + 1;
            next = record_.Type == 1 ? kScanSettings : kTask;
            break;
        case kScanSettings:
            if (scan_types_->currentIndex() == 2 && scan_paths_.isEmpty()) {
                prompts_.warn(this, Text(426));
                return false;
            }
            record_.ScanType = scan_types_->currentIndex() + 1;
            record_.CustomScanPaths.clear();
            for (const QString& path : scan_paths_) record_.CustomScanPaths.push_back(path.toStdU16String());
            next = kTask;
            break;
        case kTask: {
            record_.Location = run_place_->currentIndex() + 1;
            const int radio = schedule_->checkedId();
            static constexpr int kWork[] = {1, 4, 2, 3};
            static constexpr int kPage[] = {kOnce, kRepeat, kDaily, kWeekly};
            const int which = radio >= 0 && radio < 4 ? radio : 0;
            record_.Work = kWork[which];
            record_.TaskName = name_->text().toStdU16String();
            next = kPage[which];
            break;
        }
        case kOnce:
            record_.DateOfTask = ValueOf(once_date_->date(), once_time_->time());
            record_.TimeOfTask = record_.DateOfTask;
            next = kMissedRun;
            break;
        case kDaily:
            record_.TimeOfTask = ValueOf(QDate::currentDate(), daily_time_->time());
            next = kMissedRun;
            break;
        case kWeekly:
            record_.TimeOfTask = ValueOf(QDate::currentDate(), weekly_time_->time());
            next = kMissedRun;
            break;
        case kRepeat: {
            // A task repeated every 0 minutes would run without pause.
            const auto minutes = ParsePositiveInterval(repeat_->text());
            if (!minutes) {
                prompts_.warn(this, "Enter the minutes between two runs (1 to 9999).");
                return false;
            }
            record_.TaskRepeatValue = QString::number(*minutes).toStdU16String();
            next = kMissedRun;
            break;
        }
        case kMissedRun: {
            const int radio = missed_->checkedId();
            if (radio == 2) {
                const auto hours = ParsePositiveInterval(interval_->text());
                if (!hours) {
                    prompts_.warn(this, "Enter the interval in hours (1 to 9999).");
                    return false;
                }
                record_.TaskTimeInterval = QString::number(*hours).toStdU16String();
            }
            record_.IsNotWorking = MissedRunCode(radio);
            next = kFinal;
            break;
        }
        default:
            return false;
    }
    path_.push_back(next);
    Activate(next);
    ShowPage(next);
    return true;
}

void TimerDutyWizard::Back() {
    if (path_.size() <= 1) return;
    if (CurrentPage() == kScanSettings) SetScanPaths({});
    path_.pop_back();
    Activate(CurrentPage());
    ShowPage(CurrentPage());
}

void TimerDutyWizard::Finish() {
    if (!CanFinish()) return;
    // Sent now, the task would wait in the connection and be saved whenever the service
    // comes back: the wizard says that it is not saved and stays, for Finish to try again.
    if (!context_.IsReported()) {
        prompts_.warn(this, Text(kNotSavedText));
        return;
    }
    if (submit)
        submit(record_);
    else
        SendRequest(ServiceRequest::Make<ServiceRequestKind::SaveScheduledScan>(record_));
    accept();
}

}  // namespace Velnor::Gui
