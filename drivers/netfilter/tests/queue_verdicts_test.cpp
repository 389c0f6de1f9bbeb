// The verdicts of one kernel queue, against a model of the kernel's queue: a batch verdict
// takes the queue's packets from the oldest on while their id is not after its id, as 32-bit
// serial numbers. Whatever the ids (across their wrap-around too), every accepted packet
// leaves, every dropped one is dropped, and none still undecided is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <random>
#include <vector>

#include "kernel_queue.h"

namespace netfilter {
namespace {

// The kernel's side: the ids it queued, oldest first, and what became of each.
struct ModelQueue {
    std::list<uint32_t> waiting;
    std::vector<uint32_t> accepted, dropped;

    static bool After(uint32_t id, uint32_t max) { return int32_t(id - max) > 0; }
    void Apply(const std::vector<KernelVerdict>& verdicts) {
        for (const KernelVerdict& v : verdicts) {
            if (v.upTo) {
                while (!waiting.empty() && !After(waiting.front(), v.id)) {
                    (v.accept ? accepted : dropped).push_back(waiting.front());
                    waiting.pop_front();
                }
                continue;
            }
            for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                if (*it != v.id) continue;
                (v.accept ? accepted : dropped).push_back(*it);
                waiting.erase(it);
                break;
            }
        }
    }
};

TEST(QueueVerdicts, ABatchAcceptsOnlyWhatLiesBeforeTheOldestUndecidedAcrossTheWrap) {
    struct Case {
        const char* what;
        uint32_t first;                 // the first id; the queue gets five in a row
        std::vector<int> undecided;     // positions left undecided
        std::vector<KernelVerdict> verdicts;
    };
    const uint32_t top = 0xFFFFFFFF;
    const Case cases[] = {
        // Accepts after the oldest undecided packet go one by one, the batch after them.
        {"no wrap", 10, {2, 4}, {{7, 13, true, false}, {7, 11, true, true}}},
        {"the wrap after the oldest undecided", top - 2, {1},
         {{7, top, true, false}, {7, 0, true, false}, {7, 1, true, false}, {7, top - 2, true, true}}},
        {"undecided on both sides of the wrap", top - 1, {1, 4},
         {{7, 0, true, false}, {7, 1, true, false}, {7, top - 1, true, true}}},
        {"the undecided one after the wrap", top - 1, {4}, {{7, 1, true, true}}},
        {"nothing undecided", top - 1, {}, {{7, 2, true, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QueueVerdicts queue(7);
        ModelQueue kernel;
        std::vector<uint64_t> places;
        for (uint32_t i = 0; i < 5; ++i) {
            places.push_back(queue.Arrived(c.first + i));
            kernel.waiting.push_back(c.first + i);
        }
        for (int i = 0; i < 5; ++i)
            if (std::find(c.undecided.begin(), c.undecided.end(), i) == c.undecided.end()) queue.Accept(places[size_t(i)]);
        std::vector<KernelVerdict> out;
        queue.Flush(out);
        EXPECT_EQ(out, c.verdicts);
        kernel.Apply(out);
        EXPECT_EQ(kernel.waiting.size(), c.undecided.size()) << "an undecided packet was let go";
        EXPECT_EQ(kernel.accepted.size(), 5 - c.undecided.size()) << "an accepted packet was left held";
    }
}

TEST(QueueVerdicts, EveryPacketGetsItsOwnVerdictWhateverTheOrderOfDecisions) {
    std::mt19937 random(57);
    for (uint32_t first : {0u, 1000u, 0xFFFFFF00u, 0xFFFFFFF0u, 0x7FFFFFF0u}) {
        SCOPED_TRACE(first);
        QueueVerdicts queue(3);
        ModelQueue kernel;
        std::vector<std::pair<uint32_t, uint64_t>> open;  // id, place
        std::vector<uint32_t> accepted, dropped;
        uint32_t next = first;
        for (int turn = 0; turn < 200; ++turn) {
            std::vector<KernelVerdict> out;
            for (int n = int(random() % 5); n > 0; --n) {
                open.emplace_back(next, queue.Arrived(next));
                kernel.waiting.push_back(next++);
            }
            // Decide some of what is open, in any order, now and then by dropping.
            for (int n = int(random() % 5); n > 0 && !open.empty(); --n) {
                const size_t at = random() % open.size();
                if (random() % 4 == 0) {
                    queue.Drop(open[at].second, out);
                    dropped.push_back(open[at].first);
                } else {
                    queue.Accept(open[at].second);
                    accepted.push_back(open[at].first);
                }
                open.erase(open.begin() + long(at));
            }
            queue.Flush(out);
            kernel.Apply(out);
            ASSERT_EQ(kernel.waiting.size(), open.size()) << "turn " << turn;
        }
        std::vector<KernelVerdict> out;
        queue.DropAll(out);
        kernel.Apply(out);
        EXPECT_TRUE(kernel.waiting.empty());
        std::sort(accepted.begin(), accepted.end());
        std::sort(kernel.accepted.begin(), kernel.accepted.end());
        EXPECT_EQ(kernel.accepted, accepted);
        EXPECT_EQ(kernel.dropped.size(), dropped.size() + open.size());
        EXPECT_EQ(queue.TakeSkipped(), 0u) << "ids in a row skip none";
    }
}

// The kernel numbers a queue's packets as it sends them: an id it never sent (the reader's
// socket was full) is a packet that went past, counted across the wrap too.
TEST(QueueVerdicts, IdsTheKernelNeverSentAreCounted) {
    QueueVerdicts queue(7);
    const uint32_t top = 0xFFFFFFFF;
    for (uint32_t id : {top - 3, top - 2, top}) queue.Arrived(id);
    EXPECT_EQ(queue.TakeSkipped(), 1u);
    EXPECT_EQ(queue.TakeSkipped(), 0u) << "each counted once";
    for (uint32_t id : {2u, 3u}) queue.Arrived(id);
    EXPECT_EQ(queue.TakeSkipped(), 2u);
}

}  // namespace
}  // namespace netfilter
