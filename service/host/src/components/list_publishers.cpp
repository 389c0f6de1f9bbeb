#include "components/list_publishers.h"

#include <algorithm>
#include <exception>

#include "components/job_queue.h"

namespace {

constexpr size_t kRowsPerEvent = 5;
constexpr size_t kDetailRowsPerEvent = 3;

// Sends the rows as events of `per` rows while `running` holds; the first event carries
// firstPending, which is then cleared.
template <ServiceEventKind K, class Row>
void SendBatches(const std::vector<Row>& rows, size_t per, const std::atomic<bool>& running,
                 bool& firstPending, EventSink& events) {
    using Page = typename EventArgument<K>::type;
    for (size_t at = 0; at < rows.size() && running; at += per) {
        Page page;
        page.Items.assign(rows.begin() + at, rows.begin() + std::min(rows.size(), at + per));
        page.IsLastPage = false;
        page.IsFirstPage = firstPending;
        firstPending = false;
        events.Broadcast(ServiceEvent::Make<K>(page));
    }
}

// One run of a paged list: database pages of 1000 rows, each cut into events, until a page
// comes back empty, which is announced by one closing event without rows. Clearing
// `running` ends the run at the next batch without the closing event.
template <ServiceEventKind K, class Read>
void RunPages(const Read& read, size_t per, const std::atomic<bool>& running, EventSink& events) {
    using Page = typename EventArgument<K>::type;
    int32_t offset = 0;
    bool firstPending = true;
    while (running) {
        auto rows = read(offset);
        if (rows.empty()) {
            Page closing;
            closing.IsLastPage = true;
            closing.IsFirstPage = offset == 0;
            events.Broadcast(ServiceEvent::Make<K>(closing));
            return;
        }
        SendBatches<K>(rows, per, running, firstPending, events);
        offset += ServiceDatabase::kPageSize;
    }
}

// Which list request 104 stops, by the kind of the request that starts it.
constexpr std::pair<ServiceRequestKind, PagedList> kStoppableRuns[] = {
    {ServiceRequestKind::PageQuarantineList, PagedList::Quarantine},
    {ServiceRequestKind::PageScanLogs, PagedList::ScanLogs},
    {ServiceRequestKind::PageScanLogDetails, PagedList::ScanLogDetails},
    {ServiceRequestKind::PageAllScanLogDetails, PagedList::ScanLogDetails},
    {ServiceRequestKind::PageWebThreats, PagedList::WebThreats},
};

}  // namespace

ListPublishers::ListPublishers(ServiceDatabase& database, EventSink& events, HostLog log)
    : database_(database), events_(events), log_(std::move(log)) {
    ServiceDatabase& db = database_;
    Of(PagedList::Quarantine).name = "Quarantine";
    Of(PagedList::Quarantine).run = [&db, &events](const std::atomic<bool>& running) {
        RunPages<ServiceEventKind::QuarantinePage>(
            [&db](int32_t offset) { return db.GetQuarantinePage(offset); }, kRowsPerEvent,
            running, events);
    };
    Of(PagedList::ScanLogs).name = "Scan log";
    Of(PagedList::ScanLogs).run = [&db, &events](const std::atomic<bool>& running) {
        RunPages<ServiceEventKind::ScanLogsPage>(
            [&db](int32_t offset) { return db.GetScanLogsPage(offset); }, kRowsPerEvent, running,
            events);
    };
    Of(PagedList::ScanLogDetails).name = "Scan log details";
    Of(PagedList::ScanLogDetails).run = [this, &db, &events](const std::atomic<bool>& running) {
        int64_t taskId = scanLogDetailsTaskId_.load();
        RunPages<ServiceEventKind::ScanLogDetailsPage>(
            [&db, taskId](int32_t offset) { return db.GetScanLogDetailsByTask(taskId, offset); },
            kDetailRowsPerEvent, running, events);
    };
    Of(PagedList::WebThreats).name = "Web threat";
    Of(PagedList::WebThreats).run = [&db, &events](const std::atomic<bool>& running) {
        RunPages<ServiceEventKind::WebThreatsPage>(
            [&db](int32_t offset) { return db.GetNetFilterLogsPage(offset); }, kRowsPerEvent,
            running, events);
    };
    queue_ = std::make_unique<JobQueue>();
}

ListPublishers::~ListPublishers() {
    stopping_ = true;
    for (List& list : lists_) list.running.exchange(false);
    queue_.reset();
}

void ListPublishers::Wake(PagedList which, uid_t by) {
    Of(which).wokenBy.store(by);
    if (!Of(which).pending.exchange(true)) queue_->Push([this, which] { Run(which); });
}

void ListPublishers::Halt(PagedList which) { Of(which).running.exchange(false); }

void ListPublishers::Run(PagedList which) {
    if (stopping_) return;
    List& list = Of(which);
    list.running.exchange(true);
    // From here a wake queues one further run.
    list.pending.exchange(false);
    try {
        list.run(list.running);
    } catch (const std::exception& error) {
        log_(list.name + " list not sent: " + error.what());
    }
}

void ListPublishers::Drain() { queue_->Drain(); }

void ListPublishers::PublishWhiteList() {
    std::vector<WhiteListData> entries = database_.GetWhiteList();
    if (entries.empty()) {
        ServiceGetWhiteListEventArgument closing;
        closing.IsLastPage = true;
        events_.Broadcast(ServiceEvent::MakeWhiteList(closing));
        return;
    }
    for (size_t at = 0; at < entries.size(); at += kRowsPerEvent) {
        ServiceGetWhiteListEventArgument page;
        size_t end = std::min(entries.size(), at + kRowsPerEvent);
        page.Items.assign(entries.begin() + at, entries.begin() + end);
        page.IsLastPage = end == entries.size();
        events_.Broadcast(ServiceEvent::MakeWhiteList(page));
    }
}

void ListPublishers::PublishAnalysisList() {
    std::vector<ServiceSendToAnalysisRequest> rows = database_.GetAnalysisList();
    if (rows.empty()) {
        ServiceAnalysisEventArguments closing;
        closing.IsLastPage = true;
        closing.IsFirstPage = false;
        events_.Broadcast(ServiceEvent::MakeAnalysis(closing));
        return;
    }
    for (size_t at = 0; at < rows.size(); at += kRowsPerEvent) {
        ServiceAnalysisEventArguments page;
        size_t end = std::min(rows.size(), at + kRowsPerEvent);
        page.Items.assign(rows.begin() + at, rows.begin() + end);
        page.IsLastPage = end == rows.size();
        page.IsFirstPage = at == 0;
        events_.Broadcast(ServiceEvent::MakeAnalysis(page));
    }
}

void ListPublishers::PublishScanLogDetails() {
    std::atomic<bool>& running = Of(PagedList::ScanLogDetails).running;
    running.exchange(true);
    ServiceDatabase& db = database_;
    RunPages<ServiceEventKind::ScanLogDetailsPage>(
        [&db](int32_t offset) { return db.GetScanLogDetailsPage(offset); }, kDetailRowsPerEvent,
        running, events_);
}

// ---- Requests ------------------------------------------------------------------------------

SerializedObject ListPublishers::PageQuarantineList(const RequestCall& call) {
    Wake(PagedList::Quarantine, call.peer.Uid);
    return {};
}

SerializedObject ListPublishers::PageScanLogs(const RequestCall& call) {
    Wake(PagedList::ScanLogs, call.peer.Uid);
    return {};
}

SerializedObject ListPublishers::PageScanLogDetails(const RequestCall& call,
                                                    const ServiceGetScanLogDetailsRequest& arg) {
    scanLogDetailsTaskId_.store(arg.TaskId);
    Wake(PagedList::ScanLogDetails, call.peer.Uid);
    return {};
}

SerializedObject ListPublishers::PageWebThreats(const RequestCall& call) {
    Wake(PagedList::WebThreats, call.peer.Uid);
    return {};
}

SerializedObject ListPublishers::PageAllScanLogDetails(const RequestCall& call) {
    Of(PagedList::ScanLogDetails).wokenBy.store(call.peer.Uid);
    PublishScanLogDetails();
    return {};
}

SerializedObject ListPublishers::PageAnalysisList(const RequestCall&) {
    PublishAnalysisList();
    return {};
}

SerializedObject ListPublishers::PageWhiteList(const RequestCall&) {
    PublishWhiteList();
    return {};
}

SerializedObject ListPublishers::StopProcess(const RequestCall& call,
                                             const ServiceStopProcessRequest& arg) {
    for (const auto& [kind, list] : kStoppableRuns) {
        if (static_cast<int32_t>(kind) != arg.RequestKind) continue;
        // Another user's paging is not this one's to end.
        if (!call.privileged && Of(list).wokenBy.load() != call.peer.Uid) {
            log_(Of(list).name + " list not stopped: uid " + std::to_string(call.peer.Uid) +
                 " did not ask for it");
            continue;
        }
        Halt(list);
    }
    return {};
}

SerializedObject ListPublishers::DeleteWebThreatLogEntries(const RequestCall&,
                                                           const ServiceIdListActionRequest& arg) {
    Halt(PagedList::WebThreats);
    for (const std::u16string& id : arg.Ids) database_.DeleteNetFilterLog(id);
    if (arg.RefreshList) Wake(PagedList::WebThreats);
    return {};
}

SerializedObject ListPublishers::DeleteAllWebThreatLogEntries(const RequestCall&) {
    Halt(PagedList::WebThreats);
    database_.DeleteAllNetFilterLogs();
    Wake(PagedList::WebThreats);
    return {};
}

SerializedObject ListPublishers::GetScanLogsWithTaskType(
    const RequestCall&, const ServiceGetScanLogsWithTaskTypeRequest& arg) {
    ServiceScanLogsWithTaskTypeResponse logs;
    logs.Items = database_.GetScanLogsByTypeAndState(arg.ScanType);
    return ServiceResponse::Make<ServiceResponseKind::ScanLogsWithTaskType>(logs);
}

SerializedObject ListPublishers::GetLastScanLogWithTaskType(
    const RequestCall&, const ServiceGetScanLogsWithTaskTypeRequest& arg) {
    ServiceLastScanLogWithTaskTypeResponse last;
    last.Log = arg.ScanType == ScanTypeRealTime ? database_.GetRealTimeScanLog()
                                                : database_.GetLastScanLog(arg.ScanType);
    return ServiceResponse::Make<ServiceResponseKind::LastScanLogWithTaskType>(last);
}

SerializedObject ListPublishers::GetScanLogsCount(const RequestCall&) {
    ServiceScanLogsCountResponse count;
    count.Count = database_.CountScanLogsByEndDate();
    return ServiceResponse::Make<ServiceResponseKind::ScanLogsCount>(count);
}

SerializedObject ListPublishers::GetAllScanLogAvailable(const RequestCall&) {
    ServiceAllScanLogAvailableResponse available;
    available.IsAvailable = database_.HasScanLogDetails();
    return ServiceResponse::Make<ServiceResponseKind::AllScanLogAvailable>(available);
}
