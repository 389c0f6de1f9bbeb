#include "velnor/globalization/globalization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kestrin/string_util.h"

namespace {

TEST(GlobalizationTest, CultureUpperCasingMapsWhatTheCLocaleLeaves) {
    const auto& culture = Kestrin::Globalization::CultureInfo::SystemDefault();
    EXPECT_EQ(culture.Name, u"!x-sys-default-locale");
    EXPECT_EQ(&culture, &Kestrin::Globalization::CultureInfo::SystemDefault());
    using Kestrin::Globalization::TextInfo;
    EXPECT_EQ(Kestrin::StringUtil::ToUpper(u"\u00e9"), u"\u00e9");
    EXPECT_EQ(TextInfo::ToUpper(culture, u"/home/caf\u00e9/\u0444\u0430\u0439\u043b"),
              u"/HOME/CAF\u00c9/\u0424\u0410\u0419\u041b");
    EXPECT_EQ(TextInfo::ToUpper(culture, u"stra\u00dfe"), u"STRASSE");
    EXPECT_EQ(TextInfo::ToUpper(culture, u""), u"");

    Kestrin::Globalization::CultureInfo turkish{1055, u"tr-TR"};
    EXPECT_EQ(TextInfo::ToUpper(turkish, u"i"), u"\u0130");
}

// Plain ASCII text is mapped without ICU; it must come out exactly as ICU maps it.
TEST(GlobalizationTest, AsciiTextIsUpperCasedAsTheLocaleWould) {
    using Kestrin::Globalization::CultureInfo;
    using Kestrin::Globalization::TextInfo;
    const CultureInfo english{1033, u"en-US"}, turkish{1055, u"tr-TR"}, azeri{1068, u"az-Latn-AZ"};
    struct Case {
        const CultureInfo& culture;
        std::u16string_view text, upper;
    };
    const Case cases[] = {
        {english, u"www.example-1.test/Path?q=i~{}", u"WWW.EXAMPLE-1.TEST/PATH?Q=I~{}"},
        {CultureInfo::SystemDefault(), u"/home/user/file.txt", u"/HOME/USER/FILE.TXT"},
        {english, std::u16string_view(u"ab\0cd", 5), u"AB"},  // ends at the first NUL
        {english, std::u16string_view(u"\0ab", 3), u""},
        {turkish, u"istanbul.test", u"\u0130STANBUL.TEST"},
        {turkish, u"ankara.test", u"ANKARA.TEST"},
        {azeri, u"baki.test", u"BAK\u0130.TEST"},
    };
    for (const Case& c : cases) {
        const std::string bytes(c.text.begin(), c.text.end());
        EXPECT_EQ(TextInfo::ToUpper(c.culture, c.text), c.upper) << bytes;
        // The 8-bit form maps the same texts, and leaves to ToUpper those it maps beyond ASCII.
        const bool plain = std::all_of(c.upper.begin(), c.upper.end(), [](char16_t u) { return u < 0x80; });
        std::string upper;
        EXPECT_EQ(TextInfo::ToUpperAscii(c.culture, bytes, upper), plain) << bytes;
        if (plain) EXPECT_EQ(std::u16string(upper.begin(), upper.end()), c.upper) << bytes;
    }
    std::string upper;
    EXPECT_FALSE(TextInfo::ToUpperAscii(english, "caf\xc3\xa9.test", upper));
}

}  // namespace
