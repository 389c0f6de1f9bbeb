// The service's digests over the real engine library.
#include "velnor/engine/hash_algorithm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "kestrin/string_util.h"
#include "platform/text.h"
#include "velnor/io/stream.h"
#include "velnor/engine/engine_library.h"

namespace {

using Velnor::Service::ComputeFileMd5;
using Velnor::Service::ComputeMd5OfHandle;
using Velnor::Service::ComputeMd5OfOpenFile;
using Velnor::Service::ComputeSha256;

class ServiceHash : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("velnor-hash-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const auto path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    static std::u16string Md5sum(const std::string& path) {
        FILE* pipe = popen(("md5sum " + path).c_str(), "r");
        char line[128] = {};
        EXPECT_NE(fgets(line, sizeof line, pipe), nullptr);
        pclose(pipe);
        std::string hex(line, 32);
        for (char& c : hex) c = static_cast<char>(toupper(c));
        return platform::FromUtf8(hex);
    }

    std::filesystem::path dir_;
    Velnor::Engine::EngineLibrary engine_{UMBRANE_LIBRARY_PATH};
};

TEST_F(ServiceHash, Sha256OfTextCoversTwoBytesPerCharacter) {
    EXPECT_EQ(ComputeSha256(engine_, u""),
              u"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    EXPECT_EQ(ComputeSha256(engine_, u"a"),
              u"FFE9AAEAA2A2D5048174DF0B80599EF0197EC024C4B051BC9860CFF58EF7F9F3");
}

TEST_F(ServiceHash, FileMd5MatchesMd5sumAndUnreadableFilesHaveNone) {
    std::mt19937 random(7);
    for (size_t size : {size_t{0}, size_t{16} << 20, (size_t{16} << 20) + 1}) {
        std::vector<uint8_t> bytes(size);
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        const auto path = Write("f" + std::to_string(size), bytes);
        EXPECT_EQ(ComputeFileMd5(engine_, platform::FromUtf8(path)), Md5sum(path)) << size;
    }
    // No file, a folder, a FIFO: no hash at all, not the hash of zero bytes.
    EXPECT_EQ(ComputeFileMd5(engine_, platform::FromUtf8((dir_ / "missing").string())), std::nullopt);
    EXPECT_EQ(ComputeFileMd5(engine_, platform::FromUtf8(dir_.string())), std::nullopt);
    const auto fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ComputeFileMd5(engine_, platform::FromUtf8(fifo.string())), std::nullopt);
    // A descriptor that cannot be read (a folder) fails instead of hashing nothing.
    EXPECT_EQ(ComputeMd5OfHandle(engine_, platform::UniqueFd(open(dir_.c_str(), O_RDONLY))), std::nullopt);
}

// A handle is hashed from its current offset; an open file whole, from its start, its
// offset left where it was.
TEST_F(ServiceHash, HandleIsHashedFromItsCurrentOffsetAndAnOpenFileWhole) {
    const auto path = Write("abc", {'x', 'x', 'a', 'b', 'c'});
    platform::UniqueFd fd(open(path.c_str(), O_RDONLY));
    ASSERT_EQ(lseek(fd.Get(), 2, SEEK_SET), 2);
    EXPECT_EQ(ComputeMd5OfOpenFile(engine_, fd.Get()), u"7049B969CAEC3744E126AF3DBAC86C07");
    EXPECT_EQ(lseek(fd.Get(), 0, SEEK_CUR), 2);
    EXPECT_EQ(ComputeMd5OfHandle(engine_, std::move(fd)), u"900150983CD24FB0D6963F7D28E17F72");
    const platform::UniqueFd folder(open(dir_.c_str(), O_RDONLY));
    EXPECT_EQ(ComputeMd5OfOpenFile(engine_, folder.Get()), std::nullopt);
}

// Counts the blocks whole-stream hashing hands over.
class CountingMd5 : public Velnor::Service::MD5HashAlgorithm {
  public:
    using MD5HashAlgorithm::MD5HashAlgorithm;
    void HashCore(const uint8_t* data, uint64_t count) override {
        ++calls;
        MD5HashAlgorithm::HashCore(data, count);
    }
    int calls = 0;
};

TEST_F(ServiceHash, StreamIsReadInSixteenMebibyteBlocks) {
    const std::vector<uint8_t> bytes((size_t{16} << 20) + 1, 0x5a);
    const auto path = Write("s", bytes);
    for (size_t size : {size_t{16} << 20, (size_t{16} << 20) + 1}) {
        Velnor::IO::MemoryStream stream(bytes.data(), size);
        CountingMd5 hash(engine_);
        const auto digest = hash.ComputeHash(stream);
        EXPECT_EQ(hash.calls, size == bytes.size() ? 2 : 1);
        EXPECT_EQ(digest, hash.Hash());
        EXPECT_EQ(digest.size(), 16u);
    }
    Velnor::IO::MemoryStream whole(bytes.data(), bytes.size());
    EXPECT_EQ(
        Kestrin::StringUtil::ToHexUpper(Velnor::Service::MD5HashAlgorithm(engine_).ComputeHash(whole)),
        Md5sum(path));
}

}  // namespace
