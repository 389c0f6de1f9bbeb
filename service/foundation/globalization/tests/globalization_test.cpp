#include "kestrin/globalization.h"

#include <gtest/gtest.h>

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

}  // namespace
