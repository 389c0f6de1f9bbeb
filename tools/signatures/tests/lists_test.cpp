#include <gtest/gtest.h>

#include <stdexcept>

#include "umbrane/data/signature.h"
#include "velnor/signatures/lists.h"

namespace Velnor::Signatures {
namespace {

TEST(Lists, HashListsGiveKeysAndRecords) {
    auto records = ParseHashList(
        "# comment\n"
        "\n"
        "44d88612fea8a8f36de82e1278abb02f 68 EICAR-Test-File\r\n"
        "  00112233445566778899AABBCCDDEEFF   *   Two Words  \n");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].key.size(), 16u);
    EXPECT_EQ(records[0].key[0], 0x44);
    auto first = Umbrane::Data::ParseHashRecord(records[0].value);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "EICAR-Test-File");
    EXPECT_EQ(first->size, 68u);
    auto second = Umbrane::Data::ParseHashRecord(records[1].value);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, "Two Words");
    EXPECT_EQ(second->size, 0u);
    EXPECT_EQ(records[1].key[15], 0xFF);

    for (const char* bad : {"44d8 68 X", "44d88612fea8a8f36de82e1278abb02g 68 X",
                            "44d88612fea8a8f36de82e1278abb02f 6x8 X",
                            "44d88612fea8a8f36de82e1278abb02f 68", "# ok\nnot an entry"})
        EXPECT_THROW(ParseHashList(bad), std::runtime_error) << bad;
}

TEST(Lists, UrlListsHashTheExpression) {
    auto records = ParseUrlList("2 example.invalid/\n1 safe.invalid/path\n", 32);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].key, Sha256("example.invalid/"));
    EXPECT_EQ(records[0].value, (std::vector<uint8_t>{2}));
    std::vector<uint8_t> prefix = Sha256("a/");
    prefix.resize(8);
    EXPECT_EQ(ParseUrlList("3 a/", 8)[0].key, prefix);
    for (const char* bad : {"0 a/", "8 a/", "x a/", "2"})
        EXPECT_THROW(ParseUrlList(bad, 32), std::runtime_error) << bad;
}

}  // namespace
}  // namespace Velnor::Signatures
