#include "rwlock/rwlock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

namespace {

constexpr std::uint32_t kInit = 1u << 31, kWriter = 1u << 30, kOneWaiter = 1u << 15;

std::uint32_t Low(const std::int64_t& word) {
    return static_cast<std::uint32_t>(std::atomic_ref<const std::int64_t>(word).load());
}

// Named locks of this test carry the process id, so their shared memory can be found and
// removed afterwards.
std::u16string TestName(const std::u16string& tail) {
    std::u16string name = u"rwlock-test-";
    for (char c : std::to_string(::getpid())) name += static_cast<char16_t>(c);
    return name + u"-" + tail;
}

void RemoveTestSharedMemory() {
    const std::string marker = "rwlock-test-" + std::to_string(::getpid()) + "-";
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        if (entry.path().filename().string().find(marker) != std::string::npos) {
            std::filesystem::remove(entry.path());
        }
    }
}

}  // namespace

TEST(RWLockIPCTest, WordFieldsFollowReadersAndWriter) {
    std::int64_t word = 0x1234;  // no initialised bit: the constructor sets the word
    RWLockIPC lock(&word, nullptr);
    EXPECT_EQ(Low(word), kInit);
    lock.StartRead();
    lock.StartRead();
    EXPECT_EQ(Low(word), kInit | 2);
    lock.EndRead();
    lock.EndRead();
    EXPECT_EQ(Low(word), kInit);
    lock.StartWrite();
    EXPECT_EQ(Low(word), kInit | kWriter);
    lock.EndWrite();
    EXPECT_EQ(Low(word), kInit);

    // Releases that match no hold change nothing.
    lock.EndRead();
    lock.EndWrite();
    EXPECT_EQ(Low(word), kInit);
}

TEST(RWLockIPCTest, SecondLockOverAnInitialisedWordKeepsItsCounts) {
    std::int64_t word = 0;
    RWLockIPC first(&word, nullptr);
    first.StartRead();
    RWLockIPC second(&word, u"");  // an empty name is no name
    EXPECT_EQ(Low(word), kInit | 1);
    second.StartRead();
    EXPECT_EQ(Low(word), kInit | 2);
    first.EndRead();
    second.EndRead();
    EXPECT_EQ(Low(word), kInit);
}

TEST(RWLockReentrantTest, OutermostCallDecidesHowTheLockIsHeld) {
    std::int64_t word = 0;
    RWLockIPCReentrant lock(&word, nullptr);
    lock.StartRead();
    lock.StartRead();
    EXPECT_EQ(Low(word), kInit | 1);  // taken once
    lock.StartWrite();                // inner: only counts
    EXPECT_EQ(Low(word), kInit | 1);
    lock.EndWrite();
    lock.EndRead();
    EXPECT_EQ(Low(word), kInit | 1);
    lock.EndRead();
    EXPECT_EQ(Low(word), kInit);

    lock.StartWrite();
    lock.StartRead();
    EXPECT_EQ(Low(word), kInit | kWriter);
    lock.EndRead();
    lock.EndRead();  // outermost release of the other kind still ends the exclusive hold
    EXPECT_EQ(Low(word), kInit);
    lock.EndRead();  // unbalanced: ignored
    EXPECT_EQ(Low(word), kInit);

    RWLockReentrant own;  // the same with its own word
    own.StartWrite();
    own.StartWrite();
    own.EndWrite();
    own.EndWrite();
    own.StartRead();
    own.EndRead();
}

TEST(RWLockIPCTest, NamedLocksShareStateByExactName) {
    std::int64_t unused_a = 0, unused_b = 0, unused_c = 0;
    const std::u16string odd = TestName(u"Global\\Lock/\u00e9 %");
    const std::u16string long_a = TestName(std::u16string(300, u'x') + u"a");
    const std::u16string long_b = TestName(std::u16string(300, u'x') + u"b");
    {
        RWLockIPC a(&unused_a, odd.c_str());
        RWLockIPC b(&unused_b, odd.c_str());
        EXPECT_EQ(unused_a, 0);  // the named form keeps its word in shared memory
        a.StartRead();
        b.StartRead();
        a.EndRead();
        b.EndRead();
        a.StartWrite();
        RWLockIPC other(&unused_c, (odd + u"!").c_str());
        other.StartWrite();  // a different name is a different lock: does not block
        other.EndWrite();
        a.EndWrite();

        RWLockIPC long_first(&unused_a, long_a.c_str());
        RWLockIPC long_second(&unused_b, long_b.c_str());
        long_first.StartWrite();
        long_second.StartWrite();  // same head, different tail: still different locks
        long_second.EndWrite();
        long_first.EndWrite();
    }
    RemoveTestSharedMemory();
}
