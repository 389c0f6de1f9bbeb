#include "kestrin/io/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/text.h"
#include "platform/testing/temp_folder.h"

namespace {

using Kestrin::IO::FileStream;
using Kestrin::IO::MemoryStream;
using Kestrin::IO::Stream;
using Kestrin::IO::StreamFailure;

template <typename E, typename F>
void ExpectThrowText(F&& f, const char* text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const E& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

class TempDir : public ::testing::Test {
  protected:
    std::u16string Path(const char* name) { return platform::FromUtf8(dir_ + "/" + name); }
    testing_support::TempFolder folder_;
    const std::string& dir_ = folder_.Path();
};

TEST(MemoryStream, SeekBeyondEndThenWriteZeroFills) {
    MemoryStream s;
    EXPECT_EQ(s.Seek(10, Kestrin::IO::SeekEnd), 10);
    uint8_t byte[1];
    EXPECT_EQ(s.Read(byte, 0, 1), 0u);
    EXPECT_EQ(s.ReadByte(), -1);
    const uint8_t one = 7;
    EXPECT_EQ(s.Write(&one, 0, 1), 1u);
    ASSERT_EQ(s.GetLength(), 11);
    EXPECT_EQ(std::vector<uint8_t>(s.Data(), s.Data() + 11),
              std::vector<uint8_t>({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}));
}

TEST(MemoryStream, ErrorsCarryTheirTexts) {
    MemoryStream s;
    ExpectThrowText<StreamFailure>(
        [&] { s.Seek(-1, Kestrin::IO::SeekBegin); },
        "An attempt was made to move the position before the beginning of the stream.");
    ExpectThrowText<std::out_of_range>([&] { s.Seek(0, 3); }, "Argument origin is out of range.");
    // Caught as the standard stream failure too.
    EXPECT_THROW(s.Seek(-5, Kestrin::IO::SeekCurrent), std::ios_base::failure);

    uint8_t fixed[4] = {1, 2, 3, 4};
    MemoryStream readOnly(fixed, sizeof fixed, false);
    ExpectThrowText<StreamFailure>([&] { readOnly.WriteByte(1); },
                                   "Stream does not support writing.");
    EXPECT_EQ(readOnly.Write(fixed, 0, 0), 0u);  // a zero count is not checked

    MemoryStream view(fixed, sizeof fixed, true);
    view.Seek(0, Kestrin::IO::SeekEnd);
    ExpectThrowText<StreamFailure>([&] { view.WriteByte(5); }, "Memory stream is not expandable.");
    EXPECT_EQ(view.GetLength(), 4);  // unchanged by the failed write
    EXPECT_EQ(view.Seek(0, Kestrin::IO::SeekBegin), 0);
    EXPECT_EQ(view.ReadByte(), 1);
}

TEST(MemoryStream, GrowthFollowsTheCapacityRule) {
    struct Case {
        uint64_t start;
        uint64_t needed;
        uint64_t expected;
    };
    for (const Case& c : {Case{0, 1, 256}, Case{300, 301, 600}, Case{300, 1000, 1000}}) {
        MemoryStream s(c.start);
        EXPECT_EQ(s.GetCapacity(), c.start);
        s.SetLength(static_cast<int64_t>(c.needed));
        EXPECT_EQ(s.GetCapacity(), c.expected) << c.start << " -> " << c.needed;
    }
    MemoryStream s;
    EXPECT_TRUE(s.WriteByte(9));
    EXPECT_EQ(s.GetLength(), 1);
    EXPECT_EQ(s.GetCapacity(), 256u);
    EXPECT_FALSE(s.EnsureCapacity(100));
    EXPECT_TRUE(s.EnsureCapacity(257));
    EXPECT_EQ(s.GetCapacity(), 512u);
}

// Records the size of every write, to show how CopyTo splits its work.
class RecordingStream : public MemoryStream {
  public:
    uint64_t Write(const uint8_t* buffer, uint64_t offset, uint64_t count) override {
        sizes.push_back(count);
        return MemoryStream::Write(buffer, offset, count);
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
    EXPECT_EQ(source.CopyTo(destination, 0), 0u);
    EXPECT_THROW(source.CopyTo(destination, -1), std::length_error);
}

using FileStreamTest = TempDir;

TEST_F(FileStreamTest, ReadsWritesAndResizes) {
    FileStream f(Path("a.bin"), Kestrin::IO::FileModeCreate, Kestrin::IO::FileAccessReadWrite);
    ASSERT_TRUE(f.IsOpen());
    const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(f.Write(data, 0, sizeof data), sizeof data);
    EXPECT_EQ(f.GetLength(), 8);
    EXPECT_EQ(f.ReadByte(), -1);  // at the end

    f.SetLength(4);  // below the position: the position moves to the new end
    EXPECT_EQ(f.GetPosition(), 4);
    f.Seek(2, Kestrin::IO::SeekBegin);
    f.SetLength(100);  // above the position: the position stays
    EXPECT_EQ(f.GetPosition(), 2);
    EXPECT_EQ(f.GetLength(), 100);
    EXPECT_EQ(f.ReadByte(), 3);

    // A failed seek leaves the position alone.
    EXPECT_EQ(f.Seek(-10, Kestrin::IO::SeekBegin), 3);
    EXPECT_EQ(f.Seek(-1, Kestrin::IO::SeekEnd), 99);
}

TEST_F(FileStreamTest, ModesAndAccess) {
    ExpectThrowText<std::out_of_range>(
        [&] { FileStream(Path("x"), Kestrin::IO::FileModeCreate, 4); },
        "Argument access is out of range.");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/x"));

    FileStream missing(Path("missing"), Kestrin::IO::FileModeOpen, Kestrin::IO::FileAccessRead);
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_FALSE(missing.CanRead() || missing.CanWrite() || missing.CanSeek());
    uint8_t b[4];
    EXPECT_EQ(missing.Read(b, 0, 4), 0u);
    ExpectThrowText<StreamFailure>([&] { missing.GetLength(); },
                                   "File length could not be determined.");

    {
        FileStream created(Path("y"), Kestrin::IO::FileModeCreateNew, Kestrin::IO::FileAccessWrite);
        ASSERT_TRUE(created.IsOpen());
        EXPECT_FALSE(created.CanRead());
        EXPECT_TRUE(created.WriteByte(42));
    }
    FileStream again(Path("y"), Kestrin::IO::FileModeCreateNew, Kestrin::IO::FileAccessWrite);
    EXPECT_FALSE(again.IsOpen());
    FileStream appended(Path("y"), Kestrin::IO::FileModeAppend, Kestrin::IO::FileAccessRead);
    ASSERT_TRUE(appended.IsOpen());
    EXPECT_EQ(appended.GetPosition(), 0);
    EXPECT_EQ(appended.ReadByte(), 42);
    ExpectThrowText<StreamFailure>([&] { appended.SetLength(0); }, "File length could not be set.");

    // A folder is no file: it is not opened, whichever the access.
    FileStream folder(Path(""), Kestrin::IO::FileModeOpen, Kestrin::IO::FileAccessRead);
    EXPECT_FALSE(folder.IsOpen());
    EXPECT_FALSE(folder.CanRead());
    // Creating over an existing file empties it, so it needs write access.
    FileStream reread(Path("y"), Kestrin::IO::FileModeCreate, Kestrin::IO::FileAccessRead);
    EXPECT_FALSE(reread.IsOpen());
    EXPECT_EQ(std::filesystem::file_size(dir_ + "/y"), 1u);
}

TEST_F(FileStreamTest, SurvivesTruncationUnderneath) {
    FileStream f(Path("t"), Kestrin::IO::FileModeCreate, Kestrin::IO::FileAccessReadWrite);
    std::vector<uint8_t> data(8192, 0xAB);
    ASSERT_EQ(f.Write(data.data(), 0, data.size()), data.size());
    f.Seek(4096, Kestrin::IO::SeekBegin);
    ASSERT_EQ(::truncate((dir_ + "/t").c_str(), 100), 0);
    EXPECT_EQ(f.Read(data.data(), 0, 4096), 0u);
    EXPECT_EQ(f.ReadByte(), -1);
}

}  // namespace
