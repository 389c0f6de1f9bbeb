#include "velnor/text.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "velnor/exceptions.h"
#include "velnor/guid.h"

namespace {

using namespace Velnor;

TEST(ErrorMessage, NamesKnownCodesAndPrintsOthersInHex) {
    EXPECT_EQ(Com::GetErrorMessage(E_FAIL), "Exception from HRESULT: E_FAIL (Unspecified failure)");
    EXPECT_EQ(Com::GetErrorMessage(static_cast<HRESULT>(0x80070002)),
              "Exception from HRESULT: 0x80070002");
    EXPECT_STREQ(Com::ComException(E_POINTER).what(),
                 "Exception from HRESULT: E_POINTER (Pointer that is not valid)");
    EXPECT_STREQ(Com::ComException::VariantTypeError().what(), "Variant type error.");
    EXPECT_STREQ(NotSupportedException().what(), "Specified method is not supported.");
}

TEST(Text, TrimTrailingNulsKeepsInnerNuls) {
    std::u16string text(u"a\0\0b\0", 5);
    Text::TrimTrailingNuls(text);
    EXPECT_EQ(text, std::u16string(u"a\0\0b", 4));
    std::u16string allNuls(3, u'\0');
    Text::TrimTrailingNuls(allNuls);
    EXPECT_TRUE(allNuls.empty());
}

TEST(Text, ConversionsStopAtTheFirstNul) {
    EXPECT_EQ(Text::ToUtf8(std::u16string(u"h\u00e9\0x", 4)), "h\xc3\xa9");
    EXPECT_EQ(Text::FromUtf8(std::string("h\xc3\xa9\0x", 5)), u"h\u00e9");
    EXPECT_EQ(Text::CopyToFirstNul(std::u16string(u"ab\0c", 4)), u"ab");
}

TEST(Text, AnsiIsWindows1252WithQuestionMarks) {
    EXPECT_EQ(Text::ToAnsi(u"A\u00e9\u20ac\u2122\u4e2d\U0001F600"), "A\xe9\x80\x99??");
}

TEST(Text, WidenTakesBytesAsSigned) {
    EXPECT_EQ(Text::Widen("Trojan"), u"Trojan");
    EXPECT_EQ(Text::Widen("\x80"), std::u16string(1, char16_t{0xFF80}));
}

TEST(Text, FormatGrowsItsBufferAndGivesUpBeyondTheLimit) {
    EXPECT_EQ(Text::Format("%s-%d", "x", -5), "x--5");
    EXPECT_EQ(Text::Format("%s", std::string(500, 'a').c_str()).size(), 500u);
    EXPECT_EQ(Text::Format("%s", std::string(819199, 'a').c_str()).size(), 819199u);
    EXPECT_EQ(Text::Format("%s", std::string(819200, 'a').c_str()), "");
    EXPECT_EQ(Text::ToString(int32_t{-42}), "-42");
    EXPECT_EQ(Text::ToString(uint64_t{18446744073709551615ULL}), "18446744073709551615");
}

TEST(Text, ParseHexDigit) {
    EXPECT_EQ(Text::ParseHexDigit(u'0'), 0);
    EXPECT_EQ(Text::ParseHexDigit(u'f'), 15);
    EXPECT_EQ(Text::ParseHexDigit(u'B'), 11);
    for (char16_t bad : {u'g', u'-', u' ', u'G'}) {
        EXPECT_THROW(Text::ParseHexDigit(bad), std::out_of_range);
    }
}

TEST(Text, LastIndexOfChecksItsArguments) {
    EXPECT_EQ(Text::LastIndexOf(u"", u'.', 0, 1), -1);
    EXPECT_EQ(Text::LastIndexOf(u"a.b.c", u'.', 4, 5), 3);
    EXPECT_EQ(Text::LastIndexOf(u"a.b.c", u'.', 4, 1), -1);
    EXPECT_EQ(Text::LastIndexOf(u"a.b.c", u'.', 2, 3), 1);
    EXPECT_THROW(Text::LastIndexOf(u"abc", u'.', 3, 1), std::invalid_argument);
    EXPECT_THROW(Text::LastIndexOf(u"abc", u'.', 2, 0), std::invalid_argument);
    EXPECT_THROW(Text::LastIndexOf(u"abc", u'.', 1, 3), std::invalid_argument);
}

TEST(Guid, ParsesEitherCaseAndPrintsLowerCase) {
    const GUID upper = Guid::Parse("984734BC-0FC9-4442-B58E-1B2625260918");
    const GUID lower = Guid::Parse("984734bc-0fc9-4442-b58e-1b2625260918");
    EXPECT_EQ(upper, lower);
    EXPECT_EQ(upper.Data1, 0x984734BCu);
    EXPECT_EQ(upper.Data2, 0x0FC9);
    EXPECT_EQ(upper.Data3, 0x4442);
    EXPECT_EQ(upper.Data4[0], 0xB5);
    EXPECT_EQ(upper.Data4[7], 0x18);
    EXPECT_EQ(Guid::ToString(upper), "984734bc-0fc9-4442-b58e-1b2625260918");
    // The dash positions are not looked at; digits are.
    EXPECT_EQ(Guid::Parse("984734BCx0FC9x4442xB58Ex1B2625260918"), upper);
    EXPECT_THROW(Guid::Parse("984734BG-0FC9-4442-B58E-1B2625260918"), std::out_of_range);
    EXPECT_THROW(Guid::Parse("984734BC-0FC9"), std::out_of_range);
}

}  // namespace
