#include <gtest/gtest.h>

#include <random>

#include "umbrane/net/ip_address.h"
#include "umbrane/url/canonical_url.h"
#include "umbrane/url/url_lookup.h"
#include "url/escapes.h"

namespace Umbrane::Url {
namespace {

using Strings = std::vector<std::string>;

// "%" followed by `depth` "25"s and "41": each pass peels one "25", so the text needs
// depth + 1 changing passes and one more that changes nothing.
std::string NestedEscape(size_t depth) {
    std::string text = "http://a.b/%";
    for (size_t i = 0; i < depth; ++i) text += "25";
    return text + "41";
}

TEST(Canonicalize, Table) {
    struct Case {
        std::string url;
        std::optional<CanonicalUrl> expected;
    } cases[] = {
        {"HTTP://A.B", CanonicalUrl{"a.b", "", ""}},
        {"s://u:p@a.b:8080/a/./b/../c", CanonicalUrl{"a.b", "/a/c", ""}},
        {"s://a.b/a/b/..", CanonicalUrl{"a.b", "/a/", ""}},
        {"http://a.b/%2541", CanonicalUrl{"a.b", "/A", ""}},
        {"a.b/x", CanonicalUrl{"a.b", "/x", ""}},
        {":a.b/x", CanonicalUrl{"a.b", "/x", ""}},
        {"s:x", std::nullopt},
        {"a.b:80/x", std::nullopt},  // "a.b" reads as a scheme
        {"s://..a..b../", CanonicalUrl{"a.b", "/", ""}},
        {"s://[::1]:80/", CanonicalUrl{"[::1]", "/", ""}},
        {"s://[::1/", std::nullopt},
        {"http://b\xC3\xBC"
         "cher.example/",
         CanonicalUrl{"xn--bcher-kva.example", "/", ""}},
        {"http://b%C3%BCcher.example/", CanonicalUrl{"xn--bcher-kva.example", "/", ""}},
        {"http://b\xC3"
         "cher.example/",
         std::nullopt},  // truncated UTF-8 in the host
        {"http://0x7F.1/", CanonicalUrl{"127.0.0.1", "/", ""}},
        {"http://3232235777/", CanonicalUrl{"192.168.1.1", "/", ""}},
        {"http://0300.0250.1.1/", CanonicalUrl{"192.168.1.1", "/", ""}},
        {"http://1.2.3.4.5/", CanonicalUrl{"1.2.3.4.5", "/", ""}},
        {"http://a.b/?", CanonicalUrl{"a.b", "/", "?"}},
        {"http://a.b?x/y", CanonicalUrl{"a.b", "", "?x/y"}},
        {"http://a.b/x#f?y", CanonicalUrl{"a.b", "/x", ""}},
        {"  http://a.\tb/\r\nx y  ", CanonicalUrl{"a.b", "/x%20y", ""}},
        {"http://a.b/\xFF%00/100%/%zz", CanonicalUrl{"a.b", "/%ff%00/100%25/%25zz", ""}},
        {"http://%41.B/", CanonicalUrl{"a.b", "/", ""}},
        {"http://a.b/x/y/", CanonicalUrl{"a.b", "/x/y/", ""}},
        {"http://a.b/x/.", CanonicalUrl{"a.b", "/x", ""}},
        {"http://a.b//x//y\\z\\", CanonicalUrl{"a.b", "/x/y/z/", ""}},
        {"http://a.b/%2e%2E/x", CanonicalUrl{"a.b", "/x", ""}},
        {"http://a.b/a/b/../../c", CanonicalUrl{"a.b", "/c", ""}},
        {"http://@/", CanonicalUrl{"", "/", ""}},  // no host: keys fail later
        {"http:///x", std::nullopt},
        {"http://", std::nullopt},
        {"", std::nullopt},
        {"#only", std::nullopt},
        {NestedEscape(9998), CanonicalUrl{"a.b", "/A", ""}},
        {NestedEscape(9999), std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<CanonicalUrl> got = Canonicalize(c.url);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.url.substr(0, 80);
        if (!got) continue;
        EXPECT_EQ(got->host, c.expected->host) << c.url.substr(0, 80);
        EXPECT_EQ(got->path, c.expected->path) << c.url.substr(0, 80);
        EXPECT_EQ(got->query, c.expected->query) << c.url.substr(0, 80);
    }
}

// The linear unescaper against the plain definition: passes until one changes nothing.
// The pieces make escapes nested several deep, past the first few whole passes.
TEST(Canonicalize, RepeatedUnescapingMatchesPassByPass) {
    std::mt19937 rng(7);
    const char* const pieces[] = {"%", "25", "%25", "%32", "35", "41", "a"};
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (size_t n = rng() % 40; n; --n) text += pieces[rng() % std::size(pieces)];
        std::string expected = text;
        for (std::string next; (next = detail::UnescapeOnce(expected)) != expected;)
            expected = next;
        ASSERT_EQ(detail::UnescapeRepeatedly(text), expected) << text;
    }
}

TEST(CanonicalizeHost, Table) {
    struct Case {
        const char* authority;
        std::optional<std::string> expected;
    } cases[] = {
        {"user@x@Host.COM:443", "host.com"},
        {"[::1]", "[::1]"},
        {"[::1]:8080", "[::1]"},
        {"[::1", std::nullopt},
        {"a..b", "a.b"},
        {"a.b:", "a.b:"},  // a port needs digits
        {"a.b:x80", "a.b:x80"},
        {"%2e%2ea.b", "%2e%2ea.b"},  // ASCII escapes are kept
        {"1234", "0.0.4.210"},
        {"\xE2\x82\xAC.test", "xn--lzg.test"},
    };
    for (const Case& c : cases) EXPECT_EQ(CanonicalizeHost(c.authority), c.expected) << c.authority;
}

TEST(CanonicalizePath, Table) {
    std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"/", "/"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/..", "/a/"},
        {"/a/../..", "/"},
        {"/a/b/../..", "/"},
        {"/../a", "/a"},
        {"/a/./b/", "/a/b"},
        {"//a\\\\b", "/a/b"},
        {"/.a/..b/.../", "/.a/..b/..."},
        {"a/b", "a/b"},
        {"../..", "../.."},
        {"a/../../b", "../b"},
        {"../a/../..", "../.."},
    };
    for (auto [path, expected] : cases) EXPECT_EQ(CanonicalizePath(path), expected) << path;
}

TEST(CanonicalizeIPv4, Table) {
    std::pair<const char*, const char*> cases[] = {
        {"0x7f.1", "127.0.0.1"},
        {"0X7F.0.0.1", "127.0.0.1"},
        {"3232235777", "192.168.1.1"},
        {"0300.0250.1.1", "192.168.1.1"},
        {"1.2.65535", "1.2.255.255"},
        {"0x100.1", "0.0.0.1"},     // only the low byte of a leading part
        {"4294967297", "0.0.0.1"},  // bits above 32 drop
        {"0", "0.0.0.0"},
        {"1.2.3.4.5", ""},
        {"08.1.1.1", ""},  // not octal
        {"0x1f0x2", ""},   // fits the character rules, not a number
        {"1f.1", ""},
        {"1..2", ""},
        {"", ""},
        {"a.b", ""},
    };
    for (auto [host, expected] : cases) EXPECT_EQ(CanonicalizeIPv4(host), expected) << host;
}

TEST(Punycode, EncodesRfcSamplesAndRefusesWhatDoesNotFit) {
    EXPECT_EQ(PunycodeEncode(U"b\u00FCcher"), "bcher-kva");
    EXPECT_EQ(PunycodeEncode(U"\u00FC"), "tda");
    EXPECT_EQ(PunycodeEncode(U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644"
                             U"\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F"),
              "egbpdaj6bu4bxfgehfvwxn");
    EXPECT_EQ(PunycodeEncode(U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587"),
              "ihqwcrb4cv8a8dqg056pqjye");
    EXPECT_EQ(PunycodeEncode(U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F"),
              "3B-ww4c5e180e575a65lsy2b");
    EXPECT_EQ(PunycodeEncode(std::u32string(158, U'a')).value().size(), 158u + 1);
    EXPECT_EQ(PunycodeEncode(std::u32string(159, U'\u00FC')), std::nullopt);
    // Spread-out code points need more than one digit each: 60 of these encode in exactly
    // 158 characters, 61 in more.
    auto spread = [](size_t count) {
        std::u32string text;
        for (size_t i = 0; i < count; ++i) text.push_back(0x4E00 + (i * 37) % 20000);
        return text;
    };
    EXPECT_EQ(PunycodeEncode(spread(60)).value().size(), 158u);
    EXPECT_EQ(PunycodeEncode(spread(61)), std::nullopt);
    EXPECT_EQ(PunycodeEncode(std::u32string{U'a', char32_t(0xFFFFFFFF)}), std::nullopt);
}

TEST(ToAsciiHost, DecodesWellFormedUtf8Only) {
    struct Case {
        std::string host;
        std::optional<std::string> expected;
    } cases[] = {
        {"b\xC3\xBC"
         "cher.example",
         "xn--bcher-kva.example"},
        {"a..\xC3\xBC.", "a..xn--tda."},  // empty labels stay
        {"\x80.a", "\x80.a"},             // no byte above 0x80
        {"\xED\xA0\x80", "xn--ib9b"},     // an encoded surrogate passes
        {std::string("\xC3\xBC\0", 3), std::string("xn--\0-dha", 9)},
        {"\xC0\xAF", std::nullopt},      // overlong
        {"\xE0\x80\xAF", std::nullopt},  // overlong
        {"a\x81", std::nullopt},         // stray continuation
        {"\xC3", std::nullopt},          // truncated
        {std::string("\xE2\0\x80", 3), std::nullopt},
        {"\xEF\xBF\xBF", std::nullopt},          // U+FFFF
        {"\xEF\xBF\xBE", std::nullopt},          // U+FFFE
        {"\xF4\x90\x80\x80", std::nullopt},      // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", std::nullopt},  // five-byte form
    };
    for (const Case& c : cases) EXPECT_EQ(ToAsciiHost(c.host), c.expected) << c.host;
}

TEST(Variants, HostsAndPaths) {
    EXPECT_EQ(GetHostVariants("a.b"), Strings{"a.b"});
    EXPECT_EQ(GetHostVariants("a"), Strings{"a"});
    EXPECT_EQ(GetHostVariants("a.b.c.d"), (Strings{"a.b.c.d", "b.c.d", "c.d"}));
    EXPECT_EQ(GetHostVariants("a.b.c.d.e.f.g.h.i.j"),
              (Strings{"a.b.c.d.e.f.g.h.i.j", "d.e.f.g.h.i.j", "e.f.g.h.i.j", "f.g.h.i.j",
                       "g.h.i.j", "h.i.j", "i.j"}));
    EXPECT_EQ(GetHostVariants("10.0.0.1"), Strings{"10.0.0.1"});
    EXPECT_EQ(GetHostVariants("[::1]"), Strings{"[::1]"});
    EXPECT_EQ(GetHostVariants("1.2.3.4.5"), (Strings{"1.2.3.4.5", "2.3.4.5", "3.4.5", "4.5"}));
    EXPECT_EQ(GetHostVariants(""), std::nullopt);

    EXPECT_EQ(GetPathVariants({"a.b", "", ""}), (Strings{"/", ""}));
    EXPECT_EQ(GetPathVariants({"a.b", "/", ""}), Strings{"/"});
    EXPECT_EQ(GetPathVariants({"a.b", "/", "?"}), (Strings{"/", "/?"}));
    EXPECT_EQ(GetPathVariants({"a.b", "/a/", ""}), (Strings{"/", "/a/", "/a/"}));
    EXPECT_EQ(GetPathVariants({"a.b", "/1/2.html", "?x=1"}),
              (Strings{"/", "/1/", "/1/2.html", "/1/2.html?x=1"}));
    EXPECT_EQ(GetPathVariants({"a.b", "/a/b/c/d/e/f", ""}),
              (Strings{"/", "/a/", "/a/b/", "/a/b/c/", "/a/b/c/d/", "/a/b/c/d/e/f"}));
    EXPECT_EQ(GetPathVariants({"", "", ""}), std::nullopt);
}

TEST(Variants, ExpressionsAndKeysRunHostsOuterPathsInner) {
    CanonicalUrl url{"a.b.c.d", "/1/2.html", "?x=1"};
    auto expressions = GetLookupExpressions(url);
    ASSERT_TRUE(expressions);
    ASSERT_EQ(expressions->size(), 12u);
    EXPECT_EQ(expressions->front(), "a.b.c.d/");
    EXPECT_EQ((*expressions)[5], "b.c.d/1/");
    EXPECT_EQ(expressions->back(), "c.d/1/2.html?x=1");

    auto keys = GetLookupKeys(url);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 12u);
    for (size_t i = 0; i < keys->size(); ++i)
        EXPECT_EQ((*keys)[i], HashExpression((*expressions)[i]));
    EXPECT_EQ(GetLookupKeys({"", "/", ""}), std::nullopt);

    std::vector<uint8_t> abc = HashExpression("abc");
    const uint8_t expected[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(abc, std::vector<uint8_t>(std::begin(expected), std::end(expected)));
}

TEST(IpLiteral, Table) {
    std::pair<const char*, bool> cases[] = {
        {"[::1]", true},
        {"10.0.0.1", true},
        {" 10.0.0.1 ", true},
        {"10..0.0.1", true},
        {"10.0.0.1\xA0", true},
        {"1. 2 .3.\t", true},
        {"10.0.0.256", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1.2 3.4.5", false},
        {"+1.2.3.4", false},
        {"::", true},
        {"fe80::1%4", true},
        {"fe80::1%", false},
        {"fe80::1%x", false},
        {"1:2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1:2:3:4:5:6:7::", true},
        {"1:2:3:4:5:6:7::8", false},
        {"1::2::3", false},
        {"::ffff:1.2.3.4", false},
        {"12345::", false},
        {"ABCD::ef", true},
        {"1:", false},
        {":1", false},
        {"a.b", false},
        {"", false},
        {"[]", false},
    };
    for (auto [host, expected] : cases) EXPECT_EQ(IsIpAddressLiteral(host), expected) << host;
}

TEST(IPAddress, ConstructionParsingAndMoves) {
    uint8_t bytes[16] = {0xfe, 0x80};
    bytes[15] = 1;
    EXPECT_THROW(Net::IPAddress(nullptr, 0), std::invalid_argument);
    try {
        Net::IPAddress(bytes, uint64_t{1} << 32);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Scope ID is out of range.");
    }
    Net::IPAddress address(bytes, 4);
    EXPECT_EQ(address.Family(), Net::IPAddress::kIPv6);
    EXPECT_EQ(Net::IPAddress::ParseIPv6("FE80::1%4"), address);
    EXPECT_EQ(Net::IPAddress::ParseIPv6("fe80:0:0:0:0:0:0:1%4"), address);

    Net::IPAddress moved(std::move(address));
    EXPECT_EQ(moved.ScopeId(), 4u);
    EXPECT_EQ(address.Family(), Net::IPAddress::kNone);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(address, Net::IPAddress());
    Net::IPAddress v4(std::array<uint8_t, 4>{10, 0, 0, 1});
    v4 = std::move(moved);
    EXPECT_EQ(v4.Bytes().size(), 16u);
    EXPECT_EQ(moved, Net::IPAddress());
}

}  // namespace
}  // namespace Umbrane::Url
