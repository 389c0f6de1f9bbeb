// Stand-ins for the daemon's roles at the kernel's edge, for tests without root: a kernel
// that hands out the packets a test queues and records verdicts and new packets, and a
// firewall that records the scripts it is given.
#pragma once

#include <sys/eventfd.h>

#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chains.h"
#include "kernel_queue.h"

namespace netfilter_testing {

class FakeKernel final : public netfilter::PacketKernel {
public:
    struct Queued {
        uint16_t queue;
        uint32_t id;
        netfilter::Hook hook;
        std::vector<uint8_t> bytes;
        bool loopback = false;
    };
    std::deque<Queued> queued;
    std::set<uint16_t> open, refused;
    std::vector<netfilter::KernelVerdict> verdicts;
    std::vector<std::vector<uint8_t>> injected;

    int Fd() const override { return -1; }
    bool OpenQueue(uint16_t number) override {
        if (refused.count(number)) return false;
        open.insert(number);
        return true;
    }
    void CloseQueue(uint16_t number) override { open.erase(number); }
    bool Read(int batches, const std::function<void(const netfilter::KernelPacket&)>& take, bool* drained) override {
        const bool any = !queued.empty();
        while (!queued.empty()) {
            const Queued q = std::move(queued.front());
            queued.pop_front();
            netfilter::KernelPacket p;
            p.queue = q.queue;
            p.id = q.id;
            p.hook = q.hook;
            p.outDevice = 2;
            p.loopback = q.loopback;
            p.bytes = q.bytes;
            take(p);
        }
        *drained = true;
        return any;
    }
    void Give(std::span<const netfilter::KernelVerdict> given) override {
        verdicts.insert(verdicts.end(), given.begin(), given.end());
    }
    std::vector<netfilter::Injection> Inject(std::span<const std::vector<uint8_t>> packets) override {
        std::vector<netfilter::Injection> outcomes;
        for (const auto& p : packets) {
            injected.push_back(p);
            outcomes.push_back({netfilter::Status::Success, uint32_t(p.size())});
        }
        return outcomes;
    }
    // Handed queues and senders: a stand-in descriptor each time, and the numbers handed and
    // taken back.
    std::vector<uint16_t> handed, takenBack;
    uint32_t handedLength = 0;
    platform::UniqueFd HandQueues(std::span<const uint16_t> numbers, uint32_t length) override {
        handed.assign(numbers.begin(), numbers.end());
        handedLength = length;
        return platform::UniqueFd(::eventfd(0, EFD_CLOEXEC));
    }
    platform::UniqueFd HandSender() override { return platform::UniqueFd(::eventfd(0, EFD_CLOEXEC)); }
    // What a take-back finds still queued and lets through (none: it cannot count them).
    std::optional<uint64_t> leftQueued = 0;
    std::optional<uint64_t> TakeBack(int, std::span<const uint16_t> numbers) override {
        takenBack.insert(takenBack.end(), numbers.begin(), numbers.end());
        return leftQueued;
    }
    // What the queues hold without a verdict (none: the table cannot be read).
    std::optional<uint64_t> waiting;
    std::optional<uint64_t> Waiting(std::span<const uint16_t>) override { return waiting; }
    std::vector<netfilter::KernelVerdict> TakeVerdicts() { return std::exchange(verdicts, {}); }
};

class FakeFirewall final : public netfilter::Firewall {
public:
    std::vector<std::pair<bool, std::string>> restored;  // family (ipv6), script
    bool refuseIpv6 = false;
    std::string saved4, saved6;

    int Restore(bool ipv6, const std::string& script) override {
        if (ipv6 && refuseIpv6 && script.find(":VNETFLT-") != std::string::npos) return 5;
        restored.emplace_back(ipv6, script);
        return 0;
    }
    std::string Save(bool ipv6) override { return ipv6 ? saved6 : saved4; }
    std::vector<std::pair<bool, std::string>> Take() { return std::exchange(restored, {}); }
};

}  // namespace netfilter_testing
