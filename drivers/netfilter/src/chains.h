// The firewall side of a filter: the chains of the mangle table that divert what its program
// can accept to its kernel queues, and their removal.
//
// A started filter gets a chain per hook its program can match at (VNETFLT-<n>-IN from
// INPUT, -OUT from OUTPUT, -FWD from FORWARD), in iptables and ip6tables: first a rule that
// returns the packets the daemon sent itself (its firewall mark), then one queue rule per way
// the program can accept there (kernel_match.h), each jumping to NFQUEUE with
// --queue-bypass, so that traffic flows while no daemon listens.
//
// The tables are reached through Firewall, so that the scripts and their order are tested
// without root. Not thread-safe: the daemon's loop uses it alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "netfilter/filter_program.h"
#include "netfilter/protocol.h"

namespace netfilter {

// The mangle tables of the daemon's network namespace.
class Firewall {
public:
    virtual ~Firewall() = default;
    // Applies an iptables-restore script to the family's table without flushing the rest;
    // 0 or an errno value (the script is applied whole or not at all).
    virtual int Restore(bool ipv6, const std::string& script) = 0;
    // The family's mangle table as iptables-save prints it; empty when it cannot be read.
    virtual std::string Save(bool ipv6) = 0;
};

// iptables-restore --noflush and iptables-save (ip6tables- for IPv6), run by name.
std::unique_ptr<Firewall> SystemFirewall();

// The queues a filter's rules jump to: `count` numbers from `first` (more than one: spread
// by addresses, so that both directions of a connection share a queue).
struct QueueSpan {
    uint16_t first = 0;
    uint16_t count = 1;
};

// The chains of one started filter, installed and removed as a whole.
class FilterChains {
public:
    FilterChains(Firewall& firewall, uint32_t filter) : firewall_(firewall), filter_(filter) {}
    ~FilterChains() { Remove(); }
    FilterChains(const FilterChains&) = delete;
    FilterChains& operator=(const FilterChains&) = delete;

    // Installs the chains the program needs (none for a program that can accept nothing);
    // 0, or an errno value with nothing left installed.
    int Install(std::span<const Instruction> program, const LayerNeeds& needs, QueueSpan queues);
    // Removes what Install put in place; nothing when there is none.
    void Remove();

private:
    Firewall& firewall_;
    uint32_t filter_;
    std::string removal4_, removal6_;  // the scripts that undo what is installed
};

// The filters whose chains a table holds (as Firewall::Save gives it), each with the queue
// numbers its queue rules jump to.
using ChainQueues = std::map<uint32_t, std::set<uint16_t>>;
ChainQueues FiltersIn(const std::string& saved);

// The script that removes the chains of the filters in `filters` (every chain of the daemon
// when null), and the jumps to them, from a table as Firewall::Save gives it; empty when
// there is none.
std::string RemovalScript(const std::string& saved, const std::set<uint32_t>* filters = nullptr);

// Removes the chains of the daemon from both families (those of the filters in `among` only,
// when given), but those of a filter with a rule that jumps to a queue in `bound`: a daemon
// that was killed leaves its client's handed queue bound to the client's copy of the socket,
// where the client judges on, and without the chains that traffic would pass unjudged. The
// filters kept go to `kept`, each with its queues. 0 or an errno value.
int RemoveChains(Firewall& firewall, const std::set<uint16_t>& bound, const std::set<uint32_t>* among,
                 ChainQueues* kept);

}  // namespace netfilter
