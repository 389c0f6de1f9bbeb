// The mount table read as the kernel writes it: every field of a line, its escapes, and the
// lines it would never write left out without losing the rest of the table.
#include "platform/mount_table.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace {

using platform::MountEntry;
using platform::ParseMountInfo;

TEST(MountTable, ReadsEveryFieldOfALine) {
    const auto mounts = ParseMountInfo(
        "22 1 8:1 / / rw,relatime shared:1 master:2 - ext4 /dev/sda1 rw,errors=remount-ro\n"
        "41 22 0:36 /sub\\040dir /var/lib/c/merged\\011tab rw - overlay my\\134source "
        "rw,lowerdir=/l/one:/l/two\\134:colon,upperdir=/l/u\\054comma\n"
        "42 22 0:37 / /run/empty rw - tmpfs  rw,size=10k\n"
        "43 41 259:1048575 / /mnt/odd\\9x\\04 rw - fuse.ss\\040h host:/ rw");
    ASSERT_EQ(mounts.size(), 4u);
    EXPECT_EQ(mounts[0], (MountEntry{22, 1, "/", "ext4", "/dev/sda1", "rw,errors=remount-ro", makedev(8, 1), "/"}));
    EXPECT_EQ(mounts[1], (MountEntry{41, 22, "/var/lib/c/merged\ttab", "overlay", "my\\source",
                                     "rw,lowerdir=/l/one:/l/two\\134:colon,upperdir=/l/u\\054comma",
                                     makedev(0, 36), "/sub dir"}))
        << "root, point, type and source unescaped; the super options as written";
    EXPECT_EQ(mounts[2].source, "") << "a mount without a source: the field is empty, the line keeps its place";
    EXPECT_EQ(mounts[2].superOptions, "rw,size=10k");
    EXPECT_EQ(mounts[3].point, "/mnt/odd\\9x\\04") << "a backslash without three octal digits stays";
    EXPECT_EQ(mounts[3].type, "fuse.ss h");
    EXPECT_EQ(mounts[3].device, makedev(259, 1048575));
}

TEST(MountTable, LinesTheKernelWouldNotWriteAreLeftOut) {
    const char* const kGood = "30 1 8:2 / /srv rw - ext4 /dev/sda2 rw";
    const char* const kBad[] = {
        "",
        "garbage line",
        "31 1 8:2 / /srv rw ext4 /dev/sda2 rw",            // no separator
        "31 1 8:2 / rw - broken line",                     // the separator where the options stand
        "31 1 8:2 / /srv rw - ext4 /dev/sda2",             // no super options
        "x 1 8:2 / /srv rw - ext4 /dev/sda2 rw",           // id not a number
        "0 1 8:2 / /srv rw - ext4 /dev/sda2 rw",           // ids start at 1
        "-3 1 8:2 / /srv rw - ext4 /dev/sda2 rw",
        "99999999999999999999 1 8:2 / /srv rw - ext4 /dev/sda2 rw",  // beyond 64 bits
        "31 p 8:2 / /srv rw - ext4 /dev/sda2 rw",          // parent not a number
        "31 1 82 / /srv rw - ext4 /dev/sda2 rw",           // device without its colon
        "31 1 8: / /srv rw - ext4 /dev/sda2 rw",
        "31 1 4294967296:0 / /srv rw - ext4 /dev/sda2 rw",  // a major beyond 32 bits
        "31  1 8:2 / /srv rw - ext4 /dev/sda2 rw",         // two spaces shift every field
    };
    for (const char* bad : kBad) {
        const auto mounts = ParseMountInfo(std::string(bad) + "\n" + kGood + "\n");
        ASSERT_EQ(mounts.size(), 1u) << bad;
        EXPECT_EQ(mounts[0].id, 30u) << bad;
        EXPECT_EQ(mounts[0].point, "/srv") << bad;
    }
    EXPECT_TRUE(ParseMountInfo("").empty());
    EXPECT_TRUE(ParseMountInfo("\n\n").empty());
}

TEST(MountTable, UnescapesOctalEscapesOnly) {
    const struct {
        const char* field;
        std::string plain;
    } cases[] = {
        {"/a\\040b", "/a b"},         {"\\011\\012\\134", "\t\n\\"}, {"/end\\04", "/end\\04"},
        {"/x\\08y", "/x\\08y"},      {"\\\\040", "\\ "},           {"", ""},
        {"\\101\\102", "AB"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::UnescapeMountField(c.field), c.plain) << c.field;
}

}  // namespace
