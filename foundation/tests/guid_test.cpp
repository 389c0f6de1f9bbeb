#include "kestrin/guid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace Kestrin::Guid;

constexpr GUID kSample = {
    0x6b29fc40, 0xca47, 0x1067, {0xb3, 0x1d, 0x00, 0xdd, 0x01, 0x06, 0x62, 0xda}};

TEST(GuidTest, CanonicalText) {
    EXPECT_EQ(ToString(GUID{}), u"00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(ToString(GUID{1, 171, 0, {}}).substr(0, 13), u"00000001-00ab");
    EXPECT_EQ(ToString(kSample), u"6b29fc40-ca47-1067-b31d-00dd010662da");
    EXPECT_EQ(ToTrimmedString(kSample), ToString(kSample));
}

TEST(GuidTest, AcceptedTexts) {
    const std::u16string accepted[] = {
        u"6b29fc40-ca47-1067-b31d-00dd010662da",
        u"{6B29FC40-CA47-1067-B31D-00DD010662DA}",
        u"[6b29fc40ca471067b31d00dd010662da]",
        u"6b29fc40ca471067b31d00dd010662da",
        u" \t\u3000{6b29fc40-ca47-1067-b31d-00dd010662da}",
        u"6b29fc40-ca47-1067-b31d-00dd010662da and anything after it",
        u"{6b29fc40-ca47-1067-b31d-00dd010662da}}}",
    };
    for (const auto& text : accepted) {
        GUID guid{};
        ASSERT_TRUE(TryParse(text, guid)) << std::string(text.begin(), text.end());
        EXPECT_TRUE(Equals(guid, kSample));
        EXPECT_EQ(ToString(guid), u"6b29fc40-ca47-1067-b31d-00dd010662da");
    }
}

TEST(GuidTest, RefusedTextsLeaveTheOutputUntouched) {
    const std::u16string refused[] = {
        u"{6b29fc40-ca47-1067-b31d-00dd010662da]",  // brace closed by a bracket
        u"{6b29fc40-ca47-1067-b31d-00dd010662da",   // never closed
        u"6b29fc40-ca471067-b31d-00dd010662da",     // one dash missing
        u"6b29fc40ca47-1067-b31d-00dd010662da",     // first separator absent, later ones not
        u"(6b29fc40-ca47-1067-b31d-00dd010662da)",
        u"6b29fc40-ca47-1067-b31d-00dd010662d",  // a digit short
        u"6b29fc40-ca47-1067-b31d-00dd010662dg",
        u"6b29fc40-ca47-1067-b31d-00dd0106\uff10\uff10da",  // digits beyond U+00FF
        std::u16string(31, u'a'),
        std::u16string(40, u' '),
        u"",
    };
    for (const auto& text : refused) {
        GUID guid = kSample;
        EXPECT_FALSE(TryParse(text, guid)) << std::string(text.begin(), text.end());
        EXPECT_TRUE(Equals(guid, kSample));
    }
}

TEST(GuidTest, NewGuidsAreDistinctVersion4) {
    std::set<std::u16string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::u16string text = NewGuidString();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], u'4') << std::string(text.begin(), text.end());
        EXPECT_NE(std::u16string_view(u"89ab").find(text[19]), std::u16string_view::npos);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);
    const GUID guid = NewGuid();
    EXPECT_EQ(guid.Data3 >> 12, 4);
    EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80);
}

}  // namespace
