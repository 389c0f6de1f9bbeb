#include "velnor/printf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace {

using Velnor::Printf::Argument;

std::u16string W(std::u16string_view format, std::initializer_list<Argument> args) {
    std::u16string out;
    EXPECT_TRUE(Velnor::Printf::FormatTo(out, format, std::span(args.begin(), args.size()), 1000));
    return out;
}

std::string N(std::string_view format, std::initializer_list<Argument> args) {
    std::string out;
    EXPECT_TRUE(Velnor::Printf::FormatTo(out, format, std::span(args.begin(), args.size()), 1000));
    return out;
}

TEST(PrintfTest, IntegerConversions) {
    struct Case {
        std::string_view format;
        Argument arg;
        std::string_view text;
    } cases[] = {
        {"%d", -42, "-42"},
        {"%5d|", 42, "   42|"},
        {"%-5d|", 42, "42   |"},
        {"%05d", -42, "-0042"},
        {"%+d", 7, "+7"},
        {"% d", 7, " 7"},
        {"%.3d", 7, "007"},
        {"%.2d", 5, "05"},
        {"%.0d", 0, ""},
        {"%02d", 123, "123"},
        {"%04d", 1, "0001"},
        {"%08x", int32_t{-2147467259}, "80004005"},  // an HRESULT
        {"0x%08X", uint32_t{0xBEEF}, "0x0000BEEF"},
        {"%x", -1, "ffffffff"},              // an int32 prints with its own width
        {"%d", uint32_t{0xFFFFFFFF}, "-1"},  // a DWORD under %d reads as signed 32-bit
        {"%u", uint8_t{233}, "233"},
        {"%lld", int64_t{-9000000000}, "-9000000000"},
        {"%I64u", uint64_t{18446744073709551615u}, "18446744073709551615"},
        {"%hd", 70000, "4464"},
        {"%hhu", 300, "44"},
        {"%#x", 255, "0xff"},
        {"%#o", 8, "010"},
        {"%%%02x", char(0xE9), "%e9"},  // a byte travels zero-extended
        {"%c", 'A', "A"},
    };
    for (const auto& c : cases) EXPECT_EQ(N(c.format, {c.arg}), c.text) << c.format;
}

TEST(PrintfTest, StringsFollowTheWideRuntimesReading) {
    EXPECT_EQ(W(u"[%s]", {u"wide"}), u"[wide]");
    EXPECT_EQ(W(u"[%hs]", {"narrow \xC3\xA9"}), u"[narrow \u00e9]");
    EXPECT_EQ(W(u"%s %hs", {std::u16string(u"a"), std::string("b")}), u"a b");
    EXPECT_EQ(N("%s/%ls", {"n", u"w\u00e9"}), "n/w\xC3\xA9");
    EXPECT_EQ(W(u"[%5s][%-3s][%.2s]", {u"ab", u"c", u"xyz"}), u"[   ab][c  ][xy]");
    EXPECT_EQ(W(u"%s", {static_cast<const char16_t*>(nullptr)}), u"(null)");
    EXPECT_EQ(W(u"%s/api/Services/V1/%lld/%d/%d/%d?architecture=%d&appType=%d&lang=%s",
                {u"https://h", int64_t{123456789012}, 1, 2, 3, 4, 5, u"en"}),
              u"https://h/api/Services/V1/123456789012/1/2/3?architecture=4&appType=5&lang=en");
}

TEST(PrintfTest, FloatingAndStarFields) {
    EXPECT_EQ(W(u"%%%.2f", {12.345}), u"%12.35");
    EXPECT_EQ(N("%8.3f|", {3.14159}), "   3.142|");
    EXPECT_EQ(N("%*d|%-*d|", {4, 1, 3, 2}), "   1|2  |");
    EXPECT_EQ(N("%.*s", {2, "abc"}), "ab");
    EXPECT_EQ(N("%g", {1e20}), "1e+20");
}

TEST(PrintfTest, MismatchedOrMissingArgumentsPrintNothing) {
    EXPECT_EQ(N("a%db%sc", {}), "abc");
    EXPECT_EQ(N("[%s][%d]", {5, "x"}), "[][]");
    EXPECT_EQ(N("100%", {}), "100%");
    EXPECT_EQ(N("%y", {1}), "%y");
}

TEST(PrintfTest, StopsAtTheLengthLimit) {
    const Argument args[] = {u"abcdef"};
    std::u16string out;
    EXPECT_TRUE(Velnor::Printf::FormatTo(out, u"%s", args, 6));
    out.clear();
    EXPECT_FALSE(Velnor::Printf::FormatTo(out, u"%s", args, 5));
    const Argument number[] = {1};
    out.clear();
    EXPECT_FALSE(Velnor::Printf::FormatTo(out, u"%1000000000d", number, 100));
    out.clear();
    EXPECT_FALSE(Velnor::Printf::FormatTo(out, u"%0999999d", number, 100));
}

}  // namespace
