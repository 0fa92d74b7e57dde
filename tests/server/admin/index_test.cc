// "index" through the real q9d: words from the client's input into the job
// word index or, with -u, the key-value one, deleted again with -d, read
// back from a "q9d -jd" dump of the tables; and the callback acting only on
// what the command asked for.
#include <gtest/gtest.h>

#include "tests/server/gate_helper.h"

using namespace kit;

namespace {

// The rows of one table in a dump of the root: one line per row.
std::vector<std::string> Rows(GateServer &s, const char *table) {
    std::string out = ShellOutput(DefaultServerProgram() + " -r " + s.root.Dir() + " -jd - " + table + " 2>/dev/null");
    std::vector<std::string> rows;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        if (nl == std::string::npos) nl = out.size();
        std::string line = out.substr(at, nl - at);
        if (line.rfind("@pv@", 0) == 0) rows.push_back(line);
        at = nl + 1;
    }
    return rows;
}

RunResult Index(GateServer &s, const std::vector<std::string> &args, const std::string &input) {
    auto c = s.Client();
    c->QueueForm(input);
    return c->Run("user-index", {}, args);
}

}   // namespace

TEST(Index, AddsAndDeletesWords) {
    GateServer s;
    RunResult r = Index(s, {"-a", "105", "job000001"}, "Alpha beta\ngamma");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Texts(r), std::vector<std::string>{"3 words added/deleted."});
    std::vector<std::string> rows = Rows(s, "db.ixtext");
    ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows);
    for (const std::string &row : rows) EXPECT_NE(row.find(" 105 @job000001@"), std::string::npos) << row;
    EXPECT_TRUE(Rows(s, "db.uxtext").empty());

    // -u: the key-value table only.
    r = Index(s, {"-u", "key1"}, "delta");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Texts(r), std::vector<std::string>{"1 words added/deleted."});
    EXPECT_EQ(Rows(s, "db.uxtext").size(), 1u);
    EXPECT_EQ(Rows(s, "db.ixtext").size(), 3u);

    r = Index(s, {"-d", "-a", "105", "job000001"}, "alpha beta gamma");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Texts(r), std::vector<std::string>{"3 words added/deleted."});
    EXPECT_TRUE(Rows(s, "db.ixtext").empty());
    EXPECT_EQ(Rows(s, "db.uxtext").size(), 1u);

    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"a", "b"}}) {
        RunResult u = Index(s, args, "x");
        EXPECT_TRUE(u.HasMessage("Usage: index [ -a attrib ] [ -d ] name")) << u.Describe();
    }
}

// The client echoes the variables of "client-InputData"; one that echoes
// other values than it was sent is refused and nothing is written.
TEST(Index, CallbackActsOnlyOnWhatWasAsked) {
    GateServer s;
    struct Case {
        const char *what;
        std::function<void(WireVars &)> alter;
    } cases[] = {
        {"switches to the key-value table", [](WireVars &v) { TestClient::Put(v, "keyVal", ""); }},
        {"renames", [](WireVars &v) { TestClient::Put(v, "value", "job999999"); }},
        {"changes the attribute", [](WireVars &v) { TestClient::Put(v, "attrib", "7"); }},
        {"turns adding into deleting", [](WireVars &v) { TestClient::Put(v, "delete", ""); }},
    };
    for (const Case &c : cases) {
        auto cl = s.Client();
        cl->SetHandler("client-InputData", [&](TestClient &tc, const WireMsg &m) {
            WireVars v = TestClient::Echo(m);
            c.alter(v);
            TestClient::Put(v, "data", "omega");
            return tc.Send(*m.Get("confirm"), v);
        });
        RunResult r = cl->Run("user-index", {}, {"-a", "3", "job000001"});
        EXPECT_TRUE(r.HasMessage("Illegal command usage.")) << c.what << ": " << r.Describe();
        EXPECT_FALSE(r.HasMessage("words added")) << c.what;
        EXPECT_TRUE(Rows(s, "db.ixtext").empty()) << c.what;
        EXPECT_TRUE(Rows(s, "db.uxtext").empty()) << c.what;
    }
}
