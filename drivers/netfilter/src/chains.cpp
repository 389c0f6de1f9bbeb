#include "chains.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "kernel_queue.h"
#include "netfilter/device_daemon.h"
#include "netfilter/kernel_match.h"

namespace netfilter {
namespace {

class IptablesFirewall final : public Firewall {
public:
    int Restore(bool ipv6, const std::string& script) override {
        const std::string command = std::string(ipv6 ? "ip6tables-restore" : "iptables-restore") + " --noflush -w";
        FILE* pipe = ::popen(command.c_str(), "w");
        if (!pipe) return errno ? errno : EIO;
        std::fwrite(script.data(), 1, script.size(), pipe);
        return ::pclose(pipe) == 0 ? 0 : EIO;
    }
    std::string Save(bool ipv6) override {
        std::string out;
        FILE* pipe = ::popen(ipv6 ? "ip6tables-save -t mangle 2>/dev/null" : "iptables-save -t mangle 2>/dev/null", "r");
        if (!pipe) return out;
        char buffer[4096];
        while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
        ::pclose(pipe);
        return out;
    }
};

std::string Target(QueueSpan queues) {
    if (queues.count <= 1) return "NFQUEUE --queue-num " + std::to_string(queues.first) + " --queue-bypass";
    // Balanced by addresses, so both directions of a connection share a queue.
    return "NFQUEUE --queue-balance " + std::to_string(queues.first) + ":" +
           std::to_string(queues.first + queues.count - 1) + " --queue-bypass";
}

// The install script of one family and the script that undoes it: a chain per hook the
// program can match at, holding one queue rule per way it can accept there. Both empty when
// no hook needs a chain.
std::pair<std::string, std::string> Scripts(std::span<const Instruction> program, uint32_t filter, QueueSpan queues,
                                            bool ipv6, bool in, bool out, bool fwd) {
    std::string install = "*mangle\n", removal = "*mangle\n";
    const std::string prefix = std::string(kChainPrefix) + std::to_string(filter) + "-";
    char mark[64];
    std::snprintf(mark, sizeof mark, "-m mark --mark 0x%x/0x%x -j RETURN", kInjectMark, kInjectMarkMask);
    bool any = false;
    for (auto [wanted, hook, suffix, builtin] :
         {std::tuple{in, Hook::Inbound, "IN", "INPUT"}, std::tuple{out, Hook::Outbound, "OUT", "OUTPUT"},
          std::tuple{fwd, Hook::Forward, "FWD", "FORWARD"}}) {
        if (!wanted) continue;
        const std::vector<KernelRule> rules = QueueRules(program, hook, ipv6);
        if (rules.empty()) continue;
        any = true;
        const std::string chain = prefix + suffix;
        install += ":" + chain + " - [0:0]\n";
        install += "-A " + chain + " " + mark + "\n";
        for (const KernelRule& rule : rules) {
            const std::string match = RenderRule(rule, ipv6);
            install += "-A " + chain + (match.empty() ? "" : " " + match) + " -j " + Target(queues) + "\n";
        }
        install += "-I " + std::string(builtin) + " 1 -j " + chain + "\n";
        removal += "-D " + std::string(builtin) + " -j " + chain + "\n-F " + chain + "\n-X " + chain + "\n";
    }
    if (!any) return {};
    return {install + "COMMIT\n", removal + "COMMIT\n"};
}

}  // namespace

std::unique_ptr<Firewall> SystemFirewall() { return std::make_unique<IptablesFirewall>(); }

int FilterChains::Install(std::span<const Instruction> program, const LayerNeeds& n, QueueSpan queues) {
    Remove();
    auto [install4, removal4] = Scripts(program, filter_, queues, false, n.inboundIpv4, n.outboundIpv4, n.forwardIpv4);
    auto [install6, removal6] = Scripts(program, filter_, queues, true, n.inboundIpv6, n.outboundIpv6, n.forwardIpv6);
    if (!install4.empty()) {
        if (int rc = firewall_.Restore(false, install4)) return rc;
        removal4_ = std::move(removal4);
    }
    if (!install6.empty()) {
        if (int rc = firewall_.Restore(true, install6)) {
            Remove();
            return rc;
        }
        removal6_ = std::move(removal6);
    }
    return 0;
}

void FilterChains::Remove() {
    if (!removal4_.empty()) firewall_.Restore(false, removal4_);
    if (!removal6_.empty()) firewall_.Restore(true, removal6_);
    removal4_.clear();
    removal6_.clear();
}

namespace {

// The filter number of a chain of the daemon ("VNETFLT-<n>-..." at the start of `name`).
std::optional<uint32_t> FilterOf(std::string_view name) {
    const std::string_view prefix = kChainPrefix;
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    uint32_t filter = 0;
    const char* first = name.data() + prefix.size();
    const auto [end, error] = std::from_chars(first, name.data() + name.size(), filter);
    if (error != std::errc() || end == first || end == name.data() + name.size() || *end != '-')
        return std::nullopt;
    return filter;
}

// The word after `option` in a rule, or nothing.
std::string_view After(std::string_view line, std::string_view option) {
    const size_t at = line.find(option);
    if (at == std::string_view::npos) return {};
    std::string_view rest = line.substr(at + option.size());
    return rest.substr(0, rest.find(' '));
}

// Calls `each` with every line of a saved table.
template <class Each>
void Lines(const std::string& saved, Each each) {
    for (size_t at = 0; at < saved.size();) {
        size_t end = saved.find('\n', at);
        if (end == std::string::npos) end = saved.size();
        each(std::string_view(saved).substr(at, end - at));
        at = end + 1;
    }
}

}  // namespace

ChainQueues FiltersIn(const std::string& saved) {
    ChainQueues filters;
    Lines(saved, [&](std::string_view line) {
        if (line.substr(0, 1) == ":") {
            if (auto filter = FilterOf(line.substr(1))) filters[*filter];
            return;
        }
        if (line.substr(0, 3) != "-A ") return;
        const auto filter = FilterOf(line.substr(3));
        if (!filter) return;
        std::set<uint16_t>& queues = filters[*filter];
        unsigned first = 0, last = 0;
        const std::string_view one = After(line, " --queue-num "), range = After(line, " --queue-balance ");
        if (!one.empty() && std::from_chars(one.data(), one.data() + one.size(), first).ec == std::errc()) {
            queues.insert(uint16_t(first));
        } else if (const size_t colon = range.find(':'); colon != std::string_view::npos &&
                   std::from_chars(range.data(), range.data() + colon, first).ec == std::errc() &&
                   std::from_chars(range.data() + colon + 1, range.data() + range.size(), last).ec == std::errc()) {
            for (unsigned q = first; q <= last && q <= UINT16_MAX; ++q) queues.insert(uint16_t(q));
        }
    });
    return filters;
}

std::string RemovalScript(const std::string& saved, const std::set<uint32_t>* filters) {
    const auto wanted = [&](std::string_view chain) {
        const auto filter = FilterOf(chain);
        return filter && (!filters || filters->count(*filter));
    };
    std::vector<std::string> chains, jumps;
    Lines(saved, [&](std::string_view line) {
        if (line.substr(0, 1) == ":") {
            const std::string_view chain = line.substr(1, line.find(' ') - 1);
            if (wanted(chain)) chains.emplace_back(chain);
        } else if (line.substr(0, 3) == "-A " && !FilterOf(line.substr(3)) && wanted(After(line, " -j "))) {
            jumps.push_back("-D " + std::string(line.substr(3)));
        }
    });
    if (chains.empty() && jumps.empty()) return {};
    std::string script = "*mangle\n";
    for (const auto& jump : jumps) script += jump + "\n";
    for (const auto& chain : chains) script += "-F " + chain + "\n";
    for (const auto& chain : chains) script += "-X " + chain + "\n";
    return script + "COMMIT\n";
}

int RemoveChains(Firewall& firewall, const std::set<uint16_t>& bound, const std::set<uint32_t>* among,
                 ChainQueues* kept) {
    const std::string saved[2] = {firewall.Save(false), firewall.Save(true)};
    ChainQueues filters = FiltersIn(saved[0]);
    for (auto& [filter, queues] : FiltersIn(saved[1])) filters[filter].insert(queues.begin(), queues.end());
    std::set<uint32_t> removed;
    for (const auto& [filter, queues] : filters) {
        if (among && !among->count(filter)) continue;
        const bool read = std::any_of(queues.begin(), queues.end(), [&](uint16_t q) { return bound.count(q); });
        if (!read) removed.insert(filter);
        else if (kept) (*kept)[filter] = queues;
    }
    int result = 0;
    for (bool ipv6 : {false, true}) {
        const std::string script = RemovalScript(saved[ipv6], &removed);
        if (!script.empty())
            if (int rc = firewall.Restore(ipv6, script)) result = rc;
    }
    return result;
}

int RemoveAllChains() { return RemoveChains(*SystemFirewall(), {}, nullptr, nullptr); }

int RemoveLeftChains() {
    return RemoveChains(*SystemFirewall(), BoundQueues().value_or(std::set<uint16_t>{}), nullptr, nullptr);
}

}  // namespace netfilter
