// Which mounts' files the judge's name rules may name, over a mount table of the test's
// own: a rule's path relates to a mount where one lies on or under the other, whole
// components compared and escaped mount points undone; an unknown mount id, a table that
// cannot be read and the root mount always ask for the name; an id the table lacked is
// looked up again once the table is 100 ms old, and new rules are related anew.
#include "named_mounts.h"

#include <gtest/gtest.h>

#include <thread>

#include "velnor/volumes/volume.h"
#include "platform/text.h"

namespace {

using namespace Velnor::Judging;

class TableSource final : public Velnor::Volumes::VolumeSource {
  public:
    bool ReadMountInfo(std::string& text, int& error) override {
        error = failWith;
        text = table;
        return failWith == 0;
    }
    std::optional<Velnor::Volumes::ProbeFacts> Probe(const std::string&) override {
        return std::nullopt;
    }
    std::optional<Velnor::Volumes::SpaceFacts> StatFs(const std::string&) override {
        return std::nullopt;
    }

    std::string table =
        "1 0 8:1 / / rw - ext4 /dev/vda rw\n"
        "20 1 0:5 / /proc rw - proc proc rw\n"
        "30 1 0:30 / /srv/data rw - tmpfs tmpfs rw\n"
        "31 1 0:31 / /srv/data\\040two rw - tmpfs tmpfs rw\n"
        "32 1 0:32 / /srv/database rw - tmpfs tmpfs rw\n"
        "33 1 0:33 / /var/lib/velnor/cache rw - tmpfs tmpfs rw\n"
        "34 1 0:34 /sub /home/u/mnt rw - ext4 /dev/vdb rw\n"
        "35 1 0:35 / /opt/tools\\134x rw - tmpfs tmpfs rw\n"
        "36 1 0:36 / /usr/lib rw - tmpfs tmpfs rw\n";
    int failWith = 0;
};

using Rows = ExclusionList::Rows;

TEST(NamedMounts, ARuleNamesTheFilesOfTheMountsItLiesOnOrUnder) {
    auto source = std::make_shared<TableSource>();
    Velnor::Volumes::ScopedVolumeSource scope(source);
    NamedMounts mounts({u"/usr/lib/velnor/"});
    const std::u16string data = u"/var/lib/velnor";
    const auto rows = std::make_shared<const Rows>(Rows{
        {u"/srv/data/", 0, u"", ExclusionKind::Path},
        {u"/srv/data two/keep.bin", 0, u"", ExclusionKind::Path},
        {u"/home/u/mnt/restored.bin", 5, u"ABC", ExclusionKind::RestoredFile},
        {u"/opt/tools\\", 0, u"", ExclusionKind::Path},
        {u"", 5, u"ABC", ExclusionKind::Path},
        {u"C:\\Program Files\\", 0, u"", ExclusionKind::Path},
    });
    const struct {
        uint64_t mount;
        bool mayName;
        const char* why;
    } cases[] = {
        {1, true, "the root mount: every path lies under it"},
        {20, false, "no rule at or under /proc"},
        {30, true, "a folder row equal to the mount point"},
        {31, true, "a file row under an escaped mount point"},
        {32, false, "/srv/data/ is no folder of /srv/database"},
        {33, true, "the data folder above the mount point"},
        {34, true, "a restore row under a mount of a part of a file system"},
        {35, true, "a folder row ending in a backslash"},
        {36, true, "a program folder under the mount point"},
        {99, true, "a mount id the table lacks"},
    };
    for (const auto& c : cases) EXPECT_EQ(mounts.MayName(c.mount, data, rows), c.mayName) << c.why;

    // An id the table lacked is looked up again once the table is 100 ms old.
    source->table += "40 1 0:40 / /mnt/new rw - tmpfs tmpfs rw\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_FALSE(mounts.MayName(40, data, rows));
    // New rules, or another data folder, are related anew.
    const auto fewer =
        std::make_shared<const Rows>(Rows{{u"/srv/database/x", 0, u"", ExclusionKind::Path}});
    EXPECT_FALSE(mounts.MayName(30, data, fewer));
    EXPECT_TRUE(mounts.MayName(32, data, fewer));
    EXPECT_TRUE(mounts.MayName(40, u"/mnt/new/velnor", fewer));

    // A table that cannot be read trusts no mount.
    source->failWith = EACCES;
    EXPECT_TRUE(mounts.MayName(20, data, nullptr));
}

TEST(NamedMounts, PathsRelateOnWholeComponents) {
    const struct {
        const char16_t* point;
        const char16_t* path;
        bool related;
    } cases[] = {
        {u"/", u"/any/thing", true},     {u"/mnt/a", u"/", true},
        {u"/mnt/a", u"/mnt/a", true},    {u"/mnt/a", u"/mnt/a//", true},
        {u"/mnt/a", u"/mnt/", true},     {u"/mnt/a", u"/mnt/a/b.bin", true},
        {u"/mnt/a", u"/mnt/ab", false},  {u"/mnt/ab", u"/mnt/a", false},
        {u"/mnt/a\\b", u"/mnt/a", true}, {u"/mnt/a", u"relative/mnt/a", false},
        {u"/mnt/a", u"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NamedMounts::Related(c.point, c.path), c.related)
            << platform::ToUtf8(c.point) << " | " << platform::ToUtf8(c.path);
    }
}

}  // namespace
