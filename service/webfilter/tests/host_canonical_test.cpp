#include "host_canonical.h"

#include <gtest/gtest.h>

namespace Velnor::NetFilter {
namespace {

TEST(HostCanonicalisation, Table) {
    struct Case {
        std::string text;
        bool parses;
        std::string host;
    } cases[] = {
        {"HTTP://user:pw@Media.Example.TEST:8080/a?b#c", true, "media.example.test"},
        {"media..example.test.", true, "media.example.test"},
        {"0xC0.0xA8.0x1.0x1", true, "192.168.1.1"},
        {"3232235777", true, "192.168.1.1"},
        {"0300.0250.1.1", true, "192.168.1.1"},
        {"192.168.257", true, "192.168.1.1"},
        {"10.0.0.1", true, "10.0.0.1"},  // "0" is no number: the text stays, already canonical
        {"256.1.1.1", true, "0.1.1.1"},
        {"1.2.3.4.5", true, "1.2.3.4.5"},
        {"mailto:someone", false, ""},
        {"http:///path", false, ""},
        {"", false, ""},
        {"b%c3%bccher.test", true, "xn--bcher-kva.test"},
        {"http://b\xC3\xBC" "cher.test/x", true, "xn--bcher-kva.test"},
        {"b%ff%fecher.test", false, ""},  // a label of invalid UTF-8
        {"%6dedia.example.test", true, "media.example.test"},
        {"%256dedia.example.test", true, "media.example.test"},  // escapes decoded repeatedly
        {"[::1]:8080", true, "[::1]"},
        {"[::1", false, ""},
        {"a\tb\n.test", true, "ab.test"},
        {"HOST.test#frag", true, "host.test"},
        {"http://x.test?q=1", true, "x.test"},
    };
    for (const Case& c : cases) {
        std::string host;
        EXPECT_EQ(ParseUrl(c.text, &host), c.parses) << c.text;
        if (c.parses) EXPECT_EQ(host, c.host) << c.text;
    }
    std::string host;
    EXPECT_FALSE(ParseUrl(std::string(kMaxUrl + 1, 'a'), &host));
}

// A bare name and the same name inside a URL (which no short cut takes) canonicalise alike:
// names as DNS questions bring them, and the near misses of a plain host.
TEST(HostCanonicalisation, BareNameAsInUrl) {
    const std::string names[] = {
        "www.example.test", "_ldap._tcp.dc-1.example.test", "a", "x.test", "b0999999.test",
        "deadbeef.cafe", "0x7f.1", "0xc0.0xa8.1.1", "127.1", "1.2.3.4", "a.b..c", "a.b.",
        ".a.b", "Mixed.Case.test", "sp ace.test", "per%2ecent.test", "a-.-b.test", "xn--bcher-kva.test",
        "1e100.test", "0x1.test", "a.0x1f", "-lead.test",
        std::string(300, 'a') + ".test", std::string(250, 'a') + ".test"};
    for (const std::string& name : names) {
        std::string bare, inUrl;
        const bool parses = ParseUrl(name, &bare);
        EXPECT_EQ(parses, ParseUrl("http://" + name + "/path", &inUrl)) << name;
        if (parses) EXPECT_EQ(bare, inUrl) << name;
    }
}

TEST(HostCanonicalisation, NumbersUtf8AndPunycode) {
    EXPECT_EQ(CanonicalNumber("256", 1), "0");
    EXPECT_EQ(CanonicalNumber("0x100", 2), "1.0");
    EXPECT_EQ(CanonicalNumber("08", 1), "");
    EXPECT_EQ(CanonicalNumber("4294967296", 4), "");
    EXPECT_EQ(CanonicalNumber("1", 5), "");

    EXPECT_EQ(DecodeUtf8("\xC3\xBC"), std::vector<uint32_t>{0xFC});
    EXPECT_EQ(DecodeUtf8("\xED\xA0\x80"), std::vector<uint32_t>{0xD800}) << "surrogates pass";
    for (const char* bad : {"\xC0\x80", "\xE0\x80\x80", "\xEF\xBF\xBE", "\xEF\xBF\xBF",
                            "\xF4\x90\x80\x80", "\xC3", "\x80", "\xF5\x80\x80\x80"})
        EXPECT_TRUE(DecodeUtf8(bad).empty()) << bad;

    // RFC 3492 sample (A) Arabic, and a label of only wide code points.
    std::vector<uint32_t> arabic = {0x0644, 0x064A, 0x0647, 0x0645, 0x0627, 0x0628, 0x062A,
                                    0x0643, 0x0644, 0x0645, 0x0648, 0x0634, 0x0639, 0x0631,
                                    0x0628, 0x064A, 0x061F};
    char out[159];
    size_t capacity = sizeof out;
    ASSERT_EQ(Punycode::Encode(arabic, &capacity, out), 0);
    EXPECT_EQ(std::string(out, capacity), "egbpdaj6bu4bxfgehfvwxn");
    capacity = 5;
    EXPECT_EQ(Punycode::Encode(arabic, &capacity, out), 2);
    std::string ascii;
    EXPECT_TRUE(ToAsciiLabel("\xC3\xBC", &ascii));
    EXPECT_EQ(ascii, "xn--tda");
    EXPECT_FALSE(ToAsciiLabel(std::string(100, '\xC3') + std::string(1, '\xBC'), &ascii));
}

}  // namespace
}  // namespace Velnor::NetFilter
