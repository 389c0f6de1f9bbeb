// GetDomainVerdict: the one judge of the web filter, with its pass lists and the table of
// the machine's own networks.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "kestrin/string_util.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/com/variant.h"
#include "velnor/reports/timing_logs.h"
#include "velnor/webfilter/domain_verdict_cache.h"
#include "velnor/webfilter/web_filter.h"
#include "host_canonical.h"

namespace Velnor::NetFilter {

namespace {

using platform::com::ComPtr;

// Hosts that never reach the engine: public resolvers, search engines, and the update,
// delivery and time services of the operating system.
constexpr std::string_view kPassHosts[] = {
    "8.8.8.8",
    "8.8.4.4",
    "1.1.1.1",
    "1.0.0.1",
    "9.9.9.9",
    "149.112.112.112",
    "208.67.222.222",
    "208.67.220.220",
    "www.google.com",
    "www.bing.com",
    "deb.debian.org",
    "security.debian.org",
    "ftp.debian.org",
    "cdn-fastly.deb.debian.org",
    "debian.map.fastlydns.net",
    "ntp.ubuntu.com",
    "archive.ubuntu.com",
    "security.ubuntu.com",
    "changelogs.ubuntu.com",
    "motd.ubuntu.com",
    "api.snapcraft.io",
    "dl.flathub.org",
    "flathub.org",
    "connectivity-check.ubuntu.com",
    "detectportal.firefox.com",
    "deb.debian.org",
};

// Names ending with one of these pass; an entry without a leading dot matches the whole
// name or at a label boundary.
constexpr std::string_view kPassSuffixes[] = {
    ".velnor.net",
    ".velnor-update.net",
    ".velnor-cloud.net",
    "snapcraftcontent.com",
    "fastly-edge.deb.debian.org",
    ".debian.org",
    ".ubuntu.com",
    ".canonical.com",
    ".launchpad.net",
    ".launchpadcontent.net",
    ".snapcraft.io",
    ".flathub.org",
    ".fedoraproject.org",
    ".pool.ntp.org",
    ".fastly.net",
    ".akamaized.net",
    ".cloudfront.net",
    ".edgecastcdn.net",
    ".azureedge.net",
    ".llnwd.net",
    ".gvt1.com",
};

bool EndsAtLabel(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size() || !name.ends_with(suffix)) return false;
    return suffix.front() == '.' || name.size() == suffix.size() ||
           name[name.size() - suffix.size() - 1] == '.';
}

// "%d.%d.%d.%d" read whole, no range check; 0 otherwise.
uint32_t ParseDottedIPv4(const std::string& text) {
    int a, b, c, d;
    if (std::sscanf(text.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d) != 4) return 0;
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

bool IsIpAddress(std::string_view text) {
    // Read up to a NUL, as a C string is; no address text is longer than an IPv6 one, so a
    // longer name is no copy worth making.
    text = text.substr(0, text.find('\0'));
    char terminated[INET6_ADDRSTRLEN];
    if (text.size() >= sizeof terminated) return false;
    text.copy(terminated, text.size());
    terminated[text.size()] = '\0';
    in_addr v4;
    in6_addr v6;
    return inet_pton(AF_INET, terminated, &v4) == 1 || inet_pton(AF_INET6, terminated, &v6) == 1;
}

std::vector<std::pair<std::string, std::string>> MachineNetworks() {
    std::vector<std::pair<std::string, std::string>> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    std::set<std::string> seenInterfaces;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_netmask == nullptr)
            continue;
        if (i->ifa_flags & IFF_LOOPBACK) continue;
        if (!seenInterfaces.insert(i->ifa_name).second) continue;  // its first address only
        char address[INET_ADDRSTRLEN], mask[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, address,
                  sizeof address);
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr, mask,
                  sizeof mask);
        if (std::string_view(address) == "0.0.0.0") continue;
        bool present = std::any_of(out.begin(), out.end(),
                                   [&](const auto& e) { return e.first == address; });
        if (!present) out.emplace_back(address, mask);
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

DomainVerdicts::DomainVerdicts(WebFilterSite site) : site_(std::move(site)) {
    // A filter that decides nothing unasked: neither "off" nor "every name passes" is
    // taken for a function left out.
    if (!site_.filtering || !site_.engine)
        throw std::invalid_argument("the web filter needs its filtering switch and its engine");
    SetLocalNetworks(MachineNetworks());
}

void DomainVerdicts::SetLocalNetworks(std::vector<std::pair<std::string, std::string>> networks) {
    localNetworks_.clear();
    for (const auto& [address, mask] : networks)
        localNetworks_.push_back({ParseDottedIPv4(address), ParseDottedIPv4(mask)});
}

bool DomainVerdicts::InOwnNetwork(uint32_t address) const {
    for (const auto& [network, mask] : localNetworks_) {
        if (address == network) return true;
        if ((network & mask) <= address && address <= ((network & mask) | ~mask)) return true;
    }
    return false;
}

bool DomainVerdicts::IsPassListed(std::string_view name) const {
    return InOwnNetwork(ParseDottedIPv4(std::string(name)));
}

bool DomainVerdicts::CheckHost(std::string_view name) const {
    std::string host;
    // A canonical host is in lower case already; only a text that is none is lowered.
    const bool canonical = ParseUrl(name, &host);
    if (!canonical) host = std::string(name);
    for (std::string_view entry : kPassHosts)
        if (host == entry) return true;
    if (!canonical) host = Kestrin::StringUtil::ToLowerA(host);
    for (std::string_view suffix : kPassSuffixes)
        if (EndsAtLabel(host, suffix)) return true;
    return false;
}

DomainVerdict DomainVerdicts::Get(std::string_view text, std::vector<CleanAnswer>* later,
                                  const std::function<void()>* beforeEngine) const {
    return GetLowered(Kestrin::StringUtil::ToLowerA(text), later, beforeEngine);
}

DomainVerdict DomainVerdicts::GetLowered(std::string_view name, std::vector<CleanAnswer>* later,
                                         const std::function<void()>* beforeEngine) const {
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    if (name.empty()) return 0;
    // Reverse look-ups: a name, not a URL that merely ends so.
    if (name.find('/') == std::string_view::npos &&
        (name == "in-addr.arpa" || name.ends_with(".in-addr.arpa")))
        return 0;
    std::string_view bareView = name;
    if (bareView.size() >= 2 && bareView.front() == '[' && bareView.back() == ']')
        bareView = bareView.substr(1, bareView.size() - 2);
    if (IsIpAddress(bareView) && IsPassListed(bareView)) return 0;
    if (CheckHost(name)) return 0;
    std::shared_ptr<Umbrane::IUmbrane> engine = site_.engine();
    if (!engine) return 0;

    const int32_t version = site_.databaseVersion ? site_.databaseVersion() : 0;
    // The clock is read only for a log that is written: most checks have none.
    const bool timing = site_.timing && site_.timing->On();
    const DateTime started = timing ? Reports::TimingLogs::Now() : DateTime{};
    const auto clockStarted =
        timing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    auto timed = [&](bool cached) {
        if (!timing) return;
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - clockStarted;
        site_.timing->DomainChecked(name, started, spent.count(), cached);
    };
    // One key per name, for the look-up and the update after a clean verdict.
    Velnor::WebFilter::DomainVerdictCache::Key key;
    if (site_.cache != nullptr) {
        // The key of the engine's text (each byte a code unit), made from the bytes.
        key = site_.cache->KeyOf(name);
        Velnor::WebFilter::ScanCacheShortEntry entry = site_.cache->Lookup(key);
        if (entry.code == VerdictFiles::CachedVerdictCode::Clean &&
            entry.databaseVersion == version) {
            timed(true);
            return MakeDomainVerdict(1, 1);
        }
    }

    if (beforeEngine != nullptr && *beforeEngine) (*beforeEngine)();
    // The engine's text, each byte a code unit as ever; made only for a name the cache did
    // not answer.
    const platform::com::UniqueBstr url(SysAllocStringLen(nullptr, uint32_t(name.size())));
    if (!url) return 0;
    std::copy(name.begin(), name.end(), url.get());
    Umbrane::ITask* rawTask = nullptr;
    HRESULT hr = engine->ScanUrlAsync(url.get(), &rawTask);
    if (FAILED(hr) || rawTask == nullptr) return 0;
    ComPtr<Umbrane::ITask> task = ComPtr<Umbrane::ITask>::Attach(rawTask);
    // A check that does not end in time is cancelled and the name passes: the packet that
    // waits for it must not wait longer than the filter's queue allows.
    hr = task->Wait(int32_t(site_.verdictTimeout.count()));
    timed(false);
    if (FAILED(hr) || hr == S_FALSE) {
        task->Cancel();
        return 0;
    }
    VARIANT result;
    VariantInit(&result);
    uint32_t status = 0, category = 0;
    if (SUCCEEDED(task->GetResult(&result)) && result.vt == VT_UNKNOWN && result.punkVal) {
        Umbrane::IUrlScanResult* scan = nullptr;
        if (SUCCEEDED(result.punkVal->QueryInterface(Umbrane::IUrlScanResult::kIid,
                                                     reinterpret_cast<void**>(&scan))) &&
            scan != nullptr) {
            int32_t s = 0, c = 0;
            if (SUCCEEDED(scan->GetStatus(&s))) {
                status = uint32_t(s);
                if (SUCCEEDED(scan->GetCategory(&c))) category = uint32_t(c);
            }
            scan->Release();
        }
    }
    VariantClear(&result);
    if (status == 1 && site_.cache != nullptr) {
        if (later != nullptr)
            later->push_back({std::move(key), version});
        else
            site_.cache->Update(key, version);
    }
    return MakeDomainVerdict(status, category);
}

void DomainVerdicts::Remember(std::vector<CleanAnswer>& later) const {
    if (site_.cache != nullptr) site_.cache->Update(later);
    later.clear();
}

}  // namespace Velnor::NetFilter
