#include "platform/wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/event.h"
#include "platform/shared_memory.h"

using namespace std::chrono_literals;
using platform::Event;
using platform::ResetMode;
using platform::Waitable;
using platform::WaitAny;

TEST(EventTest, ManualResetStaysSignalledUntilReset) {
    Event event(ResetMode::kManual);
    EXPECT_FALSE(event.Wait(0ms));
    EXPECT_TRUE(event.Set());
    EXPECT_TRUE(event.Set());
    EXPECT_TRUE(event.Wait(0ms));
    EXPECT_TRUE(event.Wait(0ms));
    EXPECT_TRUE(event.Reset());
    EXPECT_FALSE(event.Wait(0ms));
    EXPECT_TRUE(event.Reset());  // resetting a clear event is fine
}

TEST(EventTest, AutoResetIsConsumedByOneWait) {
    Event event(ResetMode::kAuto, /*initially_set=*/true);
    EXPECT_TRUE(event.Wait(0ms));
    EXPECT_FALSE(event.Wait(0ms));
    event.Set();
    event.Set();  // two sets before a wait are one signal
    EXPECT_TRUE(event.Wait(0ms));
    EXPECT_FALSE(event.Wait(0ms));
}

TEST(EventTest, MovedFromEventFailsQuietly) {
    Event event(ResetMode::kManual);
    Event other = std::move(event);
    EXPECT_FALSE(event.Set());
    EXPECT_FALSE(event.Reset());
    EXPECT_TRUE(other.Set());
}

TEST(WaitAnyTest, LowestReadyIndexWins) {
    Event first(ResetMode::kManual), second(ResetMode::kAuto);
    second.Set();
    const std::vector<Waitable> set{first.AsWaitable(), second.AsWaitable()};
    EXPECT_EQ(WaitAny(set, 0ms), 1);
    EXPECT_EQ(WaitAny(set, 0ms), platform::kWaitTimeout);  // the auto-reset one was consumed
    first.Set();
    second.Set();
    EXPECT_EQ(WaitAny(set, 0ms), 0);
    EXPECT_EQ(WaitAny(set, 0ms), 0);  // manual: still set; the auto event is left signalled
    first.Reset();
    EXPECT_EQ(WaitAny(set, 0ms), 1);
}

TEST(WaitAnyTest, FailsOnEmptyNegativeOrClosedDescriptors) {
    EXPECT_EQ(WaitAny({}, 0ms), platform::kWaitFailed);
    const Waitable negative{-1, 1, false};
    EXPECT_EQ(WaitAny({&negative, 1}, 0ms), platform::kWaitFailed);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    const Waitable closed = Waitable::Readable(fds[0]);
    EXPECT_EQ(WaitAny({&closed, 1}, 0ms), platform::kWaitFailed);
}

TEST(WaitAnyTest, SocketBesideStopEvent) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    Event stop(ResetMode::kManual);
    const std::vector<Waitable> set{Waitable::Readable(pair[0]), stop.AsWaitable()};
    EXPECT_EQ(WaitAny(set, 10ms), platform::kWaitTimeout);
    ASSERT_EQ(::send(pair[1], "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(WaitAny(set, 0ms), 0);
    stop.Set();
    EXPECT_EQ(WaitAny(set, 0ms), 0);  // data first: the socket has priority by its place
    char byte;
    ASSERT_EQ(::recv(pair[0], &byte, 1, 0), 1);
    EXPECT_EQ(WaitAny(set, 0ms), 1);
    ::close(pair[1]);  // a vanished peer reads as ready, so the owner finds the hang-up
    stop.Reset();
    EXPECT_EQ(WaitAny(set, 0ms), 0);
    ::close(pair[0]);
}

TEST(SharedMemoryTest, SharedBetweenMappingsAndPrivateToOwner) {
    const std::string name = "/velnor-test-shm-" + std::to_string(::getpid());
    {
        auto a = platform::SharedMemory::OpenOrCreate(name, 64);
        auto b = platform::SharedMemory::OpenOrCreate(name, 64);
        static_cast<char*>(a.Data())[5] = 42;
        EXPECT_EQ(static_cast<char*>(b.Data())[5], 42);
        EXPECT_EQ(static_cast<char*>(b.Data())[6], 0);
    }
    EXPECT_TRUE(platform::RemoveSharedMemory(name));
    EXPECT_FALSE(platform::RemoveSharedMemory(name));
    EXPECT_THROW(platform::SharedMemory::OpenOrCreate("no-slash", 8), std::system_error);
    EXPECT_THROW(platform::SharedMemory::OpenOrCreate("/a/b", 8), std::system_error);
}
