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

using namespace kit;

namespace {

struct GraphLock : FormServer {
    ScratchDir work{"q9glock"};
    ScratchDir ws1{"q9glockws1"};
    ScratchDir ws2{"q9glockws2"};
    std::unique_ptr<GitFront> front;
    TestClient other;
    GitWork a;

    void Configure() override {
        Depot("repo", 7);
        GraphUsers(*this, {"tester", "other"});
    }
    void Workspace(TestClient &cl, const ScratchDir &dir, const std::string &name) {
        cl.SetWorkspace(dir.Dir());
        cl.SetVar("enableGraph", "yes");
        cl.SetVar("client", name);
        cl.QueueForm("Client: " + name + "\nRoot: " + dir.Dir() + "\nType: graph\nView:\n\t//repo/a/... //" + name +
                     "/...\n");
        RunResult f = cl.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(f.HasMessage("Client " + name + " saved.")) << f.Describe();
        RunResult s = cl.Run("user-sync");
        ASSERT_LT(s.WorstSeverity(), 2) << s.AllText();
    }
    void SetUp() override {
        FormServer::SetUp();
        front = std::make_unique<GitFront>(c, work.Dir());
        a.Commit("a.txt", "alpha\n", "one");
        a.Commit("b.txt", "beta\n", "two");
        c.QueueForm(
            "Repo:\t//repo/a\n\nOwner:\ttester\n\nDescription:\n\tA repo.\n\nDefaultBranch:\trefs/heads/main\n");
        ASSERT_LT(c.Run("user-repo", {}, {"-i"}).WorstSeverity(), 2);
        GitFront::Pack p = front->MakePack(a.GitDir(), "", true);
        ASSERT_TRUE(p.ok);
        RunResult r = front->ReceivePack("//repo/a", {"-i", p.pack, "-p", front->PackedRefs(a.GitDir(), "refs")});
        ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
        RunResult g = c.Run("user-grant-permission", {}, {"-p", "write-all", "-u", "other", "-n", "//repo/a"});
        ASSERT_LT(g.WorstSeverity(), 2) << g.Describe();
        ASSERT_TRUE(Spawn(other));
        other.SetVar("user", "other");
        Workspace(c, ws1, "ws1");
        if (HasFatalFailure()) return;
        Workspace(other, ws2, "ws2");
        if (HasFatalFailure()) return;
        for (const char *f : {"a.txt", "b.txt"}) Open("ws1", "tester", f, 0);
        Open("ws2", "other", "a.txt", 0);
    }
    // A file opened for edit straight in db.workingg and db.locksg.
    void Open(const std::string &client, const std::string &user, const std::string &file, int change) {
        DmrWorkingG w;
        w.WOcfile.Set(("//" + client + "/" + file).c_str());
        w.WOdfile.Set(("//repo/a/" + file).c_str());
        w.WOclient.Set(client.c_str());
        w.WOuser.Set(user.c_str());
        w.WOaction = 1;
        w.WOchange = change;
        w.WOrepo.Set("//repo/a.git");
        PutRow(TBL_WORKINGG, &w);
        DmrLocks l;
        l.LOdfile.Set(w.WOdfile);
        l.LOclient.Set(w.WOclient);
        l.LOuser.Set(w.WOuser);
        l.LOaction = 1;
        l.LOchange = change;
        PutRow(TBL_LOCKSG, &l);
    }
    // Whether the client's opened row of the file and its lock row say locked.
    std::string Locked(const std::string &client, const std::string &file) {
        std::string out;
        for (const DmrWorkingG &w : Rows<DmrWorkingG>(TBL_WORKINGG))
            if (w.WOclient == StrRef(client.c_str()) && w.WOdfile == StrRef(("//repo/a/" + file).c_str()))
                out += "working " + std::to_string(w.WOislocked & 1) + (w.WOrepo.IsEmpty() ? " lost repo" : "");
        for (const DmrLocks &l : Rows<DmrLocks>(TBL_LOCKSG))
            if (l.LOclient == StrRef(client.c_str()) && l.LOdfile == StrRef(("//repo/a/" + file).c_str()))
                out += " lock " + std::to_string(l.LOislocked & 1);
        return out;
    }
};

TEST_F(GraphLock, EachFileGetsTheLineOfItsState) {
    RunResult l = c.Run("user-lock");
    ASSERT_TRUE(l.Released()) << l.Describe();
    EXPECT_TRUE(l.HasMessage("//repo/a/a.txt - locking")) << l.AllText();
    EXPECT_TRUE(l.HasMessage("//repo/a/b.txt - locking")) << l.AllText();
    EXPECT_EQ(Locked("ws1", "a.txt"), "working 1 lock 1");
    EXPECT_EQ(Locked("ws2", "a.txt"), "working 0 lock 0");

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
    EXPECT_EQ(Locked("ws1", "b.txt"), "working 1 lock 1");
    EXPECT_EQ(Locked("ws2", "a.txt"), "working 1 lock 1");
}

// Graph files are reached through graph permissions: with them gone,
// every file is "no permission", locked or not.
TEST_F(GraphLock, NoPermissionOverridesTheLockState) {
    ASSERT_TRUE(other.Run("user-lock", {}, {"a.txt"}).HasMessage("//repo/a/a.txt - locking"));
    RunResult g = c.Run("user-revoke-permission", {}, {"-p", "write-all", "-u", "other", "-n", "//repo/a"});
    ASSERT_LT(g.WorstSeverity(), 2) << g.Describe();
    for (const char *func : {"user-lock", "user-unlock"}) {
        RunResult r = other.Run(func, {}, {"//repo/a/a.txt"});
        EXPECT_TRUE(r.HasMessage("//repo/a/a.txt - no permission to lock file")) << func << r.AllText();
    }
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
    EXPECT_TRUE(again.HasMessage("//repo/a/a.txt - already locked")) << again.AllText();
    c.ProtocolVars().pop_back();

    // -c: the workspace's own change, whose files only are taken.
    c.QueueForm("Change: new\nClient: ws1\nUser: tester\nStatus: new\nDescription:\n\tlocks\n");
    RunResult made = c.Run("user-change", {}, {"-i"});
    ASSERT_TRUE(made.HasMessage("Change 1 created.")) << made.Describe();
    RunResult none = c.Run("user-unlock", {}, {"-c", "1", "a.txt"});
    ASSERT_TRUE(none.Released()) << none.Describe();
    EXPECT_TRUE(none.HasMessage("a.txt - file(s) not opened in that changelist.")) << none.Describe();
    EXPECT_EQ(Locked("ws1", "a.txt"), "working 1 lock 1");
    Open("ws1", "tester", "c.txt", 1);
    RunResult in = c.Run("user-lock", {}, {"-c", "1"});
    EXPECT_TRUE(in.HasMessage("//repo/a/c.txt - locking")) << in.AllText();
    EXPECT_FALSE(in.HasMessage("//repo/a/b.txt - locking")) << in.AllText();
    RunResult foreign = other.Run("user-lock", {}, {"-c", "1"});
    EXPECT_GE(foreign.WorstSeverity(), 3) << foreign.AllText();
    EXPECT_EQ(Locked("ws1", "c.txt"), "working 1 lock 1");

    // A workspace with nothing opened, with and without -c.
    const std::vector<DmrWorkingG> opened = Rows<DmrWorkingG>(TBL_WORKINGG);
    const std::vector<DmrLocks> locks = Rows<DmrLocks>(TBL_LOCKSG);
    WithDm([&](Dm &dm) {
        Error e;
        DbLockSet ls(dm.Env());
        DbTable *w = ls.GetDb(TBL_WORKINGG, DbLockSet::WRITE);
        DbTable *l = ls.GetDb(TBL_LOCKSG, DbLockSet::WRITE);
        ASSERT_TRUE(ls.Lock(&e));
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
    other.SetWorkspace(ws1.Dir());
    for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"a.txt"}}) {
        RunResult r = other.Run("user-lock", {}, args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        const std::string want = args.empty() ? "File(s)" : "a.txt - file(s)";
        EXPECT_TRUE(r.HasMessage(want + " not opened in that changelist.")) << r.Describe();
    }
    EXPECT_EQ(Locked("ws1", "b.txt"), "working 0 lock 0");
}

}   // namespace
