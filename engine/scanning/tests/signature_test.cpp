#include "umbrane/data/signature.h"

#include <gtest/gtest.h>

#include "support/database_fixture.h"
#include "umbrane/data/database.h"
#include "umbrane/data/format.h"

namespace Umbrane::Data {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(HashRecord, ParsesNameAndSizeByTheVarintRules) {
    struct Case {
        Bytes value;
        bool ok;
        const char* name;
        uint64_t size;
    } cases[] = {
        {{0, 0}, true, "UnclassifiedMalware", 0},
        {{1, 'X', 0x96, 0x01, 0xEE}, true, "X", 150},  // bytes after the size are ignored
        {{0x80, 0x00, 0}, false, "", 0},               // length with a zero last byte
        {{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         true,
         "UnclassifiedMalware",
         UINT64_MAX},
        {{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x01}, false, "", 0},
        {{2, 'X'}, false, "", 0},  // name runs past the value
        {{1, 'X'}, false, "", 0},  // no size
        {{}, false, "", 0},
    };
    for (const Case& c : cases) {
        auto record = ParseHashRecord(c.value);
        ASSERT_EQ(record.has_value(), c.ok) << ::testing::PrintToString(c.value);
        if (!c.ok) continue;
        EXPECT_EQ(record->name, c.name);
        EXPECT_EQ(record->size, c.size);
    }
    auto back = ParseHashRecord(EncodeHashRecord({"Trojan.Test", 123456789}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, "Trojan.Test");
    EXPECT_EQ(back->size, 123456789u);
}

TEST(Signature, TextAndDataForms) {
    FileHashMalwareSignature file("X", {0x0A, 0xFF}, 0);
    PESectionHashMalwareSignature section("X", {0x0A, 0xFF}, 0);
    EXPECT_EQ(file.ToString(), "0AFF:*:X");
    EXPECT_EQ(section.ToString(), "*:0AFF:X");
    EXPECT_EQ(FileHashMalwareSignature("N", {0xAB}, 42).ToString(), "AB:42:N");
    EXPECT_EQ(UrlSignature({0x01, 0xC0}, 3).ToString(), "UH:01C0:3");
    EXPECT_EQ(HeuristicsBasedMalwareSignature("Heur.X").ToString(), "Heur.X");

    Bytes data = FileHashMalwareSignature("N", Bytes(16, 0x11), 1).GetData();
    ASSERT_EQ(data.size(), 25u);
    EXPECT_EQ(data[0], kFileHash);
    EXPECT_EQ(Bytes(data.end() - 8, data.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));

    EXPECT_TRUE(file.Equals(FileHashMalwareSignature("X", {0x0A, 0xFF}, 0)));
    EXPECT_FALSE(file.Equals(section));  // same fields, other kind
    EXPECT_FALSE(file.Equals(FileHashMalwareSignature("X", {0x0A, 0xFF}, 1)));
    EXPECT_TRUE(UrlSignature({1}, 2).Equals(UrlSignature({1}, 2)));
    EXPECT_FALSE(UrlSignature({1}, 2).Equals(UrlSignature({1}, 3)));
}

TEST(DatabaseSet, TypedFindsSkipUnparsableRecords) {
    Testing::TempFolder dir;
    Bytes key(16, 0x42), url_key(32, 0x24);
    std::vector<Velnor::Signatures::Record> hashes = {
        {key, EncodeHashRecord({"First", 10})},
        {key, {0x80, 0x00}},  // unparsable
        {key, {0, 0}},
    };
    Velnor::Signatures::DatabaseOptions options;
    Velnor::Signatures::WriteDatabaseSet(dir.Path(), "gms", hashes, options, 2);
    options.key_width = 32;
    Velnor::Signatures::WriteDatabaseSet(dir.Path(), "uas", {{url_key, {4, 9}}, {url_key, {}}},
                                         options, 1);

    DatabaseSet gms, uas;
    ASSERT_TRUE(gms.Open(dir.Wide("gms.cdb")));
    ASSERT_TRUE(uas.Open(dir.Wide("uas.cdb")));
    auto files = gms.FindFileHashSignatures(key);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]->ToString(), "42424242424242424242424242424242:10:First");
    EXPECT_EQ(files[1]->Name(), "UnclassifiedMalware");
    auto sections = gms.FindPESectionHashSignatures(key);
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0]->Kind(), kPESectionHash);
    auto urls = uas.FindUrlSignatures(url_key);
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0]->RecordType(), 4);
    EXPECT_EQ(urls[0]->Key(), url_key);
    EXPECT_TRUE(gms.FindFileHashSignatures(Bytes(16, 0x43)).empty());
}

}  // namespace
}  // namespace Umbrane::Data
