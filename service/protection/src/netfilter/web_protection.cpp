// Web protection as the service runs it: the verdict cache, the block log and the packet
// thread, started once the network filter's device answers.
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "velnor/protection/netfilter/web_filter.h"
#include "velnor/protection/verdict_caches.h"
#include "velnor/seams/service_site.h"

namespace Velnor::NetFilter {

struct WebProtection::Impl {
    const ServiceSite site;  // a copy: the site a factory is given lives only during the call
    WebProtectionHooks hooks;
    Protection::DomainVerdictCache cache;
    BlockedSiteLog log;
    std::unique_ptr<WebFilter> filter;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    bool running = false;
    std::thread starter;

    Impl(const ServiceSite& s, WebProtectionHooks h)
        : site(s), hooks(std::move(h)), log(s.database, s.events, hooks.urlDatabaseVersion) {}

    // Tries until the engine is there and the device starts, or the service stops.
    void Start() {
        std::unique_lock hold(lock);
        while (!stopping) {
            if (hooks.engine && hooks.engine()) {
                if (!site.paths.cacheFolder.empty()) cache.SetCacheFolder(site.paths.cacheFolder);
                WebFilterSite web;
                web.filtering = hooks.filtering;
                web.engine = hooks.engine;
                web.databaseVersion = hooks.databaseVersion;
                web.cache = site.paths.cacheFolder.empty() ? nullptr : &cache;
                web.blocked = [this](const std::string& text, DomainVerdict verdict) {
                    log.Post(text, verdict);
                };
                filter = std::make_unique<WebFilter>(std::make_shared<DomainVerdicts>(web),
                                                     MakeDevicePort());
                if (StartNetFilterDevice([this] { filter->Start(); })) {
                    running = true;
                    if (site.log) site.log("Web protection: the packet thread runs");
                    return;
                }
                filter.reset();
            }
            wake.wait_for(hold, hooks.retry);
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

bool WebProtection::Running() const {
    std::lock_guard hold(impl_->lock);
    return impl_->running;
}

}  // namespace Velnor::NetFilter
