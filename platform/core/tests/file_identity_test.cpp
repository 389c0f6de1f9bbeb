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

// The overlay's view of a file beneath it: another device, the layer file's inode number
// (with the layer's number in the top bits where the overlay gives its layers one number
// space), its times and size. A file copied up from a lower layer reports the lower file's
// number: its status alone says so, and decides nothing without its content.
TEST(SameFile, AnOverlaysFileIsTheLayerFileBeneathItWhoseInodeAndChangeTimeItReports) {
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
        bool same, status;  // SameFile, ReportsLayerStatus
    } cases[] = {
        {"the same device and inode", layer, with(layer, [](auto& i) { i.changedNs += 5; }), true, false},
        {"the overlay's view of the layer file", layer, overlay, true, true},
        {"the layer's number in the inode's top bits", layer,
         with(overlay, [](auto& i) { i.inode |= uint64_t(3) << 55; }), true, true},
        {"a file copied up: the lower inode reported", layer, with(overlay, [](auto& i) { i.inode = 3; }), false,
         true},
        {"another number below the layer's bits", layer,
         with(overlay, [](auto& i) { i.inode |= uint64_t(1) << 53; }), false, true},
        {"another file on the layer", layer, with(layer, [](auto& i) { i.inode = 8; }), false, false},
        {"changed since", layer, with(overlay, [](auto& i) { i.changedNs += 1; }), false, false},
        {"written since", layer, with(overlay, [](auto& i) { i.modifiedNs += 1; }), false, false},
        {"another size", layer, with(overlay, [](auto& i) { i.size += 1; }), false, false},
        {"another type", layer, with(overlay, [](auto& i) { i.type = S_IFLNK; }), false, false},
        {"a name not on an overlay", layer, with(overlay, [](auto& i) { i.onOverlay = false; }), false, false},
        {"two files of overlays", with(layer, [](auto& i) { i.onOverlay = true; }), overlay, false, false},
        {"a record without a change time", with(layer, [](auto& i) { i.changedNs = 0; }),
         with(overlay, [](auto& i) { i.changedNs = 0; }), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::SameFile(c.judged, c.named), c.same) << c.what;
        EXPECT_EQ(platform::ReportsLayerStatus(c.judged, c.named), c.status) << c.what;
    }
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
