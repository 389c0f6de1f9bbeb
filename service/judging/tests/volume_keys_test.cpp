// How files are told apart per file system: the key kind of each file-system type, the
// path inside a file system under its mounts, and the text key of paths and names.
#include <gtest/gtest.h>

#include "platform/text.h"
#include "velnor/engine/engine_library.h"
#include "velnor/verdictfiles/text_key.h"
#include "volume_directory.h"

namespace Velnor::Judging {
namespace {

TEST(VolumeKeys, KeyKindFollowsTheFileSystemType) {
    const std::pair<const char*, KeyKind> cases[] = {
        {"ext4", KeyKind::Inode},      {"xfs", KeyKind::Inode},
        {"btrfs", KeyKind::Inode},     {"tmpfs", KeyKind::Inode},
        {"overlay", KeyKind::Inode},   {"vfat", KeyKind::FoldedPath},
        {"exfat", KeyKind::FoldedPath}, {"msdos", KeyKind::FoldedPath},
        {"iso9660", KeyKind::Path},    {"nfs4", KeyKind::Path},
        {"cifs", KeyKind::Path},       {"fuse.sshfs", KeyKind::Path},
        {"fuseblk", KeyKind::Path},    {"proc", KeyKind::None},
        {"sysfs", KeyKind::None},      {"cgroup2", KeyKind::None},
        {"", KeyKind::None},
    };
    for (const auto& [type, kind] : cases) EXPECT_EQ(KeyKindOf(type), kind) << type;
}

TEST(VolumeKeys, InsidePathUsesTheLongestMountOfTheVolume) {
    VolumeIdentity volume;
    volume.mounts = {{"/media/card", "/"}, {"/srv/share", "/photos"}, {"/", "/"}};
    EXPECT_EQ(volume.InsidePath("/media/card/DIR/A.EXE"), "/DIR/A.EXE");
    EXPECT_EQ(volume.InsidePath("/media/card"), "/");
    EXPECT_EQ(volume.InsidePath("/srv/share/2024/x.jpg"), "/photos/2024/x.jpg");
    // "/media/cardX" is not under "/media/card": the root mount holds it.
    EXPECT_EQ(volume.InsidePath("/media/cardX/a"), "/media/cardX/a");
    VolumeIdentity only;
    only.mounts = {{"/media/card", "/"}};
    EXPECT_EQ(only.InsidePath("/media/cardX/a"), "");
}

TEST(VolumeKeys, TextKeysFoldCaseOnlyWhenAsked) {
    Velnor::Engine::EngineLibrary engine(UMBRANE_LIBRARY_PATH);
    const auto upper = VerdictFiles::HashCaseFoldedPath(engine, u"/DIR/SETUP.EXE");
    const auto lower = VerdictFiles::HashCaseFoldedPath(engine, u"/dir/setup.exe");
    ASSERT_TRUE(upper && lower);
    EXPECT_EQ(*upper, *lower);
    EXPECT_NE(*VerdictFiles::HashCaseFoldedPath(engine, u"/dir/setup.exe", false), *upper);
    EXPECT_EQ(*VerdictFiles::HashUtf8Text(engine, "/DIR/SETUP.EXE"), *upper);
    // 16 zero bytes, then the MD5 of the text ("abc" upper-cased is "ABC").
    const auto abc = VerdictFiles::HashCaseFoldedPath(engine, u"abc");
    ASSERT_TRUE(abc);
    const uint8_t digest[16] = {0x90, 0x2f, 0xbd, 0xd2, 0xb1, 0xdf, 0x0c, 0x4f,
                                0x70, 0xb4, 0xa5, 0xd2, 0x35, 0x25, 0xe9, 0x32};
    for (int i = 0; i < 16; ++i) EXPECT_EQ((*abc)[i], 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ((*abc)[16 + i], digest[i]);
    EXPECT_FALSE(VerdictFiles::HashCaseFoldedPath(engine, u""));
    EXPECT_FALSE(VerdictFiles::HashUtf8Text(engine, ""));
}

}  // namespace
}  // namespace Velnor::Judging
