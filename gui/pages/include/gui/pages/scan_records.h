// What the scan pages compute without drawing anything: the requests they send, the texts
// of times, durations, counts, scan types and actions, the order in which unacknowledged
// scans are listed, the position arithmetic of the task list, the per-cent shown for a
// running task, the exports of the scan logs, and the after-scan power action.
//
// Counts are 64-bit in every text, and durations keep their days (hours count on past 24).
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ipc/envelopes.h"

namespace Velnor::Gui {

// ---- Requests ---------------------------------------------------------------------------

SerializedObject MakeLastScanValuesRequest(int64_t task_id);                         // 84
// Pause/resume (49), stop (50) or the flag after a refused stop (100); any other kind
// gives an empty object, which sends nothing.
SerializedObject MakeManageScanTaskRequest(ServiceRequestKind kind, int64_t task_id, bool flag);
SerializedObject MakeStopProcessRequest(ServiceRequestKind paging_kind);             // 104
SerializedObject MakeScanLogDetailsRequest(int64_t task_id);                         // 60
// A request that carries an id list (10, 12, 13, 14, 105, ...); a kind that carries another
// argument gives an empty object.
SerializedObject MakeIdListActionRequest(ServiceRequestKind kind,
                                         const std::vector<std::u16string>& ids, bool flag);
SerializedObject MakeCompleteScanTaskRequest(int64_t task_id);                       // 68
SerializedObject MakeScanLogsWithTaskTypeRequest(int32_t scan_type);                 // 67

// The name of a custom scan: the path itself for one path, else the text given
// ("Multiple File Scan").
std::u16string CustomScanName(const std::vector<std::u16string>& paths,
                              const std::u16string& multiple);

// ---- Texts ------------------------------------------------------------------------------

// String ids of the scan types (1 custom, 2 real time, 3 removable, 4 smart, 5 complete);
// 0 for any other type (an empty text).
int ScanTypeTextId(int32_t scan_type);
// String ids of the logged actions; any unknown action reads as "Add Quarantine".
int ScanLogActionTextId(int32_t action);
// "dd.mm.yyyy hh:mm:ss" in local time; empty for 0 and for a time without local form.
QString FormatLogTime(int64_t time);
// A duration "hh:mm:ss" whose hours go on past 24 (a scan of 25 hours: "25:00:00"); 0 or
// less, and less than a second, read "00:00:01".
QString FormatDuration(int64_t seconds);
QString FormatCount(int64_t count);
// How a scan ended (ScanEndState), in short after its stop time (0 for a scan that ran to
// its end: nothing is added) and in full as a line of its log's summary (0 likewise). A
// state this window does not know reads as not finished.
int ScanEndMarkTextId(int32_t end_state);
int ScanEndReasonTextId(int32_t end_state);

// ---- Scan tasks -------------------------------------------------------------------------

// Unacknowledged logs in the order the progress page lists them: running ones (no end
// time) first, the later start first; then finished ones, the later end first.
std::vector<ScanLog> SortPendingLogs(std::vector<ScanLog> logs);

// The index shown after the record at removed_index left a list that now holds
// remaining records; -1 when none remains.
int IndexAfterRemoval(int current, int removed_index, int remaining);
int PreviousIndex(int current, int count);
int NextIndex(int current, int count);
QString TaskCounterText(int current, int count);

// The per-cent a running task's ring shows: the part of the task the service reports done,
// from 0 before its first file to 100 once its last is done (a scale of 0: 0).
double ShownPercent(uint64_t progress, uint64_t scale);
QString PercentCaption(double shown);  // "%42.57"

// ---- Threat rows ------------------------------------------------------------------------

struct ThreatRow {
    int64_t TaskId = 0;
    int32_t Potentiality = 100;
    std::u16string FileName;
    std::u16string ThreatName;
    int32_t Found = 1;
    int32_t Action = 0;  // 0 quarantine, 1 delete, 2 restore, 3 white list
    std::u16string QuarantineId;
};

struct ThreatActionLists {
    std::vector<std::u16string> Delete, Restore, WhiteList;
};
// The quarantine ids of the rows by chosen action, in row order.
ThreatActionLists SplitThreatActions(const std::vector<ThreatRow>& rows);

// ---- Exports ----------------------------------------------------------------------------

// The texts an export needs from the string table.
struct ExportTexts {
    QString StartTime, StopTime, ScanType, Scanned, Infected, ScanTime;
    std::function<QString(int32_t scan_type)> TypeText;
    std::function<QString(int32_t action)> ActionText;
    // Texts by id (ScanEndMarkTextId, ScanEndReasonTextId).
    std::function<QString(int id)> Text;
};

// A log's stop time as the list and its export show it: a scan that did not run to its end
// says so after the time ("... (Stopped)", "... (Not finished)").
QString LogStopTimeText(const ScanLog& log, const ExportTexts& texts);
// The scan-log list: a header line and one line per log, the four later fields
// right-aligned in 30 characters; lines end in "\n".
QString ScanLogsExportText(const std::vector<ScanLog>& logs, const ExportTexts& texts);
// One log's summary lines and its details, fields separated by tabs.
QString LogDetailsExportText(const ScanLog& log, const std::vector<ScanLogDetail>& details,
                             const ExportTexts& texts);
// The summary lines in top-to-bottom order ("Label: value"): six, and for a scan that did
// not run to its end a seventh after its stop time that says what ended it.
QStringList LogSummaryLines(const ScanLog& log, const ExportTexts& texts);
// One detail as the detail list shows it: four blanks between the fields.
QString LogDetailLine(const ScanLogDetail& detail, const ExportTexts& texts);

// Writes the text as UTF-8 with a byte order mark, every "\n" as CR LF, replacing the file
// only once everything is written. False when nothing was written.
bool WriteTextExport(const QString& path, const QString& text);

// ---- After-scan power action ------------------------------------------------------------

// 0 none, 1 keep the computer running, 2 shut down, 3 restart, 4 sleep, 5 hibernate.
// The action applies only to tasks this window started, fires once and is then reset.
class PowerActionPolicy {
  public:
    void Choose(int action) { action_ = action; }
    int Action() const noexcept { return action_; }
    // A task whose start this window requested (the id from the start request's reply).
    void TaskStarted(int64_t task_id);
    // The task ended: the action to take now (2-5), or 0. A task not started here, or an
    // action already taken, gives 0.
    int TaskEnded(int64_t task_id, int32_t scan_type);

  private:
    int action_ = 0;
    std::set<int64_t> started_;
};

// Asks the login manager (logind over the system bus, interactive, never forced) for the
// action 2-5; polkit decides. False when the call was not accepted.
bool RequestPowerAction(int action);

}  // namespace Velnor::Gui
