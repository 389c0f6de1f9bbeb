// The scan logs and the long lists. Each list request starts a listing for the client that
// asked alone (EventSink::SendTo): its pages reach no other client, whole and once.
//
// Four lists (quarantine, scan logs, the log details of one task or of all tasks, the
// web-threat log) are sent by runs: a run reads the table 1000 rows at a time and sends
// pages of 5 (3 for details) rows while its running flag holds, then one closing page.
// Runs belong to a channel, one per client and list: a channel's runs go one after another
// in the order asked (so one client's listings of one event kind never interleave), runs of
// different channels side by side on a few workers, each channel in its turn (so one slow
// listing holds no other). A quarantine, scan-log or web-threat wake while the channel's run
// waits to begin is covered by it; one during a run brings one further run. Each details
// request (60 or 81) is a run of its own. Clearing a run's flag (request 104 for the asking
// client's own run; a change of the table for every client's) ends it at its next page
// without the closing one. The exclusion and analysis lists are sent at once on the
// requesting thread. Also the scan-log requests.
//
// Threads: any member from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "velnor/requests/request_call.h"
#include "platform/user_files.h"
#include "velnor/database/service_database.h"
#include "velnor/seams/event_sink.h"

namespace Velnor::Requests {

enum class PagedList { Quarantine, ScanLogs, ScanLogDetails, WebThreats };

// Who a listing goes to: the credentials (and key) of the client's request.
using ListClient = Kestrin::PeerCredentials;
// Whose rows a listing holds: those of one user's tasks and files, or (none) every row, for
// root and the administrators.
using ListViewer = std::optional<uid_t>;
// Whose exclusions a listing holds: every row (none), or only those naming a file or folder
// the user could read itself.
using ExclusionReader = std::optional<platform::UserIdentity>;

class ListPublishers {
  public:
    // How long a run waits for its client's events connection (a client connects it just
    // after its request pipe), and how many runs one channel may have waiting.
    static constexpr std::chrono::milliseconds kClientWait{2000};
    static constexpr size_t kQueuedRunsPerChannel = 64;

    ListPublishers(Velnor::Database::ServiceDatabase& database, Velnor::Seams::EventSink& events,
                   HostLog log, size_t workers = 4);
    // Ends the running runs at their next page, drops the waiting ones and joins the workers.
    ~ListPublishers();
    ListPublishers(const ListPublishers&) = delete;
    ListPublishers& operator=(const ListPublishers&) = delete;

    // Starts a run of the list for the client (or one more after its current one), of the
    // rows the viewer may see (every row by default). Not for ScanLogDetails, whose runs
    // name their task (PageScanLogDetails).
    void Wake(PagedList list, const ListClient& client, ListViewer viewer = std::nullopt);
    // The rows a caller may see: root and the administrators all, others their own.
    static ListViewer ViewerOf(const RequestCall& call) {
        return call.rights.admin ? ListViewer() : ListViewer(call.peer.Uid);
    }
    // Ends every client's current run of the list at its next page.
    void Halt(PagedList list);
    // Ends the client's current run of the list at its next page.
    void Halt(PagedList list, const ListClient& client);
    // The exclusions the reader may see, a restore's row under kWayOfAddingRestored. Sent
    // at once on the calling thread.
    void PublishWhiteList(const ListClient& client, const ExclusionReader& reader = std::nullopt);
    // The analysis submissions the viewer may see: every one for root and the
    // administrators, none for others (only administrators submit).
    void PublishAnalysisList(const ListClient& client, ListViewer viewer = std::nullopt);
    // Returns once every run queued so far has ended: for tests.
    void Drain();

    // ---- Requests ----------------------------------------------------------------------
    SerializedObject PageQuarantineList(const RequestCall&);
    SerializedObject PageScanLogs(const RequestCall&);
    SerializedObject PageScanLogDetails(const RequestCall&, const ServiceGetScanLogDetailsRequest&);
    SerializedObject PageWebThreats(const RequestCall&);
    SerializedObject PageAllScanLogDetails(const RequestCall&);
    SerializedObject PageAnalysisList(const RequestCall&);
    SerializedObject PageWhiteList(const RequestCall&);
    SerializedObject StopProcess(const RequestCall&, const ServiceStopProcessRequest&);
    SerializedObject DeleteWebThreatLogEntries(const RequestCall&, const ServiceIdListActionRequest&);
    SerializedObject DeleteAllWebThreatLogEntries(const RequestCall&);
    SerializedObject GetScanLogsWithTaskType(const RequestCall&,
                                             const ServiceGetScanLogsWithTaskTypeRequest&);
    SerializedObject GetLastScanLogWithTaskType(const RequestCall&,
                                                const ServiceGetScanLogsWithTaskTypeRequest&);
    SerializedObject GetScanLogsCount(const RequestCall&);
    SerializedObject GetAllScanLogAvailable(const RequestCall&);

  private:
    // Sends one event to the run's client; false once the client is gone.
    using Send = std::function<bool(const SerializedObject& event)>;
    using Run = std::function<void(const std::atomic<bool>& running, const Send& send)>;
    // (list, process, user, key) of a channel.
    using ChannelKey = std::tuple<int, pid_t, uid_t, uint64_t>;

    struct Channel {
        PagedList list;
        ListClient client;
        std::deque<Run> waiting;          // runs not begun, in the order asked
        bool busy = false;                // a worker runs one of its runs
        std::atomic<bool> running{false}; // the current run's flag
    };

    // Queues a run on the client's channel of the list; a covering run (coalesce) is not
    // queued behind a waiting one.
    void Queue(PagedList list, const ListClient& client, Run run, bool coalesce);
    template <ServiceEventKind K, class Read>
    static Run Paging(Read read, size_t per);
    Run PagesOf(PagedList list, ListViewer viewer) const;
    void Work();
    void RunOne(Channel& channel, const Run& run);
    static ChannelKey KeyOf(PagedList list, const ListClient& client) {
        return {static_cast<int>(list), client.Pid, client.Uid, client.Client};
    }

    Velnor::Database::ServiceDatabase& database_;
    Velnor::Seams::EventSink& events_;
    HostLog log_;
    std::mutex lock_;
    std::condition_variable work_;  // a channel is ready, or the end has come
    std::condition_variable idle_;  // a run has ended
    std::map<ChannelKey, std::shared_ptr<Channel>> channels_;
    std::deque<std::shared_ptr<Channel>> ready_;
    size_t active_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace Velnor::Requests
