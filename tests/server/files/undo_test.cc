// undo through q9d and the test client's real workspace: each kind of
// backed-out revision (checked with GNU co), the refusals that open
// nothing, -n, and confirmations the server never asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/workspace.h"
#include "schema/vocabactions.h"
#include "tests/server/open_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct UndoTest : OpenTest {
    void Submit(const std::vector<std::string> &adds, const std::string &desc) {
        if (!adds.empty()) {
            RunResult a = c.Run("user-add", {}, adds);
            ASSERT_LT(a.WorstSeverity(), 2) << a.AllText();
        }
        RunResult r = c.Run("user-submit", {}, {"-d", desc});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.AllText();
    }
    void Open(const char *cmd, const std::string &name) {
        RunResult r = c.Run(cmd, {}, {name});
        ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
    }
    // Change 1 adds a.txt and c.txt; change 2 edits a.txt, adds b.txt and
    // deletes c.txt.
    void TwoChanges() {
        ws.Write("a.txt", "one\n");
        ws.Write("c.txt", "kept\n");
        Submit({"a.txt", "c.txt"}, "one");
        Open("user-edit", "a.txt");
        ws.Write("a.txt", "two\n");
        ws.Write("b.txt", "new\n");
        Open("user-add", "b.txt");
        Open("user-delete", "c.txt");
        Submit({}, "two");
    }
    std::string Rcs(const std::string &file) { return root.Path("depot/" + file) + ",v"; }
    std::string Co(const std::string &file, int rev) {
        return ShellOutput("co -q -p1." + std::to_string(rev) + " " + Rcs(file) + " 2>/dev/null");
    }
    std::vector<DmrResolve> Resolves() { return Rows<DmrResolve>(TBL_RESOLVE); }
    std::vector<DmrHave> Haves() { return Rows<DmrHave>(TBL_HAVE); }
};

TEST_F(UndoTest, EachKindOfRevisionIsBackedOut) {
    TwoChanges();
    RunResult r = c.Run("user-undo", {}, {"//depot/...@=2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    for (const char *line :
         {"//depot/a.txt#2 - opened for integrate", "undid //depot/a.txt#2", "//depot/b.txt#1 - opened for delete",
          "//depot/c.txt#2 - opened for branch", "branch from //depot/c.txt#1"})
        EXPECT_TRUE(r.HasMessage(line)) << line << "\n" << r.AllText();

    struct Want {
        const char *cfile;
        int action;
    } wants[] = {{"//t-ws/a.txt", ActInteg}, {"//t-ws/b.txt", ActDelete}, {"//t-ws/c.txt", ActBranch}};
    for (const Want &w : wants) {
        const DmrWorking *row = Find(Working(), w.cfile);
        ASSERT_NE(row, nullptr) << w.cfile;
        EXPECT_EQ(row->WOaction, w.action) << w.cfile;
    }
    // The workspace holds the revisions before the change.
    EXPECT_EQ(ws.Read("a.txt"), Co("a.txt", 1));
    EXPECT_FALSE(PathExists(ws.Path("b.txt")));
    EXPECT_EQ(ws.Read("c.txt"), Co("c.txt", 1));
    // One "undid" and one "branch from" record; none for the delete.
    std::vector<DmrResolve> res = Resolves();
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(S(res[0].RStfile), "//t-ws/a.txt");
    EXPECT_EQ(res[0].RShow, 22);
    EXPECT_EQ(res[0].RSsfrev, 1);
    EXPECT_EQ(res[0].RSefrev, 2);
    EXPECT_EQ(S(res[1].RStfile), "//t-ws/c.txt");
    EXPECT_EQ(res[1].RShow, 2);
    EXPECT_EQ(res[1].RSsfrev, 0);
    EXPECT_EQ(res[1].RSefrev, 1);

    // Submitted, each file is what it was before change 2.
    RunResult s = c.Run("user-submit", {}, {"-d", "undo two"});
    ASSERT_TRUE(s.HasMessage("submitted.")) << s.AllText();
    EXPECT_EQ(Co("a.txt", 3), Co("a.txt", 1));
    EXPECT_EQ(Co("c.txt", 3), Co("c.txt", 1));
    EXPECT_TRUE(Working().empty());
}

// A refused undo opens nothing and leaves the workspace alone.
TEST_F(UndoTest, RefusalsOpenNothing) {
    TwoChanges();
    Open("user-edit", "a.txt");
    ws.Write("a.txt", "mine\n");
    RunResult r = c.Run("user-undo", {}, {"//depot/...@=2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt - can't undo (already opened on this client)")) << r.AllText();
    EXPECT_EQ(Working().size(), 1u);
    EXPECT_TRUE(Resolves().empty());
    EXPECT_EQ(ws.Read("a.txt"), "mine\n");
    EXPECT_FALSE(PathExists(ws.Path("c.txt")));
}

TEST_F(UndoTest, PreviewChangesNothing) {
    TwoChanges();
    std::vector<DmrHave> before = Haves();
    RunResult r = c.Run("user-undo", {}, {"-n", "//depot/...@=2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#2 - opened for integrate")) << r.AllText();
    EXPECT_EQ(r.Count("client-Ack"), 0);
    EXPECT_TRUE(Working().empty());
    EXPECT_TRUE(Resolves().empty());
    EXPECT_EQ(Haves().size(), before.size());
    EXPECT_EQ(ws.Read("a.txt"), "two\n");
}

// Confirmations carry only an index: one the server did not ask for, or
// outside the rows, writes nothing.
TEST_F(UndoTest, ForgedConfirmationsWriteNothing) {
    TwoChanges();
    for (const char *forged : {"99", "-1", "x", "0junk"}) {
        c.SetHandler("client-Ack", [forged](TestClient &tc, const WireMsg &m) {
            if (Val(m, "confirm") != "server-UndoFile") return TestClient::DefaultHandler("client-Ack")(tc, m);
            return tc.Answer(m, true, {{"index", forged}});
        });
        RunResult r = c.Run("user-undo", {}, {"//depot/a.txt@=2"});
        EXPECT_TRUE(r.HasMessage("Internal error: Invalid index parameter in undo!")) << forged << r.AllText();
        EXPECT_TRUE(Working().empty()) << forged;
        EXPECT_TRUE(Resolves().empty()) << forged;
    }
}

TEST_F(UndoTest, NothingToUndoAndDisabled) {
    TwoChanges();
    RunResult r = c.Run("user-undo", {}, {"//depot/nothing/...@=2"});
    EXPECT_GE(r.WorstSeverity(), 2) << r.AllText();
    EXPECT_TRUE(Working().empty());
    RunResult u = c.Run("user-undo", {}, {});
    EXPECT_TRUE(u.HasMessage("Usage: undo [ -n ] [ -c change ] file[revRange]")) << u.AllText();

    TestClient other;
    Config("any", "run.move.allow", "0");
    ASSERT_TRUE(Spawn(other));
    other.SetVar("client", "t-ws");
    RunResult d = other.Run("user-undo", {}, {"//depot/...@=2"});
    EXPECT_TRUE(d.HasMessage("Operation 'undo' disabled on this server.")) << d.AllText();
}

// Moves are undone only as whole pairs: half a move is refused with the
// name of its other half.
TEST_F(UndoTest, HalfAMoveIsRefused) {
    TwoChanges();
    Open("user-edit", "a.txt");
    RunResult m = c.Run("user-move", {}, {"a.txt", "d.txt"});
    ASSERT_LT(m.WorstSeverity(), 2) << m.AllText();
    Submit({}, "moved");
    struct Case {
        const char *arg, *text;
    } cases[] = {
        {"//depot/d.txt@=3", "//depot/d.txt - needs fromfile //depot/a.txt"},
        {"//depot/a.txt@=3", "//depot/a.txt - needs tofile //depot/d.txt"},
    };
    for (const Case &k : cases) {
        RunResult r = c.Run("user-undo", {}, {k.arg});
        EXPECT_TRUE(r.HasMessage(k.text)) << k.arg << "\n" << r.AllText();
        EXPECT_TRUE(Working().empty()) << k.arg;
        EXPECT_TRUE(PathExists(ws.Path("d.txt"))) << k.arg;
    }
}

// Both halves of a move are undone as a pair: the old name comes back with
// its content, the new name goes.
TEST_F(UndoTest, WholeMoveIsUndoneAsAPair) {
    TwoChanges();
    Open("user-edit", "a.txt");
    RunResult m = c.Run("user-move", {}, {"a.txt", "d.txt"});
    ASSERT_LT(m.WorstSeverity(), 2) << m.AllText();
    Submit({}, "moved");
    RunResult r = c.Run("user-undo", {}, {"//depot/...@=3"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#3 - opened for move/add")) << r.AllText();
    const DmrWorking *add = Find(Working(), "//t-ws/a.txt");
    ASSERT_NE(add, nullptr) << r.Describe();
    EXPECT_EQ(add->WOaction, ActMoveAdd);
    EXPECT_EQ(S(add->WOmfile), "//depot/d.txt");
    const DmrWorking *del = Find(Working(), "//t-ws/d.txt");
    ASSERT_NE(del, nullptr);
    EXPECT_EQ(del->WOaction, ActMoveDelete);
    EXPECT_EQ(S(del->WOmfile), "//depot/a.txt");
    EXPECT_EQ(ws.Read("a.txt"), "two\n");
    EXPECT_FALSE(PathExists(ws.Path("d.txt")));
    RunResult s = c.Run("user-submit", {}, {"-d", "undo the move"});
    ASSERT_TRUE(s.HasMessage("submitted.")) << s.AllText();
    RunResult p = c.Run("user-print", {}, {"-q", "//depot/a.txt"});
    const WireMsg *text = p.Find("client-OutputText");
    ASSERT_NE(text, nullptr) << p.Describe();
    EXPECT_EQ(Val(*text, "data"), "two\n");
}

}   // namespace
