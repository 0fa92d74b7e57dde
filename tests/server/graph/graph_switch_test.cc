// switch and "graph branches" on a graph workspace through q9d, on two
// repositories pushed with real git: listings, branch creation checked by
// fetching it back into git, the switch's files against `git archive`,
// deletion, ref-hist, and branch names git would refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kit/gitfront.h"
#include "kit/testclient.h"
#include "lbr/gitgraph.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

using namespace kit;

namespace {

// Pushes two git repositories into a graph depot and drives user-switch and user-graph from a
// client that maps both. SetUp leaves that client synced to main, with dev existing only in a, and
// each test starts from there. Outcomes are read from the command's messages, from reference rows
// scanned by Ref and HasBranch, and from workspace files that Differences compares with git's own
// tree. Helpers that assert can only return from themselves, so callers check HasFatalFailure
// before they go on.
struct GraphSwitch : FormServer {
    ScratchDir work{"q9gswitch"};
    ScratchDir ws{"q9gswitchws"};
    ScratchDir tree{"q9gswitchtree"};
    std::unique_ptr<GitFront> front;
    GitWork a, b;
    // The expected commit ids are taken from git itself, so no expectation depends on what the
    // server reports.
    std::string aMain, aDev, bMain;

    void Configure() override {
        Depot("repo", 7);
        GraphUsers(*this, {"tester"});
    }
    // The name is given without .git, but the reference and repository rows carry the suffix:
    // //repo/a here is //repo/a.git in Ref and HasBranch.
    void MakeRepo(const std::string &name) {
        c.QueueForm("Repo:\t" + name +
                    "\n\nOwner:\ttester\n\nDescription:\n\tA repo.\n\nDefaultBranch:\trefs/heads/main\n");
        RunResult made = c.Run("user-repo", {}, {"-i"});
        ASSERT_LT(made.WorstSeverity(), 2) << made.Describe();
    }
    void Push(const std::string &name, GitWork &g) {
        MakeRepo(name);
        // A failed ASSERT in MakeRepo returns only from MakeRepo; without this check the pack
        // would be sent to a repository that was not made.
        if (HasFatalFailure()) return;
        GitFront::Pack p = front->MakePack(g.GitDir(), "", true);
        ASSERT_TRUE(p.ok);
        RunResult r = front->ReceivePack(name, {"-i", p.pack, "-p", front->PackedRefs(g.GitDir(), "refs")});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
    }
    // Changes the client of the shared connection, so later commands run as this client until the
    // next call. The root directory stays the same for each name. The view text must bring its own
    // tab-indented lines, since it is placed straight after the View: heading.
    void Workspace(const std::string &name, const std::string &view) {
        c.SetWorkspace(ws.Dir());
        c.SetVar("enableGraph", "yes");
        c.SetVar("client", name);
        c.QueueForm("Client: " + name + "\nRoot: " + ws.Dir() + "\nType: graph\nOptions: rmdir\nView:\n" + view);
        RunResult f = c.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(f.HasMessage("Client " + name + " saved.")) << f.Describe();
    }
    void SetUp() override {
        FormServer::SetUp();
        front = std::make_unique<GitFront>(c, work.Dir());
        a.Commit("a.txt", "alpha\n", "one");
        aMain = a.Out("mkdir -p d && echo deep > d/f.txt && git add -A && git commit -q -m two && git rev-parse HEAD");
        // dev adds dev.txt and removes d/f.txt, so a switch between the branches has to bring one
        // file and take another away, together with the emptied directory d. The id is printed
        // before the quiet checkout back to main, which keeps the output to the id alone and
        // leaves main as the current branch.
        aDev = a.Out(
            "git checkout -q -b dev && echo dev > dev.txt && git rm -q d/f.txt && git add -A && "
            "git commit -q -m dev && git rev-parse HEAD && git checkout -q main");
        b.Commit("b.txt", "beta\n", "one");
        bMain = b.Out("git rev-parse HEAD");
        Push("//repo/a", a);
        if (HasFatalFailure()) return;
        Push("//repo/b", b);
        if (HasFatalFailure()) return;
        // Mapping two repositories is what makes a plain switch to a branch ask for -a.
        Workspace("ws", "\t//repo/a/... //ws/a/...\n\t//repo/b/... //ws/b/...\n");
        if (HasFatalFailure()) return;
        RunResult s = c.Run("user-sync");
        ASSERT_TRUE(s.Released()) << s.Describe();
        ASSERT_LT(s.WorstSeverity(), 2) << s.AllText();
    }
    RunResult Switch(const std::vector<std::string> &args, bool tagged = false) {
        WireVars vars;
        if (tagged) vars.emplace_back("tag", "");
        return c.Run("user-switch", vars, args);
    }
    // The workspace's repository a against git's tree of the commit.
    std::string Differences(const std::string &commit) {
        // The directory is named by the first 12 digits of the commit and emptied before each use,
        // so comparing the same commit twice never meets files left from the first time.
        const std::string want = tree.Path(commit.substr(0, 12));
        ShellOutput("rm -rf '" + want + "' && mkdir -p '" + want + "' && git -C '" + a.Path("r") + "' archive " +
                    commit + " | tar -x -C '" + want + "'");
        // Error output is folded into the result: a missing workspace directory then shows up as a
        // difference instead of as an empty, matching text.
        return ShellOutput("diff -r '" + want + "' '" + ws.Path("a") + "' 2>&1");
    }
    // The client's head (type 3) and have (type 4) rows of a repository.
    std::string Ref(const std::string &repo, int type, const std::string &client = "ws") {
        for (const DmrReference &r : Rows<DmrReference>(TBL_REF))
            if (r.RFrepo == StrRef(repo.c_str()) && r.RFtype == type && r.RFname == StrRef(client.c_str())) {
                // A head row names its branch as text, while a have row holds a binary commit id
                // that must be turned into hex before it can be compared with git's output.
                if (type == 3) return std::string(r.RFsymref.Text());
                GraphSha id;
                id.Set(r.RFref);
                StrBuf hex;
                id.Fmt(hex);
                return std::string(hex.Text());
            }
        // A marker is returned for a missing row, so that it cannot be confused with a row whose
        // text is empty.
        return "<none>";
    }
    // The name must be the full reference: refs/heads/feat matches, feat alone does not.
    bool HasBranch(const std::string &repo, const std::string &name) {
        for (const DmrReference &r : Rows<DmrReference>(TBL_REF))
            if (r.RFrepo == StrRef(repo.c_str()) && r.RFtype == 0 && r.RFname == StrRef(name.c_str())) return true;
        return false;
    }
};

TEST_F(GraphSwitch, ListsTheCurrentBranchOrEveryBranch) {
    RunResult cur = Switch({});
    ASSERT_TRUE(cur.Released()) << cur.Describe();
    EXPECT_TRUE(cur.HasMessage("//repo/a " + aMain + " refs/heads/main *")) << cur.AllText();
    EXPECT_TRUE(cur.HasMessage("//repo/b " + bMain + " refs/heads/main *")) << cur.AllText();
    EXPECT_FALSE(cur.HasMessage("//repo/a " + aDev + " refs/heads/dev")) << cur.AllText();

    RunResult l = Switch({"-l"});
    EXPECT_TRUE(l.HasMessage("//repo/a " + aDev + " refs/heads/dev")) << l.AllText();
    EXPECT_TRUE(l.HasMessage("//repo/a " + aMain + " refs/heads/main *")) << l.AllText();

    RunResult t = c.Run("user-graph", {{"tag", ""}}, {"branches"});
    ASSERT_TRUE(t.Released()) << t.Describe();
    // The three are dev and main of a, and main of b.
    ASSERT_EQ(t.records.size(), 3u) << t.Describe();
    for (const TaggedRecord &r : t.records) {
        EXPECT_EQ(r.Value("type"), "branch");
        EXPECT_EQ(r.Value("repoName") + ".git", r.Value("repo"));
        const bool main = r.Value("name") == "refs/heads/main";
        // The field's presence is what marks the current branch, so its value is not looked at.
        EXPECT_EQ(r.Get("current") != nullptr, main) << r.Value("repo") << " " << r.Value("name");
        // dev exists only in a, so the name alone settles its id; for main the repository decides
        // between the two commits.
        EXPECT_EQ(r.Value("sha"), r.Value("name") == "refs/heads/dev" ? aDev
                                  : r.Value("repo") == "//repo/a.git" ? aMain
                                                                      : bMain);
    }
    // -m 1: the first branch of each repository in reference order.
    RunResult m = c.Run("user-graph", {{"tag", ""}}, {"branches", "-m", "1"});
    // The limit counts per repository: a gives dev and drops main, b gives its only branch, which
    // makes two records. A limit over the whole listing would give one.
    ASSERT_EQ(m.records.size(), 2u) << m.Describe();
    EXPECT_EQ(m.records[0].Value("name"), "refs/heads/dev");
}

TEST_F(GraphSwitch, SwitchingSyncsTheFilesAndMovesTheReferences) {
    RunResult one = Switch({"dev"});
    EXPECT_TRUE(one.HasMessage("More than one repos on client, use -a for all.")) << one.AllText();
    EXPECT_EQ(Ref("//repo/a.git", 3), "refs/heads/main");

    RunResult s = Switch({"-a", "dev"});
    ASSERT_TRUE(s.Released()) << s.Describe();
    EXPECT_TRUE(s.HasMessage("//repo/a changed branch from refs/heads/main to dev")) << s.AllText();
    // With -a, a repository lacking the branch is reported and stays where it is, and the switch
    // still goes through for the other one.
    EXPECT_TRUE(s.HasMessage("//repo/b has no branch dev, will remain on branch refs/heads/main")) << s.AllText();
    EXPECT_EQ(Differences(aDev), "");
    EXPECT_EQ(Ref("//repo/a.git", 3), "refs/heads/dev");
    EXPECT_EQ(Ref("//repo/a.git", 4), aDev);
    EXPECT_EQ(Ref("//repo/b.git", 3), "refs/heads/main");
    EXPECT_EQ(Ref("//repo/b.git", 4), bMain);
    EXPECT_EQ(ws.Read("b/b.txt"), "beta\n");

    // The full reference name is accepted for the same branch that was given above as plain dev.
    RunResult again = Switch({"-a", "refs/heads/dev"});
    EXPECT_TRUE(again.HasMessage("//repo/a is already on branch refs/heads/dev")) << again.AllText();

    // One repository by name, back to main.
    RunResult n = Switch({"-n", "//repo/a", "main"});
    ASSERT_TRUE(n.Released()) << n.Describe();
    EXPECT_EQ(Differences(aMain), "");
    EXPECT_EQ(Ref("//repo/a.git", 3), "refs/heads/main");
    EXPECT_EQ(Ref("//repo/a.git", 4), aMain);

    // The first two rows differ from the accepted "-a dev": no repository has nope, and b on its
    // own has no dev. The last two are wrong in form, as -n lacks its branch and -l is given one.
    struct Refused {
        std::vector<std::string> args;
        std::string message;
    } refused[] = {
        {{"-a", "nope"}, "Branch nope not found."},
        {{"-n", "//repo/b", "dev"}, "Branch dev not found."},
        {{"-n", "//repo/a"}, "Usage: switch [-l | [-a|-c|-d|-r repo] branch]"},
        {{"-l", "dev"}, "Usage: switch [-l | [-a|-c|-d|-r repo] branch]"},
    };
    for (const Refused &r : refused) {
        RunResult x = Switch(r.args);
        EXPECT_TRUE(x.HasMessage(r.message)) << r.message << ": " << x.AllText();
    }
    EXPECT_EQ(Differences(aMain), "");
}

TEST_F(GraphSwitch, CreateAndDeleteWriteTheReferencesAndTheirHistory) {
    // Creation works on both repositories without -a, unlike switching to an existing branch, and
    // moves each head to the new branch.
    RunResult made = Switch({"-c", "feat"});
    ASSERT_TRUE(made.Released()) << made.Describe();
    EXPECT_TRUE(made.HasMessage("Branch refs/heads/feat created.")) << made.AllText();
    EXPECT_EQ(Ref("//repo/a.git", 3), "refs/heads/feat");
    EXPECT_EQ(Ref("//repo/b.git", 3), "refs/heads/feat");

    // git sees the branch at the commit the workspace has.
    const std::string bare = work.Path("fetched.git");
    std::string why;
    ASSERT_TRUE(front->Fetch("//repo/a", bare, &why)) << why;
    EXPECT_EQ(front->GitOut(bare, "git rev-parse refs/heads/feat"), aMain);

    // Row counts are taken before the repeated creation, so a reference or history row written
    // despite the refusal would be noticed.
    const size_t refs = Rows<DmrReference>(TBL_REF).size();
    const size_t hist = Rows<DmrReferenceHistory>(TBL_REFHIST).size();
    RunResult twice = Switch({"-c", "refs/heads/feat"});
    EXPECT_TRUE(twice.HasMessage("Branch refs/heads/feat already exists.")) << twice.AllText();
    EXPECT_EQ(Rows<DmrReference>(TBL_REF).size(), refs);
    EXPECT_EQ(Rows<DmrReferenceHistory>(TBL_REFHIST).size(), hist);

    // feat is the branch the client is on. Deleting it removes the head rows of both repositories
    // too, while the have row still records the commit of the files in the workspace.
    RunResult gone = Switch({"-d", "feat"});
    ASSERT_TRUE(gone.Released()) << gone.Describe();
    EXPECT_TRUE(gone.HasMessage("Branch refs/heads/feat deleted.")) << gone.AllText();
    EXPECT_FALSE(HasBranch("//repo/a.git", "refs/heads/feat"));
    EXPECT_FALSE(HasBranch("//repo/b.git", "refs/heads/feat"));
    EXPECT_EQ(Ref("//repo/a.git", 3), "<none>");
    EXPECT_EQ(Ref("//repo/b.git", 3), "<none>");
    EXPECT_EQ(Ref("//repo/a.git", 4), aMain) << "the have stays";

    RunResult h = c.Run("user-graph", {{"tag", ""}}, {"ref-hist", "-n", "//repo/a", "-r", "refs/heads/feat"});
    ASSERT_TRUE(h.Released()) << h.Describe();
    std::vector<std::string> actions;
    for (const TaggedRecord &t : h.records) actions.push_back(t.Value("action"));
    // Sorting keeps the check independent of the order in which the history is listed.
    std::sort(actions.begin(), actions.end());
    EXPECT_EQ(actions, (std::vector<std::string>{"create", "delete"})) << h.Describe();

    RunResult missing = Switch({"-d", "feat"});
    EXPECT_TRUE(missing.HasMessage("Branch refs/heads/feat not found.")) << missing.AllText();
}

// Every branch the server makes is one git takes: names git refuses are
// refused before anything is written, and a name git takes is made.
TEST_F(GraphSwitch, BranchNamesAreCheckedAsGitChecksThem) {
    const std::string gitDir = a.GitDir();
    // Each name breaks a different git rule: a double dot, a space, a tilde, the .lock ending, a
    // colon, a path component starting with a dot, and the sequence @{.
    for (const char *name : {"a..b", "x y", "x~1", "b.lock", "c:d", "e/.f", "g@{1}"}) {
        // git is asked first, so a name that git would accept fails the test here instead of
        // passing as a wrong expectation of the server.
        ASSERT_NE(RunShell("git check-ref-format 'refs/heads/" + std::string(name) + "'"), 0) << name;
        const size_t refs = Rows<DmrReference>(TBL_REF).size();
        // Deletion has to report the name as invalid too, and not merely as a branch that was not
        // found.
        for (const char *flag : {"-c", "-d"}) {
            RunResult r = Switch({flag, name});
            EXPECT_GE(r.WorstSeverity(), 3) << flag << " " << name << r.AllText();
            EXPECT_NE(r.AllText().find("Invalid "), std::string::npos) << flag << " " << name << r.AllText();
        }
        EXPECT_EQ(Rows<DmrReference>(TBL_REF).size(), refs) << name;
    }
    ASSERT_EQ(RunShell("git check-ref-format refs/heads/topic/one-2"), 0);
    RunResult ok = Switch({"-c", "topic/one-2"});
    EXPECT_TRUE(ok.HasMessage("Branch refs/heads/topic/one-2 created.")) << ok.AllText();
    EXPECT_TRUE(HasBranch("//repo/a.git", "refs/heads/topic/one-2"));
}

// A workspace on repositories that have no branch yet only names the
// default branch their first push makes; with branches elsewhere an
// unsynced repository refuses the creation.
TEST_F(GraphSwitch, CreateOnUnsyncedRepositories) {
    // These repositories are made but never pushed to, so they have no commit a branch could point
    // at.
    MakeRepo("//repo/c");
    if (HasFatalFailure()) return;
    MakeRepo("//repo/d");
    if (HasFatalFailure()) return;
    Workspace("fresh", "\t//repo/c/... //fresh/c/...\n\t//repo/d/... //fresh/d/...\n");
    if (HasFatalFailure()) return;
    RunResult r = Switch({"-c", "trunk"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("DefaultBranch set to refs/heads/trunk.")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("Branch refs/heads/trunk created.")) << r.AllText();
    // The whole table is walked to show that only the two repositories in the client's view
    // change: c and d get trunk, a and b keep main.
    for (const DmrRepo &row : Rows<DmrRepo>(TBL_REPO)) {
        const std::string name(row.RPrepo.Text());
        const bool fresh = name == "//repo/c.git" || name == "//repo/d.git";
        EXPECT_EQ(std::string(row.RPbranch.Text()), fresh ? "refs/heads/trunk" : "refs/heads/main") << name;
    }
    EXPECT_FALSE(HasBranch("//repo/c.git", "refs/heads/trunk"));

    // This new client has never synced, so it has no have commit for a to start a branch from,
    // even though a itself has branches.
    Workspace("half", "\t//repo/a/... //half/a/...\n");
    if (HasFatalFailure()) return;
    RunResult n = Switch({"-c", "trunk"});
    EXPECT_TRUE(
        n.HasMessage("Client half cannot create a new branch in repo //repo/a because it is not currently syncd."))
        << n.AllText();
    EXPECT_FALSE(HasBranch("//repo/a.git", "refs/heads/trunk"));
}

}   // namespace
