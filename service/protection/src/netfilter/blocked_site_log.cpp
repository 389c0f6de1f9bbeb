// Announcing and logging blocks, on a thread of its own so that the database never holds
// up a packet, in batches so that the disk is not synced once per block.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ipc/envelopes.h"
#include "ipc/messages.h"
#include "kestrin/guid.h"
#include "detection_log.h"
#include "velnor/database/service_database.h"
#include "velnor/protection/netfilter/web_filter.h"
#include "velnor/seams/event_sink.h"

namespace Velnor::NetFilter {

namespace {
constexpr size_t kMaxWaiting = 65536;
constexpr int64_t kRepeatSeconds = 5;
// Rows are written together, one transaction (and one sync of the disk) per batch, at most
// this often: a block is durable well within a second, and a burst of blocks costs a few
// syncs rather than one per row.
constexpr auto kBatchInterval = std::chrono::milliseconds(250);
// The service log gets a line for each row of a batch up to this many, then one line for the
// rest: a flood of blocked names must not flood the journal too.
constexpr size_t kLinesPerBatch = 100;
constexpr int kWriterNice = 10;
}  // namespace

struct BlockedSiteLog::Impl {
    using Clock = std::chrono::steady_clock;
    Impl(ServiceDatabase& d, EventSink& e, std::function<int64_t()> v, std::function<int64_t()> n,
         std::function<void(std::string_view)> l)
        : database(d), events(e), version(std::move(v)), now(std::move(n)), log(std::move(l)) {}
    ServiceDatabase& database;
    EventSink& events;
    std::function<int64_t()> version, now;
    std::function<void(std::string_view)> log;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::string, DomainVerdict>> waiting;
    // A text already waiting adds nothing: its row and announcement come from the first.
    std::unordered_set<std::string> waitingTexts;
    size_t busy = 0;
    bool stopping = false;
    bool hurry = false;  // a Drain waits: write without waiting for the interval
    Clock::time_point lastWrite{};
    std::thread thread;

    // The batch's rows and announcements in one transaction: each text is announced unless
    // it has a row under the URL database version, and gets a row unless one of it is under
    // 5 seconds old (texts of one batch are distinct, so rows of the batch do not count).
    void WriteBatch(const std::vector<std::pair<std::string, DomainVerdict>>& batch) {
        const int64_t databaseVersion = version ? version() : 0;
        const int64_t current = now ? now() : int64_t(std::time(nullptr));
        std::vector<std::string> announced;
        std::vector<NetFilterLog> rows;
        rows.reserve(batch.size());
        try {
            ServiceDatabase::WriteUnit unit(database);
            const ServiceDatabase::Connection& c = unit.GetConnection();
            // The batch reads many index pages of a connection that starts cold: mapped,
            // they cost no system call each.
            c.ExecuteNonQuery(u"PRAGMA mmap_size=268435456");
            c.ExecuteNonQuery(u"BEGIN IMMEDIATE");
            try {
                std::vector<std::string> texts;
                texts.reserve(batch.size());
                for (const auto& [text, verdict] : batch) texts.push_back(text);
                std::unordered_set<std::string> underVersion, recent;
                for (const NetFilterLog& row : ServiceDatabase::GetNetFilterLogs(texts, c)) {
                    if (row.DatabaseVersion == databaseVersion) underVersion.insert(row.Address);
                    if (row.CreationTime > current - kRepeatSeconds) recent.insert(row.Address);
                }
                for (const auto& [text, verdict] : batch) {
                    if (!underVersion.count(text)) announced.push_back(text);
                    if (recent.count(text)) continue;
                    NetFilterLog& row = rows.emplace_back();
                    row.Id = Kestrin::Guid::NewGuidString();  // lower case already
                    row.Address = text;
                    row.CreationTime = current;
                    row.IsSentToRemote = false;
                    row.ScanResultCode = int32_t(VerdictStatus(verdict));
                    row.UrlScanResultCode = int32_t(VerdictCategory(verdict));
                    row.DatabaseVersion = databaseVersion;
                }
                ServiceDatabase::InsertNetFilterLogs(rows, c);
                c.ExecuteNonQuery(u"COMMIT");
            } catch (...) {
                try {
                    c.ExecuteNonQuery(u"ROLLBACK");
                } catch (...) {
                    // SQLite already rolled back on the error that brought us here.
                }
                throw;
            }
        } catch (...) {
            // A database error loses this batch only; the next blocks are written anew.
            return;
        }
        // A blocked name is not known to be any one user's query (a resolver asks for every
        // program): it is told to root and the administrators alone.
        for (const std::string& text : announced) {
            ServiceSiteAddressBlockEventArguments argument;
            argument.Address = text;
            events.BroadcastAbout(0, ServiceEvent::Make<ServiceEventKind::SiteBlocked>(argument));
        }
        if (!log) return;
        for (size_t i = 0; i < rows.size() && i < kLinesPerBatch; ++i) {
            log("Blocked web site " + Protection::LogSafe(rows[i].Address) + " (category " +
                std::to_string(rows[i].UrlScanResultCode) + ")");
        }
        if (rows.size() > kLinesPerBatch) {
            log(std::to_string(rows.size() - kLinesPerBatch) +
                " more web sites blocked at the same time (each one is in the block log)");
        }
    }

    void Run() {
        // A burst of blocks keeps this thread busy for most of each interval (a row costs
        // tens of microseconds of SQLite work). Its work can wait; the packet threads'
        // cannot: as a batch thread of low priority it never preempts them on waking and
        // yields the CPU to them at once, and catches up when the burst is over.
        sched_param normal{};
        ::sched_setscheduler(0, SCHED_BATCH, &normal);
        ::setpriority(PRIO_PROCESS, ::gettid(), kWriterNice);
        std::unique_lock hold(lock);
        for (;;) {
            changed.wait(hold, [&] { return stopping || !waiting.empty(); });
            if (waiting.empty()) return;
            changed.wait_until(hold, lastWrite + kBatchInterval, [&] { return stopping || hurry; });
            auto batch = std::move(waiting);
            waiting.clear();
            waitingTexts.clear();
            ++busy;
            hold.unlock();
            WriteBatch(batch);
            hold.lock();
            lastWrite = Clock::now();
            --busy;
            changed.notify_all();
        }
    }
};

BlockedSiteLog::BlockedSiteLog(ServiceDatabase& database, EventSink& events,
                               std::function<int64_t()> urlDatabaseVersion,
                               std::function<int64_t()> now,
                               std::function<void(std::string_view)> log)
    : impl_(std::make_unique<Impl>(database, events, std::move(urlDatabaseVersion), std::move(now),
                                   std::move(log))) {
    impl_->thread = std::thread([this] { impl_->Run(); });
}

BlockedSiteLog::~BlockedSiteLog() {
    {
        std::lock_guard hold(impl_->lock);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->thread.join();
}

void BlockedSiteLog::Post(const std::string& text, DomainVerdict verdict) {
    bool first;
    {
        std::lock_guard hold(impl_->lock);
        if (impl_->waiting.size() >= kMaxWaiting || !impl_->waitingTexts.insert(text).second) return;
        impl_->waiting.emplace_back(text, verdict);
        first = impl_->waiting.size() == 1;
    }
    // The writer waits for the first block only; later ones join its batch without a wake.
    if (first) impl_->changed.notify_all();
}

void BlockedSiteLog::Drain() {
    std::unique_lock hold(impl_->lock);
    impl_->hurry = true;
    impl_->changed.notify_all();
    impl_->changed.wait(hold, [&] { return impl_->waiting.empty() && impl_->busy == 0; });
    impl_->hurry = false;
}

}  // namespace Velnor::NetFilter
