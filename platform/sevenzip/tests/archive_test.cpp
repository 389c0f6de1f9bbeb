// Packing and unpacking through the real 7-Zip library, with the `7z` tool as the oracle,
// and the bounds and refusals of extraction.
#include "platform/sevenzip/archive.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "member_path.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "support/archive_fixture.h"

namespace {

using namespace sevenzip_test;
using SevenZipArchive::ExtractBound;
using SevenZipArchive::ExtractLimits;
using SevenZipArchive::ExtractReport;
using SevenZipArchive::KeptMemory;
using testing::ElementsAre;
using testing::HasSubstr;

const std::string kPassword = "Qorvin-Plendrax@4836";

std::u16string U(const std::string& s) { return platform::FromUtf8(s); }

ExtractReport ExtractAs(const GUID& format, const std::string& archive, const std::string& to,
                        const ExtractLimits& limits = {},
                        const SevenZipArchive::Settings& settings = {}) {
    return SevenZipArchive::ExtractArchive(format, U(archive), U(to), settings, limits);
}

// A tar extracted with scratch attributes into the folder out, made for it.
ExtractReport ExtractTarInto(const std::string& archive, const std::string& out,
                             const ExtractLimits& limits) {
    EXPECT_EQ(mkdir(out.c_str(), 0700), 0) << out;
    return SevenZipArchive::ExtractArchive(SevenZipArchive::Format::kTar, U(archive), U(out), {},
                                           limits, SevenZipArchive::MemberAttributes::Scratch);
}

timespec ModifiedTime(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

TEST(SevenZipArchive, PackedFileIsEncryptedWithClearHeadersAndRestores) {
    ScratchFolder dir;
    std::string source = dir / "source/report.txt";
    WriteFile(source, "quarantined bytes\n");
    chmod(source.c_str(), 0640);
    ASSERT_EQ(Shell("touch -d '2021-03-04 05:06:07.123456789 UTC' " + source), 0);
    std::string archive = dir / "item.7z";
    ASSERT_TRUE(SevenZipArchive::Compress(U(source), U(archive)));

    // The headers are readable without the password; the data needs it.
    std::string listing = SevenZipTool("l -slt -pnot-the-password " + archive);
    EXPECT_THAT(listing, HasSubstr("Path = /report.txt"));
    EXPECT_THAT(listing, HasSubstr("7zAES"));
    EXPECT_THAT(listing, HasSubstr("Encrypted = +"));
    SevenZipTool("t -p" + kPassword + " " + archive);

    std::string restored = dir / "restored";
    ASSERT_TRUE(SevenZipArchive::Extract(U(restored), U(archive)));
    EXPECT_EQ(ReadFile(restored + "/report.txt"), "quarantined bytes\n");
    timespec t = ModifiedTime(restored + "/report.txt");
    EXPECT_EQ(t.tv_sec, 1614834367);
    EXPECT_EQ(t.tv_nsec, 123456700);  // FILETIME keeps 100 ns
    struct stat st {};
    stat((restored + "/report.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(SevenZipArchive, AnOpenFileIsPackedUnderItsPathWhateverStandsThereNow) {
    ScratchFolder dir;
    std::string source = dir / "source/report.txt";
    WriteFile(source, "the bytes opened\n");
    chmod(source.c_str(), 0604);
    int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Another file takes the name after the open; the open one is packed, from its start.
    char first = 0;
    ASSERT_EQ(read(fd, &first, 1), 1);
    WriteFile(dir / "other.txt", "another file\n");
    ASSERT_EQ(rename((dir / "other.txt").c_str(), source.c_str()), 0);
    std::string archive = dir / "item.7z";
    ASSERT_TRUE(SevenZipArchive::CompressOpenFile(fd, U(source), U(archive)));
    close(fd);
    EXPECT_THAT(SevenZipTool("l -slt " + archive), HasSubstr("Path = /report.txt"));
    std::string restored = dir / "restored";
    ASSERT_TRUE(SevenZipArchive::Extract(U(restored), U(archive)));
    EXPECT_EQ(ReadFile(restored + "/report.txt"), "the bytes opened\n");
    struct stat st {};
    stat((restored + "/report.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    // A folder is no file to pack this way.
    int folder = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_FALSE(SevenZipArchive::CompressOpenFile(folder, U(dir / "source"), U(dir / "f.7z")));
    close(folder);
    EXPECT_FALSE(Exists(dir / "f.7z"));
}

TEST(SevenZipArchive, WrongPasswordFailsAndLeavesNoMember) {
    ScratchFolder dir;
    WriteFile(dir / "secret.txt", "secret bytes");
    std::string archive = dir / "item.7z";
    ASSERT_TRUE(SevenZipArchive::Compress(U(dir / "secret.txt"), U(archive)));
    std::string out = dir / "out";
    SevenZipArchive::Settings wrong;
    wrong.password = u"not-the-password";
    EXPECT_FALSE(SevenZipArchive::Extract(U(out), U(archive), wrong));
    EXPECT_FALSE(Exists(out + "/secret.txt"));
}

TEST(SevenZipArchive, PacksAFolderTreeWithoutEmptyFolders) {
    ScratchFolder dir;
    WriteFile(dir / "box/a.txt", "a");
    WriteFile(dir / "box/sub/deeper/b.txt", "b");
    mkdir((dir / "box/empty").c_str(), 0755);
    std::string archive = dir / "box.7z";
    ASSERT_TRUE(SevenZipArchive::Compress(U(dir / "box"), U(archive)));
    std::string out = dir / "out";
    ASSERT_TRUE(SevenZipArchive::Extract(U(out), U(archive)));
    EXPECT_THAT(ListTree(out), ElementsAre("box", "box/a.txt", "box/sub", "box/sub/deeper",
                                           "box/sub/deeper/b.txt"));
    EXPECT_EQ(ReadFile(out + "/box/sub/deeper/b.txt"), "b");
}

TEST(SevenZipArchive, MissingSourceOrLibraryWritesNothing) {
    ScratchFolder dir;
    EXPECT_FALSE(SevenZipArchive::Compress(U(dir / "absent"), U(dir / "a.7z")));
    EXPECT_FALSE(Exists(dir / "a.7z"));
    SevenZipArchive::Settings noLibrary;
    noLibrary.libraryPath = dir / "7z.so";
    WriteFile(dir / "f", "x");
    EXPECT_FALSE(SevenZipArchive::Compress(U(dir / "f"), U(dir / "b.7z"), noLibrary));
    EXPECT_FALSE(Exists(dir / "b.7z"));
    EXPECT_FALSE(ExtractAs(SevenZipArchive::Format::kZip, dir / "f", dir.Path()).opened);
}

TEST(SevenZipArchive, EncryptedHeadersAreRefusedAtOpening) {
    ScratchFolder dir;
    WriteFile(dir / "f.txt", "x");
    SevenZipTool("a -bd -mhe=on -p" + kPassword + " " + (dir / "h.7z") + " " + (dir / "f.txt"));
    ExtractReport report = ExtractAs(SevenZipArchive::Format::kSevenZip, dir / "h.7z", dir / "");
    EXPECT_FALSE(report.opened);
}

// Member names: only components below the folder; ".." refuses the whole name.
TEST(SevenZipArchive, MemberNamesStayBelowTheFolder) {
    using Parts = std::vector<std::string>;
    const struct {
        std::u16string name;
        std::optional<Parts> parts;
    } cases[] = {
        {u"a/b.txt", Parts{"a", "b.txt"}},
        {u"/report.txt", Parts{"report.txt"}},
        {u"//x/./y//", Parts{"x", "y"}},
        {u"a\\..\\b", Parts{"a\\..\\b"}},  // a backslash is a name character here
        {u"..", std::nullopt},
        {u"../evil", std::nullopt},
        {u"a/../../evil", std::nullopt},
        {u"/../evil", std::nullopt},
        {std::u16string(u"a\0b", 3), std::nullopt},
        {u"", Parts{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SevenZip::SafeMemberPath(c.name), c.parts) << platform::ToUtf8(c.name);
    }
}

// Scratch members: folders met again after others, nested deeper and shallower, and a
// name written twice all land where they belong; the files keep the mode they were made
// with and the time of writing, not the archive's.
TEST(SevenZipArchive, ScratchMembersLandInTheirFoldersWithoutArchiveAttributes) {
    ScratchFolder dir;
    TarWriter tar;
    tar.File("a/b/one", "1", 0755);
    tar.File("c/two", "2");
    tar.File("a/b/c/three", "3");
    tar.File("a/four", "4");
    tar.Folder("d/e");
    tar.File("a/b/one", "again");  // the later copy replaces the first
    tar.File("top", "5", 0444);
    WriteFile(dir / "mixed.tar", tar.Bytes());
    const std::string out = dir / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    const ExtractReport report = SevenZipArchive::ExtractArchive(
        SevenZipArchive::Format::kTar, U(dir / "mixed.tar"), U(out), {}, {},
        SevenZipArchive::MemberAttributes::Scratch);
    EXPECT_TRUE(report.Complete());
    EXPECT_EQ(report.membersWritten, 6u);
    EXPECT_THAT(ListTree(out), ElementsAre("a", "a/b", "a/b/c", "a/b/c/three", "a/b/one",
                                           "a/four", "c", "c/two", "d", "d/e", "top"));
    EXPECT_EQ(ReadFile(out + "/a/b/one"), "again");
    EXPECT_EQ(ReadFile(out + "/a/b/c/three"), "3");
    for (const std::string name : {"a/b/one", "top"}) {
        struct stat st {};
        ASSERT_EQ(stat((out + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        EXPECT_GT(st.st_mtim.tv_sec, 1'600'000'000) << name;  // now, not the archive's 2020
    }
}

// Kept contents are the files' bytes, by their paths below the folder: a name written
// again keeps its later bytes (and gives the earlier ones' room back); a member that
// does not fit the room left is only written.
TEST(SevenZipArchive, KeptContentsMatchTheFilesWithinTheirBound) {
    ScratchFolder dir;
    TarWriter tar;
    tar.File("a/b/one", "1");
    tar.File("c/two", "22");
    tar.File("a/b/one", "again");
    tar.File("big", std::string(100, 'x'));
    tar.File("last", "vwxyz");  // fits only with the first "a/b/one"'s room given back
    WriteFile(dir / "kept.tar", tar.Bytes());
    const std::string out = dir / "out";
    ExtractLimits limits;
    limits.maxKeptBytes = 12;
    const ExtractReport report = ExtractTarInto(dir / "kept.tar", out, limits);
    EXPECT_TRUE(report.Complete());
    EXPECT_EQ(report.membersWritten, 5u);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : report.kept) {
        names.push_back(name);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), ReadFile(out + "/" + name)) << name;
    }
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("a/b/one", "c/two", "last"));
    EXPECT_EQ(ReadFile(out + "/big"), std::string(100, 'x'));
    // Without a bound nothing is kept.
    const std::string again = dir / "again";
    ASSERT_EQ(mkdir(again.c_str(), 0700), 0);
    EXPECT_TRUE(ExtractAs(SevenZipArchive::Format::kTar, dir / "kept.tar", again).kept.empty());
}

// A pool shared by extractions bounds what they keep together: a member that finds no room
// left in it is written, the report holds the pool's bytes of what it kept, and gives
// them back when it goes.
TEST(SevenZipArchive, ExtractionsSharingAPoolKeepNoMoreThanIt) {
    ScratchFolder dir;
    TarWriter tar;
    tar.File("one", "1");
    tar.File("four", "4444");
    tar.File("two", "22");
    WriteFile(dir / "pool.tar", tar.Bytes());
    KeptMemory pool(8);
    KeptMemory::Hold other(&pool);
    ASSERT_TRUE(other.Grow(5));  // another scan's members: 3 bytes are left
    {
        const std::string out = dir / "out";
        ExtractLimits limits;
        limits.maxKeptBytes = 64;
        limits.keptPool = &pool;
        const ExtractReport report = ExtractTarInto(dir / "pool.tar", out, limits);
        EXPECT_TRUE(report.Complete());
        EXPECT_EQ(report.membersWritten, 3u);
        std::vector<std::string> names;
        for (const auto& [name, bytes] : report.kept) names.push_back(name);
        std::sort(names.begin(), names.end());
        EXPECT_THAT(names, ElementsAre("one", "two"));
        EXPECT_EQ(ReadFile(out + "/four"), "4444");
        EXPECT_EQ(report.keptHold.Size(), 3u);
        EXPECT_EQ(pool.InUse(), 8u);
    }
    EXPECT_EQ(pool.InUse(), 5u);
    other.Shrink(5);
    EXPECT_EQ(pool.InUse(), 0u);
    KeptMemory::Hold none;
    EXPECT_TRUE(none.Grow(1u << 30));  // without a pool nothing is bounded
}

// The bytes of every member an extraction left, by path: its files, and the kept bytes
// beside them (the same bytes).
std::map<std::string, std::string> Members(const std::string& folder, const ExtractReport& r) {
    std::map<std::string, std::string> out;
    for (const std::string& path : ListTree(folder)) {
        struct stat st {};
        if (stat((folder + "/" + path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            out[path] = ReadFile(folder + "/" + path);
        }
    }
    for (const auto& [path, bytes] : r.kept) out[path] = std::string(bytes.begin(), bytes.end());
    return out;
}

// What an extraction into memory handed over: each call's member, its bytes and whether
// they came in a memory file.
struct Handed {
    std::string path;
    std::string bytes;
    bool inFile = false;
};

std::vector<Handed> ExtractInMemory(const GUID& format,
                                    const SevenZipArchive::ArchiveSource& source,
                                    const ExtractLimits& limits, ExtractReport& report) {
    std::vector<Handed> calls;
    report = SevenZipArchive::ExtractArchiveInMemory(
        format, source, {}, limits,
        [&](const std::string& path, const SevenZipArchive::MemberContent& content) {
            Handed member{path, std::string(content.size, '\0'), content.bytes == nullptr};
            if (content.bytes != nullptr) {
                EXPECT_EQ(content.bytes->size(), content.size);
                member.bytes.assign(content.bytes->begin(), content.bytes->end());
            } else {
                // A memory file: on no file system, so no watch over a mount sees it.
                EXPECT_EQ(pread(content.fd, member.bytes.data(), content.size, 0),
                          ssize_t(content.size));
                const auto name =
                    std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(content.fd));
                EXPECT_EQ(name.string().rfind("/memfd:", 0), 0u) << name;
            }
            calls.push_back(std::move(member));
        });
    return calls;
}

int OpenDescriptors() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// An extraction into memory, from an open file or from bytes, leaves the same members,
// failures and refusals as one written to files; a member beyond the room (or empty) comes
// in a memory file, which goes after its call.
TEST(SevenZipArchive, MembersExtractedInMemoryMatchWrittenOnes) {
    ScratchFolder dir;
    TarWriter tar;
    tar.File("a/one", "1");
    tar.File("a/one", "again");  // replaces the first
    tar.File("empty", "");
    tar.File("big", std::string(100, 'x'));  // beyond the room: a memory file
    tar.File("c/two", "22");
    tar.File("x", "file");
    tar.File("x/y", "under a file");  // fails (and ends it)
    WriteFile(dir / "mixed.tar", tar.Bytes());
    TarWriter folder;
    folder.File("d/e/f", "f");
    folder.File("d/e", "over a folder");  // fails
    WriteFile(dir / "folder.tar", folder.Bytes());
    WriteFile(dir / "in/long", std::string(100, 'z'));
    WriteFile(dir / "in/none", "");
    WriteFile(dir / "in/good.txt", "good member");
    WriteFile(dir / "in/bad.txt", "MEMBER-WHOSE-BYTES-ARE-FLIPPED");
    SevenZipTool("a -bd -tbzip2 " + (dir / "long.bz2") + " " + (dir / "in/long"));
    SevenZipTool("a -bd -tbzip2 " + (dir / "none.bz2") + " " + (dir / "in/none"));
    SevenZipTool("a -bd -tzip -mx0 " + (dir / "crc.zip") + " " + (dir / "in/good.txt") + " " +
                 (dir / "in/bad.txt"));
    std::string crc = ReadFile(dir / "crc.zip");
    crc[crc.find("MEMBER-WHOSE")] = 'X';
    WriteFile(dir / "crc.zip", crc);

    const struct {
        std::string archive;
        GUID format;
        std::vector<std::string> inFiles;  // the members handed in a memory file
    } cases[] = {
        {"mixed.tar", SevenZipArchive::Format::kTar, {"big", "empty"}},
        {"folder.tar", SevenZipArchive::Format::kTar, {}},
        // bzip2 keeps no name and no size: the first outgrows its copy, the second is empty
        {"long.bz2", SevenZipArchive::Format::kBZip2, {"[Content]"}},
        {"none.bz2", SevenZipArchive::Format::kBZip2, {"[Content]"}},
        {"crc.zip", SevenZipArchive::Format::kZip, {}},
    };
    const int descriptors = OpenDescriptors();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        const std::string written = dir / ("w" + std::to_string(n++));
        ASSERT_EQ(mkdir(written.c_str(), 0700), 0);
        ExtractLimits limits;
        limits.maxKeptBytes = 12;
        const ExtractReport a = SevenZipArchive::ExtractArchive(
            c.format, U(dir / c.archive), U(written), {}, limits,
            SevenZipArchive::MemberAttributes::Scratch);
        const std::string bytes = ReadFile(dir / c.archive);
        const platform::UniqueFd file(open((dir / c.archive).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file);
        SevenZipArchive::ArchiveSource sources[2];
        sources[0].fd = file.Get();
        sources[1].bytes = {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
        for (const SevenZipArchive::ArchiveSource& source : sources) {
            SCOPED_TRACE(source.fd >= 0 ? "from a descriptor" : "from bytes");
            ExtractReport b;
            const std::vector<Handed> calls = ExtractInMemory(c.format, source, limits, b);
            EXPECT_EQ(a.Complete(), b.Complete());
            EXPECT_EQ(a.membersWritten, b.membersWritten);
            EXPECT_EQ(a.failed, b.failed);
            EXPECT_EQ(a.refused, b.refused);
            EXPECT_EQ(a.bytesWritten, b.bytesWritten);
            // The members listed are the calls that stand, each the bytes of its file.
            ASSERT_EQ(b.members.size(), b.memberCalls.size());
            std::map<std::string, std::string> members;
            std::vector<std::string> inFiles;
            for (size_t i = 0; i < b.members.size(); ++i) {
                const Handed& call = calls.at(b.memberCalls[i]);
                EXPECT_EQ(call.path, b.members[i]);
                members[call.path] = call.bytes;
                if (call.inFile) inFiles.push_back(call.path);
            }
            EXPECT_EQ(Members(written, a), members);
            std::sort(inFiles.begin(), inFiles.end());
            EXPECT_EQ(inFiles, c.inFiles);
        }
        EXPECT_EQ(lseek(file.Get(), 0, SEEK_CUR), 0);  // its offset never moved
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);  // no memory file outlives its call
}

TEST(SevenZipArchive, ClimbingNamesAndLinksAreRefusedNotWritten) {
    ScratchFolder dir;
    TarWriter tar;
    tar.File("../escaped.txt", "outside");
    tar.File("a/../../escaped2.txt", "outside");
    tar.Link("link", "/");  // a later member through it would land outside
    tar.Link("hard", "/etc/passwd", true);
    tar.File("link/through.txt", "through the link?");
    tar.File("/rooted.txt", "rooted");
    tar.File("ok/inside.txt", "inside");
    WriteFile(dir / "evil.tar", tar.Bytes());
    std::string out = dir / "out";
    mkdir(out.c_str(), 0700);

    ExtractReport report = ExtractAs(SevenZipArchive::Format::kTar, dir / "evil.tar", out);
    EXPECT_TRUE(report.opened);
    EXPECT_FALSE(report.Complete());
    EXPECT_EQ(report.refused, 4u);
    EXPECT_EQ(report.membersWritten, 3u);
    EXPECT_FALSE(Exists(dir / "escaped.txt"));
    EXPECT_FALSE(Exists(dir / "escaped2.txt"));
    EXPECT_THAT(ListTree(out),
                ElementsAre("link", "link/through.txt", "ok", "ok/inside.txt", "rooted.txt"));
    struct stat st {};
    ASSERT_EQ(lstat((out + "/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));  // a real folder, never the link
}

TEST(SevenZipArchive, ExpansionStopsAtTheByteBound) {
    ScratchFolder dir;
    // 64 gzip members of 64 MiB of zeros each: a few MiB that expand to 4 GiB.
    ASSERT_EQ(Shell("head -c 64M /dev/zero > " + (dir / "zeros")), 0);
    SevenZipTool("a -bd -tgzip -mx1 " + (dir / "one.gz") + " " + (dir / "zeros"));
    ASSERT_EQ(Shell("cd " + dir.Path() + " && for i in $(seq 64); do cat one.gz; done > bomb.gz"),
              0);
    std::string out = dir / "out";
    mkdir(out.c_str(), 0700);
    ExtractLimits limits;
    limits.maxTotalBytes = 32 << 20;
    ExtractReport report = ExtractAs(SevenZipArchive::Format::kGZip, dir / "bomb.gz", out, limits);
    EXPECT_TRUE(report.opened);
    EXPECT_EQ(report.bound, ExtractBound::Bytes);
    EXPECT_FALSE(report.Complete());
    EXPECT_LE(report.bytesWritten, limits.maxTotalBytes);
    EXPECT_TRUE(ListTree(out).empty());  // the member cut at the bound is not kept
}

TEST(SevenZipArchive, MemberCountBoundKeepsTheMembersBeforeIt) {
    ScratchFolder dir;
    for (int i = 0; i < 5; ++i) WriteFile(dir / ("in/m" + std::to_string(i)), "member");
    SevenZipTool("a -bd -tzip " + (dir / "five.zip") + " " + (dir / "in/*"));
    std::string out = dir / "out";
    mkdir(out.c_str(), 0700);
    ExtractLimits limits;
    limits.maxMembers = 3;
    ExtractReport report = ExtractAs(SevenZipArchive::Format::kZip, dir / "five.zip", out, limits);
    EXPECT_EQ(report.bound, ExtractBound::Members);
    EXPECT_EQ(report.membersWritten, 3u);
    EXPECT_EQ(ListTree(out).size(), 3u);
}

TEST(SevenZipArchive, CrcFailureIsAFailedMemberNotAWrittenOne) {
    ScratchFolder dir;
    WriteFile(dir / "in/good.txt", "good member");
    WriteFile(dir / "in/bad.txt", "MEMBER-WHOSE-BYTES-ARE-FLIPPED");
    SevenZipTool("a -bd -tzip -mx0 " + (dir / "c.zip") + " " + (dir / "in/good.txt") + " " +
                 (dir / "in/bad.txt"));
    std::string bytes = ReadFile(dir / "c.zip");
    size_t at = bytes.find("MEMBER-WHOSE");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'X';
    WriteFile(dir / "c.zip", bytes);
    std::string out = dir / "out";
    mkdir(out.c_str(), 0700);
    ExtractReport report = ExtractAs(SevenZipArchive::Format::kZip, dir / "c.zip", out);
    EXPECT_EQ(report.failed, 1u);
    EXPECT_EQ(report.membersWritten, 1u);
    EXPECT_FALSE(report.Complete());
    EXPECT_THAT(ListTree(out), ElementsAre("good.txt"));
}

TEST(SevenZipArchive, CombinePathJoinsWithOneSeparator) {
    EXPECT_EQ(SevenZipArchive::CombinePath(u"", u"a"), u"a");
    EXPECT_EQ(SevenZipArchive::CombinePath(u"/x/", u"a"), u"/x/a");
    EXPECT_EQ(SevenZipArchive::CombinePath(u"/x", u"a/b"), u"/x/a/b");
}

}  // namespace
