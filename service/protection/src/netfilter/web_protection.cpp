// Web protection as the service runs it: the verdict cache, the block log and the packet
// thread, started once the network filter's device answers.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "velnor/protection/netfilter/web_filter.h"
#include "velnor/protection/timing_logs.h"
#include "velnor/protection/verdict_caches.h"
#include "velnor/seams/service_site.h"

namespace Velnor::NetFilter {

struct WebProtection::Impl {
    const ServiceSite site;  // a copy: the site a factory is given lives only during the call
    WebProtectionHooks hooks;
    Protection::DomainVerdictCache cache;
    BlockedSiteLog log;
    std::mutex verdictsLock;
    std::shared_ptr<const DomainVerdicts> verdicts;
    std::unique_ptr<WebFilter> filter;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    bool running = false;
    std::thread starter;

    Impl(const ServiceSite& s, WebProtectionHooks h)
        : site(s), hooks(std::move(h)), log(s.database, s.events, hooks.urlDatabaseVersion) {}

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

    bool Filtering() const { return hooks.filtering && hooks.filtering(); }

    void FlushDnsCaches() {
        if (hooks.flushDnsCaches) {
            hooks.flushDnsCaches();
            return;
        }
        const std::string line = DescribeDnsFlush(NetFilter::FlushDnsCaches(SystemDnsCacheTools()));
        if (site.log) site.log(line);
    }

    // Tries until the engine is there and the device starts, or the service stops; then
    // empties the DNS caches, and again at every change of the switches until the end.
    void Start() {
        std::unique_lock hold(lock);
        while (!stopping && !running) {
            if (hooks.engine && hooks.engine()) {
                // The threads' channels need the open handle: made once the device started.
                const std::function<void()> startThread = [this] {
                    filter = std::make_unique<WebFilter>(Verdicts(), MakeDevicePorts(PacketThreads()));
                    filter->Start();
                };
                if (hooks.startDevice ? hooks.startDevice(startThread)
                                      : StartNetFilterDevice(startThread)) {
                    running = true;
                    if (site.log) site.log("Web protection: the packet thread runs");
                    break;
                }
                filter.reset();
            }
            wake.wait_for(hold, hooks.retry);
        }
        if (!running) return;
        // Answers the system cached before the filter ran (or before a switch changed) would
        // otherwise keep bypassing it, or keep a name blocked after protection went off.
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
            if (wake.wait_for(hold, hooks.switchPoll, [this] { return stopping; })) break;
            const bool now = Filtering();
            if (now != filtering) {
                filtering = now;
                flush = true;
            }
        }
    }
};

WebProtection::WebProtection(const ServiceSite& site, WebProtectionHooks hooks)
    : impl_(std::make_unique<Impl>(site, std::move(hooks))) {
    impl_->starter = std::thread([this] { impl_->Start(); });
}

WebProtection::~WebProtection() {
    {
        std::lock_guard hold(impl_->lock);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->starter.join();
    if (impl_->filter) impl_->filter->Stop();
    if (DeviceHandle >= 0) ::close(DeviceHandle), DeviceHandle = -1;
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

bool WebProtection::Running() const {
    std::lock_guard hold(impl_->lock);
    return impl_->running;
}

}  // namespace Velnor::NetFilter
