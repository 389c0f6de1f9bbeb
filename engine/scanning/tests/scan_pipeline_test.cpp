#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/text.h"
#include "support/database_fixture.h"
#include "support/scan_fixture.h"
#include "umbrane/data/format.h"
#include "umbrane/data/signature.h"
#include "umbrane/engine.h"
#include "umbrane/memory_view.h"

namespace Umbrane {
namespace {

using Testing::Md5Hex;
using Testing::TempFolder;
using Testing::WriteBytes;
using Testing::WriteHashSets;

constexpr std::string_view kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string NameOf(const ScanResult& r) {
    const auto* malware = dynamic_cast<const Data::MalwareSignature*>(r.signature.get());
    return malware ? malware->Name() : std::string();
}

class ScanPipelineTest : public ::testing::Test {
  protected:
    std::u16string Put(const std::string& name, std::string_view bytes) {
        WriteBytes(dir_.Path() / name, bytes);
        return dir_.Wide(name);
    }
    void Load(std::string_view gms, std::string_view gbs = {}, std::string_view pes = {}) {
        WriteHashSets(dir_.Path(), gms, gbs, pes);
        ASSERT_TRUE(engine_.Initialize(platform::FromUtf8(dir_.Path().string())));
    }

    TempFolder dir_;
    Engine engine_;
};

TEST_F(ScanPipelineTest, InitializeNeedsGmsGbsAndPesAndListsWhatOpened) {
    WriteHashSets(dir_.Path(), "", "", "");
    std::filesystem::remove(dir_.Path() / "gbs.cdb");
    Engine withoutGbs;
    EXPECT_FALSE(withoutGbs.Initialize(platform::FromUtf8(dir_.Path().string())));
    EXPECT_EQ(withoutGbs.GetDatabaseCount(), 1u);

    WriteHashSets(dir_.Path(), "", "", "");  // uas stays missing: it is optional
    Engine engine;
    ASSERT_TRUE(engine.Initialize(platform::FromUtf8(dir_.Path().string())));
    ASSERT_EQ(engine.GetDatabaseCount(), 3u);
    EXPECT_EQ(engine.GetDatabaseInfo(0).type_tag, Data::Format::kTagGms);
    EXPECT_EQ(engine.GetDatabaseInfo(1).type_tag, Data::Format::kTagGbs);
    EXPECT_EQ(engine.GetDatabaseInfo(2).type_tag, Data::Format::kTagPes);
    EXPECT_THROW(engine.GetDatabaseInfo(3), std::out_of_range);
}

TEST_F(ScanPipelineTest, EmptyMissingAndOrdinaryFiles) {
    Load("");
    const ScanResult empty = engine_.ScanFile(Put("empty", ""), 7);
    EXPECT_EQ(empty.Level(), kClean);
    EXPECT_EQ(empty.kind, FileKind::None);
    EXPECT_EQ(empty.size, 0u);
    EXPECT_EQ(empty.md5Text, "");

    const std::u16string missingPath = dir_.Wide("missing");
    const ScanResult missing = engine_.ScanFile(missingPath, 7);
    EXPECT_EQ(missing.Level(), kNotScanned);
    EXPECT_EQ(missing.path, missingPath);
    EXPECT_EQ(missing.size, 0u);

    // A clean text file carries its MD5: the gms lookup computed it.
    const ScanResult text = engine_.ScanFile(Put("text", "hello world\n"), 7);
    EXPECT_EQ(text.Level(), kClean);
    EXPECT_EQ(text.size, 12u);
    EXPECT_EQ(text.md5Text, Md5Hex("hello world\n"));
    EXPECT_FALSE(text.signature);
}

TEST_F(ScanPipelineTest, HashRecordsMatchBySizeAndTrustedContentWins) {
    const std::string bad = "a harmless file listed as bad";
    const std::string good = "a harmless file listed as good";
    const std::string both = "listed as bad and as good";
    const std::string zeroTrust = "listed as good with size 0";
    // Too large to read whole: hashed through reads, one after another on this thread.
    std::string large(5 << 20, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = char((i * 2654435761u) >> 13);
    Load(Md5Hex(bad) + " * Test.Any.Size\n" +                                     //
             Md5Hex(large) + " * Test.Large\n" +                                  //
             Md5Hex(good + "!") + " 5 Test.Wrong.Size\n" +                        //
             Md5Hex(both) + " " + std::to_string(both.size()) + " Test.Both\n" +  //
             Md5Hex(zeroTrust) + " * Test.Zero.Trust\n",
         Md5Hex(good) + " " + std::to_string(good.size()) + " Good\n" +  //
             Md5Hex(both) + " " + std::to_string(both.size()) + " Good\n" + Md5Hex(zeroTrust) +
             " * Good\n");

    struct Case {
        std::string bytes;
        int32_t level;
        std::string name;
    } cases[] = {
        {bad, kInfected, "Test.Any.Size"},
        {good + "!", kClean, ""},  // the record's size does not fit
        {good, kTrusted, ""},
        {both, kTrusted, ""},                       // known good beats a gms record
        {zeroTrust, kInfected, "Test.Zero.Trust"},  // a gbs size 0 never matches
        {large, kInfected, "Test.Large"},
        {large.substr(1), kClean, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const ScanResult r = engine_.ScanFile(Put("f", c.bytes), 0);
        EXPECT_EQ(r.Level(), c.level);
        EXPECT_EQ(NameOf(r), c.name);
        EXPECT_EQ(r.md5Text, Md5Hex(c.bytes));
        EXPECT_EQ(r.size, c.bytes.size());
        // The same content in memory gives the same verdict, without a path.
        const ScanResult m = engine_.ScanMemory(c.bytes.data(), c.bytes.size(), 0);
        EXPECT_EQ(m.Level(), c.level);
        EXPECT_EQ(m.path, u"");
    }
}

TEST_F(ScanPipelineTest, IsoMediaIsNeverHashedEvenWhenListed) {
    using namespace std::string_literals;
    const std::string media =
        "\0\0\0\x18"s + "ftypisom\0\0\x02\0isommp41"s + "\0\0\0\x0C"s + "mdat" + "data";
    Load(Md5Hex(media) + " * Test.Media\n");
    const ScanResult r = engine_.ScanFile(Put("clip.mp4", media), 7);
    EXPECT_EQ(r.Level(), kClean);
    EXPECT_EQ(r.kind, FileKind::MediaContainer);
    EXPECT_EQ(r.md5Text, "");
}

TEST_F(ScanPipelineTest, MemoryScansOfNothingAndOfTheTestFile) {
    Load("");
    EXPECT_EQ(engine_.ScanMemory("x", 0, 7).Level(), kClean);
    const ScanResult nothing = engine_.ScanMemory(nullptr, 10, 7);
    EXPECT_EQ(nothing.Level(), kNotScanned);
    EXPECT_EQ(nothing.size, 10u);

    // The test file is reported whatever the flags, with its MD5.
    const ScanResult eicar = engine_.ScanMemory(kEicar.data(), kEicar.size(), 0);
    EXPECT_EQ(eicar.Level(), kInfected);
    EXPECT_EQ(NameOf(eicar), "Not-A-Virus.DOS.EICAR-Test-File");
    EXPECT_EQ(eicar.md5Text, "44D88612FEA8A8F36DE82E1278ABB02F");
}

TEST_F(ScanPipelineTest, FileShortenedDuringItsScanGivesNoVerdictAndNoCrash) {
    const std::string bytes(8 << 20, 'A');
    Load(Md5Hex(bytes) + " * Test.Whole.File\n");
    const std::u16string path = Put("shrinking", bytes);

    ScanContext context(path, path, 7);
    ASSERT_TRUE(context.GetMemoryView());  // mapped while whole
    ASSERT_EQ(::truncate((dir_.Path() / "shrinking").c_str(), 4096), 0);

    const ScanResult r = engine_.ScanContent(context);
    EXPECT_EQ(r.Level(), kNotScanned);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(r.path, path);

    // Scanned again as it now is, the file is judged on its remaining bytes.
    EXPECT_EQ(engine_.ScanFile(path, 7).Level(), kClean);
}

namespace sections {

void Put16(std::string& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(std::string& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

struct Range {
    uint32_t offset;
    uint32_t length;
};

constexpr uint32_t kImageSize = 256 << 10;
constexpr uint32_t kBadOffset = kImageSize - 0x1000;
constexpr uint32_t kBadLength = 0x200;

// A PE32 image of kImageSize low-entropy bytes whose section table lists `ranges` (raw
// offset and size; virtual size the same), and whose bytes at kBadOffset are a region
// of their own (*bad gets them).
std::string ImageWithSections(const std::vector<Range>& ranges, std::string* bad) {
    std::string b(kImageSize, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i % 7);
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 0x3C, 0x40);
    std::memcpy(&b[0x40], "PE\0\0", 4);
    Put16(b, 0x44, 0x14C);
    Put16(b, 0x46, static_cast<uint16_t>(ranges.size()));
    Put16(b, 0x54, 224);
    Put16(b, 0x56, 0x0102);
    constexpr size_t kOptional = 0x58, kTable = kOptional + 224;
    Put16(b, kOptional, 0x10B);
    Put32(b, kOptional + 16, 0x1000);
    Put32(b, kOptional + 28, 0x400000);
    Put32(b, kOptional + 32, 0x1000);
    Put32(b, kOptional + 36, 0x200);
    Put16(b, kOptional + 40, 4);
    Put16(b, kOptional + 48, 4);
    Put32(b, kOptional + 56, kImageSize + 0x2000);
    Put32(b, kOptional + 60,
          static_cast<uint32_t>((kTable + 40 * ranges.size() + 0x1FF) & ~0x1FFu));
    Put16(b, kOptional + 68, 2);
    Put32(b, kOptional + 92, 16);
    for (size_t i = 0; i < ranges.size(); ++i) {
        const size_t s = kTable + 40 * i;
        std::memcpy(&b[s], ".text", 5);
        Put32(b, s + 8, ranges[i].length);
        Put32(b, s + 12, 0x1000);
        Put32(b, s + 16, ranges[i].length);
        Put32(b, s + 20, ranges[i].offset);
        Put32(b, s + 36, 0x60000020);
    }
    for (uint32_t i = 0; i < kBadLength; ++i) b[kBadOffset + i] = static_cast<char>(i * 31 + 7);
    *bad = b.substr(kBadOffset, kBadLength);
    return b;
}

const Range kWhole{0, kImageSize};
const Range kBad{kBadOffset, kBadLength};

// n copies of r.
std::vector<Range> Times(size_t n, Range r) { return std::vector<Range>(n, r); }

// n distinct small ranges (raw offsets aligned, as the step aligns them), none of them
// the bad one.
std::vector<Range> Distinct(size_t n) {
    std::vector<Range> out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back({static_cast<uint32_t>(i % 256) * 0x200, 1 + static_cast<uint32_t>(i / 256)});
    }
    return out;
}

// Distinct ranges that each cover nearly the whole file: three of them hash more than
// twice its bytes.
std::vector<Range> Overlapping(size_t n) {
    std::vector<Range> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back({0, kImageSize - static_cast<uint32_t>(i) * 0x200});
    return out;
}

std::vector<Range> Then(std::vector<Range> a, const std::vector<Range>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace sections

// A section table may name any range any number of times: a range is hashed once, and
// only so many distinct ranges and bytes are looked up, so a known-bad section is found
// where it lies within those bounds, and past them the result says the sections were not
// all looked up instead of passing as clean.
TEST_F(ScanPipelineTest, SectionHashesAreLookedUpOncePerRangeWithinTheirBounds) {
    using namespace sections;
    struct Case {
        const char* name;
        std::vector<Range> ranges;
        int32_t level;
        bool incomplete;
    };
    const Case cases[] = {
        {"bad-after-2000-copies", Then(Times(2000, kWhole), {kBad}), kInfected, false},
        {"bad-first-of-many", Then({kBad}, Distinct(3000)), kInfected, false},
        {"bad-within-the-count", Then(Distinct(1000), {kBad}), kInfected, false},
        {"bad-past-the-count", Then(Distinct(1100), {kBad}), kClean, true},
        {"bad-past-the-bytes", Then(Overlapping(3), {kBad}), kClean, true},
        {"clean-copies", Times(2000, kWhole), kClean, false},
    };
    std::string bad;
    ImageWithSections({}, &bad);
    Load("", "", Md5Hex(bad) + " " + std::to_string(bad.size()) + " Test.Bad.Section\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = ImageWithSections(c.ranges, &bad);
        const ScanResult r = engine_.ScanFile(Put(c.name, image), 0);
        EXPECT_EQ(r.Level(), c.level);
        if (c.level == kInfected) EXPECT_EQ(NameOf(r), "Test.Bad.Section");
        EXPECT_EQ(!r.incomplete.empty(), c.incomplete) << r.incomplete;
        // The same bytes from memory are judged alike.
        EXPECT_EQ(engine_.ScanMemory(image.data(), image.size(), 0).Level(), c.level);
    }
}

// A scan whose stop is already set looks at nothing: without a finding its result is not
// scanned and says why.
TEST_F(ScanPipelineTest, AStoppedScanGivesNoVerdict) {
    Load("");
    ScanStop stop;
    stop.Cancel();
    const ScanResult cancelled = engine_.ScanFile(Put("text", "hello world\n"), 7, &stop);
    EXPECT_EQ(cancelled.Level(), kNotScanned);
    EXPECT_EQ(cancelled.error, ScanStop::kCancelledError);
    EXPECT_EQ(cancelled.md5Text, "");

    ScanStop late;
    late.SetDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    const ScanResult timedOut = engine_.ScanMemory(kEicar.data(), kEicar.size(), 7, &late);
    // The test file is found by its rule before any loop looks at the stop.
    EXPECT_EQ(timedOut.Level(), kInfected);
}

}  // namespace
}  // namespace Umbrane
