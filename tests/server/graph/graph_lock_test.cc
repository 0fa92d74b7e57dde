// lock and unlock on two graph workspaces through q9d, on a repository
// pushed with real git and synced into both: each file's line by its
// state, the rows written, tagged output, -c and the not-opened warning.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/gitfront.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"
#include "tests/server/graph_two_workspaces_helper.h"

using namespace kit;

namespace {

// Adds nothing to the shared fixture but a name for these tests. In them c is tester on ws1, with
// a.txt and b.txt open, and other is the user other on ws2, with a.txt open too.
struct GraphLock : GraphTwoWorkspaces {};

TEST_F(GraphLock, EachFileGetsTheLineOfItsState) {
    // Without arguments the command takes the files the workspace has open.
    RunResult l = c.Run("user-lock");
    ASSERT_TRUE(l.Released()) << l.Describe();
    EXPECT_TRUE(l.HasMessage("//repo/a/a.txt - locking")) << l.AllText();
    EXPECT_TRUE(l.HasMessage("//repo/a/b.txt - locking")) << l.AllText();
    EXPECT_EQ(Locked("ws1", "a.txt"), "working 1 lock 1");
    // A lock by ws1 leaves no mark on ws2's own row for the same file.
    EXPECT_EQ(Locked("ws2", "a.txt"), "working 0 lock 0");

    // The rows run in order, and each builds on the state the last one left. ws1 holds a.txt
    // through the first three, gives it up in the fourth, and ws2 takes it in the sixth, so the
    // seventh names other@ws2.
    struct Case {
        TestClient *cl;
        const char *func;
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {&c, "user-lock", {"a.txt"}, "//repo/a/a.txt - already locked"},
        {&other, "user-lock", {}, "//repo/a/a.txt - already locked by tester@ws1"},
        {&other, "user-unlock", {}, "//repo/a/a.txt - locked by tester@ws1"},
        {&c, "user-unlock", {"//repo/a/a.txt"}, "//repo/a/a.txt - unlocking"},
        {&c, "user-unlock", {"a.txt"}, "//repo/a/a.txt - already unlocked"},
        {&other, "user-lock", {"a.txt"}, "//repo/a/a.txt - locking"},
        {&c, "user-lock", {"a.txt"}, "//repo/a/a.txt - already locked by other@ws2"},
    };
    for (const Case &k : cases) {
        RunResult r = k.cl->Run(k.func, {}, k.args);
        ASSERT_TRUE(r.Released()) << k.line << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.line)) << k.line << ": " << r.AllText();
    }
    EXPECT_EQ(Locked("ws1", "a.txt"), "working 0 lock 0");
    // b.txt is still locked from the first command: ws1's unlocks named a.txt, and ws2's unlock
    // does not reach ws1's files.
    EXPECT_EQ(Locked("ws1", "b.txt"), "working 1 lock 1");
    EXPECT_EQ(Locked("ws2", "a.txt"), "working 1 lock 1");
}

// Graph files are reached through graph permissions: with them gone,
// every file is "no permission", locked or not.
TEST_F(GraphLock, NoPermissionOverridesTheLockState) {
    // The lock is taken while other still has permission, so that there is a state for the later
    // answer to override.
    ASSERT_TRUE(other.Run("user-lock", {}, {"a.txt"}).HasMessage("//repo/a/a.txt - locking"));
    RunResult g = c.Run("user-revoke-permission", {}, {"-p", "write-all", "-u", "other", "-n", "//repo/a"});
    ASSERT_LT(g.WorstSeverity(), 2) << g.Describe();
    for (const char *func : {"user-lock", "user-unlock"}) {
        RunResult r = other.Run(func, {}, {"//repo/a/a.txt"});
        EXPECT_TRUE(r.HasMessage("//repo/a/a.txt - no permission to lock file")) << func << r.AllText();
    }
    // The refused unlock left the lock in place.
    EXPECT_EQ(Locked("ws2", "a.txt"), "working 1 lock 1");
}

TEST_F(GraphLock, TaggedChangeAndNothingOpened) {
    // Tagged at api 58: the files acted on are records, nothing else.
    c.ProtocolVars().push_back({"api", "58"});
    RunResult t = c.Run("user-lock", {{"tag", ""}}, {"a.txt"});
    ASSERT_TRUE(t.Released()) << t.Describe();
    ASSERT_EQ(t.records.size(), 1u) << t.Describe();
    EXPECT_EQ(t.records[0].Value("depotFile"), "//repo/a/a.txt");
    EXPECT_FALSE(t.HasMessage("//repo/a/a.txt - locking")) << t.AllText();
    RunResult again = c.Run("user-lock", {{"tag", ""}}, {"a.txt"});
    EXPECT_TRUE(again.records.empty()) << again.Describe();
    // A file that was not acted on is still reported as a message, even with tagged output.
    EXPECT_TRUE(again.HasMessage("//repo/a/a.txt - already locked")) << again.AllText();
    c.ProtocolVars().pop_back();

    // -c: the workspace's own change, whose files only are taken.
    c.QueueForm("Change: new\nClient: ws1\nUser: tester\nStatus: new\nDescription:\n\tlocks\n");
    RunResult made = c.Run("user-change", {}, {"-i"});
    ASSERT_TRUE(made.HasMessage("Change 1 created.")) << made.Describe();
    // a.txt is open in the default change, so naming change 1 finds nothing, and the lock stays.
    // With -c default the same file is unlocked.
    RunResult none = c.Run("user-unlock", {}, {"-c", "1", "a.txt"});
    ASSERT_TRUE(none.Released()) << none.Describe();
    EXPECT_TRUE(none.HasMessage("a.txt - file(s) not opened in that changelist.")) << none.Describe();
    EXPECT_EQ(Locked("ws1", "a.txt"), "working 1 lock 1");
    RunResult byDefault = c.Run("user-unlock", {}, {"-c", "default", "a.txt"});
    EXPECT_TRUE(byDefault.HasMessage("//repo/a/a.txt - unlocking")) << byDefault.AllText();
    // Puts c.txt into change 1, while b.txt stays in the default change. A lock with -c 1 has to
    // take the first and leave the second.
    Open("ws1", "tester", "c.txt", 1);
    RunResult in = c.Run("user-lock", {}, {"-c", "1"});
    EXPECT_TRUE(in.HasMessage("//repo/a/c.txt - locking")) << in.AllText();
    EXPECT_FALSE(in.HasMessage("//repo/a/b.txt - locking")) << in.AllText();
    // Change 1 belongs to ws1, so its use from ws2 is an error and not just a warning.
    RunResult foreign = other.Run("user-lock", {}, {"-c", "1"});
    EXPECT_GE(foreign.WorstSeverity(), 3) << foreign.AllText();
    EXPECT_EQ(Locked("ws1", "c.txt"), "working 1 lock 1");

    // A workspace with nothing opened, with and without -c.
    const std::vector<DmrWorkingG> opened = Rows<DmrWorkingG>(TBL_WORKINGG);
    const std::vector<DmrLocks> locks = Rows<DmrLocks>(TBL_LOCKSG);
    WithDm([&](Dm &dm) {
        Error e;
        DbLockSet ls(dm.Env());
        // Both tables are added to the set before Lock is called, and the deletes run under that
        // lock. The rows to delete were read beforehand.
        DbTable *w = ls.GetDb(TBL_WORKINGG, DbLockSet::WRITE);
        DbTable *l = ls.GetDb(TBL_LOCKSG, DbLockSet::WRITE);
        ASSERT_TRUE(ls.Lock(&e));
        // ws1's rows have to stay: the last part needs a workspace whose open files belong to
        // someone else.
        for (const DmrWorkingG &row : opened)
            if (row.WOclient == StrRef("ws2")) w->Delete(&row, &e);
        for (const DmrLocks &row : locks)
            if (row.LOclient == StrRef("ws2")) l->Delete(&row, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    for (const char *func : {"user-lock", "user-unlock"}) {
        RunResult r = other.Run(func);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage("File(s) not opened on this client.")) << func << r.Describe();
    }
    // Another user on ws1: its files are not that user's, with or without -c.
    other.SetVar("client", "ws1");
    // The directory changes along with the client name, so that the relative a.txt is taken under
    // ws1's root.
    other.SetWorkspace(ws1.Dir());
    for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"a.txt"}}) {
        RunResult r = other.Run("user-lock", {}, args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        // Without arguments the message speaks of files in general, with one it names the
        // argument. Both say "in that changelist", not "on this client" as for the empty workspace
        // above.
        const std::string want = args.empty() ? "File(s)" : "a.txt - file(s)";
        EXPECT_TRUE(r.HasMessage(want + " not opened in that changelist.")) << r.Describe();
    }
    // Nothing in this test has locked b.txt, so the zeros show that other's command did not take
    // tester's file.
    EXPECT_EQ(Locked("ws1", "b.txt"), "working 0 lock 0");
}

}   // namespace
