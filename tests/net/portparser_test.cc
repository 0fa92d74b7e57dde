// Port strings: every prefix, hosts in all forms, the command transports,
// and the bad forms with the messages a user sees.
#include <gtest/gtest.h>

#include "net/msgnet.h"
#include "net/netportparser.h"

namespace {

// One accepted port string and what the parser must report for it. EXPECT_STREQ tells null from
// empty, so a part that is absent is "" here, not null.
struct Good {
    const char *text;
    NetKind kind;
    NetFamily family;
    const char *prefix;
    // Without its brackets but with its zone: "[fe80::1%eth0]:4000" gives "fe80::1%eth0".
    const char *host;
    // 1666 where a tcp or ssl string names no port, as in "myhost:" or "tcp"; 0 for an explicit
    // "0" and for the command transports.
    int port;
    const char *command;
};

// A lone word is a prefix if it is a known one, otherwise a host: "tcp" gives prefix "tcp" and no
// host, "myhost" gives a host and no prefix. Digits alone are a port.
const Good goods[] = {
    // clang-format off
    {"1666", NK_TCP, NF_ANY, "", "", 1666, ""},
    {"0", NK_TCP, NF_ANY, "", "", 0, ""},
    {":4000", NK_TCP, NF_ANY, "", "", 4000, ""},
    {"myhost", NK_TCP, NF_ANY, "", "myhost", 1666, ""},
    {"myhost:", NK_TCP, NF_ANY, "", "myhost", 1666, ""},
    {"myhost:4000", NK_TCP, NF_ANY, "", "myhost", 4000, ""},
    {"10.0.0.1:65535", NK_TCP, NF_ANY, "", "10.0.0.1", 65535, ""},
    {"[::1]:4000", NK_TCP, NF_ANY, "", "::1", 4000, ""},
    {"[fe80::1%eth0]:4000", NK_TCP, NF_ANY, "", "fe80::1%eth0", 4000, ""},
    {"[::1]", NK_TCP, NF_ANY, "", "::1", 1666, ""},
    {"tcp", NK_TCP, NF_ANY, "tcp", "", 1666, ""},
    {"tcp:", NK_TCP, NF_ANY, "tcp", "", 1666, ""},
    {"tcp:4000", NK_TCP, NF_ANY, "tcp", "", 4000, ""},
    {"tcp::4000", NK_TCP, NF_ANY, "tcp", "", 4000, ""},
    {"tcp4:h:1", NK_TCP, NF_4, "tcp4", "h", 1, ""},
    {"tcp6:[::]:4000", NK_TCP, NF_6, "tcp6", "::", 4000, ""},
    {"tcp46:h:4000", NK_TCP, NF_46, "tcp46", "h", 4000, ""},
    {"tcp64:h:4000", NK_TCP, NF_64, "tcp64", "h", 4000, ""},
    {"ssl:4000", NK_SSL, NF_ANY, "ssl", "", 4000, ""},
    {"ssl:h", NK_SSL, NF_ANY, "ssl", "h", 1666, ""},
    {"ssl4:h:4000", NK_SSL, NF_4, "ssl4", "h", 4000, ""},
    {"ssl6:[2001:db8::5]:4000", NK_SSL, NF_6, "ssl6", "2001:db8::5", 4000, ""},
    {"ssl46:4000", NK_SSL, NF_46, "ssl46", "", 4000, ""},
    {"ssl64::4000", NK_SSL, NF_64, "ssl64", "", 4000, ""},
    // clang-format on
    // Not a prefix: a host that happens to look like one.
    // clang-format off
    {"tcp7:4000", NK_TCP, NF_ANY, "", "tcp7", 4000, ""},
    {"rsh", NK_RSH, NF_ANY, "rsh", "", 0, ""},
    {"jsh", NK_JSH, NF_ANY, "jsh", "", 0, ""},
    {"rsh:q9d -r /srv -i", NK_RSH, NF_ANY, "rsh", "", 0, "q9d -r /srv -i"},
    {"jsh:cat", NK_JSH, NF_ANY, "jsh", "", 0, "cat"},
    // clang-format on
    // A command keeps its colons.
    {"rsh:ssh h:1 q9d -i", NK_RSH, NF_ANY, "rsh", "", 0, "ssh h:1 q9d -i"},
};

TEST(NetPortParser, GoodForms) {
    for (const Good &g : goods) {
        SCOPED_TRACE(g.text);
        Error e;
        NetPortParser p(StrRef(g.text), &e);
        // ASSERT leaves the test at the first row that fails to parse, since the values compared
        // below would mean nothing.
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(p.Kind(), g.kind);
        EXPECT_EQ(p.Family(), g.family);
        EXPECT_STREQ(p.Prefix().Text(), g.prefix);
        EXPECT_STREQ(p.Host().Text(), g.host);
        EXPECT_EQ(p.Port(), g.port);
        EXPECT_STREQ(p.Command().Text(), g.command);
        // True just for a command transport without a command: "rsh" is, "jsh:cat" is not, and
        // neither is "1666", though its command is empty too.
        EXPECT_EQ(p.IsStdio(), p.IsCommand() && !*g.command);
    }
}

TEST(NetPortParser, HostPortBracketsIPv6) {
    Error e;
    StrBuf out;
    NetPortParser(StrRef("ssl6:[::1]:9"), &e).HostPort(out);
    EXPECT_STREQ(out.Text(), "[::1]:9");
    // Reuses out on purpose of the check: HostPort must replace the old content, as appending
    // would give "[::1]:9h:9".
    NetPortParser(StrRef("h:9"), &e).HostPort(out);
    EXPECT_STREQ(out.Text(), "h:9");
    EXPECT_FALSE(e.Test());
}

struct Bad {
    const char *text;
    ErrorId id;
    // The full text with its arguments filled in. For "h:x" it must quote both the rejected 'x'
    // and the whole 'h:x', which the id alone would not show.
    const char *message;
};

TEST(NetPortParser, BadForms) {
    // The spelling of a port counts as well as its value: "0000001" is refused although it equals
    // 1.
    const Bad bads[] = {
        // clang-format off
        {"", MsgNet::PortEmpty, "Port string is empty."},
        {"h:x", MsgNet::PortBadNumber, "Invalid port 'x' in 'h:x': a port is a number from 1 to 65535."},
        {"tcp:70000", MsgNet::PortBadNumber, "Invalid port '70000' in 'tcp:70000': a port is a number from 1 to 65535."},
        {"h:-1", MsgNet::PortBadNumber, "Invalid port '-1' in 'h:-1': a port is a number from 1 to 65535."},
        {"h:0000001", MsgNet::PortBadNumber, "Invalid port '0000001' in 'h:0000001': a port is a number from 1 to 65535."},
        {"::1:4000", MsgNet::PortNeedsBrackets, "An IPv6 address in '::1:4000' must be in brackets, as in [::1]:1666."},
        {"tcp6:fe80::1", MsgNet::PortNeedsBrackets, "An IPv6 address in 'tcp6:fe80::1' must be in brackets, as in [::1]:1666."},
        {"[::1:4000", MsgNet::PortBadBrackets, "Unbalanced or misplaced brackets in '[::1:4000'."},
        {"[]:4000", MsgNet::PortBadBrackets, "Unbalanced or misplaced brackets in '[]:4000'."},
        {"[::1]4000", MsgNet::PortBadBrackets, "Unbalanced or misplaced brackets in '[::1]4000'."},
        {"h]:4000", MsgNet::PortBadBrackets, "Unbalanced or misplaced brackets in 'h]:4000'."},
        // clang-format on
    };
    for (const Bad &b : bads) {
        SCOPED_TRACE(b.text);
        Error e;
        // Declared outside the block below, like e, so that both outlive the parsed text and are
        // examined after it is destroyed.
        NetPortParser p;
        {
            // The message must survive the text it was parsed from.
            StrBuf text(b.text);
            p.Parse(text, &e);
        }
        ASSERT_TRUE(e.Test());
        EXPECT_TRUE(e.CheckId(b.id));
        // A failure leaves no kind behind, even when the prefix was good: "tcp:70000" must not
        // report NK_TCP. The fuzz target traps on the same rule.
        EXPECT_EQ(p.Kind(), NK_NONE);
        StrBuf msg;
        e.Fmt(msg, Error::EF_PLAIN);
        EXPECT_STREQ(msg.Text(), b.message);
    }
}

}   // namespace
