// "info" and "discover" through the real q9d: the untagged lines and the
// tagged fields in their order, by client level, with "-s", for an
// illegal user and for known and unknown clients.
#include <gtest/gtest.h>

#include "tests/server/gate_helper.h"

using namespace kit;

namespace {

// Takes the names from the first record only, in the order they arrived, so comparing with a list
// checks order as well as presence. "func" is skipped because the expected lists name only report
// fields. No record gives an empty list, which then fails the comparison instead of reading past
// the end.
std::vector<std::string> Fields(const RunResult &r) {
    std::vector<std::string> names;
    if (r.records.empty()) return names;
    for (const auto &v : r.records[0].vars)
        if (v.first != "func") names.push_back(v.first);
    return names;
}

// The line texts up to their first ": " (or the whole short lines).
std::vector<std::string> Heads(const RunResult &r) {
    std::vector<std::string> heads;
    for (const auto &t : Texts(r)) {
        // The first ": " counts, so "Minimum Client Level: 2004.1: 57" gives "Minimum Client
        // Level".
        size_t colon = t.find(": ");
        heads.push_back(colon == std::string::npos ? t : t.substr(0, colon));
    }
    return heads;
}

}   // namespace

TEST(Info, UntaggedLinesInOrder) {
    GateServer s;
    // Only this client is stored; t-ws in the cases is not, which is why its runs show "Client
    // unknown." where known-ws has "Client root".
    s.PutClient("known-ws", "/tmp/known-ws", "tester");
    // Levels 71 and 70 stand on the two sides of a limit: the "Peer address" line appears from 71
    // on and is missing at 70.
    struct Case {
        int level;
        const char *client;
        std::vector<std::string> heads;
    } cases[] = {
        {83,
         "t-ws",
         {"User name", "Client name", "Client host", "Client unknown.", "Current directory", "Peer address",
          "Client address", "Server address", "Server root", "Server date", "Server uptime", "Server version",
          "Case Handling"}},
        {71,
         "known-ws",
         {"User name", "Client name", "Client host", "Client root", "Current directory", "Peer address",
          "Client address", "Server address", "Server root", "Server date", "Server uptime", "Server version",
          "Case Handling"}},
        {70,
         "t-ws",
         {"User name", "Client name", "Client host", "Client unknown.", "Current directory", "Client address",
          "Server address", "Server root", "Server date", "Server uptime", "Server version", "Case Handling"}},
    };
    for (const auto &c : cases) {
        // The level is given when the client is made, so each case needs a client of its own.
        auto cl = s.Client(c.level);
        // Only the client name is passed. The user stays the one the test client sends by itself,
        // which the check below expects to be tester.
        RunResult r = cl->Run("user-info", {{"client", c.client}});
        ASSERT_TRUE(r.Released()) << c.level << ": " << r.Describe();
        EXPECT_EQ(Heads(r), c.heads) << c.level << ": " << r.AllText();
        for (const auto &m : r.messages) EXPECT_EQ(m.severity, 1) << m.Text();
        if (std::string(c.client) == "known-ws") { EXPECT_TRUE(r.HasMessage("Client root: /tmp/known-ws")); }
        EXPECT_TRUE(r.HasMessage("Server root: " + s.root.Dir())) << r.AllText();
        EXPECT_TRUE(r.HasMessage("User name: tester")) << r.AllText();
        // Each line must come as a message of its own, so the number of calls has to equal the
        // number of heads.
        EXPECT_EQ(r.Count("client-Message"), (int)c.heads.size());
    }
}

TEST(Info, TaggedFieldsInOrder) {
    GateServer s;
    // The password matters for the field list: tester's record has a "password" field, plain's
    // does not.
    s.PutUser("tester", "Secret123");
    s.PutUser("plain");
    s.PutClient("known-ws", "/tmp/known-ws", "tester");
    // Every case ends with these eight fields, whatever the level, user or client, so a field
    // added to the end of the report is entered once here.
    const std::vector<std::string> tail = {"serverAddress", "serverRoot",    "serverDate",     "tzoffset",
                                           "serverUptime",  "serverVersion", "serverServices", "caseHandling"};
    // head is taken by value, so the tail is added to a copy and the finished list is returned.
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        const char *what;
        int level;
        const char *user;
        const char *client;
        std::vector<std::string> args;
        std::vector<std::string> fields;
        const char *userName;     // the "userName" value
        const char *clientName;   // the "clientName" value
    } cases[] = {
        {"password user, known client",
         83,
         "tester",
         "known-ws",
         {},
         with({"userName", "password", "clientName", "clientRoot", "clientLock", "clientCwd", "clientHost",
               "peerAddress", "clientAddress"}),
         "tester",
         "known-ws"},
        {"user without password, unknown client",
         71,
         "plain",
         "t-ws",
         {},
         with({"userName", "clientName", "clientCwd", "clientHost", "peerAddress", "clientAddress"}),
         "plain",
         "*unknown*"},
        {"level 70",
         70,
         "nobody",
         "t-ws",
         {},
         with({"userName", "clientName", "clientCwd", "clientHost", "clientAddress"}),
         "*unknown*",
         "*unknown*"},
        {"-s",
         56,
         "tester",
         "known-ws",
         {"-s"},
         with({"userName", "clientName", "clientCwd", "clientHost", "clientAddress"}),
         "tester",
         "known-ws"},
        {"illegal user",
         83,
         "a...b",
         "t-ws",
         {},
         with({"userName", "clientName", "clientCwd", "clientHost", "peerAddress", "clientAddress"}),
         "*illegal*",
         "*unknown*"},
    };
    // The cases differ in what drops out. An unknown client has no clientRoot or clientLock. With
    // -s those two and password are missing even for tester on known-ws, though both names are
    // still given; peerAddress is already ruled out there by level 56. A user nobody has stored
    // reads "*unknown*", one whose name holds "..." reads "*illegal*".
    for (const auto &c : cases) {
        auto cl = s.Client(c.level);
        // Level 56 is the lowest here that still gets a record; one level lower, tested after the
        // loop, the same tag brings lines.
        cl->ProtocolVars().emplace_back("tag", "");
        RunResult r = cl->Run("user-info", {{"user", c.user}, {"client", c.client}}, c.args);
        ASSERT_TRUE(r.Released()) << c.what << ": " << r.Describe();
        // An ASSERT, because records[0] is read right after it.
        ASSERT_EQ(r.records.size(), 1u) << c.what << ": " << r.Describe();
        EXPECT_EQ(Fields(r), c.fields) << c.what;
        EXPECT_EQ(r.records[0].Value("userName"), c.userName) << c.what;
        EXPECT_EQ(r.records[0].Value("clientName"), c.clientName) << c.what;
        EXPECT_EQ(r.records[0].Value("serverRoot"), s.root.Dir()) << c.what;
    }
    // Level 55 asked for tags but gets the lines.
    auto old = s.Client(55);
    old->ProtocolVars().emplace_back("tag", "");
    RunResult r = old->Run("user-info");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.records.empty());
    EXPECT_TRUE(r.HasMessage("User name: tester")) << r.Describe();
}

TEST(Info, ServerSettingsShowUp) {
    GateServer s;
    // The file holds the bare name without a newline, and the ServerID field is expected to equal
    // it exactly. It is in place before the first client connects.
    ASSERT_TRUE(WriteFileBytes(s.root.Path("server.id"), "edge7"));
    s.Set("minClient", "57");
    s.Set("monitor", "1");
    s.Set("run.move.allow", "0");
    s.Set("server.allowpush", "0");
    auto c = s.Client();
    c->ProtocolVars().emplace_back("tag", "");
    RunResult r = c->Run("user-info");
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    const TaggedRecord &t = r.records[0];
    EXPECT_EQ(t.Value("ServerID"), "edge7");
    // The values are shown in different ways: minClient 57 gains the release it belongs to,
    // monitor and run.move.allow turn into words, and server.allowpush stays the number that was
    // set.
    EXPECT_EQ(t.Value("minClient"), "2004.1: 57");
    EXPECT_EQ(t.Value("monitor"), "enabled");
    EXPECT_EQ(t.Value("move"), "disabled");
    EXPECT_EQ(t.Value("allowPush"), "0");
    // Get gives a pointer that is null when the record lacks the field, so these two lines check
    // absence, not an empty value.
    EXPECT_FALSE(t.Get("obliterate"));
    EXPECT_FALSE(t.Get("allowFetch")) << "shown only when set";
    // A second client, because c keeps its tag entry and would get a record again. These two lines
    // are not in the lists of UntaggedLinesInOrder, whose server has neither setting; setting one
    // there would break its exact comparison.
    auto u = s.Client();
    r = u->Run("user-info");
    EXPECT_TRUE(r.HasMessage("ServerID: edge7")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Minimum Client Level: 2004.1: 57")) << r.AllText();
}

TEST(Info, DiscoverSaysOnlyUnicode) {
    GateServer s;
    auto c = s.Client();
    // No tag is asked for, yet the answer is a single record and no message, unlike info, which
    // gives lines to such a client.
    RunResult r = c->Run("user-discover");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(Fields(r), std::vector<std::string>{"unicode"});
    EXPECT_EQ(r.records[0].Value("unicode"), "disabled");
    EXPECT_TRUE(r.messages.empty());
}

TEST(Info, ArgumentsAreRefused) {
    GateServer s;
    auto c = s.Client();
    // Only -s is accepted, so a plain word brings the usage text with severity 3. The command must
    // still be released: a refused call ends in the normal way and does not leave the client
    // waiting.
    RunResult r = c->Run("user-info", {}, {"extra"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Usage: info [-s]")) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 3);
}
