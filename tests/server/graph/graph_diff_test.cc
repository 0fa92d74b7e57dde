// diff in a graph-type workspace through q9d: which files each -s letter
// examines (opened ones, never those opened for delete; or synced,
// unopened ones), what the client is asked ("digest" the git blob id,
// "digestType", "do") and how it answers through server-CmpFile, the blob
// streamed for a plain diff, and the refusals.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kit/testclient.h"
#include "tests/server/graph_workspace_helper.h"

using namespace kit;

namespace {

struct GraphDiff : GraphWorkspace {
    void SetUp() override {
        GraphWorkspace::SetUp();
        if (HasFatalFailure()) return;
        // a.txt opened and changed, b.txt opened for delete, new.txt
        // opened for add; bin.dat removed and d/e.txt changed unopened.
        ASSERT_LT(Cmd("user-edit", {Local("a.txt")}).WorstSeverity(), 2);
        ASSERT_TRUE(WriteFileBytes(Local("a.txt"), "alpha\none\nTWO\nthree\nfour\nfive\n"));
        ASSERT_LT(Cmd("user-delete", {Local("b.txt")}).WorstSeverity(), 2);
        ASSERT_TRUE(WriteFileBytes(Local("new.txt"), "fresh\n"));
        ASSERT_LT(Cmd("user-add", {Local("new.txt")}).WorstSeverity(), 2);
        ASSERT_EQ(RunShell("rm -f '" + Local("bin.dat") + "' && chmod u+w '" + Local("d/e.txt") + "'"), 0);
        ASSERT_TRUE(WriteFileBytes(Local("d/e.txt"), "deeper\n"));
    }
    static std::set<std::string> Asked(const RunResult &r) {
        std::set<std::string> out;
        for (const WireMsg &m : r.received)
            if (m.func == "client-CheckFile") out.insert(Val(m, "path"));
        return out;
    }
};

TEST_F(GraphDiff, EachLetterExaminesItsFiles) {
    const struct {
        const char *letter, *word;
        std::set<std::string> asked, listed;
    } cases[] = {
        // Opened files a repository holds, never those opened for delete.
        {"-sa", "any", {Local("a.txt")}, {Local("a.txt")}},
        {"-sr", "reverts", {Local("a.txt")}, {}},
        // Synced files that are not opened.
        {"-se", "edits", {Local("bin.dat"), Local("d/e.txt")}, {Local("d/e.txt")}},
        {"-sd", "deletes", {Local("bin.dat"), Local("d/e.txt")}, {Local("bin.dat")}},
        {"-sl",
         "list",
         {Local("bin.dat"), Local("d/e.txt")},
         {"missing " + Local("bin.dat"), "diff " + Local("d/e.txt")}},
    };
    for (const auto &k : cases) {
        RunResult r = Cmd("user-diff", {k.letter});
        ASSERT_TRUE(r.Released()) << k.letter << "\n" << r.Describe();
        EXPECT_EQ(Asked(r), k.asked) << k.letter;
        for (const WireMsg &m : r.received) {
            if (m.func != "client-CheckFile") continue;
            const std::string file = Val(m, "path").substr(ws.Path("a/").size());
            EXPECT_EQ(Val(m, "digest"), Blob(file)) << k.letter << " " << file;
            EXPECT_EQ(Val(m, "digestType"), file == "bin.dat" ? "GitBinary" : "GitText") << file;
            EXPECT_EQ(Val(m, "do"), k.word);
            EXPECT_EQ(Val(m, "confirm"), "server-CmpFile");
        }
        std::set<std::string> listed;
        for (const ClientMessage &m : r.messages)
            if (m.severity == 1) listed.insert(m.Text());
        EXPECT_EQ(listed, k.listed) << k.letter << "\n" << r.AllText();
        EXPECT_LT(r.WorstSeverity(), 2) << k.letter << "\n" << r.AllText();
    }
    // Tagged: the depot file goes with each question and comes back.
    RunResult t = Cmd("user-diff", {"-sa"}, true);
    ASSERT_EQ(t.records.size(), 1u) << t.Describe();
    EXPECT_EQ(t.records[0].Value("depotFile"), "//repo/a/a.txt");
    EXPECT_EQ(t.records[0].Value("clientFile"), Local("a.txt"));
}

TEST_F(GraphDiff, PlainDiffStreamsTheHaveBlob) {
    RunResult r = Cmd("user-diff", {"-du"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("==== //repo/a/a.txt - " + Local("a.txt") + " ====")) << r.AllText();
    ASSERT_EQ(r.diffs.size(), 1u) << r.Describe();
    EXPECT_EQ(r.diffs[0].path, Local("a.txt"));
    EXPECT_EQ(r.diffs[0].flags, "u");
    EXPECT_TRUE(r.diffs[0].closed);
    EXPECT_EQ(r.diffs[0].data, git.Out("git show HEAD:a.txt") + "\n");
    // A synced file that is not opened is not compared.
    RunResult none = Cmd("user-diff", {Local("d/e.txt")});
    EXPECT_TRUE(none.diffs.empty());
    EXPECT_TRUE(none.HasMessage(Local("d/e.txt") + " - file(s) up-to-date.")) << none.AllText();
}

TEST_F(GraphDiff, Refusals) {
    RunResult bad = Cmd("user-diff", {"-sx"});
    EXPECT_TRUE(bad.HasMessage("Usage: diff [ -d<flags> -sr ] [files...]")) << bad.AllText();
    // (Without graph support the gate refuses the graph workspace first.)
    const struct {
        int level;
        const char *enable;
        bool refused;
    } cases[] = {{81, "yes", true}, {82, "yes", false}};
    for (const auto &k : cases) {
        TestClient other;
        other.SetLevel(k.level);
        ASSERT_TRUE(Spawn(other));
        other.SetWorkspace(ws.Dir());
        other.SetVar("client", "ws");
        other.SetVar("enableGraph", k.enable);
        RunResult r = other.Run("user-diff", {}, {"-se"});
        EXPECT_EQ(r.HasMessage("Client doesn't have necessary support for diff -s."), k.refused)
            << k.level << " " << k.enable << "\n"
            << r.AllText();
        EXPECT_EQ(r.Count("client-CheckFile"), k.refused ? 0 : 2) << k.level;
    }
}

}   // namespace
