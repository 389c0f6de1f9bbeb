#include "kestrin/format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FormatTest, TextsAroundTheBufferSteps) {
    // The original buffers were 100, 200, ... 819,200 characters; a text must fit with its
    // terminator, so 819,199 characters is the longest one.
    for (size_t length : {size_t{0}, size_t{99}, size_t{100}, size_t{199}, size_t{200},
                          size_t{409599}, size_t{409600}, Kestrin::kMaxFormatLength}) {
        const std::u16string text(length, u'x');
        EXPECT_EQ(Kestrin::Format(u"%s", text), text) << length;
        EXPECT_EQ(Kestrin::FormatA("%s", std::string(length, 'y')).size(), length) << length;
    }
    EXPECT_EQ(Kestrin::Format(u"%s", std::u16string(Kestrin::kMaxFormatLength + 1, u'x')), u"");
    EXPECT_EQ(Kestrin::FormatA("%s!", std::string(Kestrin::kMaxFormatLength, 'y')), "");
}

TEST(FormatTest, TheSystemsOwnFormats) {
    EXPECT_EQ((Kestrin::Format<int, int, int>(u"%02d.%02d.%04d", 1, 3, 1900)), u"01.03.1900");
    EXPECT_EQ(Kestrin::Format(u"%s.vxc", u"\u00e9t\u00e9"), u"\u00e9t\u00e9.vxc");
    EXPECT_EQ(Kestrin::Format(u"%hs", "caf\xC3\xA9"), u"caf\u00e9");
    EXPECT_EQ(Kestrin::Format(u"StringCchPrintf failed, hr 0x%08x", int32_t(0x8007000E)),
              u"StringCchPrintf failed, hr 0x8007000e");
    EXPECT_EQ(Kestrin::Format(u"Copy file error: %s - errorCode: %d", u"C:\\x", uint32_t{5}),
              u"Copy file error: C:\\x - errorCode: 5");
    EXPECT_EQ(Kestrin::FormatA("%%%02x", char(0xE9)), "%e9");
    EXPECT_EQ(Kestrin::FormatA("%u.%u.%u.%u", uint8_t{192}, uint8_t{168}, uint8_t{0}, uint8_t{255}),
              "192.168.0.255");
    EXPECT_EQ(Kestrin::FormatA("An error appeared (Error Code: %08x)", -5),
              "An error appeared (Error Code: fffffffb)");
    EXPECT_EQ(Kestrin::FormatInt(-2147483647 - 1), u"-2147483648");
    EXPECT_EQ(Kestrin::FormatTrimmed(std::u16string_view(u"%d\0\0", 4), 7), u"7");
}

}  // namespace
