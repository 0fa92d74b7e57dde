// submit from a graph workspace through q9d: the commit fetched back into
// real git and judged by it (git fsck --strict, diff-tree, ls-tree, log),
// the refusals, the reopen rules, the triggers around the branch move and
// the race with a push between the transfer and the commit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kit/gitfront.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/graph_workspace_helper.h"

using namespace kit;

namespace {

struct GraphSubmit : GraphWorkspace {
    ScratchDir fetched{"q9gsub"};
    std::string bare;

    void SetUp() override {
        GraphWorkspace::SetUp();
        if (HasFatalFailure()) return;
        pusher.Run("user-grant-permission", {}, {"-p", "write-all", "-u", "tester", "-n", "//repo/a"});
    }
    // The repository fetched into a new bare repository; its path.
    std::string FetchBare() {
        static int n = 0;
        bare = fetched.Path("f" + std::to_string(++n) + ".git");
        std::string why;
        EXPECT_TRUE(front->Fetch("//repo/a", bare, &why)) << why;
        return bare;
    }
    std::string InBare(const std::string &cmd) { return front->GitOut(bare, "git " + cmd); }
    RunResult Submit(const std::vector<std::string> &args, bool tagged = false) {
        return Cmd("user-submit", args, tagged);
    }
    std::string Head() { return git.Out("git rev-parse HEAD"); }
    int Changes() { return (int)Rows<DmrChange>(TBL_CHANGE).size(); }
};

TEST_F(GraphSubmit, CommitOfEditAddDeleteIsWhatGitReads) {
    const std::string oldHead = Head();
    ASSERT_TRUE(Cmd("user-edit", {Local("a.txt")}).Released());
    WriteFileBytes(Local("a.txt"), "alpha changed\n");
    WriteFileBytes(Local("run.sh"), "#!/bin/sh\necho hi\n");
    ASSERT_EQ(chmod(Local("run.sh").c_str(), 0755), 0);
    ASSERT_EQ(symlink("a.txt", Local("link").c_str()), 0);
    RunResult add = Cmd("user-add", {Local("run.sh"), Local("link")});
    ASSERT_TRUE(add.Released()) << add.Describe();
    ASSERT_LT(add.WorstSeverity(), 2) << add.Describe();
    RunResult del = Cmd("user-delete", {Local("b.txt")});
    ASSERT_LT(del.WorstSeverity(), 2) << del.Describe();
    pusher.QueueForm("User:\ttester\nEmail:\ttester@example.com\nFullName:\tTest Er\n");
    ASSERT_LT(pusher.Run("user-user", {}, {"-i", "-f"}).WorstSeverity(), 2);

    RunResult s = Submit({"-d", "the graph change"}, true);
    ASSERT_TRUE(s.Released()) << s.Describe();
    ASSERT_LT(s.WorstSeverity(), 2) << s.Describe();
    ASSERT_EQ(s.records.size(), 1u) << s.Describe();
    const std::string commit = s.records[0].Value("submittedCommit");
    EXPECT_FALSE(s.records[0].Value("submittedChange").empty());

    FetchBare();
    EXPECT_EQ(front->Git(bare, "git fsck --strict"), 0);
    EXPECT_EQ(InBare("rev-parse refs/heads/main"), commit);
    EXPECT_EQ(InBare("rev-parse " + commit + "^"), oldHead);
    EXPECT_EQ(InBare("diff-tree -r --no-renames --name-status " + commit + "^ " + commit),
              "M\ta.txt\nD\tb.txt\nA\tlink\nA\trun.sh");
    EXPECT_EQ(InBare("log -1 '--format=%an|%ae|%cn|%ce|%B' " + commit),
              "Test Er|tester@example.com|Test Er|tester@example.com|the graph change\n");
    EXPECT_EQ(InBare("ls-tree " + commit + " run.sh"),
              "100755 blob " + front->GitOut(ws.Dir(), "git hash-object --no-filters " + Local("run.sh")) + "\trun.sh");
    EXPECT_EQ(InBare("ls-tree " + commit + " link").substr(0, 12), "120000 blob ");
    // The link's blob is its target.
    EXPECT_EQ(InBare("cat-file -p " + commit + ":link"), "a.txt");
    EXPECT_EQ(InBare("rev-parse " + commit + ":a.txt"),
              front->GitOut(ws.Dir(), "git hash-object --no-filters " + Local("a.txt")));
    EXPECT_TRUE(Opened().empty());
    EXPECT_EQ(Changes(), 0);

    // The server's own history lists what git does.
    RunResult rl = pusher.Run("user-graph", {{"tag", ""}}, {"rev-list", "-n", "//repo/a", "main"});
    std::string listed;
    for (const TaggedRecord &t : rl.records)
        if (t.Get("commit")) listed += t.Value("commit") + "\n";
    EXPECT_EQ(listed, InBare("log --format=%H main") + "\n") << rl.Describe();
}

}   // namespace
