// The archive step through the real 7-Zip library: nested archives of every common format,
// member paths, the private folders' life, refusals and bounds. Members are judged by a
// small stand-in for the scan pipeline (file type, then the archive step again or an exact
// test-file match), so the test is about the step, not the rules.
#include "umbrane/archive_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/locations.h"
#include "platform/text.h"
#include "support/archive_fixture.h"
#include "umbrane/file_type.h"
#include "umbrane/memory_view.h"

namespace {

using namespace sevenzip_test;
using testing::ElementsAre;
using Umbrane::ArchiveBound;
using Umbrane::ArchiveScanSettings;

std::u16string U(const std::string& s) { return platform::FromUtf8(s); }

// What the stand-in pipeline found for one content.
struct Found {
    std::string path;
    bool detected = false;
    std::vector<Found> inner;
    Umbrane::ArchiveScanStatus status;
};

class ArchiveScan : public testing::Test {
  protected:
    void SetUp() override { setenv("VELNOR_ROOT", root_.Path().c_str(), 1); }
    void TearDown() override { unsetenv("VELNOR_ROOT"); }

    Found Scan(const std::string& path, const std::string& display, uint64_t depth) {
        Found found{display};
        std::string bytes = ReadFile(path);
        Umbrane::detail::RawMemoryViewImpl view(bytes.data(), bytes.size());
        const GUID* format = Umbrane::ArchiveFormatOfType(types_.Detect(view).id);
        if (format == nullptr) {
            found.detected = bytes == EicarText();
            return found;
        }
        found.status = Umbrane::ScanArchiveMembers(
            *format, U(path), depth, settings_, [&](const Umbrane::ArchiveMember& m) {
                EXPECT_TRUE(Umbrane::IsTemporaryPath(m.path));
                EXPECT_EQ(m.depth, depth + 1);
                found.inner.push_back(
                    Scan(platform::ToUtf8(m.path), platform::ToUtf8(m.memberPath), m.depth));
                if (found.inner.back().detected) found.detected = true;
            });
        return found;
    }

    std::string TempFolder() const {
        return platform::UnderRoot(platform::locations::kTempFolder) + "/VELNOR";
    }

    ScratchFolder root_;
    ScratchFolder work_;
    ArchiveScanSettings settings_;
    Umbrane::FileTypeTable types_ = Umbrane::FileTypeTable::Build();
};

// The test file two levels deep in every common format: the result names each level's
// member path inside its own archive, and no extraction folder outlives the scan.
TEST_F(ArchiveScan, FindsTheTestFileTwoLevelsDeepInEveryFormat) {
    WriteFile(work_ / "payload/deep/dir/eicar.com", EicarText());
    WriteFile(work_ / "payload/deep/clean.txt", "clean");
    Shell("cd " + (work_ / "payload") + " && 7z a -bd -tzip ../inner.zip deep >/dev/null");
    Shell("cd " + (work_ / "payload") + " && 7z a -bd -ttar ../inner.tar deep >/dev/null");
    const struct {
        std::string archive;
        std::string command;  // run in the work folder
        std::string inner;
    } cases[] = {
        {"outer.zip", "7z a -bd -tzip outer.zip inner.zip", "inner.zip"},
        {"outer.7z", "7z a -bd -t7z outer.7z inner.zip", "inner.zip"},
        {"outer.tar", "7z a -bd -ttar outer.tar inner.zip", "inner.zip"},
        {"inner.tar.gz", "7z a -bd -tgzip inner.tar.gz inner.tar", "inner.tar"},
        // bzip2 keeps no name: the member is "[Content]"
        {"inner.tar.bz2", "7z a -bd -tbzip2 inner.tar.bz2 inner.tar", "[Content]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        ASSERT_EQ(Shell("cd " + work_.Path() + " && " + c.command), 0);
        Found top = Scan(work_ / c.archive, work_ / c.archive, 0);
        EXPECT_TRUE(top.detected);
        ASSERT_EQ(top.inner.size(), 1u);
        const Found& inner = top.inner[0];
        EXPECT_EQ(inner.path, c.inner);
        EXPECT_TRUE(inner.detected);
        std::vector<std::string> members;
        for (const Found& f : inner.inner) members.push_back(f.path + (f.detected ? " !" : ""));
        EXPECT_THAT(members, ElementsAre("deep/clean.txt", "deep/dir/eicar.com !"));
        EXPECT_FALSE(top.status.partial);
        EXPECT_TRUE(ListTree(TempFolder()).empty());
    }
}

TEST_F(ArchiveScan, TemporaryPathsAreInsideALiveFolderOnly) {
    std::u16string path;
    {
        auto folder = Umbrane::TemporaryFolder::Make();
        path = folder->Path();
        EXPECT_EQ(path.rfind(U(TempFolder()) + u"/", 0), 0u);
        EXPECT_TRUE(Umbrane::IsTemporaryPath(path + u"/member"));
        EXPECT_TRUE(Umbrane::IsTemporaryPath(path + u"/"));
        EXPECT_FALSE(Umbrane::IsTemporaryPath(path));
        EXPECT_FALSE(Umbrane::IsTemporaryPath(path + u"x/member"));
        struct stat st {};
        ASSERT_EQ(stat(platform::ToUtf8(path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        WriteFile(platform::ToUtf8(path) + "/a/b", "x");
    }
    EXPECT_FALSE(Umbrane::IsTemporaryPath(path + u"/member"));
    EXPECT_FALSE(Exists(platform::ToUtf8(path)));
}

// A member that climbs out is refused; the members written are still scanned and the step
// says it is partial.
TEST_F(ArchiveScan, RefusedMemberLeavesAPartialScanOfTheRest) {
    TarWriter tar;
    tar.File("../../outside.com", EicarText());
    tar.File("ok/eicar.com", EicarText());
    WriteFile(work_ / "mixed.tar", tar.Bytes());
    Found top = Scan(work_ / "mixed.tar", "mixed.tar", 0);
    EXPECT_TRUE(top.status.extracted);
    EXPECT_TRUE(top.status.partial);
    EXPECT_EQ(top.status.refused, 1u);
    ASSERT_EQ(top.inner.size(), 1u);
    EXPECT_EQ(top.inner[0].path, "ok/eicar.com");
    EXPECT_FALSE(Exists(root_ / "var/lib/VELNOR/outside.com"));
    EXPECT_FALSE(Exists(root_ / "var/lib/VELNOR/Granite/outside.com"));
}

TEST_F(ArchiveScan, NestingStopsAtTheDepthBound) {
    WriteFile(work_ / "eicar.com", EicarText());
    Shell("cd " + work_.Path() + " && 7z a -bd -tzip l1.zip eicar.com && 7z a -bd -tzip l2.zip " +
          "l1.zip && 7z a -bd -tzip l3.zip l2.zip");
    settings_.maxDepth = 2;
    Found top = Scan(work_ / "l3.zip", "l3.zip", 0);
    ASSERT_EQ(top.inner.size(), 1u);
    const Found& l2 = top.inner[0];
    ASSERT_EQ(l2.inner.size(), 1u);
    const Found& l1 = l2.inner[0];
    EXPECT_EQ(l1.path, "l1.zip");
    EXPECT_EQ(l1.status.bound, ArchiveBound::Depth);
    EXPECT_TRUE(l1.status.partial);
    EXPECT_TRUE(l1.inner.empty());
    EXPECT_FALSE(top.detected);  // the test file sat below the bound
}

TEST_F(ArchiveScan, WrongPasswordOrForeignContentScansNoMember) {
    WriteFile(work_ / "eicar.com", EicarText());
    Shell("cd " + work_.Path() + " && 7z a -bd -tzip -pother locked.zip eicar.com");
    Found locked = Scan(work_ / "locked.zip", "locked.zip", 0);
    EXPECT_TRUE(locked.inner.empty());
    EXPECT_TRUE(locked.status.partial);
    EXPECT_EQ(locked.status.failed, 1u);

    Shell("cd " + work_.Path() + " && 7z a -bd -tzip -pQorvin-Plendrax@4836 ours.zip eicar.com");
    EXPECT_TRUE(Scan(work_ / "ours.zip", "ours.zip", 0).detected);

    WriteFile(work_ / "fake.zip", std::string("PK\x03\x04", 4) + "not really a zip");
    Found fake = Scan(work_ / "fake.zip", "fake.zip", 0);
    EXPECT_FALSE(fake.status.extracted);
    EXPECT_TRUE(ListTree(TempFolder()).empty());
}

}  // namespace
