// Announcing and logging blocks, on a thread of its own so that the database never holds
// up a packet.
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "ipc/envelopes.h"
#include "ipc/messages.h"
#include "kestrin/guid.h"
#include "detection_log.h"
#include "velnor/database/service_database.h"
#include "velnor/protection/netfilter/web_filter.h"
#include "velnor/seams/event_sink.h"

namespace Velnor::NetFilter {

namespace {
constexpr size_t kMaxWaiting = 1024;
constexpr int64_t kRepeatSeconds = 5;
}  // namespace

struct BlockedSiteLog::Impl {
    Impl(ServiceDatabase& d, EventSink& e, std::function<int64_t()> v, std::function<int64_t()> n,
         std::function<void(std::string_view)> l)
        : database(d), events(e), version(std::move(v)), now(std::move(n)), log(std::move(l)) {}
    ServiceDatabase& database;
    EventSink& events;
    std::function<int64_t()> version, now;
    std::function<void(std::string_view)> log;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::pair<std::string, DomainVerdict>> waiting;
    size_t busy = 0;
    bool stopping = false;
    std::thread thread;

    void Write(const std::string& text, DomainVerdict verdict) {
        const int64_t databaseVersion = version ? version() : 0;
        if (!database.HasNetFilterLog(text, databaseVersion)) {
            ServiceSiteAddressBlockEventArguments argument;
            argument.Address = text;
            events.Broadcast(ServiceEvent::Make<ServiceEventKind::SiteBlocked>(argument));
        }
        const int64_t current = now ? now() : int64_t(std::time(nullptr));
        for (const NetFilterLog& row : database.GetNetFilterLog(text))
            if (row.CreationTime > current - kRepeatSeconds) return;
        NetFilterLog row;
        row.Id = Kestrin::Guid::NewGuidString();  // lower case already
        row.Address = text;
        row.CreationTime = current;
        row.IsSentToRemote = false;
        row.ScanResultCode = int32_t(VerdictStatus(verdict));
        row.UrlScanResultCode = int32_t(VerdictCategory(verdict));
        row.DatabaseVersion = databaseVersion;
        database.InsertNetFilterLog(row);
        if (log) {
            log("Blocked web site " + Protection::LogSafe(text) + " (category " +
                std::to_string(VerdictCategory(verdict)) + ")");
        }
    }

    void Run() {
        std::unique_lock hold(lock);
        for (;;) {
            changed.wait(hold, [&] { return stopping || !waiting.empty(); });
            if (waiting.empty()) return;
            auto [text, verdict] = std::move(waiting.front());
            waiting.pop_front();
            ++busy;
            hold.unlock();
            try {
                Write(text, verdict);
            } catch (...) {
                // A database error loses this row only; the next block is written anew.
            }
            hold.lock();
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
    {
        std::lock_guard hold(impl_->lock);
        if (impl_->waiting.size() >= kMaxWaiting) return;
        impl_->waiting.emplace_back(text, verdict);
    }
    impl_->changed.notify_all();
}

void BlockedSiteLog::Drain() {
    std::unique_lock hold(impl_->lock);
    impl_->changed.wait(hold, [&] { return impl_->waiting.empty() && impl_->busy == 0; });
}

}  // namespace Velnor::NetFilter
