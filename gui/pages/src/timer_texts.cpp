#include "gui/pages/timer_texts.h"

#include <QStringList>

#include "gui/pages/list_helpers.h"

namespace Velnor::Gui {

namespace {

// "%s" filled with the value (placed once, never read as a format by anything else).
QString Fill(const QString& pattern, const QString& value) {
    QString out = pattern;
    const qsizetype at = out.indexOf(QStringLiteral("%s"));
    if (at >= 0) out.replace(at, 2, value);
    return out;
}

}  // namespace

int RunPlaceEntry(int32_t location) {
    return location >= 1 && location <= 3 ? location - 1 : 0;
}

QString RunPlaceText(int32_t location, const TextOf& text) {
    if (location < 1 || location > 3) return {};
    return text(kRunPlaceTexts[location - 1]);
}

int32_t MissedRunCode(int radio) {
    switch (radio) {
        case 0: return static_cast<int32_t>(MissedRun::Wait);
        case 1: return static_cast<int32_t>(MissedRun::RunSoon);
        case 2: return static_cast<int32_t>(MissedRun::Interval);
        default: return static_cast<int32_t>(MissedRun::None);
    }
}

int MissedRunRadio(int32_t code) {
    switch (static_cast<MissedRun>(code)) {
        case MissedRun::RunSoon: return 1;
        case MissedRun::Interval: return 2;
        default: return 0;
    }
}

QString MissedRunText(int32_t code, const TextOf& text) {
    switch (static_cast<MissedRun>(code)) {
        case MissedRun::Wait: return text(423);
        case MissedRun::RunSoon: return text(421);
        case MissedRun::Interval: return text(422);
        default: return {};
    }
}

QString TaskTypeText(int32_t type, const TextOf& text) {
    switch (type) {
        case 1: return text(419);
        case 2: return text(420);
        default: return {};
    }
}

QString ScanTypeText(int32_t scan_type, const TextOf& text) {
    switch (scan_type) {
        case 0: return text(424);
        case 1: return text(413);
        case 2: return text(425);
        case 3: return text(412);
        case 4: return text(415);
        default: return {};
    }
}

QString FormatSchedule(const ServiceSetTimerSettingsRequest& task, const TextOf& text) {
    switch (task.Work) {
        case 0: return text(433);
        case 1: return Fill(text(446), FormatLocalTime(task.DateOfTask, "%d.%m.%Y"));
        case 2: return Fill(text(445), FormatLocalTime(task.TimeOfTask, "%H:%M:%S"));
        case 3: {
            QString out = Fill(text(448), FormatLocalTime(task.TimeOfTask, "%H:%M:%S"));
            QStringList names;
            for (int32_t day : task.Days)
                if (day >= 1 && day <= 7) names.push_back(text(437 + day));
            // Every name but the last is followed by a comma, the last by a full stop.
            for (qsizetype i = 0; i < names.size(); ++i)
                out += names[i] + (i + 1 == names.size() ? u'.' : u',');
            return out;
        }
        case 4: return Fill(text(447), QString::fromStdU16String(task.TaskRepeatValue));
        default: return {};
    }
}

QString ScheduleSummaryText(const ServiceSetTimerSettingsRequest& task, const TextOf& text) {
    if (task.Work == 1) return Fill(text(446), FormatLocalTime(task.DateOfTask, "%d.%m.%Y %H:%M:%S"));
    if (task.Work != 3) return FormatSchedule(task, text);
    // The days as a list of their own, apart from the time.
    QStringList names;
    for (int32_t day : task.Days)
        if (day >= 1 && day <= 7) names.push_back(text(437 + day));
    const QString at = Fill(text(448), FormatLocalTime(task.TimeOfTask, "%H:%M:%S"));
    return names.isEmpty() ? at : at + ": " + names.join(", ") + ".";
}

}  // namespace Velnor::Gui
