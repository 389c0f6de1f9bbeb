// The message rings in shared memory: messages arrive whole and in order across the ring's
// end, a full ring refuses without losing what it holds, a reader that sleeps is woken and
// one that is about to sleep sees what came, and positions or lengths a peer could have
// written wrong are refused rather than followed.
#include "netfilter/rings.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "netfilter/protocol.h"

namespace netfilter {
namespace {

std::vector<uint8_t> Message(uint32_t number, size_t size) {
    std::vector<uint8_t> m(size);
    for (size_t i = 0; i < size; ++i) m[i] = uint8_t(number * 31 + i);
    if (size >= 4) std::memcpy(m.data(), &number, 4);
    return m;
}

// A small ring in plain memory, so that wrapping and filling take few messages.
struct SmallRing {
    static constexpr size_t kCapacity = 256;
    RingControl control{};
    alignas(8) uint8_t data[kCapacity] = {};
    RingWriter writer{&control, data, kCapacity};
    RingReader reader{&control, data, kCapacity};
    std::vector<uint8_t> out = std::vector<uint8_t>(kMaxMessage);

    long Read() { return reader.Read(out.data()); }
    std::vector<uint8_t> Got(long length) const { return {out.begin(), out.begin() + length}; }
};

TEST(MessageRingTest, MessagesArriveWholeAndInOrderAcrossTheEndAndAFullRingLosesNothing) {
    SmallRing ring;
    // Sizes that make every entry start at a different place relative to the end.
    const size_t sizes[] = {1, 7, 8, 9, 60, 100, 3, 41};
    uint32_t written = 0, read = 0;
    for (int round = 0; round < 200; ++round) {
        // Fill until it refuses, then take everything: each message comes back as it went.
        while (ring.writer.Write(Message(written, sizes[written % 8]))) ++written;
        EXPECT_FALSE(ring.writer.Corrupt());
        for (long n; (n = ring.Read()) > 0; ++read) ASSERT_EQ(ring.Got(n), Message(read, sizes[read % 8])) << read;
        ASSERT_EQ(read, written);
    }
    EXPECT_GT(written, 1000u);
    // A message larger than the ring never fits; an empty one or one above the limit is refused.
    EXPECT_FALSE(ring.writer.Write(Message(0, SmallRing::kCapacity)));
    EXPECT_FALSE(ring.writer.Write({}));
    EXPECT_EQ(ring.Read(), 0);
}

TEST(MessageRingTest, AReaderAboutToSleepSeesWhatCameAndASleepingOneIsRung) {
    SmallRing ring;
    // Nothing there: it sleeps, and the next message asks for the doorbell.
    EXPECT_FALSE(ring.reader.Sleep());
    ASSERT_TRUE(ring.writer.Write(Message(1, 10)));
    EXPECT_TRUE(ring.writer.ReaderSleeps());
    ring.reader.Awake();
    EXPECT_FALSE(ring.writer.ReaderSleeps());
    // Something there already: it reads instead of sleeping.
    EXPECT_TRUE(ring.reader.Sleep());
    ring.reader.Awake();
    EXPECT_EQ(ring.Read(), 10);
    // A reader that judges a while is told apart from one asleep; the writer sees what it took.
    EXPECT_FALSE(ring.reader.Judge());
    EXPECT_EQ(ring.writer.Reader(), ReaderMark::kJudging);
    EXPECT_FALSE(ring.writer.ReaderSleeps());
    ASSERT_TRUE(ring.writer.Write(Message(2, 10)));
    EXPECT_GT(ring.writer.Put(), ring.writer.Taken());
    EXPECT_EQ(ring.Read(), 10);
    EXPECT_EQ(ring.writer.Put(), ring.writer.Taken());
}

TEST(MessageRingTest, PositionsAndLengthsThatCannotBeAreRefused) {
    struct Case {
        const char* what;
        void (*spoil)(SmallRing&);
        bool writerSees;  // the writer finds it (else the reader)
    };
    const Case cases[] = {
        {"head past the tail", [](SmallRing& r) { r.control.head = r.control.tail + 8; }, true},
        {"head a ring behind", [](SmallRing& r) { r.control.head = r.control.tail - 2 * SmallRing::kCapacity; }, true},
        {"tail behind the head", [](SmallRing& r) { r.control.tail = r.control.head - 8; }, false},
        {"tail more than a ring ahead", [](SmallRing& r) { r.control.tail += 2 * SmallRing::kCapacity; }, false},
        {"length 0", [](SmallRing& r) { std::memset(r.data + r.control.head % SmallRing::kCapacity, 0, 4); }, false},
        {"length past the tail",
         [](SmallRing& r) {
             const uint32_t length = 200;
             std::memcpy(r.data + r.control.head % SmallRing::kCapacity, &length, 4);
         },
         false},
        {"length above a message",
         [](SmallRing& r) {
             const uint32_t length = uint32_t(kMaxMessage + 1);
             std::memcpy(r.data + r.control.head % SmallRing::kCapacity, &length, 4);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SmallRing ring;
        // Positions well into the ring's life, with a message waiting.
        for (uint32_t i = 0; i < 20; ++i) {
            ASSERT_TRUE(ring.writer.Write(Message(i, 30)));
            ASSERT_EQ(ring.Read(), 30);
        }
        ASSERT_TRUE(ring.writer.Write(Message(99, 30)));
        c.spoil(ring);
        if (c.writerSees) {
            EXPECT_FALSE(ring.writer.Write(Message(100, 8)));
            EXPECT_TRUE(ring.writer.Corrupt());
        } else {
            EXPECT_EQ(ring.Read(), -1);
            EXPECT_TRUE(ring.reader.Corrupt());
            EXPECT_EQ(ring.Read(), -1) << "a corrupt ring stays refused";
        }
    }
}

TEST(MessageRingTest, OnlyASealedFileOfTheRightSizeIsMapped) {
    auto made = SharedRings::Create();
    ASSERT_TRUE(made) << std::strerror(errno);
    // The client's side: the same memory under another descriptor.
    auto mapped = SharedRings::Map(::dup(made->Fd()));
    ASSERT_TRUE(mapped) << std::strerror(errno);
    ASSERT_TRUE(made->ToClient().Write(Message(7, 100)));
    std::vector<uint8_t> out(kMaxMessage);
    EXPECT_EQ(mapped->FromDaemon().Read(out.data()), 100);
    ASSERT_TRUE(mapped->ToDaemon().Write(Message(8, 50)));
    EXPECT_EQ(made->FromClient().Read(out.data()), 50);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 50), Message(8, 50));

    // A file that could still shrink under the reader, or of another size, is not mapped.
    const int unsealed = ::memfd_create("unsealed", MFD_CLOEXEC);
    ASSERT_GE(unsealed, 0);
    ASSERT_EQ(::ftruncate(unsealed, off_t(SharedRings::MappedSize())), 0);
    EXPECT_FALSE(SharedRings::Map(unsealed));
    EXPECT_EQ(errno, EPROTO);
    const int small = ::memfd_create("small", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(small, 0);
    ASSERT_EQ(::ftruncate(small, 4096), 0);
    ASSERT_EQ(::fcntl(small, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
    EXPECT_FALSE(SharedRings::Map(small));
    EXPECT_EQ(errno, EPROTO);
}

}  // namespace
}  // namespace netfilter
