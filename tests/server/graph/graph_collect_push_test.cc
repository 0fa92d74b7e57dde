// Collection against a push: a push held by its graph-push-reference
// trigger after storing its objects and before writing its references
// keeps a collection waiting, so the collection cannot take the pushed
// objects for garbage; the pushed references then fetch whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "db/dbarray.h"
#include "kit/gitfront.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

using namespace kit;

namespace {

struct CollectAgainstPush : FormServer {
    ScratchDir work{"q9collectpush"};
    std::unique_ptr<GitFront> front;
    GitWork git;

    void Configure() override {
        Depot("repo", 7);
        GraphUsers(*this, {"tester"});
    }
    void SetUp() override {
        FormServer::SetUp();
        front = std::make_unique<GitFront>(c, work.Dir());
    }
    // Polls (bounded) until the test holds.
    static bool Eventually(const std::function<bool()> &test) {
        for (int i = 0; i < 2000; ++i) {
            if (test()) return true;
            usleep(5000);
        }
        return false;
    }
};

TEST_F(CollectAgainstPush, CollectionWaitsForThePushedReferences) {
    const std::string old = "GIT_AUTHOR_DATE=\"$(($(date +%s) - 30 * 86400)) +0000\" ";
    git.Out("printf 'a\\n' > a.txt && git add a.txt && " + old + "git commit -q -m one");
    git.Out("mkdir d && printf 'b\\n' > d/b.txt && git add d && " + old + "git commit -q -m two");
    const std::string fifo = root.Path("hold");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string script =
        root.Write("hold.sh", "#!/bin/sh\ntouch '" + root.Path("held") + "'\ncat '" + fifo + "' >/dev/null\n");
    chmod(script.c_str(), 0755);
    DmrTrigger t;
    t.TRname.Set("hold");
    t.TRdfile.Set("//repo/...");
    t.TRtrigger = 29;
    t.TRaction.Set(script.c_str());
    WithDm([&](Dm &dm) {
        DbArray rows(*GetSchemas().trigger);
        rows.New(&t);
        Error e;
        dm.PutTriggerTable(rows, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });

    GitFront::Pack p = front->MakePack(git.GitDir(), "", true);
    ASSERT_TRUE(p.ok);
    const std::string refs = front->PackedRefs(git.GitDir(), "refs");
    RunResult pushed;
    std::thread push([&] { pushed = front->ReceivePack("//repo/r", {"-i", p.pack, "-p", refs}); });
    // The push has stored its objects and waits in its trigger.
    ASSERT_TRUE(Eventually([&] { return PathExists(root.Path("held")); }));

    TestClient other;
    ASSERT_TRUE(Spawn(other));
    RunResult collected;
    std::thread collect([&] { collected = other.Run("user-graph", {{"tag", ""}}, {"collect", "-A", "-t", "0"}); });
    // Until the collection's request for the lock the push holds waits in
    // the kernel.
    std::string lockFile = ShellOutput("find '" + root.Dir() + "/server.locks/graph' -type f | head -1");
    ASSERT_FALSE(lockFile.empty());
    lockFile.pop_back();
    struct stat st;
    ASSERT_EQ(stat(lockFile.c_str(), &st), 0);
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    const bool waiting = Eventually([&] {
        std::istringstream in(ReadFileBytes("/proc/locks"));
        for (std::string l; std::getline(in, l);)
            if (l.find("->") != std::string::npos && l.find(inode) != std::string::npos) return true;
        return false;
    });
    EXPECT_TRUE(waiting);
    // Let the push go on.
    const int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    close(fd);
    push.join();
    collect.join();
    ASSERT_TRUE(pushed.Released()) << pushed.Describe();
    EXPECT_LE(pushed.WorstSeverity(), 1) << pushed.AllText();
    ASSERT_TRUE(collected.Released()) << collected.Describe();

    // Nothing pushed was taken: the references fetch whole.
    std::string why;
    ASSERT_TRUE(front->Fetch("//repo/r", work.Path("back.git"), &why)) << why;
    std::string out;
    EXPECT_EQ(front->Git(work.Path("back.git"), "git fsck --strict --no-dangling 2>&1", &out), 0) << out;
    EXPECT_EQ(front->GitOut(work.Path("back.git"), "git rev-parse refs/heads/main"), git.Out("git rev-parse HEAD"));
}

}   // namespace
