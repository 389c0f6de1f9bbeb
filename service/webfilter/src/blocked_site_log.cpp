// Announcing and logging blocks, on a thread of its own so that the database never holds
// up a packet, in batches so that the disk is not synced once per block.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ipc/envelopes.h"
#include "ipc/messages.h"
#include "kestrin/guid.h"
#include "velnor/database/service_database.h"
#include "velnor/reports/detection_log.h"
#include "velnor/seams/event_sink.h"
#include "velnor/webfilter/web_filter.h"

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
    Impl(Database::ServiceDatabase& d, Seams::EventSink& e, std::function<int64_t()> v,
         std::function<int64_t()> n, std::function<void(std::string_view)> l,
         std::function<int32_t()> k)
        : database(d),
          events(e),
          version(std::move(v)),
          now(std::move(n)),
          log(std::move(l)),
          rowsKept(std::move(k)) {}
    Database::ServiceDatabase& database;
    Seams::EventSink& events;
    std::function<int64_t()> version, now;
    std::function<void(std::string_view)> log;
    std::function<int32_t()> rowsKept;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::string, DomainVerdict>> waiting;
    // A text already waiting adds nothing: its row and announcement come from the first.
    std::unordered_set<std::string> waitingTexts;
    bool stopping = false;
    bool hurry = false;  // a Drain waits: write without waiting for the interval
    bool idle = false;   // the writer sleeps until a block comes: the first one wakes it
    // Batches taken off `waiting`, and batches written or failed (and put back).
    uint64_t taken = 0, attempted = 0;
    // Blocks that found `waiting` full, not yet counted in a burst.
    uint64_t dropped = 0;
    Clock::time_point lastWrite{};
    std::thread thread;

    // A burst of trouble (the thread's own): from the first block that could not be
    // written until a batch is written with nothing dropped. It is reported when it starts
    // and when it ends, with the count of blocks lost in it, never once a block.
    struct Burst {
        bool on = false;
        bool failed = false;   // a batch could not be written
        bool dropped = false;  // blocks found the queue full
        uint64_t lost = 0;     // blocks that never reached the database
    } burst;

    // The batch's rows and announcements in one transaction: each text is announced unless
    // it has a row under the URL database version, and gets a row unless one of it is under
    // 5 seconds old (texts of one batch are distinct, so rows of the batch do not count).
    // False, with the database's error, when the transaction failed: nothing of the batch
    // was stored or announced.
    bool WriteBatch(const std::vector<std::pair<std::string, DomainVerdict>>& batch,
                    std::string& error) {
        const int64_t databaseVersion = version ? version() : 0;
        const int64_t current = now ? now() : int64_t(std::time(nullptr));
        std::vector<std::string> announced;
        std::vector<NetFilterLog> rows;
        rows.reserve(batch.size());
        try {
            Database::ServiceDatabase::WriteUnit unit(database);
            const Database::ServiceDatabase::Connection& c = unit.GetConnection();
            // The batch reads many index pages of a connection that starts cold: mapped,
            // they cost no system call each.
            c.ExecuteNonQuery(u"PRAGMA mmap_size=268435456");
            Database::ServiceDatabase::Transaction transaction(c);
            std::vector<std::string> texts;
            texts.reserve(batch.size());
            for (const auto& [text, verdict] : batch) texts.push_back(text);
            std::unordered_set<std::string> underVersion, recent;
            for (const NetFilterLog& row : Database::ServiceDatabase::GetNetFilterLogs(texts, c)) {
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
            Database::ServiceDatabase::InsertNetFilterLogs(rows, c);
            if (rowsKept && !rows.empty())
                Database::ServiceDatabase::PruneNetFilterLogs(rowsKept(), c);
            transaction.Commit();
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        } catch (...) {
            error = "unknown error";
            return false;
        }
        // A blocked name is not known to be any one user's query (a resolver asks for every
        // program): it is told to root and the administrators alone.
        for (const std::string& text : announced) {
            ServiceSiteAddressBlockEventArguments argument;
            argument.Address = text;
            events.BroadcastAbout(0, ServiceEvent::Make<ServiceEventKind::SiteBlocked>(argument));
        }
        if (!log) return true;
        for (size_t i = 0; i < rows.size() && i < kLinesPerBatch; ++i) {
            log("Blocked web site " + Reports::LogSafe(rows[i].Address) + " (category " +
                std::to_string(rows[i].UrlScanResultCode) + ")");
        }
        if (rows.size() > kLinesPerBatch) {
            log(std::to_string(rows.size() - kLinesPerBatch) +
                " more web sites blocked at the same time (each one is in the block log)");
        }
        return true;
    }

    // Puts a batch that could not be written back before what came meanwhile, so that the
    // next batch tries it again; while stopping there is no next batch. Returns how many of
    // its blocks are lost: all while stopping, else those beyond the queue's bound. A text
    // posted again meanwhile waits already. Called under the lock.
    uint64_t PutBack(std::vector<std::pair<std::string, DomainVerdict>>& batch) {
        if (stopping) return batch.size();
        std::vector<std::pair<std::string, DomainVerdict>> kept;
        kept.reserve(std::min(batch.size() + waiting.size(), kMaxWaiting));
        uint64_t lost = 0;
        for (auto& entry : batch) {
            if (waitingTexts.count(entry.first)) continue;
            if (kept.size() + waiting.size() >= kMaxWaiting) {
                ++lost;
                continue;
            }
            waitingTexts.insert(entry.first);
            kept.push_back(std::move(entry));
        }
        for (auto& entry : waiting) kept.push_back(std::move(entry));
        waiting = std::move(kept);
        return lost;
    }

    // The service log's lines about a batch's outcome, once per burst of trouble.
    std::vector<std::string> Report(bool stored, size_t size, const std::string& error,
                                    uint64_t lost, uint64_t dropped) {
        std::vector<std::string> lines;
        if (!stored && !burst.failed) {
            lines.push_back("The block log could not be written (" + Reports::LogSafe(error) + ")" +
                            (stopping ? ""
                                      : ": " + std::to_string(size) +
                                            " blocked web sites wait for the next try"));
        }
        // Blocks beyond the queue's bound, whether they came in or were put back.
        const uint64_t overflow = dropped + (stopping ? 0 : lost);
        if (overflow > 0 && !burst.dropped) {
            lines.push_back("The block log falls behind: more than " + std::to_string(kMaxWaiting) +
                            " blocked web sites wait, the newest are dropped");
        }
        if (!stored || lost > 0 || dropped > 0) {
            burst.on = true;
            burst.failed |= !stored;
            burst.dropped |= overflow > 0;
            burst.lost += lost + dropped;
        } else if (burst.on) {
            lines.push_back("The block log is written again; " + std::to_string(burst.lost) +
                            " blocked web sites could not be stored in it");
            burst = {};
        }
        return lines;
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
            // What comes within the interval after a batch joins the next one without a wake:
            // the writer looks at its end. Only a writer that found nothing there sleeps until
            // a block wakes it (Post), and a block after a quiet interval is written at once.
            changed.wait_until(hold, lastWrite + kBatchInterval, [&] { return stopping || hurry; });
            if (waiting.empty()) {
                if (stopping) break;
                idle = true;
                changed.wait(hold, [&] { return stopping || !waiting.empty(); });
                idle = false;
                continue;
            }
            auto batch = std::move(waiting);
            waiting.clear();
            waitingTexts.clear();
            ++taken;
            hold.unlock();
            std::string error;
            const bool stored = WriteBatch(batch, error);
            hold.lock();
            const uint64_t lost = stored ? 0 : PutBack(batch);
            const std::vector<std::string> lines =
                Report(stored, batch.size(), error, lost, std::exchange(dropped, 0));
            lastWrite = Clock::now();
            if (log && !lines.empty()) {
                hold.unlock();
                for (const std::string& line : lines) log(line);
                hold.lock();
            }
            ++attempted;
            changed.notify_all();
        }
        // What a burst still open at the stop lost, blocks dropped since the last batch
        // included.
        burst.lost += std::exchange(dropped, 0);
        if (log && (burst.on || burst.lost > 0)) {
            log(std::to_string(burst.lost) +
                " blocked web sites could not be stored in the block log before the stop");
        }
    }
};

BlockedSiteLog::BlockedSiteLog(Database::ServiceDatabase& database, Seams::EventSink& events,
                               std::function<int64_t()> urlDatabaseVersion,
                               std::function<int64_t()> now,
                               std::function<void(std::string_view)> log,
                               std::function<int32_t()> rowsKept)
    : impl_(std::make_unique<Impl>(database, events, std::move(urlDatabaseVersion), std::move(now),
                                   std::move(log), std::move(rowsKept))) {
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
    bool wake;
    {
        std::lock_guard hold(impl_->lock);
        if (impl_->waiting.size() >= kMaxWaiting) {
            ++impl_->dropped;
            return;
        }
        if (!impl_->waitingTexts.insert(text).second) return;
        impl_->waiting.emplace_back(text, verdict);
        wake = impl_->idle && impl_->waiting.size() == 1;
    }
    // A writer that sleeps is woken by the first block; later ones, and any that come while
    // it writes or waits out the interval, join its next batch without a wake.
    if (wake) impl_->changed.notify_all();
}

void BlockedSiteLog::Drain() {
    std::unique_lock hold(impl_->lock);
    impl_->hurry = true;
    impl_->changed.notify_all();
    // The batch that takes what waits now: the one in hand when nothing waits, else the next.
    const uint64_t last = impl_->waiting.empty() ? impl_->taken : impl_->taken + 1;
    impl_->changed.wait(hold, [&] { return impl_->attempted >= last; });
    impl_->hurry = false;
}

}  // namespace Velnor::NetFilter
