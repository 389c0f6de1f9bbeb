#include "kestrin/net.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

using namespace Kestrin::Net;
using Bytes = std::array<uint8_t, 16>;

Bytes Of(const IpAddress& a) {
    Bytes b;
    std::memcpy(b.data(), a.Address, 16);
    return b;
}

TEST(NetTest, IPv4Texts) {
    struct Case {
        std::string_view text;
        bool ok;
        std::array<uint8_t, 4> bytes;
    } cases[] = {
        {"192.168.0.1", true, {192, 168, 0, 1}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {" 10 .\t1.2 .3 ", true, {10, 1, 2, 3}},  // blanks around the digits
        {"010.1.1.1", true, {10, 1, 1, 1}},       // decimal, not octal
        {"1.2.3", false, {}},
        {"1.2.3.4.5", false, {}},
        {"256.1.1.1", false, {}},
        {"1..1.1", false, {}},
        {"1.2.3.", false, {}},
        {" . . . ", false, {}},           // no digits at all
        {"4294967296.0.0.1", false, {}},  // would wrap to 0
        {"4294967553.0.0.1", false, {}},  // would wrap to 1
        {"1.2.3.-4", false, {}},
        {"1.2.3.4x", false, {}},
        {"", false, {}},
        {"example.com", false, {}},
    };
    for (const auto& c : cases) {
        IpAddress a;
        std::memset(a.Address, 0xAA, 16);
        a.ScopeId = 99;
        EXPECT_EQ(TryParseIPv4(c.text, a), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a.Family, kFamilyIPv4);
            EXPECT_EQ(a.ScopeId, 0u);
            EXPECT_EQ(0, std::memcmp(a.Address, c.bytes.data(), 4)) << c.text;
            EXPECT_EQ(a.Address[4], 0xAA);  // the other twelve bytes stay as they were
        } else {
            EXPECT_EQ(a.Family, 0);
            EXPECT_EQ(a.ScopeId, 99u);
        }
    }
}

TEST(NetTest, IPv6Texts) {
    struct Case {
        std::string_view text;
        bool ok;
        Bytes bytes;
        uint32_t scope;
    } cases[] = {
        {"2001:db8:0:0:1:0:0:1",
         true,
         {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
         0},
        {"FFFF:ffff:0:0:0:0:0:abcd",
         true,
         {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd},
         0},
        {"::1", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0},
        {"::", true, {}, 0},
        {"fe80::", true, {0xfe, 0x80}, 0},
        {"2001:db8::ff00:42",
         true,
         {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0, 0, 0x42},
         0},
        {"fe80::1%4", true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4},
        {"::%4294967295", true, {}, 4294967295u},
        {"1:2:3:4:5:6:7::", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}, 0},
        {std::string_view("::1\0junk", 8),
         true,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         0},
        {"", false, {}, 0},
        {"1:2:3:4:5:6:7:8:9", false, {}, 0},
        {"1:2:3:4:5:6:7::8", false, {}, 0},  // "::" must stand for a group
        {"1:2:3", false, {}, 0},             // too few groups without "::"
        {"12345::", false, {}, 0},
        {"01234::", false, {}, 0},  // more than four digits
        {"1::2::3", false, {}, 0},
        {":::", false, {}, 0},
        {":1::", false, {}, 0},
        {"1::2:", false, {}, 0},
        {"::ffff:1.2.3.4", false, {}, 0},  // embedded dotted IPv4
        {"cafe", false, {}, 0},            // a host name of hexadecimal letters
        {"fe80::1%", false, {}, 0},
        {"fe80::1%eth0", false, {}, 0},
        {"fe80::1%4294967296", false, {}, 0},  // the scope id does not wrap
        {"g::1", false, {}, 0},
    };
    for (const auto& c : cases) {
        IpAddress a;
        a.ScopeId = 99;
        EXPECT_EQ(TryParseIPv6(c.text, a), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a.Family, kFamilyIPv6);
            EXPECT_EQ(Of(a), c.bytes) << c.text;
            EXPECT_EQ(a.ScopeId, c.scope) << c.text;
        } else {
            EXPECT_EQ(a.Family, 0);
            EXPECT_EQ(a.ScopeId, 99u);
        }
    }
}

}  // namespace
