// The texts of a scheduled task (list page, wizard summary) and the codes the wizard
// stores for the run place and the missed-run policy. One table serves the wizard that
// writes the codes and the pages that show them, so a stored task always reads back as
// what was chosen.
#pragma once

#include <QString>

#include <functional>

#include "ipc/messages.h"

namespace Velnor::Gui {

// A text of the resource library by id (empty when there is none).
using TextOf = std::function<QString(int id)>;

// Run place: Location = entry of the wizard's list + 1.
enum class RunPlace : int32_t { Maximized = 1, Minimized = 2, TaskBar = 3 };
// The wizard's list, in order: the string ids of its entries.
inline constexpr int kRunPlaceTexts[] = {431, 432, 430};
// The list entry for a stored Location (entry 0 for a value outside the list).
int RunPlaceEntry(int32_t location);
QString RunPlaceText(int32_t location, const TextOf& text);

// Missed-run policy (IsNotWorking) as the wizard's radios store it.
enum class MissedRun : int32_t { None = 0, Interval = 1, Wait = 2, RunSoon = 3 };
// Radio value (0 wait, 1 run soon, 2 interval) <-> stored code.
int32_t MissedRunCode(int radio);
int MissedRunRadio(int32_t code);
QString MissedRunText(int32_t code, const TextOf& text);

QString TaskTypeText(int32_t type, const TextOf& text);
QString ScanTypeText(int32_t scan_type, const TextOf& text);

// Column "Starting time": the schedule in words, times in local time.
QString FormatSchedule(const ServiceSetTimerSettingsRequest& task, const TextOf& text);
// The wizard's summary of the schedule: as the column, a single run with its time of day too
// and a weekly one's days listed apart from its time.
QString ScheduleSummaryText(const ServiceSetTimerSettingsRequest& task, const TextOf& text);

}  // namespace Velnor::Gui
