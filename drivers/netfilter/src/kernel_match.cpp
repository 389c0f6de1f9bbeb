#include "netfilter/kernel_match.h"

#include <algorithm>
#include <array>
#include <bit>
#include <set>

#include "field_test.h"
#include "netfilter/filter_program.h"

namespace netfilter {
namespace {

// Transport protocols a path may still have, as bits.
enum : uint8_t { kTcp = 1, kUdp = 2, kIcmp = 4, kIcmpv6 = 8, kOtherProtocol = 16 };

uint8_t ProtocolNumber(uint8_t bit) {
    switch (bit) {
        case kTcp: return 6;
        case kUdp: return 17;
        case kIcmp: return 1;
        case kIcmpv6: return 58;
    }
    return 0;
}

// The transport protocol a field's header is, or 0 for fields without one.
uint8_t FieldProtocolBit(uint8_t field) {
    if (field >= 30 && field <= 33) return kIcmp;
    if (field >= 34 && field <= 37) return kIcmpv6;
    if (field >= 38 && field <= 52) return kTcp;
    if (field >= 53 && field <= 57) return kUdp;
    return 0;
}
// The presence flags "icmp", "tcp", "udp", "icmpv6".
uint8_t PresenceBit(uint8_t field) {
    switch (field) {
        case 7: return kIcmp;
        case 8: return kTcp;
        case 9: return kUdp;
        case 10: return kIcmpv6;
    }
    return 0;
}

uint32_t FieldMax(uint8_t field) {
    switch (field) {
        case 0: case 1: case 2: case 5: case 6: case 7: case 8: case 9: case 10: case 15: case 16:
        case 43: case 44: case 45: case 46: case 47: case 48:
            return 1;
        case 11: case 42: return 15;
        case 12: case 18: case 19: case 23: case 26: case 27: case 30: case 31: case 34: case 35:
            return 255;
        case 17: return 8191;
        case 24: return 0xFFFFF;
        case 3: case 4: case 21: case 22: case 33: case 37: case 40: case 41:
            return 0xFFFFFFFF;
    }
    return 65535;
}

// The values of a field that a test outcome allows: a closed range less some points.
struct ValueSet {
    uint32_t low = 0, high = 0;
    std::set<uint32_t> excluded;

    static ValueSet Of(uint8_t field) { return {0, FieldMax(field), {}}; }
    bool Empty() const { return low > high; }
    bool Full(uint8_t field) const { return low == 0 && high == FieldMax(field) && excluded.empty(); }

    // Keeps what the test, with the given outcome, lets through.
    void Apply(uint8_t test, uint32_t arg, bool outcome) {
        if (Empty()) return;
        if (test <= 1) {
            // "==" holding and "!=" failing pin the value; the opposite cases remove one.
            if ((test == 0) == outcome) {
                const bool inside = arg >= low && arg <= high && !excluded.count(arg);
                low = inside ? arg : 1;
                high = inside ? arg : 0;
                excluded.clear();
            } else {
                excluded.insert(arg);
            }
        } else {
            // The orderings keep one side of the argument.
            int64_t from = 0, to = 0xFFFFFFFF;
            const int64_t a = arg;
            switch (test) {
                case 2: (outcome ? to : from) = outcome ? a - 1 : a; break;
                case 3: (outcome ? to : from) = outcome ? a : a + 1; break;
                case 4: (outcome ? from : to) = outcome ? a + 1 : a; break;
                default: (outcome ? from : to) = outcome ? a : a - 1; break;
            }
            if (to < int64_t(low) || from > int64_t(high) || from > to) {
                low = 1, high = 0;
                return;
            }
            low = uint32_t(std::max<int64_t>(low, from));
            high = uint32_t(std::min<int64_t>(high, to));
        }
        while (!Empty() && excluded.count(low)) ++low;
        while (!Empty() && excluded.count(high)) --high;
        std::erase_if(excluded, [&](uint32_t v) { return v < low || v > high; });
    }
};

struct Literal {
    uint8_t field, test;
    uint32_t arg;
    bool outcome;
};

class PathWalk {
  public:
    PathWalk(std::span<const Instruction> program, Hook hook, bool ipv6)
        : program_(program), hook_(hook), ipv6_(ipv6) {}

    std::vector<KernelRule> Rules() {
        std::vector<Literal> path;
        Walk(0, path);
        if (exhausted_) return {KernelRule{}};
        return Simplified();
    }

  private:
    // The value of the fields that the hook and family fix; nothing for the others.
    std::optional<uint32_t> Known(uint8_t field) const {
        switch (field) {
            case 0: return 0;
            case 1: return hook_ == Hook::Inbound ? 1 : 0;
            case 2: return hook_ == Hook::Inbound ? 0 : 1;
            case 5: return ipv6_ ? 0 : 1;
            case 6: return ipv6_ ? 1 : 0;
            case 7: return ipv6_ ? std::optional<uint32_t>(0) : std::nullopt;
            case 10: return ipv6_ ? std::nullopt : std::optional<uint32_t>(0);
        }
        return std::nullopt;
    }
    // A test that cannot come out so at this hook and family: a known field's, or a
    // holding test of a header the family never has (such a test always fails).
    bool Impossible(const Literal& l) const {
        if (auto value = Known(l.field)) return TestHolds(l.test, *value, l.arg) != l.outcome;
        const bool otherFamily = (l.field >= 11 && l.field <= 22 && ipv6_) ||
                                 (l.field >= 23 && l.field <= 29 && !ipv6_) ||
                                 (l.field >= 30 && l.field <= 33 && ipv6_) ||
                                 (l.field >= 34 && l.field <= 37 && !ipv6_);
        return otherFamily && l.outcome;
    }

    void Walk(uint16_t at, std::vector<Literal>& path) {
        if (exhausted_) return;
        if (at == kAccept) return Leaf(path);
        if (at >= program_.size()) return;
        if (++steps_ > kMaxPathSteps) {
            exhausted_ = true;
            return;
        }
        const Instruction& in = program_[at];
        for (bool outcome : {true, false}) {
            const Literal l{in.field, in.test, in.arg[0], outcome};
            if (Impossible(l)) continue;
            path.push_back(l);
            Walk(outcome ? in.success : in.failure, path);
            path.pop_back();
        }
    }

    static bool Tracked(uint8_t field) {
        return field == 38 || field == 39 || field == 52 || field == 53 || field == 54 || field == 57;
    }

    void Leaf(const std::vector<Literal>& path) {
        uint8_t protocols = uint8_t(kTcp | kUdp | kOtherProtocol | (ipv6_ ? kIcmpv6 : kIcmp));
        // First the protocol: presence flags, and every test of a transport field that holds.
        for (const Literal& l : path) {
            if (uint8_t bit = PresenceBit(l.field)) {
                const bool present = TestHolds(l.test, 1, l.arg) == l.outcome;
                const bool absent = TestHolds(l.test, 0, l.arg) == l.outcome;
                if (!present) protocols &= uint8_t(~bit);
                if (!absent) protocols &= bit;
            } else if (uint8_t bit = FieldProtocolBit(l.field); bit && l.outcome) {
                protocols &= bit;
            }
        }
        if (protocols == 0) return;
        // Then the values. A test that fails says something only where its header is
        // certainly there; elsewhere it may have failed for the header's absence.
        std::array<std::optional<ValueSet>, kFieldCount> values;
        for (const Literal& l : path) {
            const uint8_t bit = FieldProtocolBit(l.field);
            if (bit == 0 || (!l.outcome && protocols != bit)) continue;
            if (l.field == 28 || l.field == 29) continue;
            auto& set = values[l.field];
            if (!set) set = ValueSet::Of(l.field);
            set->Apply(l.test, l.arg, l.outcome);
            if (set->Empty()) return;
        }

        KernelRule rule;
        const uint8_t known = protocols & uint8_t(~kOtherProtocol);
        const uint8_t all = uint8_t(kTcp | kUdp | kOtherProtocol | (ipv6_ ? kIcmpv6 : kIcmp));
        if (!(protocols & kOtherProtocol) && std::has_single_bit(known)) {
            rule.protocol = ProtocolNumber(known);
        } else if ((protocols & kOtherProtocol) && std::has_single_bit(uint8_t(all & ~protocols))) {
            rule.protocol = ProtocolNumber(uint8_t(all & ~protocols));
            rule.protocolNegated = true;
        }
        auto range = [&](uint8_t field) -> std::optional<ValueRange> {
            const auto& set = values[field];
            if (!set || set->Full(field)) return std::nullopt;
            if (set->low == 0 && set->high == FieldMax(field) && set->excluded.size() == 1)
                return ValueRange{*set->excluded.begin(), *set->excluded.begin(), true};
            return ValueRange{set->low, set->high, false};
        };
        if (rule.protocol == 6 && !rule.protocolNegated) {
            rule.sourcePorts = range(38);
            rule.destinationPorts = range(39);
        } else if (rule.protocol == 17 && !rule.protocolNegated) {
            rule.sourcePorts = range(53);
            rule.destinationPorts = range(54);
        }
        const uint8_t payloadField = rule.protocol == 6 ? 52 : rule.protocol == 17 ? 57 : 0;
        if (payloadField && !rule.protocolNegated && values[payloadField] && !values[payloadField]->Full(payloadField)) {
            const ValueSet& set = *values[payloadField];
            if (set.low != 0 || set.high != FieldMax(payloadField)) rule.payload.push_back({set.low, set.high, false});
            for (uint32_t v : set.excluded) rule.payload.push_back({v, v, true});
        }
        rules_.push_back(std::move(rule));
    }

    // Drops repeats and rules that a broader one of the same protocol covers, and adds the
    // later-fragment rules.
    std::vector<KernelRule> Simplified() const {
        auto bare = [](const KernelRule& r) {
            return !r.sourcePorts && !r.destinationPorts && r.payload.empty() && !r.laterFragments;
        };
        for (const KernelRule& r : rules_)
            if (bare(r) && r.protocol == 0) return {KernelRule{}};
        std::vector<KernelRule> out;
        for (const KernelRule& r : rules_) {
            const bool covered = std::any_of(rules_.begin(), rules_.end(), [&](const KernelRule& o) {
                return bare(o) && !bare(r) && o.protocol == r.protocol && o.protocolNegated == r.protocolNegated;
            });
            if (!covered && std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
        }
        std::vector<KernelRule> fragments;
        for (const KernelRule& r : out) {
            if (bare(r) || r.protocolNegated) continue;
            KernelRule f;
            f.protocol = r.protocol;
            f.laterFragments = true;
            if (std::find(fragments.begin(), fragments.end(), f) == fragments.end()) fragments.push_back(f);
        }
        out.insert(out.end(), fragments.begin(), fragments.end());
        return out;
    }

    std::span<const Instruction> program_;
    Hook hook_;
    bool ipv6_;
    size_t steps_ = 0;
    bool exhausted_ = false;
    std::vector<KernelRule> rules_;
};

// A classic BPF program under construction, with forward jumps to labels.
class Bpf {
  public:
    enum Label : int { kAcceptLabel = -1, kRejectLabel = -2 };
    static constexpr uint16_t kLdxMsh = 0xb1, kLdbInd = 0x50, kLdbAbs = 0x30, kLdhAbs = 0x28, kLdImm = 0x00,
                              kRshK = 0x74, kLshK = 0x64, kAddK = 0x04, kAddX = 0x0c, kSubX = 0x1c,
                              kTax = 0x07, kTxa = 0x87, kJa = 0x05, kJeqK = 0x15, kJgtK = 0x25,
                              kJgeK = 0x35, kJgeX = 0x3d, kRetK = 0x06;

    void Op(uint16_t code, uint32_t k = 0) { code_.push_back({code, 0, 0, k}); }
    // A conditional jump; a target is an instruction index, or a label of the end.
    void Jump(uint16_t code, uint32_t k, int onTrue, int onFalse) { code_.push_back({code, onTrue, onFalse, k}); }
    size_t Next() const { return code_.size(); }

    std::string Finish() {
        const size_t accept = code_.size(), reject = accept + 1;
        Op(kRetK, 1);
        Op(kRetK, 0);
        std::string out = std::to_string(code_.size());
        for (size_t i = 0; i < code_.size(); ++i) {
            auto offset = [&](int target) -> int {
                if (code_[i].code == kRetK) return 0;
                size_t to = target == kAcceptLabel ? accept : target == kRejectLabel ? reject : size_t(target);
                return int(to - i - 1);
            };
            const Insn& in = code_[i];
            uint32_t k = in.k;
            int jt = 0, jf = 0;
            if (in.code == kJa) {
                k = uint32_t(offset(in.jt));
            } else if ((in.code & 0x07) == 0x05) {
                jt = offset(in.jt);
                jf = offset(in.jf);
            }
            out += "," + std::to_string(in.code) + " " + std::to_string(jt) + " " + std::to_string(jf) + " " +
                   std::to_string(k);
        }
        return out;
    }

  private:
    struct Insn {
        uint16_t code;
        int jt, jf;
        uint32_t k;
    };
    std::vector<Insn> code_;
};

}  // namespace

std::vector<KernelRule> QueueRules(std::span<const Instruction> program, Hook hook, bool ipv6) {
    return PathWalk(program, hook, ipv6).Rules();
}

std::string PayloadBytecode(uint8_t protocol, bool ipv6, const std::vector<ValueRange>& ranges) {
    Bpf b;
    const bool tcp = protocol == 6;
    // X = the bytes of the headers, A = the packet's length.
    if (!ipv6) {
        b.Op(Bpf::kLdxMsh, 0);
        if (tcp) {
            b.Op(Bpf::kLdbInd, 12);
            b.Op(Bpf::kRshK, 4);
            b.Op(Bpf::kLshK, 2);
            b.Op(Bpf::kAddX);
        } else {
            b.Op(Bpf::kTxa);
            b.Op(Bpf::kAddK, 8);
        }
        b.Op(Bpf::kTax);
        b.Op(Bpf::kLdhAbs, 2);
    } else {
        // Extension headers would need a walk: such packets are left to the daemon.
        b.Op(Bpf::kLdbAbs, 6);
        b.Jump(Bpf::kJeqK, protocol, int(b.Next() + 1), Bpf::kAcceptLabel);
        if (tcp) {
            b.Op(Bpf::kLdbAbs, 40 + 12);
            b.Op(Bpf::kRshK, 4);
            b.Op(Bpf::kLshK, 2);
            b.Op(Bpf::kAddK, 40);
        } else {
            b.Op(Bpf::kLdImm, 48);
        }
        b.Op(Bpf::kTax);
        b.Op(Bpf::kLdhAbs, 4);
        b.Op(Bpf::kAddK, 40);
    }
    // A = the payload's length; a data offset past the end leaves none.
    const size_t jump = b.Next();
    b.Jump(Bpf::kJgeX, 0, int(jump + 1), int(jump + 3));
    b.Op(Bpf::kSubX);
    b.Jump(Bpf::kJa, 0, int(jump + 4), 0);
    b.Op(Bpf::kLdImm, 0);
    for (const ValueRange& r : ranges) {
        // Inside: low <= A <= high. A range that must not hold sends its inside to reject.
        const size_t at = b.Next();
        const size_t after = at + (r.low > 0 ? 2 : 1);
        const int inside = r.negated ? Bpf::kRejectLabel : int(after);
        const int outside = r.negated ? int(after) : Bpf::kRejectLabel;
        if (r.low > 0) b.Jump(Bpf::kJgeK, r.low, int(at + 1), outside);
        b.Jump(Bpf::kJgtK, r.high, outside, inside);
    }
    return b.Finish();
}

std::string RenderRule(const KernelRule& rule, bool ipv6) {
    std::string out;
    auto name = [&](uint8_t protocol) -> std::string {
        switch (protocol) {
            case 6: return "tcp";
            case 17: return "udp";
            case 1: return "icmp";
            case 58: return "ipv6-icmp";
        }
        return std::to_string(protocol);
    };
    if (rule.protocol != 0) out += std::string(rule.protocolNegated ? "! " : "") + "-p " + name(rule.protocol);
    if (rule.laterFragments) {
        out += ipv6 ? " -m frag" : " -f";
        return out;
    }
    auto ports = [](const char* option, const ValueRange& r) {
        std::string text = r.low == r.high ? std::to_string(r.low) : std::to_string(r.low) + ":" + std::to_string(r.high);
        return std::string(r.negated ? " !" : "") + " " + option + " " + text;
    };
    if (rule.sourcePorts || rule.destinationPorts) {
        out += " -m " + name(rule.protocol);
        if (rule.sourcePorts) out += ports("--sport", *rule.sourcePorts);
        if (rule.destinationPorts) out += ports("--dport", *rule.destinationPorts);
    }
    if (!rule.payload.empty())
        out += " -m bpf --bytecode \"" + PayloadBytecode(rule.protocol, ipv6, rule.payload) + "\"";
    if (!out.empty() && out[0] == ' ') out.erase(0, 1);
    return out;
}

}  // namespace netfilter
