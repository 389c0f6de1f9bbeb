#include "chains.h"

#include <cerrno>
#include <cstdio>
#include <tuple>
#include <vector>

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

std::string RemovalScript(const std::string& saved) {
    std::vector<std::string> chains, jumps;
    size_t at = 0;
    while (at < saved.size()) {
        size_t end = saved.find('\n', at);
        if (end == std::string::npos) end = saved.size();
        const std::string line = saved.substr(at, end - at);
        at = end + 1;
        if (line.rfind(std::string(":") + kChainPrefix, 0) == 0) {
            chains.push_back(line.substr(1, line.find(' ') - 1));
        } else if (line.rfind("-A ", 0) == 0 && line.find(std::string("-j ") + kChainPrefix) != std::string::npos &&
                   line.rfind(std::string("-A ") + kChainPrefix, 0) != 0) {
            jumps.push_back("-D " + line.substr(3));
        }
    }
    if (chains.empty() && jumps.empty()) return {};
    std::string script = "*mangle\n";
    for (const auto& jump : jumps) script += jump + "\n";
    for (const auto& chain : chains) script += "-F " + chain + "\n";
    for (const auto& chain : chains) script += "-X " + chain + "\n";
    return script + "COMMIT\n";
}

int RemoveAllChains(Firewall& firewall) {
    int result = 0;
    for (bool ipv6 : {false, true}) {
        const std::string script = RemovalScript(firewall.Save(ipv6));
        if (!script.empty())
            if (int rc = firewall.Restore(ipv6, script)) result = rc;
    }
    return result;
}

int RemoveAllChains() { return RemoveAllChains(*SystemFirewall()); }

}  // namespace netfilter
