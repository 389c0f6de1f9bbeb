#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace Umbrane
