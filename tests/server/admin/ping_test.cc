// "ping" through the real q9d: the train of messages and what the last
// answer reports, the parameter limits, the old clients' "client-Ack",
// iterations and the tagged report.
#include <gtest/gtest.h>

#include <regex>

#include "tests/server/gate_helper.h"

using namespace kit;

namespace {

// A client's answer to "client-Ping": the echo, with the payload it was
// asked for in "data".
bool AnswerPing(TestClient &c, const WireMsg &m) {
    // Without "fileSize" the payload is empty, but "data" still goes back. A "fileSize" of "7"
    // gives seven 'b' characters, the length that ReportsByMode looks for.
    const std::string *size = m.Get("fileSize");
    std::string payload(size ? std::stoul(*size) : 0, 'b');
    return c.Answer(m, true, {{"data", payload}});
}

// The handler is in place before the caller's first Run. Each test declares its server before the
// client, so the client is destroyed first.
std::unique_ptr<TestClient> PingClient(GateServer &s, int level = 83) {
    auto c = s.Client(level);
    c->SetHandler("client-Ping", AnswerPing);
    return c;
}

// regex_match has to cover the whole text, so the patterns need no anchors and stray text before
// or after the report fails the match.
bool Matches(const std::string &text, const char *pattern) { return std::regex_match(text, std::regex(pattern)); }

}   // namespace

// With no options the train is ten messages: indexes 0 to 8 carry "data", and index 9 closes the
// train with the totals.
TEST(Ping, CountModeSendsTrainAndReportsTheLast) {
    GateServer s;
    auto c = PingClient(s);
    RunResult r = c->Run("user-ping");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.Count("client-Ping"), 10) << r.Describe();
    for (int i = 0; i < 9; i++) {
        const WireMsg *m = r.Find("client-Ping", i);
        ASSERT_NE(m->Get("data"), nullptr) << i;
        // An empty "data" differs from none: the payload messages have the variable with no
        // characters in it, while the last message lacks it altogether.
        EXPECT_EQ(*m->Get("data"), "") << i;
        EXPECT_EQ(m->Get("time"), nullptr) << i;
        EXPECT_EQ(*m->Get("confirm"), "dm-Ping");
    }
    const WireMsg *last = r.Find("client-Ping", 9);
    EXPECT_EQ(last->Get("data"), nullptr);
    EXPECT_EQ(*last->Get("blockCount"), "10");
    EXPECT_EQ(*last->Get("value"), "0");
    EXPECT_EQ(*last->Get("tag"), "0");
    std::vector<std::string> t = Texts(r);
    ASSERT_EQ(t.size(), 1u) << r.Describe();
    // The two blanks before "messages" belong to the text when no size was given. The leading
    // digits are optional, so both ".004s" and "0.004s" match.
    EXPECT_TRUE(Matches(t[0], R"(\d*\.\d+s for 10  messages)")) << t[0];
}

TEST(Ping, ReportsByMode) {
    GateServer s;
    struct Case {
        std::vector<std::string> args;
        int reports;
        const char *pattern;
        int pings;   // -1: not checked
    } cases[] = {
        // clang-format off
        {{"-c", "3", "-s", "5"}, 1, R"(\d*\.\d+s for 3 messages of 5 characters)", 3},
        {{"-c", "2", "-r", "7", "-f"}, 1, R"(\d*\.\d+s for 2  messages)", 2},
        {{"-i", "3", "-p", "0", "-c", "2"}, 3, R"(\d*\.\d+s for 2  messages)", 6},
        {{"-t", "1"}, 1, R"(\d+ messages in 1\.\d\ds)", -1},
        {{"-t", "1", "-s", "3", "-f"}, 1, R"(\d+ messages of 3 characters in 1\.\d\ds)", -1},
        // clang-format on
    };
    // Each case gets its own client. Iterations multiply the train but report separately: "-i 3"
    // with "-c 2" sends 3 * 2 = 6 messages and gives three reports. In time mode the number of
    // messages depends on the speed of the machine, hence -1.
    for (const Case &k : cases) {
        auto c = PingClient(s);
        RunResult r = c->Run("user-ping", {}, k.args);
        std::string what = ::testing::PrintToString(k.args);
        ASSERT_TRUE(r.Released()) << what << r.Describe();
        std::vector<std::string> t = Texts(r);
        ASSERT_EQ((int)t.size(), k.reports) << what << r.Describe();
        for (const std::string &line : t) EXPECT_TRUE(Matches(line, k.pattern)) << what << ": " << line;
        if (k.pings >= 0) { EXPECT_EQ(r.Count("client-Ping"), k.pings) << what; }
        // The client's payload came back in each answer it was asked for.
        for (const WireMsg &m : r.sent) {
            // This also checks that "fileSize" is sent for "-r" alone: one case asks for 7
            // characters, and an answer with any other size in another case would fail here.
            if (m.func == "dm-Ping" && m.Get("fileSize")) { EXPECT_EQ(m.Get("data")->size(), 7u) << what; }
        }
    }
    // Time mode: the last message's count is the number of payload
    // messages that went before it.
    auto c = PingClient(s);
    RunResult r = c->Run("user-ping", {}, {"-t", "1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    int n = r.Count("client-Ping");
    ASSERT_GE(n, 2);
    // Here the last message does not count itself: with n = 500 messages, index 499 says "499". In
    // count mode it does, and the tenth message says "10".
    EXPECT_EQ(*r.Find("client-Ping", n - 1)->Get("blockCount"), std::to_string(n - 1));
    EXPECT_EQ(*r.Find("client-Ping", n - 1)->Get("token"), "1");
}

TEST(Ping, ParameterLimits) {
    GateServer s;
    const std::vector<std::vector<std::string>> bad = {
        {"-t", "121"}, {"-i", "0"}, {"-c", "0"}, {"-s", "10000001"}, {"-r", "100001"}, {"-p", "6001"},
    };
    auto c = PingClient(s);
    // One client serves all the refusals, so a refused ping must leave the connection usable for
    // the next Run. Zero is refused for "-i" and "-c", though ReportsByMode passes "-p 0".
    for (const auto &args : bad) {
        RunResult r = c->Run("user-ping", {}, args);
        EXPECT_EQ(Texts(r), std::vector<std::string>{"Invalid ping parameter"}) << args[0] << r.Describe();
        EXPECT_EQ(r.WorstSeverity(), 3);
        // The parameters are checked before the train starts, so a refusal sends no ping at all.
        EXPECT_EQ(r.Count("client-Ping"), 0);
    }
    RunResult r = c->Run("user-ping", {}, {"-x"});
    EXPECT_TRUE(r.HasMessage("Usage: ping [ -f -p ]")) << r.Describe();
}

TEST(Ping, OldClientsGetAck) {
    GateServer s;
    auto c = PingClient(s, 65);
    RunResult r = c->Run("user-ping", {}, {"-r", "10"});
    EXPECT_EQ(Texts(r), std::vector<std::string>{"ping remote buffers requires 9.2"}) << r.Describe();
    r = c->Run("user-ping", {}, {"-r", "0"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // The train goes out as "client-Ack" in place of "client-Ping", so the handler set by
    // PingClient plays no part here.
    EXPECT_EQ(r.Count("client-Ping"), 0);
    EXPECT_EQ(r.Count("client-Ack"), 10);
    ASSERT_EQ(Texts(r).size(), 1u) << r.Describe();
    EXPECT_TRUE(Matches(Texts(r)[0], R"(\d*\.\d+s for 10  messages)")) << Texts(r)[0];
}

TEST(Ping, TaggedReport) {
    GateServer s;
    auto c = PingClient(s);
    c->ProtocolVars().emplace_back("tag", "");
    RunResult r = c->Run("user-ping", {}, {"-c", "4", "-s", "2", "-r", "3"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // The tagged report arrives as one record, so its fields are read by name and not matched in a
    // message text.
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    const TaggedRecord &t = r.records[0];
    EXPECT_EQ(t.Value("pingMode"), "count");
    EXPECT_EQ(t.Value("pingCount"), "4");
    EXPECT_EQ(t.Value("serverMsgSize"), "2");
    EXPECT_EQ(t.Value("clientMsgSize"), "3");
    EXPECT_TRUE(Matches(t.Value("pingTimes"), R"(\d*\.\d+s)")) << t.Value("pingTimes");
    // The reference t points into r.records and must not be used once r is assigned again. Without
    // "-s" and "-r" the size fields are left out rather than sent as 0.
    r = c->Run("user-ping", {}, {"-c", "2"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Get("serverMsgSize"), nullptr);
    EXPECT_EQ(r.records[0].Get("clientMsgSize"), nullptr);
}
