// filelog of graph files through q9d on a repository pushed with real
// git: the commits listed against git log -- path, the entry forms and
// the refusals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/gitfront.h"
#include "kit/testclient.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"
#include "tests/server/graph_reports_helper.h"

using namespace kit;

namespace {

struct GraphFilelog : FormServer {
    ScratchDir work{"q9gflog"};
    std::unique_ptr<GitFront> front;
    GitWork git;
    std::string first, merge;

    void Configure() override {
        Depot("repo", 7);
        GraphUsers(*this, {"tester", "bob"});
    }
    void SetUp() override {
        FormServer::SetUp();
        front = std::make_unique<GitFront>(c, work.Dir());
        // same.txt never changes after the root; a.txt changes on the
        // main line, f.txt on a branch merged back; gone.txt is added and
        // deleted; late.txt is added later and never changed.
        git.Out("echo one > a.txt && echo same > same.txt && echo f > f.txt && git add -A && git commit -q -m root");
        first = git.Out("git rev-parse HEAD");
        git.Commit("a.txt", "two\n", "a two");
        git.Commit("gone.txt", "here\n", "gone added");
        git.Out("git rm -q gone.txt && git commit -q -m 'gone deleted'");
        git.Commit("late.txt", "late\n", "late");
        git.Out(
            "git checkout -q -b side && echo f2 > f.txt && git commit -q -am 'f two' && echo f3 > f.txt && "
            "git commit -q -am 'f three' && git checkout -q main && echo three > a.txt && git commit -q -am 'a three' "
            "&& git merge -q --no-edit side");
        merge = git.Out("git rev-parse HEAD");
        ASSERT_EQ(git.Out("git rev-list --parents -n 1 HEAD | wc -w"), "3");
        PushGitRepo(*this, *front, git, "//repo/r");
    }
    RunResult Filelog(const std::vector<std::string> &args, bool tagged = true, const WireVars &extra = {}) {
        WireVars vars = extra;
        if (tagged) vars.emplace_back("tag", "");
        return c.Run("user-filelog", vars, args);
    }
    static std::vector<std::string> Commits(const RunResult &r) {
        std::vector<std::string> out;
        for (const TaggedRecord &t : r.records) out.push_back(t.Value("commit"));
        return out;
    }
};

TEST_F(GraphFilelog, CommitsAgreeWithGitLog) {
    const struct {
        std::vector<std::string> args;
        std::string gitArgs;
    } cases[] = {
        {{"//repo/r/a.txt"}, "-- a.txt"},
        {{"//repo/r/same.txt"}, "-- same.txt"},
        {{"//repo/r/late.txt"}, "-- late.txt"},
        // Through the merge along the side that changed the file.
        {{"//repo/r/f.txt"}, "-- f.txt"},
        // -d goes on through commits without the file.
        {{"-d", "//repo/r/gone.txt"}, "-- gone.txt"},
        {{"-m", "1", "//repo/r/a.txt"}, "-1 -- a.txt"},
        {{"//repo/r/a.txt@" + first}, first + " -- a.txt"},
        {{"//repo/r/f.txt@side"}, "side -- f.txt"},
    };
    for (const auto &k : cases) {
        RunResult r = Filelog(k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Commits(r), TextLines(git.Out("git log --format=%H " + k.gitArgs))) << k.args.back();
        EXPECT_EQ(r.WorstSeverity(), 0) << k.args.back() << "\n" << r.AllText();
    }
}

// With a workspace the argument goes through its view.
TEST_F(GraphFilelog, ClientPathOfAWorkspace) {
    ScratchDir ws("q9gflogws");
    c.SetWorkspace(ws.Dir());
    c.SetVar("client", "ws");
    c.QueueForm("Client: ws\nRoot: " + ws.Dir() + "\nView:\n\t//repo/r/... //ws/r/...\n");
    ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).HasMessage("Client ws saved."));
    for (const char *arg : {"//ws/r/f.txt", "//repo/r/f.txt"}) {
        RunResult r = Filelog({arg});
        EXPECT_EQ(Commits(r), TextLines(git.Out("git log --format=%H -- f.txt"))) << arg << "\n" << r.Describe();
    }
}

TEST_F(GraphFilelog, EntryForms) {
    // The root that added the file is a "merge", a later add an "edit".
    RunResult r = Filelog({"//repo/r/same.txt"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    const TaggedRecord &t = r.records[0];
    EXPECT_EQ(t.Value("commit"), first);
    EXPECT_EQ(t.Value("action"), "merge");
    EXPECT_EQ(t.Value("blob"), git.Out("git rev-parse HEAD:same.txt"));
    EXPECT_EQ(t.Value("tree"), git.Out("git rev-parse " + first + "^{tree}"));
    EXPECT_FALSE(t.Get("parent0"));
    RunResult late = Filelog({"//repo/r/late.txt"});
    ASSERT_EQ(late.records.size(), 1u) << late.Describe();
    EXPECT_EQ(late.records[0].Value("action"), "edit");
    EXPECT_EQ(late.records[0].Value("commit"), git.Out("git log -1 --format=%H -- late.txt"));

    // Untagged: the commit's log form, one per entry.
    RunResult text = Filelog({"//repo/r/a.txt"}, false);
    ASSERT_TRUE(text.Released()) << text.Describe();
    const std::string printed = PrintedOutput(text);
    for (const std::string &id : TextLines(git.Out("git log --format=%H -- a.txt")))
        EXPECT_NE(printed.find("commit " + id + "\n"), std::string::npos) << id << "\n" << printed;
    EXPECT_NE(printed.find("Author: "), std::string::npos) << printed;
    EXPECT_NE(printed.find("a three"), std::string::npos) << printed;
}

TEST_F(GraphFilelog, Refusals) {
    const char *usage = "Usage: filelog [ -d -m max ] -n repo filespec";
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> messages;
    } cases[] = {
        {{"//repo/r/..."}, {usage, "Embedded wildcards (*, ...) not allowed in '//repo/r/...'."}},
        {{"//repo/r/*.txt"}, {usage, "Embedded wildcards (*, ...) not allowed in '//repo/r/*.txt'."}},
        // The usage names -n, yet no parser takes it.
        {{"-n", "//repo/r", "//repo/r/a.txt"}, {"Usage: filelog"}},
        {{"//repo/r/nosuch.txt"}, {"//repo/r/nosuch.txt - no such file(s)."}},
        // Without -d a file the start commit lacks has no history.
        {{"//repo/r/gone.txt"}, {"//repo/r/gone.txt - no such file(s)."}},
    };
    for (const auto &k : cases) {
        RunResult r = Filelog(k.args, false);
        for (const std::string &m : k.messages) EXPECT_TRUE(r.HasMessage(m)) << m << "\n" << r.AllText();
        EXPECT_TRUE(r.records.empty());
    }
    RunResult denied = Filelog({"//repo/r/a.txt"}, false, {{"user", "bob"}});
    EXPECT_TRUE(denied.HasMessage("//repo/r.git - access denied.")) << denied.AllText();
}

}   // namespace
