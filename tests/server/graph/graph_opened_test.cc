// opened and reopen on two graph workspaces through q9d: the twelve line
// forms, the tagged records with the repository, the choices of rows, and
// reopen into another change and to another user, writing only what
// changed and keeping the rows' graph columns.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/graph_two_workspaces_helper.h"

using namespace kit;

namespace {

constexpr int Exclusive = 0x40;

struct GraphOpened : GraphTwoWorkspaces {
    // Per workspace one locked, one exclusive and one plain file.
    void Forms() {
        Open("ws1", "tester", "a.txt", 0, 0, true);
        Open("ws1", "tester", "b.txt", 0, Exclusive);
        Open("ws2", "other", "a.txt", 0, 0, true);
        Open("ws2", "other", "b.txt", 0, Exclusive);
        Open("ws2", "other", "c.txt", 0);
        Open("ws1", "tester", "c.txt", 0);
    }
    std::set<std::string> Lines(const RunResult &r) {
        std::set<std::string> out;
        for (const ClientMessage &m : r.messages) out.insert(m.Text());
        return out;
    }
    int Change(const std::string &client, const std::string &file) {
        for (const DmrWorkingG &w : Rows<DmrWorkingG>(TBL_WORKINGG))
            if (w.WOclient == StrRef(client.c_str()) && w.WOdfile == StrRef(("//repo/a/" + file).c_str()))
                return w.WOchange;
        return -1;
    }
};

TEST_F(GraphOpened, TheTwelveLineForms) {
    Forms();
    const std::string type = "text+l";
    struct Case {
        TestClient *cl;
        std::vector<std::string> args;
        std::set<std::string> lines;
    } cases[] = {
        {&c,
         {},
         {"//repo/a/a.txt#none - edit default change (text) *locked*",
          "//repo/a/b.txt#none - edit default change (" + type + ") *exclusive*",
          "//repo/a/c.txt#none - edit default change (text)"}},
        {&c,
         {"-s"},
         {"//repo/a/a.txt - edit default change *locked*", "//repo/a/b.txt - edit default change *exclusive*",
          "//repo/a/c.txt - edit default change"}},
        {&c,
         {"-C", "ws2"},
         {"//repo/a/a.txt#none - edit default change (text) by other@ws2 *locked*",
          "//repo/a/b.txt#none - edit default change (" + type + ") by other@ws2 *exclusive*",
          "//repo/a/c.txt#none - edit default change (text) by other@ws2"}},
        {&c,
         {"-u", "other", "-s"},
         {"//repo/a/a.txt - edit default change by other@ws2 *locked*",
          "//repo/a/b.txt - edit default change by other@ws2 *exclusive*",
          "//repo/a/c.txt - edit default change by other@ws2"}},
        {&other, {"-m", "1", "//repo/a/..."}, {"//repo/a/a.txt#none - edit default change (text) *locked*"}},
        {&other, {"b.txt"}, {"//repo/a/b.txt#none - edit default change (" + type + ") *exclusive*"}},
    };
    for (const Case &k : cases) {
        RunResult r = k.cl->Run("user-opened", {}, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Lines(r), k.lines) << r.AllText();
    }
    // -a: every workspace's files.
    RunResult all = c.Run("user-opened", {}, {"-a", "-s"});
    EXPECT_EQ(all.messages.size(), 6u) << all.AllText();
    EXPECT_TRUE(all.HasMessage("//repo/a/c.txt - edit default change by other@ws2")) << all.AllText();
}

TEST_F(GraphOpened, TaggedRecordsAndNothingOpened) {
    Forms();
    RunResult t = c.Run("user-opened", {{"tag", ""}}, {"a.txt"});
    ASSERT_TRUE(t.Released()) << t.Describe();
    ASSERT_EQ(t.records.size(), 1u) << t.Describe();
    const TaggedRecord &r = t.records[0];
    EXPECT_EQ(r.Value("depotFile"), "//repo/a/a.txt");
    EXPECT_EQ(r.Value("clientFile"), "//ws1/a.txt");
    EXPECT_EQ(r.Value("action"), "edit");
    EXPECT_EQ(r.Value("change"), "default");
    EXPECT_EQ(r.Value("user"), "tester");
    EXPECT_EQ(r.Value("client"), "ws1");
    EXPECT_EQ(r.Value("repo"), "//repo/a.git");
    EXPECT_EQ(r.Value("repoName"), "//repo/a");
    EXPECT_NE(r.Get("ourLock"), nullptr);
    EXPECT_NE(r.Get("type"), nullptr);
    RunResult s = c.Run("user-opened", {{"tag", ""}}, {"-s", "b.txt"});
    ASSERT_EQ(s.records.size(), 1u) << s.Describe();
    EXPECT_EQ(s.records[0].Get("type"), nullptr);
    EXPECT_EQ(s.records[0].Get("rev"), nullptr);
    EXPECT_EQ(s.records[0].Get("ourLock"), nullptr);

    RunResult none = c.Run("user-opened", {}, {"d.txt"});
    EXPECT_TRUE(none.HasMessage("d.txt - file(s) not opened on this client.")) << none.AllText();
    RunResult quiet = c.Run("user-opened", {{"tag", ""}}, {"d.txt"});
    ASSERT_TRUE(quiet.Released()) << quiet.Describe();
    EXPECT_TRUE(quiet.records.empty());
    EXPECT_TRUE(quiet.messages.empty()) << quiet.AllText();
}

// Here the type's form follows the api level (the protocol level when no
// api is sent): "ktext" is the old name of text+k.
TEST_F(GraphOpened, TypeFormFollowsTheApiLevel) {
    Open("ws1", "tester", "k.txt", 0, 0x20);
    struct Case {
        int level;
        const char *api;   // null: none sent
        const char *type;
    } cases[] = {{83, "78", "ktext"}, {83, nullptr, "text+k"}, {78, "79", "text+k"}, {78, nullptr, "ktext"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.level) + " api " + (k.api ? k.api : "-"));
        TestClient tc;
        ASSERT_TRUE(SpawnAt(tc, k.level, k.api, ws1.Dir(), "ws1"));
        tc.SetVar("enableGraph", "yes");
        RunResult t = tc.Run("user-opened", {{"tag", ""}}, {"k.txt"});
        RunResult l = tc.Run("user-opened", {}, {"k.txt"});
        ASSERT_EQ(t.records.size(), 1u) << t.Describe();
        EXPECT_EQ(t.records[0].Value("type"), k.type);
        EXPECT_EQ(t.records[0].Value("repo"), "//repo/a.git");
        EXPECT_TRUE(l.HasMessage(std::string("//repo/a/k.txt#none - edit default change (") + k.type + ")"))
            << l.AllText();
    }
}

TEST_F(GraphOpened, ReopenMovesFilesWritesOnlyChangesAndKeepsTheGraphColumns) {
    c.QueueForm("Change: new\nClient: ws1\nUser: tester\nStatus: new\nDescription:\n\tmoved\n");
    ASSERT_TRUE(c.Run("user-change", {}, {"-i"}).HasMessage("Change 1 created."));
    RunResult r = c.Run("user-reopen", {}, {"-c", "1", "a.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//repo/a/a.txt#none - reopened; change 1")) << r.AllText();
    EXPECT_EQ(Change("ws1", "a.txt"), 1);
    EXPECT_EQ(Change("ws1", "b.txt"), 0);
    for (const DmrWorkingG &w : Rows<DmrWorkingG>(TBL_WORKINGG))
        if (w.WOclient == StrRef("ws1") && w.WOdfile == StrRef("//repo/a/a.txt")) {
            EXPECT_EQ(w.WOrepo, StrRef("//repo/a.git"));
            EXPECT_EQ(w.WObsha[0], 0xab);
            EXPECT_EQ(w.WObsha[19], 0xab);
        }
    for (const DmrLocks &l : Rows<DmrLocks>(TBL_LOCKSG))
        if (l.LOclient == StrRef("ws1") && l.LOdfile == StrRef("//repo/a/a.txt")) { EXPECT_EQ(l.LOchange, 1); }

    RunResult same = c.Run("user-reopen", {}, {"-c", "1", "a.txt"});
    EXPECT_TRUE(same.HasMessage("//repo/a/a.txt#none - nothing changed")) << same.AllText();

    // A file of this workspace opened by another user is taken over.
    Open("ws1", "other", "c.txt", 0);
    c.ProtocolVars().push_back({"api", "58"});
    RunResult t = c.Run("user-reopen", {{"tag", ""}}, {"-c", "default", "c.txt"});
    c.ProtocolVars().pop_back();
    ASSERT_TRUE(t.Released()) << t.Describe();
    ASSERT_EQ(t.records.size(), 1u) << t.Describe();
    EXPECT_EQ(t.records[0].Value("depotFile"), "//repo/a/c.txt");
    EXPECT_EQ(t.records[0].Value("workRev"), "#none");
    EXPECT_EQ(t.records[0].Value("user"), "tester");
    EXPECT_EQ(t.records[0].Get("change"), nullptr);
    for (const DmrWorkingG &w : Rows<DmrWorkingG>(TBL_WORKINGG))
        if (w.WOclient == StrRef("ws1") && w.WOdfile == StrRef("//repo/a/c.txt")) {
            EXPECT_EQ(w.WOuser, StrRef("tester"));
        }

    RunResult none = c.Run("user-reopen", {}, {"d.txt"});
    EXPECT_TRUE(none.HasMessage("d.txt - file(s) not opened on this client.")) << none.AllText();
    RunResult foreign = other.Run("user-reopen", {}, {"-c", "1", "a.txt"});
    EXPECT_GE(foreign.WorstSeverity(), 3) << foreign.AllText();
    EXPECT_EQ(Change("ws2", "a.txt"), 0);
    RunResult usage = c.Run("user-reopen", {}, {"-c", "1"});
    EXPECT_GE(usage.WorstSeverity(), 3) << usage.AllText();
}

}   // namespace
