#include "velnor/io/stream.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <ios>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "velnor/exceptions.h"

namespace {

using namespace Velnor::IO;
using testing_support::TempFolder;

template <typename Fn>
std::string FailureText(Fn fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

TEST(MemoryStream, GrowsGeometricallyFrom256) {
    MemoryStream stream;
    EXPECT_EQ(stream.GetLength(), 0u);
    EXPECT_EQ(stream.Capacity(), 0u);
    EXPECT_EQ(stream.ReadByte(), -1);
    stream.Write("x", 1);
    EXPECT_EQ(stream.Capacity(), 256u);
    const std::string bytes(1000, 'b');
    stream.Write(bytes.data(), 300);
    EXPECT_EQ(stream.Capacity(), 512u);

    MemoryStream fresh;
    fresh.Write(bytes.data(), 1000);
    EXPECT_EQ(fresh.Capacity(), 1000u);
}

TEST(MemoryStream, SeekBeyondTheEndThenWriteZeroFillsTheGap) {
    MemoryStream stream;
    EXPECT_EQ(stream.Seek(10, 0), 10u);
    uint8_t probe;
    EXPECT_EQ(stream.Read(&probe, 1), 0u);
    EXPECT_EQ(stream.ReadByte(), -1);
    EXPECT_EQ(stream.GetPosition(), 10u);
    stream.Write("ab", 2);
    EXPECT_EQ(stream.GetLength(), 12u);
    stream.SetPosition(0);
    uint8_t out[12];
    EXPECT_EQ(stream.Read(out, 12), 12u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], 0);
    EXPECT_EQ(out[10], 'a');
}

TEST(MemoryStream, SetLengthMovesThePositionAndZeroFills) {
    MemoryStream stream;
    stream.Write("0123456789", 10);
    stream.SetPosition(8);
    stream.SetLength(5);
    EXPECT_EQ(stream.GetPosition(), 5u);
    EXPECT_EQ(stream.GetLength(), 5u);
    stream.SetLength(20);
    stream.SetPosition(5);
    for (int i = 5; i < 20; ++i) EXPECT_EQ(stream.ReadByte(), 0);
    EXPECT_EQ(stream.ReadByte(), -1);
}

TEST(MemoryStream, ViewIsReadOnlyAndNeverGrows) {
    const char bytes[] = "abc";
    MemoryStream view(bytes, 3);
    EXPECT_FALSE(view.CanWrite());
    EXPECT_EQ(view.Write(bytes, 0), 0u);
    const std::string kNoWrite = "Stream does not support writing.";
    EXPECT_EQ(FailureText([&] { view.Write(bytes, 1); }), kNoWrite);
    EXPECT_EQ(FailureText([&] { view.WriteByte(1); }), kNoWrite);
    EXPECT_EQ(FailureText([&] { view.SetLength(1); }), kNoWrite);
    EXPECT_THROW(view.Write(bytes, 1), std::ios_base::failure);
    EXPECT_EQ(view.ReadByte(), 'a');

    MemoryStream moved(std::move(view));
    EXPECT_EQ(moved.ReadByte(), 'b');
    EXPECT_EQ(view.GetLength(), 0u);
}

TEST(MemoryStream, ReservedCapacityGrowsByTheSameRule) {
    struct Case {
        uint64_t start;
        uint64_t needed;
        uint64_t expected;
    };
    for (const Case& c : {Case{0, 1, 256}, Case{300, 301, 600}, Case{300, 1000, 1000}}) {
        MemoryStream s(c.start);
        EXPECT_EQ(s.Capacity(), c.start);
        s.SetLength(c.needed);
        EXPECT_EQ(s.Capacity(), c.expected) << c.start << " -> " << c.needed;
    }
    MemoryStream s;
    EXPECT_TRUE(s.WriteByte(9));
    EXPECT_EQ(s.Capacity(), 256u);
    EXPECT_FALSE(s.EnsureCapacity(100));
    EXPECT_TRUE(s.EnsureCapacity(257));
    EXPECT_EQ(s.Capacity(), 512u);
}

TEST(MemoryStream, FixedBufferIsWritableButNeverGrows) {
    uint8_t fixed[4] = {1, 2, 3, 4};
    MemoryStream view(fixed, sizeof fixed, true);
    EXPECT_TRUE(view.WriteByte(9));
    EXPECT_EQ(fixed[0], 9);
    view.Seek(0, 2);
    EXPECT_EQ(FailureText([&] { view.WriteByte(5); }), "Memory stream is not expandable.");
    EXPECT_EQ(FailureText([&] { view.SetCapacity(8); }), "Memory stream is not expandable.");
    EXPECT_EQ(view.GetLength(), 4u);  // unchanged by the failed write
    view.SetPosition(1);
    EXPECT_EQ(view.ReadByte(), 2);
}

TEST(MemoryStream, SeekAndOverflowErrors) {
    MemoryStream stream;
    EXPECT_EQ(FailureText([&] { stream.Seek(-1, 0); }),
              "An attempt was made to move the position before the beginning of the stream.");
    EXPECT_THROW(stream.Seek(0, 3), std::out_of_range);
    EXPECT_EQ(FailureText([&] { stream.Seek(0, 3); }), "Argument origin is out of range.");
    stream.Seek(INT64_MAX, 0);
    stream.Seek(INT64_MAX, 1);  // positions are unsigned 64-bit: 2^64 - 2
    EXPECT_EQ(stream.GetPosition(), UINT64_MAX - 1);
    EXPECT_EQ(FailureText([&] { stream.Write("abc", 3); }), "Stream was too long.");
    // A target past what a position can hold fails instead of wrapping round to the start.
    EXPECT_EQ(FailureText([&] { stream.Seek(2, 1); }), "Stream was too long.");
    EXPECT_EQ(stream.GetPosition(), UINT64_MAX - 1);
}

TEST(MemoryStream, AsyncOperationsCompleteAtOnce) {
    MemoryStream stream;
    stream.Write("hello", 5);
    stream.SetPosition(0);
    char out[5];
    auto future = stream.ReadAsync(out, 5);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(future.get(), 5u);
    MemoryStream view("x", 1);
    EXPECT_THROW(view.WriteAsync("y", 1).get(), std::ios_base::failure);
}

// A destination whose writes report fewer bytes than they were given, and whose
// asynchronous writes complete later on another thread.
class SlowHalfWriter : public MemoryStream {
  public:
    uint64_t Write(const void* source, uint64_t count) override {
        MemoryStream::Write(source, count);
        return count / 2;
    }
    std::future<uint64_t> WriteAsync(const void* source, uint64_t count) override {
        return std::async(std::launch::async, [=, this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return Write(source, count);
        });
    }
};

TEST(Stream, CopyCountsWhatTheDestinationReported) {
    MemoryStream source;
    const std::string bytes(10000, 'q');
    source.Write(bytes.data(), bytes.size());
    SlowHalfWriter destination;
    EXPECT_EQ(source.CopyTo(destination, 4096), 0u);  // positioned at its end
    source.SetPosition(0);
    EXPECT_EQ(source.CopyTo(destination, 4096), 2048u + 2048u + 904u);
    EXPECT_EQ(destination.GetLength(), 10000u);

    source.SetPosition(0);
    SlowHalfWriter asyncDestination;
    EXPECT_EQ(source.CopyToAsync(asyncDestination, 3000).get(), 1500u * 3 + 500u);
    EXPECT_EQ(asyncDestination.GetLength(), 10000u);
    EXPECT_THROW(source.CopyTo(destination, 0), std::out_of_range);
}

// Records the size of every write, to show how CopyTo splits its work.
class RecordingStream : public MemoryStream {
  public:
    uint64_t Write(const void* source, uint64_t count) override {
        sizes.push_back(count);
        return MemoryStream::Write(source, count);
    }
    std::vector<uint64_t> sizes;
};

TEST(Stream, CopyToWritesBlockByBlock) {
    std::vector<uint8_t> bytes(3 * 16 + 5);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    MemoryStream source(bytes.data(), bytes.size());
    RecordingStream destination;
    EXPECT_EQ(source.CopyTo(destination, 16), bytes.size());
    EXPECT_THAT(destination.sizes, ::testing::ElementsAre(16, 16, 16, 5));
    EXPECT_EQ(0, std::memcmp(destination.Data(), bytes.data(), bytes.size()));
    EXPECT_THROW(source.CopyTo(destination, -1), std::out_of_range);
}

TEST(FileStream, MissingFileAndBadAccessMode) {
    TempFolder folder;
    FileStream missing(folder.WideJoin("missing"), 3, 1);
    EXPECT_FALSE(missing.CanRead());
    EXPECT_FALSE(missing.CanWrite());
    EXPECT_FALSE(missing.CanSeek());
    uint8_t byte;
    EXPECT_EQ(missing.Read(&byte, 1), 0u);
    EXPECT_EQ(FailureText([&] { missing.GetLength(); }), "File length could not be determined.");
    for (uint32_t access : {0u, 4u}) {
        EXPECT_EQ(FailureText([&] { FileStream(folder.WideJoin("new"), 2, access); }),
                  "Argument is out of range.");
    }
    EXPECT_FALSE(std::filesystem::exists(folder.Join("new")));
    FileStream directory(folder.WidePath(), 3, 1);
    EXPECT_FALSE(directory.CanRead());
}

TEST(FileStream, SetLengthKeepsOrClampsThePosition) {
    TempFolder folder;
    FileStream stream(folder.WideJoin("f"), 2, 3);
    ASSERT_TRUE(stream.CanWrite());
    stream.Write("0123456789", 10);
    EXPECT_EQ(stream.ReadByte(), -1);  // at the end
    stream.SetPosition(4);
    stream.SetLength(100);
    EXPECT_EQ(stream.GetPosition(), 4u);
    EXPECT_EQ(stream.GetLength(), 100u);
    stream.SetPosition(50);
    stream.SetLength(20);
    EXPECT_EQ(stream.GetPosition(), 20u);
    EXPECT_EQ(stream.Seek(-1, 0), 20u);  // a failed seek keeps the position
    EXPECT_EQ(stream.Seek(-5, 2), 15u);
    EXPECT_EQ(stream.ReadByte(), 0);
    stream.SetPosition(2);
    EXPECT_EQ(stream.ReadByte(), '2');
}

TEST(FileStream, CreationModes) {
    TempFolder folder;
    {
        FileStream created(folder.WideJoin("y"), 1, 2);
        ASSERT_TRUE(created.IsOpen());
        EXPECT_FALSE(created.CanRead());
        EXPECT_TRUE(created.WriteByte(42));
    }
    FileStream again(folder.WideJoin("y"), 1, 2);
    EXPECT_FALSE(again.IsOpen());
    FileStream appended(folder.WideJoin("y"), 6, 1);
    ASSERT_TRUE(appended.IsOpen());
    EXPECT_EQ(appended.GetPosition(), 0u);
    EXPECT_EQ(appended.ReadByte(), 42);
    EXPECT_EQ(FailureText([&] { appended.SetLength(0); }), "File length could not be set.");
    // Creating over an existing file, or truncating it, empties it, so both need write
    // access: without it nothing is opened and nothing is lost.
    for (uint32_t mode : {2u, 5u}) {
        FileStream reread(folder.WideJoin("y"), mode, 1);
        EXPECT_FALSE(reread.IsOpen()) << mode;
        EXPECT_EQ(std::filesystem::file_size(folder.Join("y")), 1u) << mode;
    }
}

TEST(FileStream, SurvivesTruncationUnderneath) {
    TempFolder folder;
    FileStream f(folder.WideJoin("t"), 2, 3);
    std::vector<uint8_t> data(8192, 0xAB);
    ASSERT_EQ(f.Write(data.data(), data.size()), data.size());
    f.SetPosition(4096);
    ASSERT_EQ(::truncate(folder.Join("t").c_str(), 100), 0);
    EXPECT_EQ(f.Read(data.data(), 4096), 0u);
    EXPECT_EQ(f.ReadByte(), -1);
}

TEST(FileStream, AdoptsAndBorrowsDescriptors) {
    TempFolder folder;
    const std::string path = folder.WriteFile("d", "abc");
    {
        FileStream owned(platform::UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC)));
        ASSERT_TRUE(owned.CanRead() && owned.CanWrite() && owned.CanSeek());
        FileStream moved(std::move(owned));
        EXPECT_FALSE(owned.IsOpen());
        EXPECT_EQ(moved.ReadByte(), 'a');
        EXPECT_FALSE(FileStream(platform::UniqueFd()).CanRead());
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        FileStream borrowed(FileStream::Borrowed{fd, 3});
        EXPECT_FALSE(borrowed.CanWrite());
        uint64_t length = 0;
        EXPECT_TRUE(borrowed.LengthAtOpen(length));
        EXPECT_EQ(length, 3u);
        EXPECT_EQ(borrowed.ReadByte(), 'a');
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);  // still open: the stream only borrowed it
    ::close(fd);
}

// Lengths and positions past 4 GiB go through untruncated (a sparse file, so no disk).
TEST(FileStream, PositionsPastFourGiB) {
    TempFolder folder;
    FileStream stream(folder.WideJoin("big"), 2, 3);
    const uint64_t far = (uint64_t{5} << 30) + 3;
    stream.SetPosition(far);
    EXPECT_EQ(stream.Write("xyz", 3), 3u);
    EXPECT_EQ(stream.GetLength(), far + 3);
    EXPECT_EQ(stream.Seek(-3, 2), far);
    char out[4] = {};
    EXPECT_EQ(stream.Read(out, 10), 3u);
    EXPECT_STREQ(out, "xyz");

    MemoryStream memory;
    memory.Seek(static_cast<int64_t>(far), 0);
    EXPECT_EQ(memory.GetPosition(), far);
}

TEST(DelegatingStream, ForwardsToTheInnerStream) {
    MemoryStream inner;
    DelegatingStreamRef ref(inner);
    ref.Write("abc", 3);
    EXPECT_EQ(inner.GetLength(), 3u);
    EXPECT_EQ(ref.GetPosition(), 3u);
    ref.Flush();

    struct ReadOnly : DelegatingStreamPtr {
        using DelegatingStreamPtr::DelegatingStreamPtr;
        bool flushed = false;
        void Flush() override { flushed = true; }
    };
    auto shared = std::make_shared<MemoryStream>();
    ReadOnly wrapper(shared);
    wrapper.WriteByte(7);
    EXPECT_EQ(shared->GetLength(), 1u);
    wrapper.FlushAsync().get();
    EXPECT_TRUE(wrapper.flushed);
}

}  // namespace
