// Graph workspaces through q9p, against the real q9d: a repository pushed
// by real git, synced cold (every blob faulted once and kept as a loose
// object by its id) and warm (served from the cache, nothing asked of the
// server), every file as `git cat-file -p` gives its blob.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kit/gitfront.h"
#include "kit/scratch.h"
#include "kit/testclient.h"
#include "tests/proxy/cachefixture.h"
#include "tests/proxy/pxfixture.h"

using kit::RunResult;
using kit::TestClient;

namespace {

constexpr int Texts = 60;
constexpr int Files = Texts + 2;

std::string Git(const ScratchDir &g, const std::string &command) {
    std::string out;
    EXPECT_EQ(RunShell("cd '" + g.Path("r") + "' && export GIT_CONFIG_NOSYSTEM=1 HOME='" + g.Dir() +
                           "' GIT_AUTHOR_NAME=A GIT_AUTHOR_EMAIL=a@example.com GIT_COMMITTER_NAME=C "
                           "GIT_COMMITTER_EMAIL=c@example.com && " +
                           command,
                       &out),
              0)
        << command;
    return out;
}

std::string Trimmed(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

struct GraphThroughProxy : ::testing::Test {
    std::vector<std::string> proxyArgs;
    pxtest::Pair pair;
    ScratchDir git{"q9pxgit"}, work{"q9pxgwork"};
    TestClient admin;
    std::vector<std::string> names;

    void SetUp() override {
        std::string why;
        ASSERT_TRUE(pair.Start(&why, proxyArgs, {"-v", "rpc=3"})) << why;
        ASSERT_TRUE(pair.ConnectDirect(admin));
        admin.SetVar("user", "tester");
        admin.QueueForm("Depot: repo\nType: graph\nMap: repo/...\n");
        RunResult d = admin.Run("user-depot", {}, {"-i"});
        ASSERT_TRUE(d.HasMessage("saved")) << d.Describe();
        admin.QueueForm(
            "Repo:\t//repo/a\n\nOwner:\ttester\n\nDescription:\n\tA repo.\n\nDefaultBranch:\trefs/heads/main\n");
        RunResult made = admin.Run("user-repo", {}, {"-i"});
        ASSERT_LT(made.WorstSeverity(), 2) << made.Describe();

        ASSERT_EQ(RunShell("mkdir -p '" + git.Path("r") + "'"), 0);
        Git(git, "git init -q -b main .");
        for (int i = 0; i < Texts; ++i) {
            std::string name = (i % 3 ? "f" : "d/f") + std::to_string(i) + ".txt";
            std::string body;
            for (int line = 0; line <= i; ++line) body += name + " line " + std::to_string(line) + "\n";
            ASSERT_EQ(RunShell("mkdir -p '" + git.Path("r/d") + "'"), 0);
            ASSERT_TRUE(WriteFileBytes(git.Path("r/" + name), body));
            names.push_back(name);
        }
        // A link and an executable beside the text files.
        Git(git, "ln -s f1.txt link && printf '#!/bin/sh\\necho hi\\n' > run.sh && chmod +x run.sh");
        names.push_back("link");
        names.push_back("run.sh");
        Git(git, "git add -A && git commit -q -m files");
        kit::GitFront front(admin, work.Dir());
        kit::GitFront::Pack p = front.MakePack(git.Path("r/.git"), "", true);
        ASSERT_TRUE(p.ok);
        RunResult pushed =
            front.ReceivePack("//repo/a", {"-i", p.pack, "-p", front.PackedRefs(git.Path("r/.git"), "refs")});
        ASSERT_TRUE(pushed.Released()) << pushed.Describe();
        ASSERT_LT(pushed.WorstSeverity(), 3) << pushed.Describe();
    }

    RunResult SyncThrough(const std::string &client, const ScratchDir &ws) {
        TestClient c;
        EXPECT_TRUE(pair.ConnectProxy(c));
        c.SetVar("user", "tester");
        c.SetVar("enableGraph", "yes");
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", client);
        c.QueueForm("Client: " + client + "\nRoot: " + ws.Dir() + "\nType: graph\nView:\n\t//repo/a/... //" + client +
                    "/a/...\n");
        RunResult f = c.Run("user-client", {}, {"-i"});
        EXPECT_TRUE(f.HasMessage("saved")) << f.Describe();
        return c.Run("user-sync");
    }

    void ExpectBlobs(const ScratchDir &ws) {
        for (const std::string &n : names) {
            std::string got = n == "link" ? ShellOutput("readlink '" + ws.Path("a/" + n) + "'") + ""
                                          : ReadFileBytes(ws.Path("a/" + n));
            std::string want = Git(git, "git cat-file -p HEAD:" + n);
            if (n == "link") want += "\n";
            EXPECT_EQ(got, want) << n;
        }
        EXPECT_EQ(access(ws.Path("a/run.sh").c_str(), X_OK), 0);
    }
};

TEST_F(GraphThroughProxy, ColdThenWarmSyncDeliverEveryBlob) {
    ScratchDir cold{"q9pxgcold"}, warm{"q9pxgwarm"};
    RunResult rc = SyncThrough("cold", cold);
    ASSERT_TRUE(rc.Released()) << rc.Describe();
    EXPECT_LT(rc.WorstSeverity(), 2) << rc.Describe();
    EXPECT_EQ(rc.Count("client-OpenFile"), Files);
    ExpectBlobs(cold);
    EXPECT_EQ(pxcache::Dispatched(pair, "dm-FaultFile"), Files);
    EXPECT_EQ(pxcache::PendingRows(pair.cache.Dir()), 0);
    // The cache holds each blob as a loose object git reads by its id.
    for (const std::string &n : names) {
        std::string id = Trimmed(Git(git, "git rev-parse HEAD:" + n));
        std::string out;
        EXPECT_EQ(
            RunShell("GIT_OBJECT_DIRECTORY='" + pair.cache.Path("repo/objects") + "' git cat-file -p " + id, &out), 0)
            << n;
        EXPECT_EQ(out, Git(git, "git cat-file -p " + id)) << n;
    }

    RunResult rw = SyncThrough("warm", warm);
    ASSERT_TRUE(rw.Released()) << rw.Describe();
    EXPECT_LT(rw.WorstSeverity(), 2) << rw.Describe();
    EXPECT_EQ(rw.Count("client-OpenFile"), Files);
    ExpectBlobs(warm);
    // Answered from the cache: no further fault reached the server.
    EXPECT_EQ(pxcache::Dispatched(pair, "dm-FaultFile"), Files) << pxtest::ProxyLog(pair);
}

// With -S the faults are not coordinated, and the cache still fills.
struct GraphUncoordinated : GraphThroughProxy {
    GraphUncoordinated() { proxyArgs = {"-S"}; }
};

TEST_F(GraphUncoordinated, WarmSyncIsServedFromTheCache) {
    ScratchDir cold{"q9pxgcold"}, warm{"q9pxgwarm"};
    ASSERT_TRUE(SyncThrough("cold", cold).Released());
    RunResult rw = SyncThrough("warm", warm);
    ASSERT_TRUE(rw.Released()) << rw.Describe();
    ExpectBlobs(warm);
    EXPECT_EQ(pxcache::Dispatched(pair, "dm-FaultFile"), Files);
    EXPECT_FALSE(pxcache::Exists(pair.cache.Path("pdb.lbr")));
}

// A loose object damaged in the cache is found before any of it goes,
// faulted once, and the cache repaired: the client opens the file once.
TEST_F(GraphThroughProxy, DamagedObjectIsFaultedOnce) {
    ScratchDir cold{"q9pxgcold"}, again{"q9pxgagain"};
    ASSERT_TRUE(SyncThrough("cold", cold).Released());
    const std::string id = Trimmed(Git(git, "git rev-parse HEAD:" + names[5]));
    const std::string object = pair.cache.Path("repo/objects/" + id.substr(0, 2) + "/" + id.substr(2));
    const std::string good = ReadFileBytes(object);
    ASSERT_FALSE(good.empty());
    // Another object's bytes under this id: a whole, readable object whose
    // content is not the one its name promises.
    const std::string other = Trimmed(Git(git, "git rev-parse HEAD:" + names[6]));
    ASSERT_TRUE(WriteFileBytes(
        object, ReadFileBytes(pair.cache.Path("repo/objects/" + other.substr(0, 2) + "/" + other.substr(2)))));
    RunResult r = SyncThrough("again", again);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.Count("client-OpenFile"), Files);
    ExpectBlobs(again);
    EXPECT_EQ(pxcache::Dispatched(pair, "dm-FaultFile"), Files + 1);
    std::string out;
    EXPECT_EQ(RunShell("GIT_OBJECT_DIRECTORY='" + pair.cache.Path("repo/objects") + "' git cat-file -p " + id, &out),
              0);
    EXPECT_EQ(out, Git(git, "git cat-file -p " + id));
}

}   // namespace
