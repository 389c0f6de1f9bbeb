// Archives through the whole pipeline and the real 7-Zip library: nested archives of every
// common format, member paths, members in memory and in memory files, refusals and bounds.
#include "umbrane/archive_scan.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "platform/registry.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "support/archive_fixture.h"
#include "support/scan_fixture.h"
#include "umbrane/data/signature.h"
#include "umbrane/engine.h"

namespace {

using namespace sevenzip_test;
using testing::ElementsAre;
using testing::IsEmpty;
using Umbrane::ScanResult;

constexpr uint32_t kArchives = Umbrane::ScanFlags::kArchives;

std::u16string U(const std::string& s) { return platform::FromUtf8(s); }

std::string NameOf(const ScanResult& r) {
    const auto* malware = dynamic_cast<const Umbrane::Data::MalwareSignature*>(r.signature.get());
    return malware ? malware->Name() : std::string();
}

// "path level [name]" of each inner result.
std::vector<std::string> Members(const ScanResult& r) {
    std::vector<std::string> out;
    for (const ScanResult& m : r.innerResults) {
        std::string name = NameOf(m);
        out.push_back(platform::ToUtf8(m.path) + " " + std::to_string(m.Level()) +
                      (name.empty() ? "" : " " + name));
    }
    return out;
}

class ArchiveScan : public testing::Test {
  protected:
    void SetUp() override {
        setenv("VELNOR_ROOT", root_.Path().c_str(), 1);
        Umbrane::Testing::WriteHashSets(db_.Path(), "");
        ASSERT_TRUE(engine_.Initialize(U(db_.Path())));
    }
    void TearDown() override { unsetenv("VELNOR_ROOT"); }

    // Runs a shell command in the work folder.
    void InWork(const std::string& command) {
        ASSERT_EQ(Shell("cd " + work_.Path() + " && " + command), 0) << command;
    }
    ScanResult Scan(const std::string& name, uint32_t flags = kArchives) {
        return engine_.ScanFile(U(work_ / name), flags);
    }

    ScratchFolder root_;
    ScratchFolder db_;
    ScratchFolder work_;
    Umbrane::Engine engine_;
};

const std::string kEicarName = "Not-A-Virus.DOS.EICAR-Test-File";

// The test file two levels deep in every common format: each level's result names the
// member's path inside its own archive.
TEST_F(ArchiveScan, FindsTheTestFileTwoLevelsDeepInEveryFormat) {
    WriteFile(work_ / "payload/deep/dir/eicar.com", EicarText());
    WriteFile(work_ / "payload/deep/clean.txt", "clean");
    InWork("cd payload && 7z a -bd -tzip ../inner.zip deep && 7z a -bd -ttar ../inner.tar deep");
    const struct {
        std::string archive;
        std::string command;
        std::string inner;
    } cases[] = {
        {"outer.zip", "7z a -bd -tzip outer.zip inner.zip", "inner.zip"},
        {"outer.7z", "7z a -bd -t7z outer.7z inner.zip", "inner.zip"},
        {"outer.tar", "7z a -bd -ttar outer.tar inner.zip", "inner.zip"},
        {"inner.tar.gz", "7z a -bd -tgzip inner.tar.gz inner.tar", "inner.tar"},
        // bzip2 keeps no member name: the member is "[Content]"
        {"inner.tar.bz2", "7z a -bd -tbzip2 inner.tar.bz2 inner.tar", "[Content]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        InWork(c.command);
        ScanResult top = Scan(c.archive);
        EXPECT_EQ(top.Level(), Umbrane::kInfected);
        EXPECT_EQ(top.md5Text, Umbrane::Testing::Md5Hex(ReadFile(work_ / c.archive)));
        EXPECT_THAT(top.incomplete, IsEmpty());
        ASSERT_THAT(Members(top), ElementsAre(c.inner + " 2"));
        EXPECT_THAT(Members(top.innerResults[0]),
                    ElementsAre("deep/clean.txt 1", "deep/dir/eicar.com 2 " + kEicarName));
    }
    // Without the archive flag the archive is judged whole: its own hash is not listed.
    ScanResult whole = Scan("outer.zip", 0);
    EXPECT_EQ(whole.Level(), Umbrane::kClean);
    EXPECT_THAT(whole.innerResults, IsEmpty());
}

// Members are scanned as they are extracted, and their results listed folders breadth
// first: a name written again counts with its later content, at its later place, and a
// nested archive named again is opened from its later bytes.
TEST_F(ArchiveScan, ResultsFollowTheFoldersAndTheLaterOfTwoNames) {
    WriteFile(work_ / "eicar.com", EicarText());
    WriteFile(work_ / "clean.txt", "clean");
    InWork("7z a -bd -tzip bad.zip eicar.com && 7z a -bd -tzip good.zip clean.txt");
    TarWriter tar;
    tar.File("twice.com", EicarText());
    tar.File("d/inner.zip", ReadFile(work_ / "good.zip"));
    tar.File("top.txt", "clean");
    tar.File("d/e.com", EicarText());
    tar.File("twice.com", "clean now");
    tar.File("d/inner.zip", ReadFile(work_ / "bad.zip"));
    WriteFile(work_ / "mixed.tar", tar.Bytes());
    ScanResult r = Scan("mixed.tar");
    EXPECT_EQ(r.Level(), Umbrane::kInfected);
    EXPECT_THAT(r.incomplete, IsEmpty());
    ASSERT_THAT(Members(r), ElementsAre("top.txt 1", "twice.com 1", "d/e.com 2 " + kEicarName,
                                        "d/inner.zip 2"));
    EXPECT_THAT(Members(r.innerResults[3]), ElementsAre("eicar.com 2 " + kEicarName));
}

// A member beyond the memory an extraction keeps is scanned from a memory file, and a
// nested archive is extracted from it in turn.
TEST_F(ArchiveScan, MembersBeyondTheMemoryKeptAreScannedFromMemoryFiles) {
    WriteFile(work_ / "eicar.com", EicarText());
    InWork(
        "head -c 70M /dev/zero > padding && 7z a -bd -tzip -mx0 big.zip eicar.com padding && "
        "7z a -bd -tzip -mx1 outer.zip big.zip");
    ScanResult r = Scan("outer.zip");
    EXPECT_EQ(r.Level(), Umbrane::kInfected);
    EXPECT_THAT(r.incomplete, IsEmpty());
    ASSERT_THAT(Members(r), ElementsAre("big.zip 2"));
    EXPECT_THAT(Members(r.innerResults[0]), ElementsAre("eicar.com 2 " + kEicarName, "padding 1"));
}

// What the member scanner throws stops the extraction and leaves the step.
TEST_F(ArchiveScan, ScannerExceptionLeavesTheStep) {
    TarWriter tar;
    tar.File("a", "first");
    tar.File("b/c", "second");
    WriteFile(work_ / "two.tar", tar.Bytes());
    const platform::UniqueFd file(open((work_ / "two.tar").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    SevenZipArchive::ArchiveSource source;
    source.fd = file.Get();
    int calls = 0;
    SevenZipArchive::ExtractTotals totals;
    EXPECT_THROW(
        Umbrane::ScanArchiveMembers(SevenZipArchive::Format::kTar, source, 0, {}, totals, {},
                                    [&](const Umbrane::ArchiveMember&) {
                                        ++calls;
                                        throw std::runtime_error("stop");
                                    }),
        std::runtime_error);
    EXPECT_EQ(calls, 1);
}

TEST_F(ArchiveScan, CleanArchiveKeepsNoMemberResults) {
    WriteFile(work_ / "a.txt", "a");
    WriteFile(work_ / "empty", "");
    InWork("7z a -bd -tzip clean.zip a.txt empty");
    ScanResult r = Scan("clean.zip");
    EXPECT_EQ(r.Level(), Umbrane::kClean);
    EXPECT_THAT(r.innerResults, IsEmpty());
}

// A member that climbs out is refused; the members written are still scanned and the
// result says it is incomplete.
TEST_F(ArchiveScan, RefusedMemberLeavesAnIncompleteScanOfTheRest) {
    TarWriter tar;
    tar.File("../../outside.com", EicarText());
    tar.File("ok/eicar.com", EicarText());
    WriteFile(work_ / "mixed.tar", tar.Bytes());
    ScanResult r = Scan("mixed.tar");
    EXPECT_EQ(r.Level(), Umbrane::kInfected);
    EXPECT_THAT(Members(r), ElementsAre("ok/eicar.com 2 " + kEicarName));
    EXPECT_THAT(r.incomplete, testing::HasSubstr("refused"));
    EXPECT_FALSE(Exists(root_ / "var/lib/VELNOR/outside.com"));
    EXPECT_FALSE(Exists(root_ / "var/lib/VELNOR/Granite/outside.com"));
}

TEST_F(ArchiveScan, NestingStopsAtTheDepthBound) {
    WriteFile(work_ / "eicar.com", EicarText());
    InWork(
        "7z a -bd -tzip l1.zip eicar.com && 7z a -bd -tzip l2.zip l1.zip && "
        "7z a -bd -tzip l3.zip l2.zip");
    Umbrane::ArchiveScanSettings settings;
    settings.maxDepth = 2;
    engine_.SetArchiveSettings(settings);
    ScanResult r = Scan("l3.zip");
    // l3 (depth 0) and l2 (depth 1) open; l1 at depth 2 is judged whole, and the top
    // result says why.
    EXPECT_EQ(r.Level(), Umbrane::kClean);
    EXPECT_THAT(r.innerResults, IsEmpty());
    EXPECT_THAT(r.incomplete, testing::HasSubstr("nested too deeply"));

    settings.maxDepth = 3;
    engine_.SetArchiveSettings(settings);
    EXPECT_EQ(Scan("l3.zip").Level(), Umbrane::kInfected);
}

TEST_F(ArchiveScan, OnlyTheArchivePasswordOpensAnEncryptedArchive) {
    WriteFile(work_ / "eicar.com", EicarText());
    InWork(
        "7z a -bd -tzip -pother locked.zip eicar.com && "
        "7z a -bd -tzip -pQorvin-Plendrax@4836 ours.zip eicar.com");
    ScanResult locked = Scan("locked.zip");
    EXPECT_EQ(locked.Level(), Umbrane::kClean);
    EXPECT_THAT(locked.innerResults, IsEmpty());
    EXPECT_THAT(locked.incomplete, testing::HasSubstr("could not be extracted"));
    EXPECT_THAT(Members(Scan("ours.zip")), ElementsAre("eicar.com 2 " + kEicarName));

    // What does not open is judged whole, and not taken for a whole archive.
    WriteFile(work_ / "fake.zip", std::string("PK\x03\x04", 4) + "not really a zip");
    ScanResult fake = Scan("fake.zip");
    EXPECT_EQ(fake.Level(), Umbrane::kClean);
    EXPECT_THAT(fake.incomplete, testing::HasSubstr("could not be opened"));
}

// One budget for the whole tree of a file: members and bytes extracted at every level count
// against the same settings, so what lies past them is reported not scanned rather than
// extracted again, at full cost, one level down. Each archive below would be scanned whole
// under a budget of its own, and its test file found.
TEST_F(ArchiveScan, OneBudgetHoldsForTheWholeTreeOfAFile) {
    WriteFile(work_ / "eicar.com", EicarText());
    InWork(
        "head -c 3M /dev/zero > z1 && cp z1 z2 && gzip -k z1 z2 && gzip -c eicar.com > zz.gz && "
        "7z a -bd -tzip -mx0 bytes.zip z1.gz z2.gz zz.gz && "
        "printf a > a1 && printf b > a2 && printf c > a3 && 7z a -bd -tzip a.zip a1 a2 a3 && "
        "cp a.zip b.zip && 7z a -bd -tzip -mx0 members.zip a.zip b.zip eicar.com");
    struct Case {
        const char* archive;
        uint64_t maxMembers;
        uint64_t maxBytes;
        const char* incomplete;
    };
    const Case cases[] = {
        // z1's 3 MiB and the first of z2's leave the rest of the 4 MiB nothing.
        {"bytes.zip", 10'000, 4 << 20, "expands beyond"},
        // a.zip, its three, b.zip and one of its own: six.
        {"members.zip", 6, 1 << 30, "more members"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        Umbrane::ArchiveScanSettings settings;
        settings.maxMembers = c.maxMembers;
        settings.maxTotalBytes = c.maxBytes;
        engine_.SetArchiveSettings(settings);
        const ScanResult r = Scan(c.archive);
        EXPECT_EQ(r.Level(), Umbrane::kClean);
        EXPECT_THAT(r.incomplete, testing::HasSubstr(c.incomplete));

        // With room for the tree, the test file after the big members is found.
        settings.maxMembers = 10'000;
        settings.maxTotalBytes = 1 << 30;
        engine_.SetArchiveSettings(settings);
        EXPECT_EQ(Scan(c.archive).Level(), Umbrane::kInfected);
    }
}

// Member names are bounded in length: a name beyond the bound is refused, and the result
// says so; a deep name within it is placed (and its member scanned) at a cost linear in
// its length, however many folders it names.
TEST_F(ArchiveScan, MemberNamesAreBoundedAndCostTheirLength) {
    const size_t levels = (SevenZipArchive::kMaxMemberNameLength - 16) / 2;
    InWork(
        "python3 -c \"import sys, zipfile\n"
        "z = zipfile.ZipFile('names.zip', 'w')\n"
        "z.writestr('a/' * " +
        std::to_string(levels) +
        " + 'eicar.com', sys.argv[1])\n"
        "z.writestr('b/' * 20000 + 'long', b'')\n"
        "z.writestr('b/' * 20000 + 'longer', b'')\n"
        "z.close()\" '" +
        EicarText() + "'");
    const ScanResult r = Scan("names.zip");
    EXPECT_EQ(r.Level(), Umbrane::kInfected);
    ASSERT_EQ(r.innerResults.size(), 1u);
    EXPECT_EQ(r.innerResults[0].path.size(), levels * 2 + 9);
    EXPECT_THAT(r.incomplete, testing::HasSubstr("names too long"));
}

// A stop ends the scan within the member being extracted: a detection found before it
// stands (and its archive says the extraction was stopped), else the scan is not scanned
// and says why. The members below would take seconds to extract.
TEST_F(ArchiveScan, AStopEndsTheExtractionAndKeepsWhatWasFound) {
    WriteFile(work_ / "eicar.com", EicarText());
    InWork(
        "head -c 60M /dev/zero | gzip -1 > z.gz && "
        "for i in $(seq 1 63); do cp z.gz z$i.gz; done && "
        "7z a -bd -tzip -mx0 found.zip eicar.com z*.gz && 7z a -bd -tzip -mx0 slow.zip z*.gz");
    Umbrane::ArchiveScanSettings settings;
    settings.maxTotalBytes = UINT64_MAX;
    engine_.SetArchiveSettings(settings);
    struct Case {
        const char* archive;
        bool cancel;
        int32_t level;
        const char* error;
    };
    const Case cases[] = {
        {"slow.zip", true, Umbrane::kNotScanned, Umbrane::ScanStop::kCancelledError},
        {"slow.zip", false, Umbrane::kNotScanned, Umbrane::ScanStop::kDeadlineError},
        {"found.zip", false, Umbrane::kInfected, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + (c.cancel ? " cancelled" : " timed out"));
        Umbrane::ScanStop stop;
        if (c.cancel) {
            stop.Cancel();
        } else {
            stop.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
        }
        const ScanResult r = engine_.ScanFile(U(work_ / c.archive), kArchives, &stop);
        EXPECT_EQ(r.Level(), c.level);
        EXPECT_EQ(r.error, c.error);
        if (c.level == Umbrane::kInfected) {
            EXPECT_THAT(r.incomplete, testing::HasSubstr("stopped"));
        }
    }
}

}  // namespace

// The machine's settings reach the bounds; what is not a clean value keeps the default.
TEST_F(ArchiveScan, SettingsComeFromTheEngineKey) {
    const std::string_view key = "Software\\VELNOR\\Granite\\Engine";
    const Umbrane::ArchiveScanSettings defaults;
    Umbrane::ArchiveScanSettings read = Umbrane::ReadArchiveSettings();  // no key at all
    EXPECT_EQ(read.libraryPath, defaults.libraryPath);
    EXPECT_EQ(read.maxDepth, defaults.maxDepth);

    ASSERT_EQ(platform::registry::CreateKey(key), 0);
    struct Case {
        std::string text;
        uint64_t depth;
    };
    for (const Case& c : {Case{"2", 2}, Case{" 7\n", 7}, Case{"", defaults.maxDepth},
                          Case{"-1", defaults.maxDepth}, Case{"3x", defaults.maxDepth},
                          Case{"99999999999999999999999", defaults.maxDepth}}) {
        ASSERT_EQ(platform::registry::SetValue(key, "ArchiveMaxDepth", c.text), 0);
        EXPECT_EQ(Umbrane::ReadArchiveSettings().maxDepth, c.depth) << c.text;
    }
    ASSERT_EQ(platform::registry::SetValue(key, "ArchiveMaxMembers", "12"), 0);
    ASSERT_EQ(platform::registry::SetValue(key, "ArchiveMaxBytes", "4096\n"), 0);
    ASSERT_EQ(platform::registry::SetValue(key, "SevenZipLibrary", "7z.so"), 0);
    read = Umbrane::ReadArchiveSettings();
    EXPECT_EQ(read.maxMembers, 12u);
    EXPECT_EQ(read.maxTotalBytes, 4096u);
    EXPECT_EQ(read.libraryPath, defaults.libraryPath);  // a bare name is not a setting
    ASSERT_EQ(platform::registry::SetValue(key, "SevenZipLibrary", "/opt/lib/7z.so\n"), 0);
    EXPECT_EQ(Umbrane::ReadArchiveSettings().libraryPath, "/opt/lib/7z.so");
}
