// What grants made with grant-permission do to pushes of references: a
// group's write-ref on a pattern, and restricted-ref rows that keep a
// pattern's references to their own users.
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

// bob gets his rights through the group devs, while carl is in no group and has just the rows
// granted to him by name. That lets the test set a group's grant against a user's.
struct GraphPermPush : FormServer {
    ScratchDir work{"q9permpush"};
    std::unique_ptr<GitFront> front;
    GitWork git;

    void Configure() override {
        Depot("repo", 7);
        GraphUsers(*this, {"tester", "bob", "carl"});
        DmrGroup grp;
        grp.GRuser.Set("bob");
        grp.GRgroup.Set("devs");
        grp.GRtype = 1;
        PutRow(TBL_GROUP, &grp);
    }
    // The base class goes first because front is built on its client c.
    void SetUp() override {
        FormServer::SetUp();
        front = std::make_unique<GitFront>(c, work.Dir());
    }
    // Sends no user variable, so grants are made as the client's default user and not as bob or
    // carl.
    RunResult Grant(const std::vector<std::string> &args) {
        std::vector<std::string> all = {"-n", "//repo/p"};
        all.insert(all.end(), args.begin(), args.end());
        return c.Run("user-grant-permission", {}, all);
    }
    // The reference and its new value travel as one argument, such as "main=<sha>". The user
    // variable decides whose rights the server checks.
    RunResult Update(const std::string &ref, const std::string &value, const char *user) {
        return c.Run("user-graph", {{"tag", ""}, {"user", user}},
                     {"update-ref", "-n", "//repo/p", "-r", ref + "=" + value});
    }
    // Asks as the default user, so the answer does not hang on the rights of the user under test.
    // A reference that is not listed gives "", which matches no commit id.
    std::string Value(const std::string &ref) {
        RunResult refs = c.Run("user-graph", {{"tag", ""}}, {"show-ref", "-n", "//repo/p"});
        for (const TaggedRecord &t : refs.records)
            if (t.Value("name") == ref) return t.Value("sha");
        return "";
    }
};

TEST_F(GraphPermPush, GrantsDecideWhichReferencesMove) {
    // Each update below names a commit other than the one its reference holds at that moment, so
    // Value can tell a move from a refusal.
    const std::string a = git.Commit("a.txt", "alpha\n", "one");
    const std::string b = git.Commit("b.txt", "beta\n", "two");
    const std::string c3 = git.Commit("c.txt", "gamma\n", "three");
    // tip keeps the later commits in the first push.
    git.Out("git branch tip " + c3 + " && git branch dev/x " + a + " && git update-ref refs/heads/main " + a);
    GitFront::Pack p = front->MakePack(git.GitDir(), "", true);
    ASSERT_TRUE(p.ok);
    ASSERT_LE(
        front->ReceivePack("//repo/p", {"-i", p.pack, "-p", front->PackedRefs(git.GitDir(), "refs")}).WorstSeverity(),
        1);
    // Fixes the starting value; the later check that bob's refused update left main alone compares
    // with the same commit.
    ASSERT_EQ(Value("refs/heads/main"), a);

    // devs may move what refs/heads/dev/* names, nothing else.
    ASSERT_EQ(Grant({"-p", "read", "-g", "devs"}).WorstSeverity(), 1);
    ASSERT_EQ(Grant({"-p", "write-ref", "-r", "refs/heads/dev/*", "-g", "devs"}).WorstSeverity(), 1);
    RunResult dev = Update("refs/heads/dev/x", b, "bob");
    EXPECT_LE(dev.WorstSeverity(), 1) << dev.Describe();
    EXPECT_EQ(Value("refs/heads/dev/x"), b);
    // The short name "main" is sent, yet the refusal names refs/heads/main: the server works with
    // the full name.
    RunResult main = Update("main", b, "bob");
    EXPECT_TRUE(main.HasMessage("User bob does not have write-ref privilege for reference refs/heads/main."))
        << main.AllText();
    EXPECT_EQ(Value("refs/heads/main"), a);

    // A restricted-ref row keeps dev/* to carl, whatever else grants it.
    ASSERT_EQ(Grant({"-p", "write-ref", "-u", "carl"}).WorstSeverity(), 1);
    // The devs grant on the same pattern is still in place. What follows shows that this row
    // outweighs it, though the row names carl alone.
    ASSERT_EQ(Grant({"-p", "restricted-ref", "-r", "refs/heads/dev/*", "-u", "carl"}).WorstSeverity(), 1);
    // The same command form worked for bob before the restricted-ref row existed, so the refusal
    // comes from that row and not from a missing grant.
    RunResult kept = Update("refs/heads/dev/x", c3, "bob");
    EXPECT_TRUE(kept.HasMessage("User bob does not have write-ref privilege for reference refs/heads/dev/x."))
        << kept.AllText();
    EXPECT_EQ(Value("refs/heads/dev/x"), b);
    RunResult carl = Update("refs/heads/dev/x", c3, "carl");
    EXPECT_LE(carl.WorstSeverity(), 1) << carl.Describe();
    // carl's write-ref was given without -r. It reaches dev/x as well, and the restricted-ref row
    // lets him through.
    EXPECT_EQ(Value("refs/heads/dev/x"), c3);
    // Outside the pattern carl's write-ref is enough.
    EXPECT_LE(Update("main", b, "carl").WorstSeverity(), 1);
    EXPECT_EQ(Value("refs/heads/main"), b);
}

}   // namespace
