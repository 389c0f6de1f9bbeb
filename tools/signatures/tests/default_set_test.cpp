// The default set built at build time from the committed lists opens, is dated, and its
// harmless test entries are found under the digests of the files they describe.
#include <gtest/gtest.h>

#include <ctime>

#include "umbrane/cryptography/hash_algorithm.h"
#include "umbrane/data/database.h"
#include "umbrane/data/format.h"
#include "umbrane/data/signature.h"
#include "velnor/signatures/database_writer.h"
#include "velnor/signatures/lists.h"

namespace Velnor::Signatures {
namespace {

std::u16string SetPath(const char* name) {
    std::string path = std::string(VELNOR_DEFAULT_SIGNATURES) + "/" + name;
    return std::u16string(path.begin(), path.end());
}

std::vector<uint8_t> Md5OfFile(const char* name) {
    auto bytes = ReadFile(std::string(VELNOR_DEFAULT_LISTS) + "/" + name);
    return Umbrane::Cryptography::MD5().ComputeHash(bytes.data(), bytes.size());
}

TEST(DefaultSet, FindsItsTestEntries) {
    Umbrane::Data::DatabaseSet gms, gbs, pes, uas;
    ASSERT_TRUE(gms.Open(SetPath("gms.cdb")));
    ASSERT_TRUE(gbs.Open(SetPath("gbs.cdb")));
    ASSERT_TRUE(pes.Open(SetPath("pes.cdb")));
    ASSERT_TRUE(uas.Open(SetPath("uas.cdb")));
    EXPECT_EQ(gbs.Part(0).GetInfo().type_tag, Umbrane::Data::Format::kTagGbs);
    // Dated when it was built: the date the desktop shows of the loaded set.
    for (Umbrane::Data::DatabaseSet* set : {&gms, &gbs, &pes, &uas}) {
        EXPECT_GT(set->Part(0).GetInfo().creation_time, 0u);
        EXPECT_LE(set->Part(0).GetInfo().creation_time, uint64_t(std::time(nullptr)));
    }

    auto detection = gms.FindFileHashSignatures(Md5OfFile("detection-test.txt"));
    ASSERT_EQ(detection.size(), 1u);
    EXPECT_EQ(detection[0]->Name(), "Velnor-Detection-Test");
    auto trusted = gbs.FindFileHashSignatures(Md5OfFile("trust-test.txt"));
    ASSERT_EQ(trusted.size(), 1u);
    EXPECT_EQ(trusted[0]->Name(), "Velnor-Trust-Test");

    const std::string section = "Velnor section detection test";
    auto sections = pes.FindPESectionHashSignatures(
        Umbrane::Cryptography::MD5().ComputeHash(section.data(), section.size()));
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0]->Size(), section.size());

    auto url = uas.FindUrlSignatures(Sha256("malware.test.velnor.invalid/"));
    ASSERT_EQ(url.size(), 1u);
    EXPECT_EQ(url[0]->RecordType(), 2);
}

}  // namespace
}  // namespace Velnor::Signatures
