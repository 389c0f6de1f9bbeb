#include "gui/pages/scan_records.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSaveFile>

#include <algorithm>
#include <ctime>

namespace Velnor::Gui {

namespace {

template <class Arg>
SerializedObject Envelope(ServiceRequestKind kind, const Arg& argument) {
    return SerializeMessage(ServiceRequest(kind, std::make_shared<Arg>(argument)));
}

// True when the kind's request carries an argument of class Arg.
template <class Arg>
bool Carries(ServiceRequestKind kind) {
    return std::dynamic_pointer_cast<Arg>(ServiceRequest::NewArgument(kind)) != nullptr;
}

QString Wide(const std::u16string& text) { return QString::fromStdU16String(text); }

QString RightAligned(const QString& text) { return text.rightJustified(30, ' '); }

}  // namespace

SerializedObject MakeLastScanValuesRequest(int64_t task_id) {
    ServiceGetLastScanValuesRequest request;
    request.TaskId = task_id;
    return ServiceRequest::Make<ServiceRequestKind::GetLastScanValues>(request);
}

SerializedObject MakeManageScanTaskRequest(ServiceRequestKind kind, int64_t task_id, bool flag) {
    if (kind != ServiceRequestKind::PauseResumeScanTask &&
        kind != ServiceRequestKind::StopScanTask && kind != ServiceRequestKind::SetScanTaskFlag)
        return {};
    ServiceManageScanTaskRequest request;
    request.TaskId = task_id;
    request.Pause = flag;
    return Envelope(kind, request);
}

SerializedObject MakeStopProcessRequest(ServiceRequestKind paging_kind) {
    ServiceStopProcessRequest request;
    request.RequestKind = static_cast<int32_t>(paging_kind);
    return ServiceRequest::Make<ServiceRequestKind::StopProcess>(request);
}

SerializedObject MakeScanLogDetailsRequest(int64_t task_id) {
    ServiceGetScanLogDetailsRequest request;
    request.TaskId = task_id;
    return ServiceRequest::Make<ServiceRequestKind::PageScanLogDetails>(request);
}

SerializedObject MakeIdListActionRequest(ServiceRequestKind kind,
                                         const std::vector<std::u16string>& ids, bool flag) {
    if (!Carries<ServiceIdListActionRequest>(kind)) return {};
    ServiceIdListActionRequest request;
    request.Ids = ids;
    request.RefreshList = flag;
    return Envelope(kind, request);
}

SerializedObject MakeCompleteScanTaskRequest(int64_t task_id) {
    ServiceCompleteScanTask request;
    request.TaskId = task_id;
    return ServiceRequest::Make<ServiceRequestKind::CompleteScanTask>(request);
}

SerializedObject MakeScanLogsWithTaskTypeRequest(int32_t scan_type) {
    ServiceGetScanLogsWithTaskTypeRequest request;
    request.ScanType = scan_type;
    return ServiceRequest::Make<ServiceRequestKind::GetScanLogsWithTaskType>(request);
}

std::u16string CustomScanName(const std::vector<std::u16string>& paths,
                              const std::u16string& multiple) {
    return paths.size() == 1 ? paths.front() : multiple;
}

int ScanTypeTextId(int32_t scan_type) {
    switch (scan_type) {
        case 1: return 412;
        case 2: return 391;
        case 3: return 413;
        case 4: return 414;
        case 5: return 415;
        default: return 0;
    }
}

int ScanLogActionTextId(int32_t action) {
    switch (action) {
        case 1: return 495;
        case 2: return 496;
        case 3: return 497;
        case 4: return 681;
        default: return 494;
    }
}

QString FormatLogTime(int64_t time) {
    if (time == 0) return {};
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    if (!localtime_r(&t, &local)) return {};
    char buffer[64];
    const size_t length = std::strftime(buffer, sizeof buffer, "%d.%m.%Y %H:%M:%S", &local);
    return QString::fromLatin1(buffer, static_cast<qsizetype>(length));
}

QString FormatDuration(int64_t seconds) {
    if (seconds < 1) seconds = 1;
    const int64_t hours = seconds / 3600;
    return QString::asprintf("%.2lld:%.2d:%.2d", static_cast<long long>(hours),
                             static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
}

QString FormatCount(int64_t count) { return QString::number(static_cast<qlonglong>(count)); }

int ScanEndMarkTextId(int32_t end_state) {
    switch (end_state) {
        case ScanEndFinished: return 0;
        case ScanEndStopped: return 9081;
        default: return 9082;
    }
}

int ScanEndReasonTextId(int32_t end_state) {
    switch (end_state) {
        case ScanEndFinished: return 0;
        case ScanEndStopped: return 9083;
        case ScanEndServiceStopped: return 9084;
        case ScanEndCutShort: return 9085;
        case ScanEndFailed: return 9086;
        case ScanEndNothingToScan: return 9087;
        default: return 9082;
    }
}

QString LogStopTimeText(const ScanLog& log, const ExportTexts& texts) {
    const QString time = FormatLogTime(log.EndDate);
    const int mark = ScanEndMarkTextId(log.EndState);
    if (mark == 0 || !texts.Text) return time;
    return time + " (" + texts.Text(mark) + ")";
}

std::vector<ScanLog> SortPendingLogs(std::vector<ScanLog> logs) {
    std::stable_sort(logs.begin(), logs.end(), [](const ScanLog& a, const ScanLog& b) {
        const bool a_running = a.EndDate == 0, b_running = b.EndDate == 0;
        if (a_running != b_running) return a_running;
        if (a_running) return a.StartDate > b.StartDate;
        return a.EndDate > b.EndDate;
    });
    return logs;
}

int IndexAfterRemoval(int current, int removed_index, int remaining) {
    if (remaining <= 0) return -1;
    if (current >= removed_index) --current;
    if (current < 0) current = 0;
    return std::min(current, remaining - 1);
}

int PreviousIndex(int current, int count) {
    if (count <= 0) return 0;
    return current - 1 < 0 ? count - 1 : current - 1;
}

int NextIndex(int current, int count) { return count <= 0 ? 0 : (current + 1) % count; }

QString TaskCounterText(int current, int count) {
    return QString::asprintf("%d / %d", current + 1, count);
}

double ShownPercent(uint64_t progress, uint64_t scale) {
    if (scale == 0) return 0.0;
    return std::min(100.0, static_cast<double>(progress) * 100.0 / static_cast<double>(scale));
}

QString PercentCaption(double shown) { return QString::asprintf("%%%.2f", shown); }

ThreatActionLists SplitThreatActions(const std::vector<ThreatRow>& rows) {
    ThreatActionLists lists;
    for (const ThreatRow& row : rows) {
        if (row.Action == 1) lists.Delete.push_back(row.QuarantineId);
        else if (row.Action == 2) lists.Restore.push_back(row.QuarantineId);
        else if (row.Action == 3) lists.WhiteList.push_back(row.QuarantineId);
    }
    return lists;
}

QString ScanLogsExportText(const std::vector<ScanLog>& logs, const ExportTexts& texts) {
    QString out = texts.StartTime + RightAligned(texts.StopTime) + RightAligned(texts.ScanType) +
                  RightAligned(texts.Scanned) + RightAligned(texts.Infected) + "\n";
    for (const ScanLog& log : logs) {
        out += FormatLogTime(log.StartDate) + RightAligned(LogStopTimeText(log, texts)) +
               RightAligned(texts.TypeText(log.ScanType)) +
               RightAligned(FormatCount(log.ScannedObjectsCount)) +
               RightAligned(FormatCount(log.InfectedObjectsCount)) + "\n";
    }
    return out;
}

QStringList LogSummaryLines(const ScanLog& log, const ExportTexts& texts) {
    QStringList lines{
        texts.StartTime + ": " + FormatLogTime(log.StartDate),
        texts.StopTime + ": " + FormatLogTime(log.EndDate),
        texts.ScanType + ": " + texts.TypeText(log.ScanType),
        texts.Scanned + ": " + FormatCount(log.ScannedObjectsCount),
        texts.Infected + ": " + FormatCount(log.InfectedObjectsCount),
        texts.ScanTime + ": " + FormatDuration(log.EndDate - log.StartDate),
    };
    // The counts are what it scanned until then, not a verdict on everything it was given.
    if (const int reason = ScanEndReasonTextId(log.EndState); reason != 0 && texts.Text)
        lines.insert(2, texts.Text(reason));
    return lines;
}

namespace {
QString DetailLine(const ScanLogDetail& detail, const ExportTexts& texts, const QString& gap) {
    return "[" + FormatLogTime(detail.CreationTime) + "]" + gap + texts.ActionText(detail.Action) +
           gap + Wide(detail.MalwareName) + gap + "\"" + Wide(detail.FileName) + "\"";
}
}  // namespace

QString LogDetailLine(const ScanLogDetail& detail, const ExportTexts& texts) {
    return DetailLine(detail, texts, "    ");
}

QString LogDetailsExportText(const ScanLog& log, const std::vector<ScanLogDetail>& details,
                             const ExportTexts& texts) {
    QString out;
    for (const QString& line : LogSummaryLines(log, texts)) out += line + "\n";
    for (const ScanLogDetail& detail : details) out += DetailLine(detail, texts, "\t") + "\n";
    return out;
}

bool WriteTextExport(const QString& path, const QString& text) {
    if (path.isEmpty()) return false;
    QByteArray bytes("\xEF\xBB\xBF");
    QString crlf = text;
    crlf.replace("\n", "\r\n");
    bytes += crlf.toUtf8();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

void PowerActionPolicy::TaskStarted(int64_t task_id) {
    if (task_id > 0) started_.insert(task_id);
}

int PowerActionPolicy::TaskEnded(int64_t task_id, int32_t scan_type) {
    if (scan_type == 2) return 0;
    if (started_.erase(task_id) == 0) return 0;
    const int action = action_;
    if (action < 2 || action > 5) return 0;
    action_ = 0;
    return action;
}

bool RequestPowerAction(int action) {
    const char* method = nullptr;
    switch (action) {
        case 2: method = "PowerOff"; break;
        case 3: method = "Reboot"; break;
        case 4: method = "Suspend"; break;
        case 5: method = "Hibernate"; break;
        default: return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        method);
    // Interactive: polkit may ask the user; never forced past other sessions or inhibitors.
    call << true;
    call.setInteractiveAuthorizationAllowed(true);
    return QDBusConnection::systemBus().send(call);
}

}  // namespace Velnor::Gui
