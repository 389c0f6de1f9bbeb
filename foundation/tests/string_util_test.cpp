#include "kestrin/string_util.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using namespace Kestrin::StringUtil;

TEST(StringUtilTest, TrimTrailingNullsRemovesOnlyTheEnd) {
    std::u16string text(u"a\0b\0\0\0", 6);
    TrimTrailingNulls(text);
    EXPECT_EQ(text, std::u16string(u"a\0b", 3));
    std::u16string nulls(3, u'\0'), empty;
    TrimTrailingNulls(nulls);
    TrimTrailingNulls(empty);
    EXPECT_TRUE(nulls.empty());
    EXPECT_TRUE(empty.empty());
}

TEST(StringUtilTest, CLocaleCaseTouchesAsciiLettersOnly) {
    EXPECT_EQ(ToUpper(u"abc \u00e9z"), u"ABC \u00e9Z");
    EXPECT_EQ(ToLower(std::u16string(u"ABC\u00c9\0\0", 6)), u"abc\u00c9");
    EXPECT_EQ(ToLowerA("MiXeD \xC3\x89"), "mixed \xC3\x89");
    EXPECT_EQ(CompareIgnoreCase(u"abc", u"ABCD"), -1);
    EXPECT_EQ(CompareIgnoreCase(u"b", u"A"), 1);
    EXPECT_EQ(CompareIgnoreCase(u"Hello", u"hELLO"), 0);
    EXPECT_EQ(CompareIgnoreCase(u"\uffff", u"a"), 1);  // code units compare unsigned
}

TEST(StringUtilTest, SuffixTests) {
    EXPECT_TRUE(EndsWith(u"file.EXE", u".EXE"));
    EXPECT_FALSE(EndsWith(u"file.EXE", u".exe"));
    EXPECT_TRUE(EndsWith(u"x", u""));
    EXPECT_FALSE(EndsWith(u"x", u"xx"));

    const std::vector<std::u16string> suffixes = {u".example.org", u".Example.COM", u"com"};
    EXPECT_EQ(FindEndsWith(suffixes, u"WWW.EXAMPLE.com"), suffixes.begin() + 1);
    EXPECT_EQ(FindEndsWith(suffixes, u"example.net"), suffixes.end());
}

TEST(StringUtilTest, SplittersKeepEmptyPieces) {
    using Pieces = std::vector<std::string>;
    EXPECT_EQ(SplitByComma(""), Pieces{""});
    EXPECT_EQ(SplitByComma(","), (Pieces{"", ""}));
    EXPECT_EQ(SplitByComma("a,,b,"), (Pieces{"a", "", "b", ""}));
    EXPECT_EQ(SplitByDot("1.2.3"), (Pieces{"1", "2", "3"}));
    EXPECT_EQ(Split(u"C:|D:", u'|'), (std::vector<std::u16string>{u"C:", u"D:"}));
    std::vector<std::u16string> into = {u"kept"};
    SplitInto(u"x", u'|', into);
    EXPECT_EQ(into, (std::vector<std::u16string>{u"kept", u"x"}));
    Pieces dots = {"kept"};
    SplitByDotInto("a.", dots);
    EXPECT_EQ(dots, (Pieces{"kept", "a", ""}));
}

TEST(StringUtilTest, JoinTrimAndLineBreaks) {
    EXPECT_EQ(Join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(Join(std::vector<std::string>{}, ","), "");
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    EXPECT_EQ(TrimIf("  a b \n", space), "a b");
    EXPECT_EQ(TrimIf("   ", space), "");
    EXPECT_EQ(RemoveLineBreaks("a\tb\r\nc d"), "abc d");
}

TEST(StringUtilTest, TryParseUInt32) {
    struct Case {
        std::string_view text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {" 42 ", true, 42},
        {"\t\x85\xA0"
         "7\r\n",
         true, 7},
        {"   ", true, 0},
        {"4294967295", true, 4294967295u},
        {"0004294967295", true, 4294967295u},
        {"4294967296", false, 0},  // no silent wrap to 0
        {"99999999999999999999", false, 0},
        {"4 2", false, 0},
        {"+42", false, 0},
        {"-1", false, 0},
        {"", false, 0},
        {"12a", false, 0},
        {std::string_view("1\0", 2), false, 0},
    };
    for (const auto& c : cases) {
        uint32_t value = 12345;
        EXPECT_EQ(TryParseUInt32(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 12345u) << c.text;
    }
}

TEST(StringUtilTest, HexBothWays) {
    const std::vector<uint8_t> bytes = {0x00, 0x0A, 0xFF, 0x7E};
    EXPECT_EQ(ToHexUpper(bytes), u"000AFF7E");
    EXPECT_EQ(ToHexUpper(nullptr, 0), u"");

    struct Case {
        std::string_view text;
        bool ok;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"0aFF", true, {0x0A, 0xFF}},
        {"", true, {}},
        {"000AFF7E", true, bytes},
        {"abc", false, {}},
        {"0g", false, {}},
        {"g0", false, {}},
        {" 0", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out = {0x55};
        EXPECT_EQ(FromHex(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.bytes : std::vector<uint8_t>{0x55}) << c.text;
    }
}

}  // namespace
