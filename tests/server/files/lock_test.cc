// lock and unlock through q9d: each per-file message with the opened row's
// and the lock row's lock bits after it, the forced, shelf and remote
// unlocks, the refusals, and a lock keeping another workspace's submit
// out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/open_helper.h"

namespace {

// Seeds opened files as a pair of rows, one in the working table and one in the lock table, runs
// lock or unlock, and reads both lock bits back as a pair. Reading the two tables together shows
// whether a command changed both or neither. The seeded client and depot paths share the same
// relative name, which is how the helpers find the matching rows. The last test uses real files
// instead, because it has to take a submit through to the end.
struct LockTest : OpenTest {
    // An opened row of the client and its lock row; lockUser holds the
    // lock row.
    void PutFile(const std::string &client, const std::string &file, int locked, const char *lockUser = "tester",
                 const char *user = "tester", int change = 0) {
        DmrWorking w = Opened(client, file, ActEdit, 1);
        w.WOuser.Set(user);
        w.WOislocked = locked;
        w.WOchange = change;
        Put(TBL_WORKING, w);
        DmrLocks l;
        DmrLocks::SetFromWorking(l, w);
        // The user and the lock bit are set after the copy from the opened row, so these values
        // win. That lets a test give the lock row another user than the opened row.
        l.LOuser.Set(lockUser);
        l.LOislocked = locked;
        Put(TBL_LOCKS, l);
    }
    // The lock bits of a client's opened row and lock row, -1 when absent.
    std::pair<int, int> Bits(const std::string &client, const std::string &file) {
        int wb = -1, lb = -1;
        for (const DmrWorking &w : Working())
            if (S(w.WOcfile) == "//" + client + "/" + file) wb = w.WOislocked;
        // The lock row is matched by depot path and client together, because two workspaces can
        // each have a lock row for the same depot file, as with c.txt below.
        for (const DmrLocks &l : Locks())
            if (S(l.LOdfile) == "//depot/" + file && S(l.LOclient) == client) lb = l.LOislocked;
        return {wb, lb};
    }
    void Protect(const std::string &lines) {
        c.QueueForm("Protections:\n" + lines);
        // A fatal assertion in a helper ends the helper only; the calling test runs on after the
        // failure.
        ASSERT_TRUE(c.Run("user-protect", {}, {"-i"}).HasMessage("Protections saved."));
    }
};

TEST_F(LockTest, MessagesAndLockBitsOfLockAndUnlock) {
    // The second line takes access to the secret directory away and the third gives back list
    // alone, so the file there can be named in a message but not locked.
    Protect(
        "\tsuper user tester * //...\n\topen user tester * -//depot/secret/...\n"
        "\tlist user tester * //depot/secret/...\n");
    PutFile("t-ws", "a.txt", 0);
    PutFile("t-ws", "b.txt", 1);
    PutFile("t-ws", "c.txt", 0);
    // This lock belongs to another workspace. It makes both commands refuse c.txt in t-ws, whose
    // own two bits stay 0.
    PutFile("t-ws2", "c.txt", 1, "other", "other");
    // The opened row still names tester while the lock row names other, and the messages expected
    // for d.txt show the lock row's user.
    PutFile("t-ws", "d.txt", 1, "other");   // locked by another user of this workspace
    PutFile("t-ws", "secret/e.txt", 0);
    // Each row follows one file through both commands, so afterLock is also the state unlock
    // starts from: a.txt goes from 0 to 1 and back to 0, while d.txt stays at 1 throughout.
    struct Case {
        const char *file;
        const char *lockMessage;
        std::pair<int, int> afterLock;
        const char *unlockMessage;
        std::pair<int, int> afterUnlock;
    } cases[] = {
        // clang-format off
        {"a.txt", "//depot/a.txt - locking", {1, 1}, "//depot/a.txt - unlocking", {0, 0}},
        {"b.txt", "//depot/b.txt - already locked", {1, 1}, "//depot/b.txt - unlocking", {0, 0}},
        {"c.txt", "//depot/c.txt - already locked by other@t-ws2", {0, 0},
         "//depot/c.txt - locked by other@t-ws2", {0, 0}},
        {"d.txt", "//depot/d.txt - already locked by other@t-ws", {1, 1},
         "//depot/d.txt - locked by other@t-ws", {1, 1}},
        {"secret/e.txt", "//depot/secret/e.txt - no permission to lock file", {0, 0},
         "//depot/secret/e.txt - no permission to lock file", {0, 0}},
        // clang-format on
    };
    // No argument: every opened file of the workspace.
    RunResult lock = c.Run("user-lock");
    ASSERT_TRUE(lock.Released()) << lock.Describe();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        EXPECT_TRUE(lock.HasMessage(k.lockMessage)) << lock.AllText();
        EXPECT_EQ(Bits("t-ws", k.file), k.afterLock);
    }
    RunResult unlock = c.Run("user-unlock");
    ASSERT_TRUE(unlock.Released()) << unlock.Describe();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        EXPECT_TRUE(unlock.HasMessage(k.unlockMessage)) << unlock.AllText();
        EXPECT_EQ(Bits("t-ws", k.file), k.afterUnlock);
    }
    // Unlocking everything in t-ws must leave the other workspace's lock on the same depot file
    // alone.
    EXPECT_EQ(Bits("t-ws2", "c.txt"), std::make_pair(1, 1));
    EXPECT_TRUE(c.Run("user-unlock", {}, {"a.txt"}).HasMessage("//depot/a.txt - already unlocked"));

    // Tagged output names each file locked.
    RunResult tagged = c.Run("user-lock", {{"tag", ""}}, {"a.txt"});
    ASSERT_EQ(tagged.records.size(), 1u) << tagged.Describe();
    EXPECT_EQ(tagged.records[0].Value("depotFile"), "//depot/a.txt");
    EXPECT_EQ(Bits("t-ws", "a.txt"), std::make_pair(1, 1));
}

// Tagged unlock output: a record per file unlocked, the message for the
// others; clients at api level 57 or below get the messages.
TEST_F(LockTest, TaggedUnlock) {
    struct Case {
        const char *api;
        bool records;
    } cases[] = {{"58", true}, {"57", false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.api);
        // The previous round unlocked a.txt, so each round writes it as locked again.
        PutFile("t-ws", "a.txt", 1);
        PutFile("t-ws", "b.txt", 0);
        // The api level is the connection's.
        kit::TestClient tc;
        tc.ProtocolVars().emplace_back("api", k.api);
        ASSERT_TRUE(Spawn(tc));
        tc.SetWorkspace(ws.Dir());
        tc.SetVar("client", "t-ws");
        RunResult r = tc.Run("user-unlock", {{"tag", ""}}, {"a.txt", "b.txt"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage("//depot/b.txt - already unlocked")) << r.AllText();
        // The record replaces the message: level 58 gives one record and no "unlocking" line,
        // level 57 the line and no record. The line for b.txt comes at both levels, as nothing was
        // unlocked there.
        EXPECT_EQ(r.HasMessage("//depot/a.txt - unlocking"), !k.records) << r.AllText();
        ASSERT_EQ(r.records.size(), k.records ? 1u : 0u) << r.Describe();
        if (k.records) { EXPECT_EQ(r.records[0].Value("depotFile"), "//depot/a.txt"); }
        EXPECT_EQ(Bits("t-ws", "a.txt"), std::make_pair(0, 0));
    }
}

TEST_F(LockTest, ChangelistAndEmptyArguments) {
    c.QueueForm("Change: new\nClient: t-ws\nUser: tester\nStatus: new\nDescription:\n\tlocks\n");
    ASSERT_TRUE(c.Run("user-change", {}, {"-i"}).HasMessage("Change 1 created."));
    // a.txt is opened in change 1 and b.txt in change 0, so "-c 1" without file arguments has
    // exactly one file to lock.
    PutFile("t-ws", "a.txt", 0, "tester", "tester", 1);
    PutFile("t-ws", "b.txt", 0);
    RunResult r = c.Run("user-lock", {}, {"-c", "1"});
    EXPECT_TRUE(r.HasMessage("//depot/a.txt - locking")) << r.AllText();
    // The bare path rules out a message of any kind about b.txt.
    EXPECT_FALSE(r.HasMessage("//depot/b.txt")) << r.AllText();
    EXPECT_EQ(Bits("t-ws", "b.txt"), std::make_pair(0, 0));
    r = c.Run("user-lock", {}, {"-c", "1", "b.txt"});
    EXPECT_TRUE(r.HasMessage("not opened in that changelist.")) << r.Describe();
    r = c.Run("user-lock", {}, {"nothere.txt"});
    EXPECT_TRUE(r.HasMessage("not opened on this client.")) << r.Describe();
    r = c.Run("user-lock", {}, {"-q"});
    EXPECT_TRUE(r.HasMessage("Usage: lock [-c changelist# -g] [files...]")) << r.AllText();
}

TEST_F(LockTest, ForcedUnlockNeedsTheAdminRightAndReachesEveryWorkspace) {
    // bob may write but has no admin right, so the two forced unlocks below differ only in the
    // user who runs them.
    Protect("\tsuper user tester * //...\n\twrite user bob * //...\n");
    TestClient c2;
    ScratchDir ws2("q9ws2");
    ASSERT_TRUE(Spawn(c2));
    MakeClient(c2, "t-ws2", ws2);
    PutFile("t-ws2", "c.txt", 1, "other", "other");
    // The user changes but the workspace stays t-ws, where c.txt is not opened.
    c.SetVar("user", "bob");
    RunResult r = c.Run("user-unlock", {}, {"-f", "//depot/c.txt"});
    EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.AllText();
    EXPECT_EQ(Bits("t-ws2", "c.txt"), std::make_pair(1, 1));
    c.SetVar("user", "tester");
    r = c.Run("user-unlock", {}, {"-f", "//depot/c.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/c.txt - unlocking")) << r.Describe();
    EXPECT_EQ(Bits("t-ws2", "c.txt"), std::make_pair(0, 0));
}

// The rows a submit of a shelf left locked go with their lock rows.
TEST_F(LockTest, ShelfUnlockDeletesTheShelfsLockedRows) {
    c.QueueForm("Change: new\nClient: t-ws\nUser: tester\nStatus: new\nDescription:\n\tshelf\n");
    ASSERT_TRUE(c.Run("user-change", {}, {"-i"}).HasMessage("Change 1 created."));
    // A shelved row has the change number in place of the client name, here "1", with the depot
    // path below it; the depot file is therefore set by hand.
    DmrWorking w = Opened("1", "depot/s.txt", ActEdit, 1);
    w.WOdfile.Set("//depot/s.txt");
    w.WOchange = 1;
    w.WOislocked = 1;
    Put(TBL_WORKING, w);
    DmrLocks l;
    DmrLocks::SetFromWorking(l, w);
    Put(TBL_LOCKS, l);
    // This file is locked in the same change but opened in a workspace, so "-s 1" has to pass it
    // over.
    PutFile("t-ws", "a.txt", 1, "tester", "tester", 1);
    RunResult r = c.Run("user-unlock", {}, {"-s", "1"});
    EXPECT_TRUE(r.HasMessage("//depot/s.txt - unlocking")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("//depot/a.txt")) << r.AllText();
    EXPECT_EQ(Bits("1", "s.txt").first, -1);
    // Two rows went into each table and one is left, so the shelf's rows are deleted and not
    // merely set to 0.
    EXPECT_EQ(Working().size(), 1u);
    EXPECT_EQ(Locks().size(), 1u);
    r = c.Run("user-unlock", {}, {"-s", "1"});
    EXPECT_TRUE(r.HasMessage("not locked in that changelist.")) << r.Describe();
}

TEST_F(LockTest, RefusedOptions) {
    // A locked file gives the final check something to lose: had one of the refused commands gone
    // on to unlock, its bits would no longer be 1 and 1.
    PutFile("t-ws", "a.txt", 1);
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-x"}, "This command is only supported in a distributed configuration."},
        {{"-g"}, "This command is only supported from an Edge Server in a distributed configuration."},
        {{"-c", "1", "-s", "1"}, "Usage: unlock [ -f ] [-c | -s changelist# | -x ] [ -r ] [files...]"},
        {{"-r", "-c", "1"}, "Usage: unlock [ -f ] [-c | -s changelist# | -x ] [ -r ] [files...]"},
        {{"-r"},
         "Client t-ws appears to be a valid client on this server. The 'unlock -r' command should only be used to "
         "unlock files left locked by a failed push from a remote server, or from a failed unlock -g or submit "
         "from an edge server."},
    };
    for (const Case &k : cases) {
        // The "-g" case goes to lock; the cases starting with another option go to unlock.
        const bool lock = k.args[0] == "-g";
        RunResult r = c.Run(lock ? "user-lock" : "user-unlock", {}, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.args[0] << ": " << r.AllText();
    }
    EXPECT_EQ(Bits("t-ws", "a.txt"), std::make_pair(1, 1));
}

TEST_F(LockTest, FileLockedByOneWorkspaceIsNotSubmittedByAnother) {
    ws.Write("a.txt", "one\n");
    ASSERT_LT(c.Run("user-add", {}, {"a.txt"}).WorstSeverity(), 2);
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "one"}).HasMessage("submitted."));
    ASSERT_LT(c.Run("user-edit", {}, {"a.txt"}).WorstSeverity(), 2);
    ASSERT_TRUE(c.Run("user-lock", {}, {"a.txt"}).HasMessage("//depot/a.txt - locking"));

    TestClient c2;
    ScratchDir ws2("q9ws2");
    ASSERT_TRUE(Spawn(c2));
    MakeClient(c2, "t-ws2", ws2);
    // The second workspace needs the submitted revision before it can open the file for edit.
    ASSERT_TRUE(c2.Run("user-sync").Released());
    ASSERT_LT(c2.Run("user-edit", {}, {"a.txt"}).WorstSeverity(), 2);
    ws2.Write("a.txt", "two\n");
    RunResult r = c2.Run("user-submit", {}, {"-d", "two"});
    EXPECT_TRUE(r.HasMessage("//depot/a.txt - already locked by tester@t-ws")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("submitted.")) << r.AllText();

    ASSERT_TRUE(c.Run("user-unlock", {}, {"a.txt"}).HasMessage("//depot/a.txt - unlocking"));
    // The first submit used change 1 and the refused one left its files in change 2, so the retry
    // names that change. The first workspace has not submitted its own edit, so the lock was all
    // that stood in the way.
    r = c2.Run("user-submit", {}, {"-c", "2"});
    EXPECT_TRUE(r.HasMessage("submitted.")) << r.AllText();
}

}   // namespace
