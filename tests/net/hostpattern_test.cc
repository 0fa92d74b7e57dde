// Host patterns as protection rows use them: kinds, wildcards, networks,
// IPv4 against IPv6 through the mapped form.
#include <gtest/gtest.h>

#include "net/nethostpattern.h"

namespace {

TEST(NetHostPattern, Parse) {
    struct Case {
        const char *text;
        int kind;
        int type;
        int prefix;
    } cases[] = {
        // clang-format off
        {"10.1.2.3", 0, NetHostPattern::IPv4, 32},
        {"10.1.2.3/8", 0, NetHostPattern::IPv4, 8},
        {"10.1.2.3/99", 0, NetHostPattern::IPv4, 32},
        {"10.1.2.3/-4", 0, NetHostPattern::IPv4, 0},
        {"proxy-10.1.2.3/16", 1, NetHostPattern::IPv4, 16},
        {"*10.1.2.3", 2, NetHostPattern::IPv4, 32},
        {"*", 0, NetHostPattern::Any, 0},
        {"proxy-*", 1, NetHostPattern::Any, 0},
        {"**", 2, NetHostPattern::Any, 0},
        {"::1", 0, NetHostPattern::IPv6, 128},
        {"[2001:db8::]/200", 0, NetHostPattern::IPv6, 128},
        {"fe80::1%eth0/64", 0, NetHostPattern::IPv6, 64},
        {"[fe80::1%eth0]", 0, NetHostPattern::IPv6, 128},
        {"build.example.com", 0, NetHostPattern::Text, 0},
        {"10.1.2.3/x", 0, NetHostPattern::Text, 0},
        {"10.1.2.3/", 0, NetHostPattern::Text, 0},
        {"300.1.2.3", 0, NetHostPattern::Text, 0},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        NetHostPattern p(c.text);
        EXPECT_EQ(p.GetKind(), c.kind);
        EXPECT_EQ(p.GetType(), c.type);
        if (c.type == NetHostPattern::IPv4 || c.type == NetHostPattern::IPv6) { EXPECT_EQ(p.PrefixLen(), c.prefix); }
    }
}

TEST(NetHostPattern, Matches) {
    struct Case {
        const char *client;
        const char *row;
        bool match;
    } cases[] = {
        // clang-format off
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"10.1.2.3", "10.1.0.0/16", true},
        {"10.2.2.3", "10.1.0.0/16", false},
        // clang-format on
        {"10.1.2.3", "10.1.2.0/23", true},   // a boundary inside a byte
        // clang-format off
        {"10.1.4.3", "10.1.2.0/23", false},
        {"10.1.2.3", "0.0.0.0/0", true},
        {"10.1.2.3", "*", true},
        {"10.1.2.3", "build.example.com", false},
        // clang-format on
        {"10.1.2.3", "10.1.2.3/x", false},   // a typo never widens a row
        {"build.example.com", "*", false},   // the client must be an address
        {"build.example.com", "build.example.com", false},
        // Kinds.
        // clang-format off
        {"10.1.2.3", "proxy-10.1.2.3", false},
        {"proxy-10.1.2.3", "10.1.2.3", false},
        {"proxy-10.1.2.3", "proxy-10.1.2.3", true},
        {"proxy-10.1.2.3", "proxy-*", true},
        {"10.1.2.3", "proxy-*", false},
        {"10.1.2.3", "*10.1.2.3", true},
        {"proxy-10.1.2.3", "*10.1.0.0/16", true},
        {"proxy-10.1.2.3", "*", false},
        {"proxy-10.1.2.3", "**", true},
        // clang-format on
        // IPv6.
        // clang-format off
        {"2001:db8::5", "2001:db8::/32", true},
        {"2001:db9::5", "2001:db8::/32", false},
        {"[2001:db8::5]", "[2001:db8::5]", true},
        // clang-format on
        {"fe80::1%eth0", "fe80::1%eth1", true},   // zones are not compared
        {"2001:db8::5", "::/0", true},
        // IPv4 against IPv6 through ::FFFF:a.b.c.d.
        // clang-format off
        {"::ffff:10.1.2.3", "10.1.0.0/16", true},
        {"::ffff:10.2.2.3", "10.1.0.0/16", false},
        {"10.1.2.3", "::ffff:10.1.0.0/112", true},
        {"10.1.2.3", "::FFFF:10.1.2.3", true},
        // clang-format on
        {"2001:db8::5", "0.0.0.0/0", false},   // every IPv4, no IPv6
        {"::ffff:1.2.3.4", "0.0.0.0/0", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.client) + " in " + c.row);
        EXPECT_EQ(NetHostPattern::Matches(NetHostPattern(c.client), StrRef(c.row)), c.match);
        NetAddressMatch m;
        m.Set(c.client);
        EXPECT_EQ(m.Matches(c.row), c.match);
    }
}

}   // namespace
