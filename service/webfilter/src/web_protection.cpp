// Web protection as the service runs it: the verdict cache, the block log and the packet
// thread, started once the network filter's device answers.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/unique_fd.h"
#include "velnor/reports/timing_logs.h"
#include "velnor/seams/service_site.h"
#include "velnor/webfilter/domain_verdict_cache.h"
#include "velnor/webfilter/web_filter.h"

namespace Velnor::NetFilter {

struct WebProtection::Impl {
    const Seams::ServiceSite
        site;  // a copy: the site a factory is given lives only during the call
    WebProtectionHooks hooks;
    Velnor::WebFilter::DomainVerdictCache cache;
    BlockedSiteLog log;
    std::mutex verdictsLock;
    std::shared_ptr<const DomainVerdicts> verdicts;
    // The network filter's device, lent by the service: its handle, lent on to the packet
    // threads' ports, and the queue the daemon handed over until the ports take it. The
    // starter's alone (then the destructor's, once the starter has ended).
    NetFilterDevice& device;
    std::unique_ptr<WebFilter> filter;
    // The filter that judges on over the queue a killed network filter handed over, until a
    // new run's filter diverts that traffic, with that run's handle: its ports still name the
    // descriptor, which is closed with them. The starter's alone (then the destructor's).
    std::unique_ptr<WebFilter> held;
    platform::UniqueFd heldHandle;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    bool running = false;
    bool retryNow = false;  // the daemon is back, or an engine loaded: the device is tried at once
    bool lookNow = false;   // the daemon ended: the device is looked at at once
    bool filteringChanged = false;  // told: the switches are compared at once
    // Wakes the packet thread's starter while it waits for its device's hangup.
    platform::UniqueFd nudge{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::thread starter;

    Impl(const Seams::ServiceSite& s, NetFilterDevice& d, WebProtectionHooks h)
        : site(s),
          hooks(std::move(h)),
          cache(s.engineLibrary),
          log(s.database, s.events, hooks.urlDatabaseVersion, {}, s.log,
              [&site = site] { return site.Settings()->blockLogRows; }),
          device(d) {}

    // The one set of verdicts of the packet thread and the service's requests, made on first
    // use: the data folders are only filled in at start-up, after the site was given.
    std::shared_ptr<const DomainVerdicts> Verdicts() {
        std::lock_guard hold(verdictsLock);
        if (verdicts) return verdicts;
        const bool cached = !site.paths.cacheFolder.empty();
        if (cached) cache.SetCacheFolder(site.paths.cacheFolder);
        WebFilterSite web;
        web.filtering = hooks.filtering;
        web.engine = hooks.engine;
        web.databaseVersion = hooks.databaseVersion;
        web.cache = cached ? &cache : nullptr;
        web.blocked = [this](const std::string& text, DomainVerdict verdict) {
            log.Post(text, verdict);
        };
        web.timing = hooks.timing;
        verdicts = std::make_shared<DomainVerdicts>(std::move(web));
        return verdicts;
    }

    bool Filtering() const { return hooks.filtering(); }

    // Wakes Run (with the word under the lock already).
    void Nudge() {
        wake.notify_all();
        uint64_t one = 1;
        [[maybe_unused]] ssize_t rc = ::write(nudge.Get(), &one, sizeof one);
    }

    // While the device runs, waits until the service has a word or the daemon behind the
    // device goes (its end of the socket hangs up): nothing is looked at meanwhile.
    // Called and left with the lock held.
    void WaitWhileRunning(std::unique_lock<std::mutex>& hold) {
        if (stopping || lookNow || filteringChanged) return;
        hold.unlock();
        pollfd fds[2] = {{nudge.Get(), POLLIN, 0}, {device.handle.Get(), POLLRDHUP, 0}};
        const auto longest = hooks.deviceLook.count();
        ::poll(fds, 2, longest > 0 ? int(std::min<int64_t>(longest, 1 << 30)) : -1);
        uint64_t count = 0;
        [[maybe_unused]] ssize_t rc = ::read(nudge.Get(), &count, sizeof count);
        hold.lock();
    }

    void FlushDnsCaches() {
        if (hooks.flushDnsCaches) {
            hooks.flushDnsCaches();
            return;
        }
        const std::string line = DescribeDnsFlush(NetFilter::FlushDnsCaches(SystemDnsCacheTools()));
        if (site.log) site.log(line);
    }

    void RunningChanged() const {
        if (hooks.runningChanged) hooks.runningChanged();
    }

    // The daemon behind the handle has gone: its end of the socket is closed.
    bool DeviceGone() const {
        pollfd handle{device.handle.Get(), POLLRDHUP, 0};
        return ::poll(&handle, 1, 0) > 0 &&
               (handle.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
    }

    // Tries until the engine is there and the device starts, or the service stops: without
    // an engine nothing is tried until the service tells of one; a device that did not start
    // is tried again after `retry`, or once the daemon is back. Called and left with the lock
    // held.
    void Attach(std::unique_lock<std::mutex>& hold) {
        while (!stopping && !running) {
            const bool engine = hooks.engine() != nullptr;
            if (engine) {
                // The threads' channels need the open handle: made once the device started.
                const std::function<void()> startThread = [this] {
                    filter = std::make_unique<WebFilter>(site.engineLibrary, Verdicts(),
                                                         MakeDevicePorts(device, PacketThreads()));
                    filter->Start();
                };
                if (hooks.startDevice ? hooks.startDevice(startThread)
                                      : StartNetFilterDevice(device, startThread, true, site.log)) {
                    running = true;
                    if (site.log) site.log("Web protection: the packet thread runs");
                    // The new filter's chains come first: the old queue gets nothing more, and
                    // what it holds is judged first (a check of a URL may take up to 1.5 s).
                    LetHeldGo(&hold, std::chrono::seconds(2), "the network filter is back");
                    break;
                }
                filter.reset();
            }
            const auto told = [this] { return stopping || std::exchange(retryNow, false); };
            if (engine)
                wake.wait_for(hold, hooks.retry, told);
            else
                wake.wait(hold, told);
        }
    }

    // The device went away with its daemon: the packet threads end, the handle is closed,
    // and web protection judges nothing until it is attached again. But a daemon that was
    // killed leaves the queue it handed over bound to the threads' socket, its chains
    // diverting to it: the threads judge on (held) until a new run's filter takes over.
    void Detach(std::unique_lock<std::mutex>& hold) {
        running = false;
        std::unique_ptr<WebFilter> ended = std::move(filter);
        hold.unlock();
        if (ended && ended->HoldsQueue()) {
            held = std::move(ended);
            heldHandle = std::move(device.handle);
        }
        if (site.log)
            site.log(held ? "Web protection: the network filter is gone; the packet threads judge the "
                            "queue it handed over until it is back"
                          : "Web protection: the network filter is gone; the packet thread waits for it");
        RunningChanged();
        if (ended) ended->Stop();
        ended.reset();
        device = {};
        hold.lock();
    }

    // Ends the held filter: what waits in its queue is judged first, for up to `within`,
    // what is left is let through as the queue is unbound, and the log counts it. Called with
    // the lock held (`hold`) or, from the destructor, without.
    void LetHeldGo(std::unique_lock<std::mutex>* hold, std::chrono::milliseconds within, const std::string& why) {
        if (!held) return;
        if (hold) hold->unlock();
        const std::optional<uint64_t> let = held->LetQueueGo(within);
        held.reset();
        heldHandle.Reset();
        if (site.log) {
            const std::string queue = "the queue its killed run handed over is let go";
            site.log(let ? "Web protection: " + std::to_string(*let) + (*let == 1 ? " packet" : " packets") +
                               " let through unjudged: " + why + ", and " + queue
                         : "Web protection: the packets still queued for the killed network filter were "
                           "dropped, uncounted: the kernel's queue table cannot be read (" + why + ")");
        }
        if (hold) hold->lock();
    }

    // Attaches, then empties the DNS caches, and again at every change of the switches,
    // until the device goes (then it starts over) or the service stops.
    void Run() {
        std::unique_lock hold(lock);
        while (!stopping) {
            Attach(hold);
            if (!running) return;
            hold.unlock();
            RunningChanged();
            hold.lock();
            // Answers the system cached before the filter ran (or before a switch changed)
            // would otherwise keep bypassing it, or keep a name blocked after protection
            // went off.
            bool filtering = Filtering();
            bool flush = true;
            while (!stopping) {
                if (flush) {
                    flush = false;
                    hold.unlock();
                    FlushDnsCaches();
                    hold.lock();
                    continue;
                }
                if (DeviceGone()) break;
                WaitWhileRunning(hold);
                lookNow = false;
                if (!std::exchange(filteringChanged, false)) continue;
                const bool now = Filtering();
                if (now != filtering) {
                    filtering = now;
                    flush = true;
                }
            }
            if (!stopping) Detach(hold);
        }
    }
};

WebProtection::WebProtection(const Seams::ServiceSite& site, NetFilterDevice& device,
                             WebProtectionHooks hooks)
    : impl_(std::make_unique<Impl>(site, device, std::move(hooks))) {
    if (!impl_->hooks.filtering || !impl_->hooks.engine)
        throw std::invalid_argument("web protection needs its switches and its engine");
    impl_->starter = std::thread([this] { impl_->Run(); });
}

WebProtection::~WebProtection() {
    {
        std::lock_guard hold(impl_->lock);
        impl_->stopping = true;
    }
    impl_->Nudge();
    impl_->starter.join();
    if (impl_->filter) impl_->filter->Stop();
    // Its chains still divert to the held queue: what waits in it is let through at once.
    impl_->LetHeldGo(nullptr, std::chrono::milliseconds(0), "the service stops while the network filter is gone");
    impl_->device = {};
}

DomainVerdict WebProtection::Verdict(std::string_view name) { return impl_->Verdicts()->Get(name); }

DomainVerdict WebProtection::MailSenderVerdict(std::string_view address) {
    const auto started = std::chrono::steady_clock::now();
    const DomainVerdict verdict = Verdict(address);
    if (impl_->hooks.timing) {
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
        impl_->hooks.timing->MailSenderChecked(address, spent.count());
    }
    return verdict;
}

void WebProtection::DeviceChanged(bool ready) {
    {
        std::lock_guard hold(impl_->lock);
        (ready ? impl_->retryNow : impl_->lookNow) = true;
    }
    impl_->Nudge();
}

void WebProtection::EngineChanged() {
    {
        std::lock_guard hold(impl_->lock);
        impl_->retryNow = true;
    }
    impl_->Nudge();
}

void WebProtection::FilteringChanged() {
    {
        std::lock_guard hold(impl_->lock);
        impl_->filteringChanged = true;
    }
    impl_->Nudge();
}

bool WebProtection::Running() const {
    std::lock_guard hold(impl_->lock);
    return impl_->running;
}

}  // namespace Velnor::NetFilter
