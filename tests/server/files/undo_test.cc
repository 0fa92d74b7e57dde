// undo through q9d and the test client's real workspace: each kind of
// backed-out revision (checked with GNU co), the refusals that open
// nothing, -n, and confirmations the server never asked for.
#include <gtest/gtest.h>

#include <random>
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

// A row that touches a file an earlier row touches is refused, and so is
// the earlier row, even one already refused for another reason: a.txt
// moved to x1.txt (2), x1.txt to x2.txt (3), a new x1.txt (4). Limited to
// x*, the moves' run back to a.txt lacks its first half, and the new
// x1.txt is the file that run restores.
TEST_F(UndoTest, ARowOnAFileOfAnEarlierRowRefusesBoth) {
    ws.Write("a.txt", "one\n");
    Submit({"a.txt"}, "one");
    for (const auto &[from, to] : {std::pair{"a.txt", "x1.txt"}, std::pair{"x1.txt", "x2.txt"}}) {
        Open("user-edit", from);
        RunResult m = c.Run("user-move", {}, {from, to});
        ASSERT_LT(m.WorstSeverity(), 2) << m.AllText();
        Submit({}, "moved");
    }
    ws.Write("x1.txt", "new\n");
    Submit({"x1.txt"}, "again");
    RunResult r = c.Run("user-undo", {}, {"//depot/x...@2,@4"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    for (const char *file : {"//depot/a.txt", "//depot/x1.txt"})
        EXPECT_TRUE(r.HasMessage(std::string(file) + " - can't undo (already opened on this client)")) << file << "\n"
                                                                                                       << r.AllText();
    EXPECT_FALSE(r.HasMessage("needs fromfile")) << r.AllText();
    EXPECT_TRUE(Working().empty());
    EXPECT_TRUE(Resolves().empty());
    EXPECT_EQ(ws.Read("x1.txt"), "new\n");
    EXPECT_TRUE(PathExists(ws.Path("x2.txt")));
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

// -c opens the files in a pending change of the client's own; a change
// of another client is refused and opens nothing.
TEST_F(UndoTest, IntoAPendingChange) {
    TwoChanges();
    c.QueueForm("Change: new\nClient: t-ws\nUser: tester\nStatus: new\nDescription:\n\tundo here\n");
    RunResult n = c.Run("user-change", {}, {"-i"});
    ASSERT_TRUE(n.HasMessage("Change 3 created.")) << n.AllText();
    RunResult r = c.Run("user-undo", {}, {"-c", "3", "//depot/...@=2"});
    ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
    ASSERT_EQ(Working().size(), 3u);
    for (const DmrWorking &w : Working()) EXPECT_EQ(w.WOchange, 3) << S(w.WOcfile);
    RunResult s = c.Run("user-submit", {}, {"-c", "3"});
    ASSERT_TRUE(s.HasMessage("submitted.")) << s.AllText();
    EXPECT_EQ(Co("a.txt", 3), Co("a.txt", 1));

    TestClient other;
    ScratchDir ows{"q9undo-other"};
    ASSERT_TRUE(Spawn(other));
    MakeClient(other, "o-ws", ows);
    c.QueueForm("Change: new\nClient: t-ws\nUser: tester\nStatus: new\nDescription:\n\tmine\n");
    RunResult made = c.Run("user-change", {}, {"-i"});
    const std::string text = made.AllText();
    const size_t at = text.find("Change ");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string mine = std::to_string(std::atoi(text.c_str() + at + 7));
    RunResult o = other.Run("user-undo", {}, {"-c", mine, "//depot/...@=2"});
    EXPECT_GE(o.WorstSeverity(), 3) << o.AllText();
    for (const DmrWorking &w : Working()) EXPECT_NE(S(w.WOclient), "o-ws");
}

// A file outside the client view refuses the whole undo (26); files deleted
// before and after the range are no-ops, and only no-ops is up-to-date.
TEST_F(UndoTest, NotInViewAndUpToDate) {
    TwoChanges();
    TestClient narrow;
    ScratchDir nws{"q9undo-narrow"};
    ASSERT_TRUE(Spawn(narrow));
    narrow.SetWorkspace(nws.Dir());
    narrow.SetVar("client", "n-ws");
    narrow.QueueForm("Client: n-ws\nRoot: " + nws.Dir() + "\nView:\n\t//depot/a.txt //n-ws/a.txt\n");
    ASSERT_TRUE(narrow.Run("user-client", {}, {"-i"}).Released());
    RunResult r = narrow.Run("user-undo", {}, {"//depot/...@=2"});
    EXPECT_TRUE(r.HasMessage("not in client view.")) << r.AllText();
    EXPECT_TRUE(Working().empty());
    EXPECT_TRUE(Resolves().empty());

    // c.txt: deleted at #2; added again (#3) and deleted (#4).
    ws.Write("c.txt", "again\n");
    Submit({"c.txt"}, "c again");
    Open("user-delete", "c.txt");
    Submit({}, "c gone again");
    RunResult u = c.Run("user-undo", {}, {"//depot/c.txt#3,#4"});
    ASSERT_TRUE(u.Released()) << u.Describe();
    EXPECT_TRUE(u.HasMessage("//depot/c.txt#3,#4 - file(s) up-to-date.")) << u.AllText();
    EXPECT_TRUE(Working().empty());
}

// A file moved and then deleted: undoing both brings the old name back
// by branch from its revision before the move.
TEST_F(UndoTest, AMovedFileDeletedSinceComesBackUnderItsOldName) {
    TwoChanges();
    Open("user-edit", "a.txt");
    RunResult m = c.Run("user-move", {}, {"a.txt", "d.txt"});
    ASSERT_LT(m.WorstSeverity(), 2) << m.AllText();
    Submit({}, "moved");   // 3
    ShellOutput("chmod a-w " + ws.Path("d.txt"));
    Open("user-delete", "d.txt");
    Submit({}, "deleted");   // 4
    RunResult r = c.Run("user-undo", {}, {"//depot/...@3,@4"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#3 - opened for branch")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("branch from //depot/a.txt#2")) << r.AllText();
    const DmrWorking *w = Find(Working(), "//t-ws/a.txt");
    ASSERT_NE(w, nullptr) << r.AllText();
    EXPECT_EQ(w->WOaction, ActBranch);
    EXPECT_EQ(Working().size(), 1u);
    EXPECT_EQ(ws.Read("a.txt"), "two\n");
    RunResult s = c.Run("user-submit", {}, {"-d", "undo"});
    ASSERT_TRUE(s.HasMessage("submitted.")) << s.AllText();
    RunResult p = c.Run("user-print", {}, {"-q", "//depot/a.txt"});
    const WireMsg *text = p.Find("client-OutputText");
    ASSERT_NE(text, nullptr) << p.Describe();
    EXPECT_EQ(Val(*text, "data"), "two\n");
}

// The undo oracle: twenty files with histories of their own, each undone
// over a range of its revisions; submitted, every file is its revision
// before the range (GNU co), and undoing that undo brings the range's last
// revision back.
TEST_F(UndoTest, GeneratedRangesRestoreTheRevisionBefore) {
    std::mt19937 rng(5);
    const int files = 20;
    std::vector<std::vector<std::string>> revs(files);   // [file][rev - 1]
    auto name = [](int f) { return "g" + std::to_string(f) + ".txt"; };
    std::vector<std::string> adds;
    for (int f = 0; f < files; f++) {
        revs[f].push_back("g" + std::to_string(f) + " 1\nshared\n");
        ws.Write(name(f), revs[f].back());
        adds.push_back(name(f));
    }
    Submit(adds, "add");
    for (int round = 0; round < 5; round++) {
        for (int f = 0; f < files; f++) {
            if (rng() % 2) continue;
            Open("user-edit", name(f));
            revs[f].push_back("g" + std::to_string(f) + " " + std::to_string(revs[f].size() + 1) + "\nshared\n" +
                              std::string(rng() % 3, 'x') + "\n");
            ws.Write(name(f), revs[f].back());
        }
        if (!Working().empty()) Submit({}, "round");
    }
    std::vector<std::pair<int, int>> ranges(files);
    ShellOutput("chmod a-w " + ws.Dir() + "/*.txt");   // the kit leaves submitted files writable
    for (int f = 0; f < files; f++) {
        const int n = (int)revs[f].size();
        if (n < 2) continue;
        const int lo = 2 + (int)(rng() % (n - 1));
        ranges[f] = {lo, n};
        RunResult r =
            c.Run("user-undo", {}, {"//depot/" + name(f) + "#" + std::to_string(lo) + ",#" + std::to_string(n)});
        ASSERT_LT(r.WorstSeverity(), 2) << name(f) << r.AllText();
        ASSERT_TRUE(r.clientErrors.empty()) << r.Describe();
    }
    RunResult s = c.Run("user-submit", {}, {"-d", "undo"});
    ASSERT_TRUE(s.HasMessage("submitted.")) << s.AllText();
    const std::string text = s.AllText();
    const size_t at = text.rfind("Change ");
    ASSERT_NE(at, std::string::npos);
    const std::string undoChange = std::to_string(std::atoi(text.c_str() + at + 7));
    // The archive names its revisions after their changes.
    auto archived = [&](int f, const std::string &change) {
        return ShellOutput("co -q -p1." + change + " " + Rcs(name(f)) + " 2>/dev/null");
    };
    for (int f = 0; f < files; f++) {
        if (!ranges[f].first) continue;
        EXPECT_EQ(archived(f, undoChange), revs[f][(size_t)ranges[f].first - 2]) << name(f);
    }
    ShellOutput("chmod a-w " + ws.Dir() + "/*.txt");
    RunResult again = c.Run("user-undo", {}, {"//depot/...@=" + undoChange});
    ASSERT_LT(again.WorstSeverity(), 2) << again.AllText();
    ASSERT_TRUE(again.clientErrors.empty()) << again.Describe();
    RunResult s2 = c.Run("user-submit", {}, {"-d", "undo the undo"});
    ASSERT_TRUE(s2.HasMessage("submitted.")) << s2.AllText();
    const std::string text2 = s2.AllText();
    const std::string redo = std::to_string(std::atoi(text2.c_str() + text2.rfind("Change ") + 7));
    for (int f = 0; f < files; f++) {
        if (!ranges[f].first) continue;
        EXPECT_EQ(archived(f, redo), revs[f].back()) << name(f);
    }
}

}   // namespace
