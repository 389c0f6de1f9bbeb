// The kernel's share of a filter program: the matches of the queue rules, so that only
// packets the program can accept leave the kernel.
//
// Every path of the program that reaches accept becomes one rule (for a hook and a
// family): its tests of direction, family, protocol, ports and payload length become the
// rule's matches, and every other test is left to the daemon, which still runs the whole
// program on what arrives. The rules of a hook and family together match every packet the
// program can accept there (they may match more, never less). Later fragments, whose
// transport header the kernel cannot see, get a rule of their own wherever a rule needs
// ports or a payload length.
//
// Pure and bounded: the walk over the paths stops after kMaxPathSteps instructions, and a
// program with more paths than that gets one rule that matches everything at the hook.
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "netfilter/protocol.h"

namespace netfilter {

enum class Hook : uint8_t { Inbound, Outbound, Forward };

inline constexpr size_t kMaxPathSteps = 4096;

// A closed range of a port or a payload length; `negated` matches what lies outside it.
struct ValueRange {
    uint32_t low = 0, high = 0;
    bool negated = false;
    bool operator==(const ValueRange&) const = default;
};

struct KernelRule {
    uint8_t protocol = 0;  // IP protocol number (1, 6, 17 or 58); 0: any
    bool protocolNegated = false;
    std::optional<ValueRange> sourcePorts, destinationPorts;
    std::vector<ValueRange> payload;  // transport payload lengths, each must hold
    bool laterFragments = false;      // matches the later fragments of `protocol` instead
    bool operator==(const KernelRule&) const = default;
};

// The rules whose union covers every packet the program accepts at the hook for IPv4
// (ipv6 false) or IPv6. Empty when it accepts none there. The program must have passed
// ValidateProgram.
std::vector<KernelRule> QueueRules(std::span<const Instruction> program, Hook hook, bool ipv6);

// The rule's matches in iptables (ip6tables) syntax, e.g. "-p udp -m udp --dport 53".
std::string RenderRule(const KernelRule& rule, bool ipv6);

// A classic BPF program (as iptables' bpf match takes it: "count,code jt jf k,...") that
// matches a TCP (protocol 6) or UDP (17) packet whose payload length lies in every range.
// An IPv6 packet with extension headers always matches.
std::string PayloadBytecode(uint8_t protocol, bool ipv6, const std::vector<ValueRange>& ranges);

}  // namespace netfilter
