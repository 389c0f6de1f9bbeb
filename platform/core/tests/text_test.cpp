#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* name;
    std::string bytes;
    std::u16string text;
};

// Each row must convert both ways exactly.
const Case kCases[] = {
    {"ascii", "abc", u"abc"},
    {"two-byte", "\xC3\xA9", u"\u00E9"},
    {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
    {"non-BMP", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"bad byte", "a\xFFz", std::u16string{u'a', 0xDCFF, u'z'}},
    {"truncated sequence", "\xE2\x82", std::u16string{0xDCE2, 0xDC82}},
    {"overlong slash", "\xC0\xAF", std::u16string{0xDCC0, 0xDCAF}},
    {"lone high surrogate", "\xED\xA0\x80", std::u16string{0xD800}},
    {"lone low surrogate", "\xED\xB0\x80", std::u16string{0xDC00}},
    {"encoded pair stays bytes", "\xED\xA0\x80\xED\xB0\x80",
     std::u16string{0xDCED, 0xDCA0, 0xDC80, 0xDC00}},
    {"encoded escape range stays bytes", "\xED\xB2\x80", std::u16string{0xDCED, 0xDCB2, 0xDC80}},
    {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
};

TEST(PlatformText, ConvertsBothWays) {
    for (const auto& c : kCases) {
        EXPECT_EQ(platform::FromUtf8(c.bytes), c.text) << c.name;
        EXPECT_EQ(platform::ToUtf8(c.text), c.bytes) << c.name;
    }
}

TEST(PlatformText, EveryByteStringRoundTrips) {
    // All two-byte strings, and a sample of three-byte ones around the surrogate block.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            std::string s{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_EQ(platform::ToUtf8(platform::FromUtf8(s)), s);
            std::string t{'\xED', static_cast<char>(a), static_cast<char>(b)};
            ASSERT_EQ(platform::ToUtf8(platform::FromUtf8(t)), t);
        }
    }
}

TEST(PlatformText, LoneSurrogatesOutsideEscapeRangeRoundTrip) {
    for (char16_t c = 0xD800; c <= 0xDFFF && c != 0; ++c) {
        if (c >= 0xDC80 && c <= 0xDCFF) continue;
        std::u16string s{u'x', c, u'y'};
        ASSERT_EQ(platform::FromUtf8(platform::ToUtf8(s)), s) << std::hex << int(c);
    }
}

}  // namespace
