#include "velnor/requests/list_publishers.h"

#include <algorithm>
#include <exception>
#include <string>

#include "platform/text.h"
#include "platform/user_files.h"

namespace Velnor::Requests {

using Velnor::Seams::EventSink;

namespace {

constexpr size_t kRowsPerEvent = 5;
constexpr size_t kDetailRowsPerEvent = 3;

// Sends the rows as events of `per` rows while `running` holds and the client takes them;
// the first event carries firstPending, which is then cleared. False once the client is
// gone.
template <ServiceEventKind K, class Row, class Send>
bool SendBatches(const std::vector<Row>& rows, size_t per, const std::atomic<bool>& running,
                 bool& firstPending, const Send& send) {
    using Page = typename EventArgument<K>::type;
    for (size_t at = 0; at < rows.size() && running; at += per) {
        Page page;
        page.Items.assign(rows.begin() + at, rows.begin() + std::min(rows.size(), at + per));
        page.IsLastPage = false;
        page.IsFirstPage = firstPending;
        firstPending = false;
        if (!send(ServiceEvent::Make<K>(page))) return false;
    }
    return true;
}

// One run of a paged list: database pages of 1000 rows, each cut into events, until a page
// comes back empty, which is announced by one closing event without rows. Clearing
// `running` ends the run at the next batch without the closing event, and so does a
// client that has gone.
template <ServiceEventKind K, class Read, class Send>
void RunPages(const Read& read, size_t per, const std::atomic<bool>& running, const Send& send) {
    using Page = typename EventArgument<K>::type;
    int32_t offset = 0;
    bool firstPending = true;
    while (running) {
        auto rows = read(offset);
        if (rows.empty()) {
            Page closing;
            closing.IsLastPage = true;
            closing.IsFirstPage = offset == 0;
            send(ServiceEvent::Make<K>(closing));
            return;
        }
        if (!SendBatches<K>(rows, per, running, firstPending, send)) return;
        offset += Velnor::Database::ServiceDatabase::kPageSize;
    }
}

// An exclusion as a listing shows it: a restore's row under a WayOfAdding of its own (and
// no other row under that one), so that a client can tell which rows exclude a path holding
// one content only.
WhiteListData Listed(WhiteListData row) {
    constexpr int32_t kUnknownWay = 3;
    if (row.Kind != kExclusionOfPath) {
        row.WayOfAdding = kWayOfAddingRestored;
    } else if (row.WayOfAdding == kWayOfAddingRestored) {
        row.WayOfAdding = kUnknownWay;
    }
    return row;
}

// The rows of files and folders the reader could read itself (every row without a reader).
std::vector<WhiteListData> ReadableRows(std::vector<WhiteListData> rows,
                                        const ExclusionReader& reader) {
    if (!reader) return rows;
    std::vector<std::string> paths;
    paths.reserve(rows.size());
    for (const WhiteListData& row : rows) paths.push_back(platform::ToUtf8(row.FileName));
    const std::vector<bool> readable = platform::ReadableByUser(paths, *reader);
    std::vector<WhiteListData> shown;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (readable[i]) shown.push_back(std::move(rows[i]));
    }
    return shown;
}

// Which list request 104 stops, by the kind of the request that starts it.
constexpr std::pair<ServiceRequestKind, PagedList> kStoppableRuns[] = {
    {ServiceRequestKind::PageQuarantineList, PagedList::Quarantine},
    {ServiceRequestKind::PageScanLogs, PagedList::ScanLogs},
    {ServiceRequestKind::PageScanLogDetails, PagedList::ScanLogDetails},
    {ServiceRequestKind::PageAllScanLogDetails, PagedList::ScanLogDetails},
    {ServiceRequestKind::PageWebThreats, PagedList::WebThreats},
};

const char* NameOf(PagedList list) {
    switch (list) {
        case PagedList::Quarantine:
            return "Quarantine";
        case PagedList::ScanLogs:
            return "Scan log";
        case PagedList::ScanLogDetails:
            return "Scan log details";
        case PagedList::WebThreats:
            return "Web threat";
    }
    return "";
}

}  // namespace

ListPublishers::ListPublishers(Velnor::Database::ServiceDatabase& database, EventSink& events,
                               HostLog log, size_t workers)
    : database_(database), events_(events), log_(std::move(log)) {
    for (size_t i = 0; i < std::max<size_t>(workers, 1); ++i) {
        workers_.emplace_back([this] { Work(); });
    }
}

ListPublishers::~ListPublishers() {
    {
        std::lock_guard hold(lock_);
        stopping_ = true;
        for (auto& [key, channel] : channels_) channel->running.store(false);
    }
    work_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

// A run that pages one table: read(offset) gives the rows from that offset.
template <ServiceEventKind K, class Read>
ListPublishers::Run ListPublishers::Paging(Read read, size_t per) {
    return [read, per](const std::atomic<bool>& running, const Send& send) {
        RunPages<K>(read, per, running, send);
    };
}

ListPublishers::Run ListPublishers::PagesOf(PagedList list, ListViewer viewer) const {
    Velnor::Database::ServiceDatabase& db = database_;
    switch (list) {
        case PagedList::Quarantine:
            return Paging<ServiceEventKind::QuarantinePage>(
                [&db, viewer](int32_t offset) {
                    return viewer ? db.GetQuarantinePageOf(*viewer, offset)
                                  : db.GetQuarantinePage(offset);
                },
                kRowsPerEvent);
        case PagedList::ScanLogs:
            return Paging<ServiceEventKind::ScanLogsPage>(
                [&db, viewer](int32_t offset) {
                    return viewer ? db.GetScanLogsPageOf(*viewer, offset)
                                  : db.GetScanLogsPage(offset);
                },
                kRowsPerEvent);
        case PagedList::WebThreats:
            // A blocked name is not known to be any one user's query (a resolver asks for
            // every program): the log is the administrators' alone.
            return Paging<ServiceEventKind::WebThreatsPage>(
                [&db, viewer](int32_t offset) {
                    return viewer ? std::vector<NetFilterLog>() : db.GetNetFilterLogsPage(offset);
                },
                kRowsPerEvent);
        case PagedList::ScanLogDetails:
            break;
    }
    return {};
}

void ListPublishers::Wake(PagedList list, const ListClient& client, ListViewer viewer) {
    if (Run run = PagesOf(list, viewer)) Queue(list, client, std::move(run), true);
}

void ListPublishers::Queue(PagedList list, const ListClient& client, Run run, bool coalesce) {
    {
        std::lock_guard hold(lock_);
        if (stopping_) return;
        std::shared_ptr<Channel>& channel = channels_[KeyOf(list, client)];
        if (!channel) {
            channel = std::make_shared<Channel>();
            channel->list = list;
            channel->client = client;
        }
        // A run that has not begun reads the table as it will be: it covers this wake.
        if (coalesce && !channel->waiting.empty()) return;
        if (channel->waiting.size() >= kQueuedRunsPerChannel) {
            log_(std::string(NameOf(list)) + " list not sent: uid " + std::to_string(client.Uid) +
                 " has " + std::to_string(kQueuedRunsPerChannel) + " waiting already");
            return;
        }
        channel->waiting.push_back(std::move(run));
        if (channel->busy || channel->waiting.size() > 1) return;  // in the ready list or running
        ready_.push_back(channel);
    }
    work_.notify_one();
}

void ListPublishers::Work() {
    std::unique_lock hold(lock_);
    for (;;) {
        work_.wait(hold, [&] { return stopping_ || !ready_.empty(); });
        if (stopping_) return;
        std::shared_ptr<Channel> channel = std::move(ready_.front());
        ready_.pop_front();
        Run run = std::move(channel->waiting.front());
        channel->waiting.pop_front();
        channel->busy = true;
        // From here a wake queues one further run.
        channel->running.store(true);
        ++active_;
        hold.unlock();
        RunOne(*channel, run);
        hold.lock();
        channel->busy = false;
        --active_;
        if (!channel->waiting.empty()) {
            // Behind every channel that waited meanwhile: each client in its turn.
            ready_.push_back(channel);
            work_.notify_one();
        } else if (auto found = channels_.find(KeyOf(channel->list, channel->client));
                   found != channels_.end() && found->second == channel) {
            channels_.erase(found);  // nothing kept for clients that are done
        }
        idle_.notify_all();
    }
}

void ListPublishers::RunOne(Channel& channel, const Run& run) {
    const ListClient client = channel.client;
    // A client asks on its request pipe before it has connected its events pipe.
    if (!events_.WaitForClient(client, kClientWait)) return;
    EventSink& events = events_;
    const Send send = [&events, &channel, client](const SerializedObject& event) {
        if (events.SendTo(client, event)) return true;
        channel.running.store(false);
        return false;
    };
    try {
        run(channel.running, send);
    } catch (const std::exception& error) {
        log_(std::string(NameOf(channel.list)) + " list not sent: " + error.what());
    }
}

void ListPublishers::Halt(PagedList list) {
    std::lock_guard hold(lock_);
    for (auto& [key, channel] : channels_) {
        if (channel->list == list) channel->running.store(false);
    }
}

void ListPublishers::Halt(PagedList list, const ListClient& client) {
    std::lock_guard hold(lock_);
    auto found = channels_.find(KeyOf(list, client));
    if (found != channels_.end()) found->second->running.store(false);
}

void ListPublishers::Drain() {
    std::unique_lock hold(lock_);
    idle_.wait(hold, [&] { return ready_.empty() && active_ == 0; });
}

void ListPublishers::PublishWhiteList(const ListClient& client, const ExclusionReader& reader) {
    std::vector<WhiteListData> entries = ReadableRows(database_.GetWhiteList(), reader);
    for (WhiteListData& entry : entries) entry = Listed(std::move(entry));
    if (!events_.WaitForClient(client, kClientWait)) return;
    if (entries.empty()) {
        ServiceGetWhiteListEventArgument closing;
        closing.IsLastPage = true;
        events_.SendTo(client, ServiceEvent::MakeWhiteList(closing));
        return;
    }
    for (size_t at = 0; at < entries.size(); at += kRowsPerEvent) {
        ServiceGetWhiteListEventArgument page;
        size_t end = std::min(entries.size(), at + kRowsPerEvent);
        page.Items.assign(entries.begin() + at, entries.begin() + end);
        page.IsLastPage = end == entries.size();
        if (!events_.SendTo(client, ServiceEvent::MakeWhiteList(page))) return;
    }
}

void ListPublishers::PublishAnalysisList(const ListClient& client, ListViewer viewer) {
    // Only administrators submit: a user who is not one has no submission to list.
    std::vector<ServiceSendToAnalysisRequest> rows =
        viewer ? std::vector<ServiceSendToAnalysisRequest>() : database_.GetAnalysisList();
    if (!events_.WaitForClient(client, kClientWait)) return;
    if (rows.empty()) {
        ServiceAnalysisEventArguments closing;
        closing.IsLastPage = true;
        closing.IsFirstPage = false;
        events_.SendTo(client, ServiceEvent::MakeAnalysis(closing));
        return;
    }
    for (size_t at = 0; at < rows.size(); at += kRowsPerEvent) {
        ServiceAnalysisEventArguments page;
        size_t end = std::min(rows.size(), at + kRowsPerEvent);
        page.Items.assign(rows.begin() + at, rows.begin() + end);
        page.IsLastPage = end == rows.size();
        page.IsFirstPage = at == 0;
        if (!events_.SendTo(client, ServiceEvent::MakeAnalysis(page))) return;
    }
}

// ---- Requests ------------------------------------------------------------------------------

SerializedObject ListPublishers::PageQuarantineList(const RequestCall& call) {
    Wake(PagedList::Quarantine, call.peer, ViewerOf(call));
    return {};
}

SerializedObject ListPublishers::PageScanLogs(const RequestCall& call) {
    Wake(PagedList::ScanLogs, call.peer, ViewerOf(call));
    return {};
}

SerializedObject ListPublishers::PageScanLogDetails(const RequestCall& call,
                                                    const ServiceGetScanLogDetailsRequest& arg) {
    // Each request is a listing of its own task, never merged with another's.
    Velnor::Database::ServiceDatabase& db = database_;
    const int64_t taskId = arg.TaskId;
    // Another user's task lists as one without details.
    const bool visible = call.rights.admin || db.GetTaskOwner(taskId) == call.peer.Uid;
    Queue(PagedList::ScanLogDetails, call.peer,
          Paging<ServiceEventKind::ScanLogDetailsPage>(
              [&db, taskId, visible](int32_t offset) {
                  return visible ? db.GetScanLogDetailsByTask(taskId, offset)
                                 : std::vector<ScanLogDetail>();
              },
              kDetailRowsPerEvent),
          false);
    return {};
}

SerializedObject ListPublishers::PageWebThreats(const RequestCall& call) {
    Wake(PagedList::WebThreats, call.peer, ViewerOf(call));
    return {};
}

SerializedObject ListPublishers::PageAllScanLogDetails(const RequestCall& call) {
    // On the client's details channel, so that it never interleaves with a task's details.
    Velnor::Database::ServiceDatabase& db = database_;
    const ListViewer viewer = ViewerOf(call);
    Queue(PagedList::ScanLogDetails, call.peer,
          Paging<ServiceEventKind::ScanLogDetailsPage>(
              [&db, viewer](int32_t offset) {
                  return viewer ? db.GetScanLogDetailsPageOf(*viewer, offset)
                                : db.GetScanLogDetailsPage(offset);
              },
              kDetailRowsPerEvent),
          false);
    return {};
}

SerializedObject ListPublishers::PageAnalysisList(const RequestCall& call) {
    PublishAnalysisList(call.peer, ViewerOf(call));
    return {};
}

SerializedObject ListPublishers::PageWhiteList(const RequestCall& call) {
    // An exclusion names a file or folder: one who is neither root nor an administrator
    // learns only of those it could read itself.
    PublishWhiteList(call.peer, call.rights.admin ? ExclusionReader() : call.rights.user);
    return {};
}

SerializedObject ListPublishers::StopProcess(const RequestCall& call,
                                             const ServiceStopProcessRequest& arg) {
    // A client ends its own listing; nobody else's is its to end.
    for (const auto& [kind, list] : kStoppableRuns) {
        if (static_cast<int32_t>(kind) == arg.RequestKind) Halt(list, call.peer);
    }
    return {};
}

SerializedObject ListPublishers::DeleteWebThreatLogEntries(const RequestCall& call,
                                                           const ServiceIdListActionRequest& arg) {
    Halt(PagedList::WebThreats);
    for (const std::u16string& id : arg.Ids) database_.DeleteNetFilterLog(id);
    if (arg.RefreshList) Wake(PagedList::WebThreats, call.peer);
    return {};
}

SerializedObject ListPublishers::DeleteAllWebThreatLogEntries(const RequestCall& call) {
    Halt(PagedList::WebThreats);
    database_.DeleteAllNetFilterLogs();
    Wake(PagedList::WebThreats, call.peer);
    return {};
}

SerializedObject ListPublishers::GetScanLogsWithTaskType(
    const RequestCall& call, const ServiceGetScanLogsWithTaskTypeRequest& arg) {
    ServiceScanLogsWithTaskTypeResponse logs;
    const ListViewer viewer = ViewerOf(call);
    logs.Items = viewer ? database_.GetScanLogsByTypeAndStateOf(*viewer, arg.ScanType)
                        : database_.GetScanLogsByTypeAndState(arg.ScanType);
    return ServiceResponse::Make<ServiceResponseKind::ScanLogsWithTaskType>(logs);
}

SerializedObject ListPublishers::GetLastScanLogWithTaskType(
    const RequestCall& call, const ServiceGetScanLogsWithTaskTypeRequest& arg) {
    ServiceLastScanLogWithTaskTypeResponse last;
    // The real-time log holds the counts of on-access scanning, the machine's, and no name.
    const ListViewer viewer = ViewerOf(call);
    if (arg.ScanType == ScanTypeRealTime) {
        last.Log = database_.GetRealTimeScanLog();
    } else {
        last.Log = viewer ? database_.GetLastScanLogOf(*viewer, arg.ScanType)
                          : database_.GetLastScanLog(arg.ScanType);
    }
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

}  // namespace Velnor::Requests
