// A name decides only when it reaches the very file, and a file counts as unwritten only
// while no descriptor and no mapping can write it.
#include "platform/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using platform::NameReachesFile;
using platform::Writers;
using platform::WritersOf;

class FileIdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/file-identity-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = (dir_ / name).string();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << bytes;
        return path;
    }
    std::filesystem::path dir_;
};

TEST_F(FileIdentityTest, ANameDecidesOnlyWhenItReachesTheOpenFileWithoutALink) {
    const std::string real = Write("real/file", "one");
    const std::string other = Write("other/file", "two");
    std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "link");
    const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Case {
        std::string name;
        bool reaches;
    } cases[] = {
        {real, true},
        {other, false},                                     // another file of the same name elsewhere
        {(dir_ / "link/file").string(), false},             // reached only through a link
        {(dir_ / "real/missing").string(), false},
        {"real/file", false},                               // not absolute
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(NameReachesFile(fd, c.name), c.reaches) << c.name;
    EXPECT_FALSE(NameReachesFile(-1, real));
    ::close(fd);
}

// The overlay's view of a file beneath it: another device, for a file copied up from a lower
// layer the lower file's inode, the layer file's own times and size.
TEST(SameFile, AnOverlaysFileIsTheLayerFileBeneathItWhoseChangeTimeItReports) {
    using platform::FileIdentity;
    const FileIdentity layer{41, 7, S_IFREG, 68, 1'700'000'000'123456789, 1'700'000'001'000000001, false};
    FileIdentity overlay = layer;
    overlay.device = 45;
    overlay.onOverlay = true;
    const auto with = [](FileIdentity id, auto change) {
        change(id);
        return id;
    };
    struct Case {
        const char* what;
        FileIdentity judged, named;
        bool same;
    } cases[] = {
        {"the same device and inode", layer, with(layer, [](auto& i) { i.changedNs += 5; }), true},
        {"the overlay's view of the layer file", layer, overlay, true},
        {"a file copied up: the lower inode reported", layer, with(overlay, [](auto& i) { i.inode = 3; }), true},
        {"another file on the layer", layer, with(layer, [](auto& i) { i.inode = 8; }), false},
        {"changed since", layer, with(overlay, [](auto& i) { i.changedNs += 1; }), false},
        {"written since", layer, with(overlay, [](auto& i) { i.modifiedNs += 1; }), false},
        {"another size", layer, with(overlay, [](auto& i) { i.size += 1; }), false},
        {"another type", layer, with(overlay, [](auto& i) { i.type = S_IFLNK; }), false},
        {"a name not on an overlay", layer, with(overlay, [](auto& i) { i.onOverlay = false; }), false},
        {"two files of overlays", with(layer, [](auto& i) { i.onOverlay = true; }), overlay, false},
        {"a record without a change time", with(layer, [](auto& i) { i.changedNs = 0; }),
         with(overlay, [](auto& i) { i.changedNs = 0; }), false},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::SameFile(c.judged, c.named), c.same) << c.what;
}

TEST_F(FileIdentityTest, AFileHasWritersWhileADescriptorOrAMappingCanWriteIt) {
    const std::string path = Write("file", std::string(4096, 'a'));
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(WritersOf(reader), Writers::None);

    const int writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(WritersOf(reader), Writers::Some);
    void* mapping = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, writer, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    // The mapping outlives its descriptor and can still write the file.
    ::close(writer);
    EXPECT_EQ(WritersOf(reader), Writers::Some);
    ::munmap(mapping, 4096);
    EXPECT_EQ(WritersOf(reader), Writers::None);

    // A descriptor that could itself write is no witness.
    const int both = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(WritersOf(both), Writers::Some);
    ::close(both);
    ::close(reader);
}

}  // namespace
