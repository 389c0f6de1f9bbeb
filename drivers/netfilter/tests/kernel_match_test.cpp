// The queue rules derived from filter programs: what they say for the web filter's program
// and a few shapes, and, over a table of programs and packets, that every packet a program
// accepts is matched by one of its rules (the kernel must never keep back a packet the
// program wants), while the web program's rules let through what it never takes.
// The rules are checked by a small model of the kernel's matches, the bpf match by a
// classic BPF interpreter.
#include "netfilter/kernel_match.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "netfilter/filter_program.h"
#include "support/programs.h"

namespace {

using namespace netfilter;
using netfilter_testing::kWebProgram;

// Programs of a few shapes, each named by what it accepts (field numbers as the device
// defines them: 1 inbound, 2 outbound, 5 IPv4, 6 IPv6, 7 ICMP, 8 TCP, 9 UDP, 10 ICMPv6, 18 TTL,
// 38/39 TCP ports, 47 SYN, 52 TCP payload length, 53/54 UDP ports, 57 UDP payload length).
const std::vector<Instruction> kAll = {{0, 0, 129, 130, {}}};
const std::vector<Instruction> kNone = {{0, 1, 129, 130, {}}};
const std::vector<Instruction> kTcpWithoutSyn = {{8, 1, 1, 130, {}}, {47, 0, 129, 130, {}}};
const std::vector<Instruction> kNotTcp = {{8, 0, 129, 130, {}}};
const std::vector<Instruction> kIcmp = {{7, 1, 129, 130, {}}};
const std::vector<Instruction> kInboundUdp = {{1, 1, 1, 130, {}}, {9, 1, 129, 130, {}}};
const std::vector<Instruction> kUdpNotTo53 = {{54, 1, 129, 130, {53, 0, 0, 0}}};
const std::vector<Instruction> kTcpFrom22To1000s = {
    {39, 5, 1, 130, {1000, 0, 0, 0}}, {39, 2, 2, 130, {2000, 0, 0, 0}}, {38, 0, 129, 130, {22, 0, 0, 0}}};
const std::vector<Instruction> kTcpTo80OrTcp = {{39, 0, 129, 1, {80, 0, 0, 0}}, {8, 1, 129, 130, {}}};
const std::vector<Instruction> kUdpTo53And54 = {{54, 0, 1, 130, {53, 0, 0, 0}}, {54, 0, 129, 130, {54, 0, 0, 0}}};

// --- packets ------------------------------------------------------------------------------

struct Packet {
    std::vector<uint8_t> bytes;
    bool ipv6 = false;
    std::string what;
};

std::vector<uint8_t> Transport(uint8_t protocol, uint16_t source, uint16_t destination, size_t payload,
                               uint8_t dataOffset = 5) {
    std::vector<uint8_t> t;
    if (protocol == 6) {
        t.assign(size_t(dataOffset) * 4 + payload, 0x61);
        t[12] = uint8_t(dataOffset << 4);
        t[13] = 0x18;
    } else if (protocol == 17) {
        t.assign(8 + payload, 0x62);
        t[4] = uint8_t(t.size() >> 8), t[5] = uint8_t(t.size());
    } else {
        t.assign(8 + payload, 0);
        return t;
    }
    t[0] = uint8_t(source >> 8), t[1] = uint8_t(source);
    t[2] = uint8_t(destination >> 8), t[3] = uint8_t(destination);
    return t;
}

Packet V4(uint8_t protocol, std::vector<uint8_t> transport, size_t options = 0, uint16_t fragment = 0) {
    std::vector<uint8_t> b(20 + options, 0);
    b[0] = uint8_t(0x40 | ((20 + options) / 4));
    b[6] = uint8_t(fragment >> 8), b[7] = uint8_t(fragment);
    b[8] = 64;
    b[9] = protocol;
    b[12] = 198, b[13] = 18, b[15] = 1;
    b[16] = 198, b[17] = 18, b[19] = 2;
    b.insert(b.end(), transport.begin(), transport.end());
    b[2] = uint8_t(b.size() >> 8), b[3] = uint8_t(b.size());
    return {b, false, ""};
}

Packet V6(uint8_t protocol, std::vector<uint8_t> transport, bool hopByHop = false) {
    std::vector<uint8_t> b(40, 0);
    b[0] = 0x60;
    b[6] = hopByHop ? 0 : protocol;
    b[7] = 64;
    b[23] = 1, b[39] = 2;
    if (hopByHop) b.insert(b.end(), {protocol, 0, 0, 0, 0, 0, 0, 0});
    b.insert(b.end(), transport.begin(), transport.end());
    b[4] = uint8_t((b.size() - 40) >> 8), b[5] = uint8_t(b.size() - 40);
    return {b, true, ""};
}

std::vector<Packet> Packets() {
    std::vector<Packet> out;
    auto add = [&](Packet p, std::string what) {
        p.what = std::move(what);
        out.push_back(std::move(p));
    };
    for (bool six : {false, true}) {
        const std::string family = six ? "v6 " : "v4 ";
        for (uint16_t port : {22, 53, 55, 60, 80, 443, 1000}) {
            for (size_t payload : {0, 1, 3, 5, 100, 150}) {
                for (uint8_t offset : {5, 8}) {
                    auto tcp = Transport(6, 40000, port, payload, offset);
                    add(six ? V6(6, tcp) : V4(6, tcp), family + "tcp to " + std::to_string(port) + " payload " +
                                                           std::to_string(payload) + " doff " + std::to_string(offset));
                    auto back = Transport(6, port, 40000, payload, offset);
                    add(six ? V6(6, back) : V4(6, back), family + "tcp from " + std::to_string(port));
                }
                auto udp = Transport(17, 40000, port, payload);
                add(six ? V6(17, udp) : V4(17, udp), family + "udp to " + std::to_string(port) + " payload " +
                                                         std::to_string(payload));
                add(six ? V6(17, Transport(17, port, 40000, payload)) : V4(17, Transport(17, port, 40000, payload)),
                    family + "udp from " + std::to_string(port));
            }
        }
        add(six ? V6(58, Transport(58, 0, 0, 4)) : V4(1, Transport(1, 0, 0, 4)), family + "icmp");
        add(six ? V6(47, std::vector<uint8_t>(12, 0)) : V4(47, std::vector<uint8_t>(12, 0)), family + "gre");
    }
    add(V4(17, Transport(17, 40000, 53, 10), 8), "v4 options udp 53");
    add(V4(6, Transport(6, 40000, 80, 3), 12), "v4 options tcp 80 payload 3");
    add(V4(6, Transport(6, 40000, 80, 0, 8), 12), "v4 options tcp 80 no payload");
    add(V6(17, Transport(17, 40000, 53, 10), true), "v6 hop-by-hop udp 53");
    add(V6(6, Transport(6, 40000, 80, 0), true), "v6 hop-by-hop tcp 80 no payload");
    // A later fragment: its first bytes are data, not a transport header.
    add(V4(17, {0x9c, 0x40, 0x00, 0x35, 0, 30, 0, 0, 1, 2, 3, 4}, 0, 0x0003), "v4 later fragment, 53 in its data");
    add(V4(6, std::vector<uint8_t>(40, 0x50), 0, 0x2010), "v4 later tcp fragment");
    return out;
}

// --- a model of the kernel's matches --------------------------------------------------------

// Classic BPF as xt_bpf runs it on the packet from its IP header; a load outside it ends
// the program with 0.
uint32_t RunBpf(const std::string& bytecode, const std::vector<uint8_t>& p) {
    std::istringstream in(bytecode);
    size_t count;
    char comma;
    in >> count;
    struct Insn {
        uint32_t code, jt, jf, k;
    };
    std::vector<Insn> code(count);
    for (Insn& i : code) in >> comma >> i.code >> i.jt >> i.jf >> i.k;
    uint32_t a = 0, x = 0;
    auto at = [&](size_t offset, size_t size, uint32_t& out) {
        if (offset + size > p.size()) return false;
        out = 0;
        for (size_t i = 0; i < size; ++i) out = out << 8 | p[offset + i];
        return true;
    };
    for (size_t pc = 0; pc < code.size(); ++pc) {
        const Insn& i = code[pc];
        uint32_t v = 0;
        switch (i.code) {
            case 0xb1:
                if (!at(i.k, 1, v)) return 0;
                x = (v & 0xf) * 4;
                break;
            case 0x50: if (!at(x + i.k, 1, a)) return 0; break;
            case 0x30: if (!at(i.k, 1, a)) return 0; break;
            case 0x28: if (!at(i.k, 2, a)) return 0; break;
            case 0x00: a = i.k; break;
            case 0x74: a >>= i.k; break;
            case 0x64: a <<= i.k; break;
            case 0x04: a += i.k; break;
            case 0x0c: a += x; break;
            case 0x1c: a -= x; break;
            case 0x07: x = a; break;
            case 0x87: a = x; break;
            case 0x05: pc += i.k; break;
            case 0x15: pc += a == i.k ? i.jt : i.jf; break;
            case 0x25: pc += a > i.k ? i.jt : i.jf; break;
            case 0x35: pc += a >= i.k ? i.jt : i.jf; break;
            case 0x3d: pc += a >= x ? i.jt : i.jf; break;
            case 0x06: return i.k;
            default: ADD_FAILURE() << "opcode " << i.code; return 0;
        }
    }
    return 0;
}

bool RuleMatches(const KernelRule& rule, const Packet& packet) {
    const auto& b = packet.bytes;
    uint8_t protocol;
    size_t transport;
    bool laterFragment = false, fragmented = false;
    if (!packet.ipv6) {
        protocol = b[9];
        transport = size_t(b[0] & 0x0F) * 4;
        fragmented = laterFragment = ((b[6] << 8 | b[7]) & 0x1FFF) != 0;
    } else {
        protocol = b[6];
        transport = 40;
        while (protocol == 0 || protocol == 44) {
            fragmented = fragmented || protocol == 44;
            protocol = b[transport];
            transport += 8;
        }
    }
    if (rule.protocol != 0 && (protocol == rule.protocol) == rule.protocolNegated) return false;
    if (rule.laterFragments) return packet.ipv6 ? fragmented : laterFragment;
    if ((rule.sourcePorts || rule.destinationPorts) && laterFragment) return false;
    auto port = [&](size_t at, const ValueRange& r) {
        const uint32_t v = uint32_t(b[transport + at] << 8 | b[transport + at + 1]);
        return (v >= r.low && v <= r.high) != r.negated;
    };
    if (rule.sourcePorts && !port(0, *rule.sourcePorts)) return false;
    if (rule.destinationPorts && !port(2, *rule.destinationPorts)) return false;
    if (!rule.payload.empty() && RunBpf(PayloadBytecode(rule.protocol, packet.ipv6, rule.payload), b) == 0)
        return false;
    return true;
}

bool AnyMatches(const std::vector<KernelRule>& rules, const Packet& packet) {
    for (const KernelRule& rule : rules)
        if (RuleMatches(rule, packet)) return true;
    return false;
}

std::vector<std::string> Rendered(const std::vector<Instruction>& program, Hook hook, bool ipv6) {
    std::vector<std::string> out;
    for (const KernelRule& rule : QueueRules(program, hook, ipv6)) out.push_back(RenderRule(rule, ipv6));
    return out;
}

TEST(KernelMatch, RulesOfPrograms) {
    const std::string dnsPayload =
        "-m bpf --bytecode \"" + PayloadBytecode(17, false, {{1, 65535, false}}) + "\"";
    const std::string httpPayload4 =
        "-m bpf --bytecode \"" + PayloadBytecode(6, false, {{1, 65535, false}}) + "\"";
    const std::string httpPayload6 =
        "-m bpf --bytecode \"" + PayloadBytecode(6, true, {{1, 65535, false}}) + "\"";
    struct Case {
        const char* what;
        const std::vector<Instruction>& program;
        Hook hook;
        bool ipv6;
        std::vector<std::string> rules;
    };
    const Case cases[] = {
        {"web, outbound", kWebProgram, Hook::Outbound, false,
         {"-p udp -m udp --dport 53 " + dnsPayload, "-p tcp -m tcp --dport 80 " + httpPayload4, "-p udp -f",
          "-p tcp -f"}},
        {"web, inbound", kWebProgram, Hook::Inbound, false, {"-p tcp -m tcp --dport 80 " + httpPayload4, "-p tcp -f"}},
        {"web, outbound IPv6", kWebProgram, Hook::Outbound, true,
         {"-p tcp -m tcp --dport 80 " + httpPayload6, "-p tcp -m frag"}},
        {"all", kAll, Hook::Inbound, false, {""}},
        {"none", kNone, Hook::Outbound, false, {}},
        {"TCP without SYN", kTcpWithoutSyn, Hook::Outbound, false, {"-p tcp"}},
        {"not TCP", kNotTcp, Hook::Outbound, true, {"! -p tcp"}},
        {"ICMP", kIcmp, Hook::Outbound, false, {"-p icmp"}},
        {"ICMP over IPv6", kIcmp, Hook::Outbound, true, {}},
        {"inbound UDP, outbound", kInboundUdp, Hook::Outbound, false, {}},
        {"UDP not to 53", kUdpNotTo53, Hook::Forward, false, {"-p udp -m udp ! --dport 53", "-p udp -f"}},
        {"TCP from 22 to 1000-1999", kTcpFrom22To1000s, Hook::Outbound, false,
         {"-p tcp -m tcp --sport 22 --dport 1000:1999", "-p tcp -f"}},
        // A failing test says something once its header is certainly there.
        {"TCP to 80, or TCP", kTcpTo80OrTcp, Hook::Outbound, false,
         {"-p tcp -m tcp --dport 80", "-p tcp -m tcp ! --dport 80", "-p tcp -f"}},
        {"UDP to 53 and to 54", kUdpTo53And54, Hook::Outbound, false, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Rendered(c.program, c.hook, c.ipv6), c.rules) << c.what;

    // A program with more paths than the walk allows gets one rule that takes everything.
    std::vector<Instruction> wide;
    for (uint16_t i = 0; i < 126; ++i) wide.push_back({39, 0, uint16_t(i + 1), uint16_t(i + 1), {i, 0, 0, 0}});
    wide.push_back({8, 1, kAccept, kReject, {}});
    ASSERT_TRUE(ValidateProgram(wide));
    EXPECT_EQ(Rendered(wide, Hook::Outbound, false), std::vector<std::string>{""});
}

TEST(KernelMatch, EveryAcceptedPacketIsQueuedAndTheServiceRulesTakeNothingElse) {
    const std::vector<std::vector<Instruction>> programs = {
        kWebProgram,
        {{39, 0, 129, 1, {80, 0, 0, 0}}, {53, 2, 129, 130, {1024, 0, 0, 0}}},  // TCP to 80 or UDP from below 1024
        {{8, 0, 1, 130, {}}, {9, 0, 129, 130, {}}},                             // neither TCP nor UDP
        // TCP with at least 5 bytes of data, or UDP without data
        {{8, 1, 1, 2, {}}, {52, 5, 129, 130, {5, 0, 0, 0}}, {57, 0, 129, 130, {}}},
        {{7, 1, 129, 1, {}}, {10, 1, 129, 130, {}}},                     // ICMP or ICMPv6
        {{1, 1, 1, 130, {}}, {38, 1, 129, 130, {22, 0, 0, 0}}},          // inbound TCP not from 22
        // UDP to 53 to 60 but not 55
        {{54, 5, 1, 130, {53, 0, 0, 0}}, {54, 3, 2, 130, {60, 0, 0, 0}}, {54, 1, 129, 130, {55, 0, 0, 0}}},
        {{18, 4, 1, 130, {3, 0, 0, 0}}, {8, 1, 129, 130, {}}},                    // TCP with a TTL above 3
        {{52, 4, 129, 1, {}}, {57, 4, 129, 130, {100, 0, 0, 0}}},                 // TCP with data or UDP with 101 bytes
        {{52, 1, 1, 130, {3, 0, 0, 0}}, {39, 2, 129, 130, {100, 0, 0, 0}}},       // TCP to below 100 without 3 bytes of data
        {{54, 1, 129, 1, {53, 0, 0, 0}}, {6, 1, 129, 130, {}}},                   // anything but UDP to 53, or IPv6
    };
    const std::vector<Packet> packets = Packets();
    for (const std::vector<Instruction>& program : programs) {
        const bool web = &program == &programs.front();
        for (Hook hook : {Hook::Inbound, Hook::Outbound, Hook::Forward}) {
            const PacketContext context{uint8_t(hook == Hook::Inbound ? 1 : 0), 1, 0, 7};
            for (bool ipv6 : {false, true}) {
                const auto rules = QueueRules(program, hook, ipv6);
                for (const Packet& p : packets) {
                    if (p.ipv6 != ipv6) continue;
                    const bool accepted = Matches(program, p.bytes, context);
                    const bool queued = AnyMatches(rules, p);
                    const size_t index = size_t(&program - programs.data());
                    if (accepted) EXPECT_TRUE(queued) << "program " << index << " hook " << int(hook) << ": " << p.what;
                    // The web program's rules are exact for whole packets without extension
                    // headers (behind those the payload test is left to the daemon).
                    const bool plain = p.what.find("fragment") == std::string::npos &&
                                       p.what.find("hop-by-hop") == std::string::npos;
                    if (web && plain)
                        EXPECT_EQ(queued, accepted) << "hook " << int(hook) << ": " << p.what;
                }
            }
        }
    }
}

}  // namespace
