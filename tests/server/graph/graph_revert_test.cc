// revert in a graph-type workspace through q9d: the three outcomes, the
// restored file against git's own blob, -a with the client's blob id
// check, -n, -c, the old-client refusal and the stop when an opened row
// has lost its lock row.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "kit/testclient.h"
#include "schema/schemas.h"
#include "tests/server/graph_workspace_helper.h"

using namespace kit;

namespace {

struct GraphRevert : GraphWorkspace {
    void Open(const char *func, const std::vector<std::string> &files, std::vector<std::string> args = {}) {
        for (const std::string &f : files) args.push_back(Local(f));
        RunResult r = Cmd(func, args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
    }
    // The workspace file equals git's blob of it.
    std::string Restored(const std::string &file) {
        return ShellOutput("git -C '" + git.Path("r") + "' cat-file -p " + Blob(file) + " | cmp - '" + Local(file) +
                           "' && echo same");
    }
};

TEST_F(GraphRevert, RevertedAbandonedAndDeleted) {
    Open("user-edit", {"a.txt"});
    Open("user-delete", {"b.txt"});
    WriteFileBytes(Local("a.txt"), "scribbled\n");
    WriteFileBytes(Local("n1.txt"), "one\n");
    WriteFileBytes(Local("n2.txt"), "two\n");
    Open("user-add", {"n1.txt", "n2.txt"});
    ASSERT_EQ(Opened().size(), 4u);

    RunResult r = Cmd("user-revert", {Local("a.txt"), Local("b.txt"), Local("n1.txt")});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//repo/a/a.txt#none - was edit, reverted")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//repo/a/b.txt#none - was delete, reverted")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//repo/a/n1.txt#none - was add, abandoned")) << r.AllText();
    EXPECT_EQ(Restored("a.txt"), "same\n");
    EXPECT_EQ(Restored("b.txt"), "same\n");
    EXPECT_EQ(ReadFileBytes(Local("n1.txt")), "one\n");

    RunResult w = Cmd("user-revert", {"-w", Local("n2.txt")});
    ASSERT_TRUE(w.Released()) << w.Describe();
    EXPECT_TRUE(w.HasMessage("//repo/a/n2.txt#none - was add, deleted")) << w.AllText();
    EXPECT_FALSE(PathExists(Local("n2.txt")));
    EXPECT_TRUE(Opened().empty());
    EXPECT_TRUE(Rows<DmrLocks>(TBL_LOCKSG).empty());

    RunResult again = Cmd("user-revert", {Local("a.txt")});
    EXPECT_TRUE(again.HasMessage(Local("a.txt") + " - file(s) not opened on this client.")) << again.AllText();
}

TEST_F(GraphRevert, UnchangedOnlyRevertsWhatTheClientFindsTheSame) {
    Open("user-edit", {"a.txt", "b.txt", "d/e.txt"});
    WriteFileBytes(Local("b.txt"), "changed\n");
    ASSERT_EQ(unlink(Local("d/e.txt").c_str()), 0);
    RunResult r = Cmd("user-revert", {"-a"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.Count("client-CheckFile"), 3) << r.Describe();
    const WireMsg *check = r.Find("client-CheckFile");
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(Val(*check, "digestType"), "GitText");
    EXPECT_EQ(Val(*check, "digest"), Blob("a.txt"));
    EXPECT_TRUE(r.HasMessage("//repo/a/a.txt#none - was edit, reverted")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//repo/a/d/e.txt#none - was edit, reverted")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("//repo/a/b.txt")) << r.AllText();
    EXPECT_EQ(Restored("d/e.txt"), "same\n");
    std::vector<DmrWorkingG> rows = Opened();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_STREQ(rows[0].WOdfile.Text(), "//repo/a/b.txt");
    EXPECT_EQ(ReadFileBytes(Local("b.txt")), "changed\n");

    // A client too old for the check is refused.
    c.SetLevel(81);
    ASSERT_TRUE(c.SendProtocol());
    RunResult old = Cmd("user-revert", {"-a"});
    EXPECT_TRUE(old.HasMessage("Client doesn't have necessary support for diff -s.")) << old.AllText();
    EXPECT_EQ(Opened().size(), 1u);
}

TEST_F(GraphRevert, PreviewAndChangeLimitTheRevert) {
    c.QueueForm("Change: new\nClient: ws\nUser: tester\nStatus: new\nDescription:\n\tpart\n");
    RunResult ch = c.Run("user-change", {}, {"-i"});
    ASSERT_TRUE(ch.HasMessage("Change 1 created.")) << ch.AllText();
    Open("user-edit", {"a.txt"}, {"-c", "1"});
    Open("user-edit", {"b.txt"});
    WriteFileBytes(Local("a.txt"), "mine\n");
    RunResult n = Cmd("user-revert", {"-n", Local("a.txt"), Local("b.txt")});
    ASSERT_TRUE(n.Released()) << n.Describe();
    EXPECT_TRUE(n.HasMessage("//repo/a/a.txt#none - was edit, reverted")) << n.AllText();
    EXPECT_EQ(n.Count("client-OpenFile"), 0);
    EXPECT_EQ(Opened().size(), 2u);
    EXPECT_EQ(ReadFileBytes(Local("a.txt")), "mine\n");

    RunResult c1 = Cmd("user-revert", {"-c", "1", Local("...")});
    ASSERT_TRUE(c1.Released()) << c1.Describe();
    EXPECT_TRUE(c1.HasMessage("//repo/a/a.txt#none - was edit, reverted")) << c1.AllText();
    EXPECT_FALSE(c1.HasMessage("b.txt")) << c1.AllText();
    std::vector<DmrWorkingG> rows = Opened();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_STREQ(rows[0].WOdfile.Text(), "//repo/a/b.txt");
    RunResult none = Cmd("user-revert", {"-c", "1", Local("b.txt")});
    EXPECT_TRUE(none.HasMessage(" - file(s) not opened in that changelist.")) << none.AllText();
}

TEST_F(GraphRevert, AnOpenedFileWithoutItsLockRowStopsTheRevert) {
    Open("user-edit", {"a.txt"});
    WithDm([](Dm &dm) {
        for (DmrLocks &l : TableRows<DmrLocks>(dm, TBL_LOCKSG)) kit::DeleteRow(dm, TBL_LOCKSG, l);
    });
    RunResult r = Cmd("user-revert", {Local("a.txt")});
    EXPECT_TRUE(r.HasMessage("Working and locked tables out of sync!")) << r.AllText();
    EXPECT_EQ(Opened().size(), 1u);
}

}   // namespace
