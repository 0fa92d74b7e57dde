// Graph sync through transmit connections: the blobs a parallel graph sync
// queues reach the workspace through the client's extra connections, each
// row once, and the workspace equals `git archive` of the commit as after a
// serial sync; each argument's files are queued and handed over on their
// own.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kit/gitfront.h"
#include "kit/scratch.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/graph_repo_helper.h"
#include "tests/server/parallel_helper.h"

using namespace kit;

namespace {

// Syncs two pushed repositories once with parallel transmit connections and once serially, each
// through its own client and root directory. SetUp makes and pushes the repositories over c, then
// connects serial and saves both client forms. The test gathers the files opened on the transmit
// connections, checks that none is repeated or lost, and compares both workspaces with git's tree
// through Differences.
struct GraphSyncParallel : ParallelServer {
    ScratchDir work{"q9gpwork"}, ws{"q9gpws"}, serialWs{"q9gpser"}, tree{"q9gptree"};
    TestClient serial;
    GitWork a, b;
    std::string head;

    void Configure() override {
        Depot("repo", 7);
        GraphUsers(*this, {"tester"});
    }
    void SetUp() override {
        ParallelServer::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(c.Connect(srv.Port()));
        c.SetVar("user", "tester");
        std::string files;
        // The index modulo 3 picks the directory, so d0, d1 and d2 get ten files each: f0, f3 and
        // so on up to f27 land in d0. The contents are all the same, so files can be told apart
        // only by path.
        for (int i = 0; i < 30; i++)
            files += "seq 1 2000 > d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt; ";
        // f0.txt is the one executable file, which gives the mode comparison in Differences
        // something to find.
        a.Out("mkdir -p d0 d1 d2 && " + files + "chmod +x d0/f0.txt && git add -A && git commit -q -m many");
        head = a.Out("git rev-parse HEAD");
        b.Out("for i in 1 2 3 4 5 6; do seq 1 3000 > g$i.txt; done && git add -A && git commit -q -m b");
        GitFront front(c, work.Dir());
        for (auto [name, git] : {std::pair<const char *, GitWork *>{"a", &a}, {"b", &b}}) {
            c.QueueForm(std::string("Repo:\t//repo/") + name +
                        "\n\nOwner:\ttester\n\nDescription:\n\tA repo.\n\nDefaultBranch:\trefs/heads/main\n");
            ASSERT_LT(c.Run("user-repo", {}, {"-i"}).WorstSeverity(), 2);
            GitFront::Pack p = front.MakePack(git->GitDir(), "", true);
            ASSERT_TRUE(p.ok);
            RunResult r = front.ReceivePack(std::string("//repo/") + name,
                                            {"-i", p.pack, "-p", front.PackedRefs(git->GitDir(), "refs")});
            ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
        }
        for (auto [cl, dir, name] :
             {std::tuple<TestClient *, ScratchDir *, const char *>{&c, &ws, "ws"}, {&serial, &serialWs, "ser"}}) {
            // c was connected at the start of SetUp because the pushes needed it; only serial
            // still has to connect.
            if (cl != &c) { ASSERT_TRUE(cl->Connect(srv.Port())); }
            cl->SetVar("user", "tester");
            cl->SetWorkspace(dir->Dir());
            cl->SetVar("client", name);
            cl->QueueForm(std::string("Client: ") + name + "\nRoot: " + dir->Dir() + "\nView:\n\t//repo/a/... //" +
                          name + "/a/...\n\t//repo/b/... //" + name + "/b/...\n");
            ASSERT_TRUE(cl->Run("user-client", {}, {"-i"}).HasMessage(std::string("Client ") + name + " saved."));
        }
    }
    std::string Differences(const ScratchDir &dir) {
        const std::string want = tree.Path("t");
        ShellOutput("rm -rf '" + want + "' && mkdir -p '" + want + "' && git -C '" + a.Path("r") + "' archive " + head +
                    " | tar -x -C '" + want + "'");
        const std::string have = dir.Path("a");
        std::string out = ShellOutput("diff -r '" + want + "' '" + have + "' 2>&1");
        // diff compares contents but not modes, so the executable files are listed on each side
        // and compared separately.
        const std::string execs = "find . -type f -perm -u+x | sort";
        const std::string x1 = ShellOutput("cd '" + want + "' && " + execs),
                          x2 = ShellOutput("cd '" + have + "' && " + execs);
        // An empty list on git's side also counts as a failure: the commit has an executable file,
        // so an empty list means the reference tree was not unpacked properly.
        if (x1 != x2 || x1.empty()) out += "executables: [" + x1 + "] vs [" + x2 + "]";
        // Repository b is checked only by its number of files, the six that SetUp commits.
        if (ShellOutput("ls '" + dir.Path("b") + "' | wc -l") != "6\n") out += "b incomplete";
        return out;
    }
};

TEST_F(GraphSyncParallel, TransmitConnectionsDeliverEachBlobOnce) {
    // One argument per repository: each hands its own files over.
    RunResult r = c.Run("user-sync", {}, {"--parallel=threads=2,batch=4", "//repo/a/...", "//repo/b/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    // One hand-over for each of the two arguments, and no file opened on the main connection,
    // shows that all content went through the transmit connections.
    EXPECT_EQ(r.Count("client-ReceiveFiles"), 2) << r.Describe();
    EXPECT_EQ(r.Count("client-OpenFile"), 0) << r.Describe();
    // A multiset keeps repeats, which a plain set would hide.
    std::multiset<std::string> got;
    for (const RunResult &t : c.Transmits()) {
        ASSERT_TRUE(t.Released()) << t.Describe();
        EXPECT_LT(t.WorstSeverity(), 2) << t.AllText();
        for (const std::string &p : Opened(t)) got.insert(p);
    }
    // 30 files of a and 6 of b make 36. Both sizes are needed: one file sent twice while another
    // is lost would still total 36, but only 35 would be distinct.
    EXPECT_EQ(got.size(), 36u);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 36u) << "a row went twice";
    // No queued row may remain once the transmit connections have delivered the files.
    EXPECT_TRUE(Rows<DmrSendQ>(TBL_SENDQ).empty());
    EXPECT_EQ(Differences(ws), "");

    // A serial sync elsewhere gives the same; nothing is left to send here.
    ASSERT_LT(serial.Run("user-sync").WorstSeverity(), 2);
    EXPECT_EQ(Differences(serialWs), "");
    // Without arguments this covers the whole view, and as the workspace is already current,
    // nothing is handed over even with parallel threads requested.
    RunResult again = c.Run("user-sync", {}, {"--parallel=threads=2,batch=4"});
    EXPECT_EQ(again.Count("client-ReceiveFiles"), 0) << again.Describe();
}

}   // namespace
