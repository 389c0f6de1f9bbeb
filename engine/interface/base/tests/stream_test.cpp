#include "velnor/io/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <ios>
#include <stdexcept>
#include <thread>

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
