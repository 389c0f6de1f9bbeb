#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/shared_memory.h"
#include "platform/testing/spawn.h"
#include "rwlock/rwlock.h"

using namespace std::chrono_literals;

namespace {

// What the two processes see of each other, in an anonymous shared mapping.
struct Board {
    std::atomic<int> child_ready{0};
    std::atomic<int> child_wrote{0};
    long counter = 0;  // changed only under the named lock's write hold
};

std::u16string LockName(const char* tail) {
    std::u16string name = u"rwlock-itest-";
    for (char c : std::to_string(::getpid()) + tail) name += static_cast<char16_t>(c);
    return name;
}

void RemoveLock(const std::u16string& name) {
    platform::RemoveSharedMemory("/velnor-rwlock-" + std::string(name.begin(), name.end()));
}

// Waits for the child for at most a while; a hung child is killed, never waited on forever.
int WaitForChild(pid_t child) {
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) return status;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

}  // namespace

TEST(RWLockProcessesTest, NamedLockExcludesTheOtherProcessesWriters) {
    void* memory =
        ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    Board* board = new (memory) Board();
    const std::u16string name = LockName("-writers");
    constexpr int kRounds = 20000;

    std::int64_t parent_word = 0;
    RWLockIPC lock(&parent_word, name.c_str());
    lock.StartWrite();

    // The child takes the lock itself, without an exec: safe only from a single thread.
    const pid_t child = testing_support::ForkSingleThreaded();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        std::int64_t child_word = 0;
        RWLockIPC mine(&child_word, name.c_str());  // the same lock, made afresh here
        board->child_ready = 1;
        mine.StartWrite();  // blocks until the parent's EndWrite
        board->child_wrote = 1;
        mine.EndWrite();
        for (int n = 0; n < kRounds; ++n) {
            mine.StartWrite();
            const long seen = board->counter;
            board->counter = seen + 1;
            mine.EndWrite();
        }
        ::_exit(0);
    }

    while (!board->child_ready.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(board->child_wrote.load(), 0) << "the child wrote while the parent held the lock";
    lock.EndWrite();
    for (int n = 0; n < kRounds; ++n) {
        lock.StartWrite();
        const long seen = board->counter;
        board->counter = seen + 1;
        lock.EndWrite();
    }
    const int status = WaitForChild(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(board->child_wrote.load(), 1);
    EXPECT_EQ(board->counter, 2L * kRounds);

    RemoveLock(name);
    board->~Board();
    ::munmap(memory, sizeof(Board));
}

TEST(RWLockProcessesTest, WriterProcessThatDiesHoldingTheLockDoesNotBlockOthersForever) {
    const std::u16string name = LockName("-dead");
    std::int64_t unused = 0;
    RWLockIPC lock(&unused, name.c_str());

    const pid_t child = testing_support::ForkSingleThreaded();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        std::int64_t child_word = 0;
        RWLockIPC mine(&child_word, name.c_str());
        mine.StartWrite();
        ::_exit(0);  // ends holding the lock
    }
    const int status = WaitForChild(child);
    ASSERT_TRUE(WIFEXITED(status)) << status;

    std::atomic<bool> taken{false};
    std::thread taker([&] {
        lock.StartWrite();
        taken = true;
        lock.EndWrite();
    });
    for (int i = 0; i < 1000 && !taken.load(); ++i) std::this_thread::sleep_for(10ms);
    if (!taken.load()) {
        taker.detach();  // still blocked: report instead of hanging the test run
        FAIL() << "the lock of a dead writer was never taken back";
    }
    taker.join();
    lock.StartRead();  // and the word is sound again
    lock.EndRead();
    RemoveLock(name);
}
