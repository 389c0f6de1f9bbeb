// The message rings between two threads at full speed: every message arrives once, whole,
// in order, and the thread checker sees no race on the shared memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "netfilter/protocol.h"
#include "netfilter/rings.h"

namespace netfilter {
namespace {

std::vector<uint8_t> Message(uint32_t number, size_t size) {
    std::vector<uint8_t> m(size);
    for (size_t i = 0; i < size; ++i) m[i] = uint8_t(number * 31 + i);
    std::memcpy(m.data(), &number, 4);
    return m;
}

TEST(MessageRingTest, AWriterAndAReaderOnTwoThreadsLoseAndReorderNothing) {
    auto rings = SharedRings::Create();
    ASSERT_TRUE(rings);
    constexpr uint32_t kMessages = 50000;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (uint32_t i = 0; i < kMessages && !stop;) {
            if (rings->ToClient().Write(Message(i, 20 + i % 3000))) ++i;
            else std::this_thread::yield();
        }
    });
    std::vector<uint8_t> out(kMaxMessage);
    uint32_t next = 0;
    bool whole = true;
    while (next < kMessages && whole) {
        const long n = rings->FromDaemon().Read(out.data());
        if (n < 0) whole = false;
        if (n <= 0) {
            std::this_thread::yield();
            continue;
        }
        whole = std::vector<uint8_t>(out.begin(), out.begin() + n) == Message(next, 20 + next % 3000);
        ++next;
    }
    stop = true;
    writer.join();
    EXPECT_TRUE(whole) << "message " << next - 1;
    EXPECT_EQ(next, kMessages);
}

}  // namespace
}  // namespace netfilter
