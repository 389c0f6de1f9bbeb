#include "kestrin/encoding.h"

#include <gtest/gtest.h>

#include <string>

#include "kestrin/module_path.h"
#include "kestrin/string_util.h"

namespace {

using namespace Kestrin::Encoding;

TEST(EncodingTest, TerminatorIsKeptWhereTheConversionSaysSo) {
    EXPECT_EQ(ToUtf8(u"ab"), std::string("ab\0", 3));
    EXPECT_EQ(Utf8FromWide(u"ab"), "ab");
    EXPECT_EQ(ToUtf8(u""), std::string(1, '\0'));
    EXPECT_EQ(Utf8FromWide(std::u16string(u"ab\0cd", 5)), "ab");  // a C string ends at its NUL
    EXPECT_EQ(FromUtf8(std::string("x\0y", 3)), u"x");
    EXPECT_EQ(FromUtf8Trimmed("caf\xC3\xA9"), u"caf\u00e9");
}

TEST(EncodingTest, Utf8RoundTripsLoneSurrogatesAndNonBmpText) {
    const std::u16string texts[] = {
        u"plain",
        u"\U0001F600 face and \u00e9",  // a surrogate pair
        std::u16string(1, char16_t(0xD800)) + u"lone high",
        u"lone low " + std::u16string(1, char16_t(0xDFFF)),
        std::u16string{char16_t(0xDC00), char16_t(0xD800)},  // reversed pair
    };
    for (const auto& text : texts) {
        EXPECT_EQ(FromUtf8(Utf8FromWide(text)), text);
        EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
    }
    EXPECT_EQ(Utf8FromWide(u"\U0001F600"), "\xF0\x9F\x98\x80");
    // Bytes that are not UTF-8 (a Latin-1 file name) come back as they were.
    EXPECT_EQ(Utf8FromWide(FromUtf8("na\xEFve")), "na\xEFve");
}

TEST(EncodingTest, AnsiIsWindows1252) {
    EXPECT_EQ(StringToAnsi(u"a\u00e9\u20ac\u2122\u0081"), "a\xE9\x80\x99\x81");
    EXPECT_EQ(StringToAnsi(u"\u0416\U0001F600x"), "???x");  // not in the code page
    EXPECT_EQ(ToAnsi(u"\u00ff"), std::string("\xFF\0", 2));
}

TEST(EncodingTest, WidenBytesSignExtends) {
    EXPECT_EQ(WidenBytes("A\xE9\x80\xFF"), (std::u16string{u'A', 0xFFE9, 0xFF80, 0xFFFF}));
    EXPECT_EQ(WidenBytes(std::string("\0\x7F", 2)), (std::u16string{0, 0x7F}));
}

TEST(ModulePathTest, NamesThisTestProgramWithItsTerminator) {
    std::u16string path = GetCurrentModulePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.back(), u'\0');
    Kestrin::StringUtil::TrimTrailingNulls(path);
    EXPECT_EQ(path.front(), u'/');
    EXPECT_TRUE(path.ends_with(u"encoding_test")) << Utf8FromWide(path);
}

}  // namespace
