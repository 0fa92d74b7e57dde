// sync, flush and have of a graph workspace through q9d, on repositories
// pushed with real git: the workspace against `git archive` of each
// commit it is synced to (symlinks and executable bits included), the
// references that move, and the files git has as LFS pointers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/gitfront.h"
#include "kit/proxyrole.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "lbr/gitgraph.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

using namespace kit;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

struct GraphSync : FormServer {
    ScratchDir work{"q9gsync"};
    ScratchDir ws{"q9gsyncws"};
    ScratchDir cl{"q9gsynccl"};
    ScratchDir tree{"q9gsynctree"};
    std::unique_ptr<GitFront> front;
    GitWork a;
    std::string first, second, lfsFile, oid, lfsContent;

    void Configure() override {
        Depot("repo", 7);
        Depot("depot", 0);
        GraphUsers(*this, {"tester"});
    }
    void SetUp() override {
        FormServer::SetUp();
        SubmitClassicFile(*this, cl);
        if (HasFatalFailure()) return;

        front = std::make_unique<GitFront>(c, work.Dir());
        a.Commit("a.txt", "alpha\n", "one");
        first = a.Out(
            "ln -s a.txt link && printf '#!/bin/sh\\necho hi\\n' > run.sh && chmod +x run.sh && mkdir -p d/e && "
            "echo deep > d/e/f.txt && git add -A && git commit -q -m more && git tag v1 && git rev-parse HEAD");
        lfsContent = "large content kept as an LFS object\n";
        lfsFile = work.Write("big.bin", lfsContent);
        const std::string pointer = ShellOutput("git lfs pointer --file='" + lfsFile + "' 2>/dev/null");
        ASSERT_NE(pointer.find("oid sha256:"), std::string::npos) << pointer;
        oid = pointer.substr(pointer.find("oid sha256:") + 11, 64);
        a.Commit("big.bin", pointer, "lfs");
        second = a.Out(
            "echo changed > a.txt && git rm -q d/e/f.txt && echo new > new.txt && git add -A && "
            "git commit -q -m second && git rev-parse HEAD");
        // A branch apart from main.
        a.Out("git checkout -q -b dev " + first +
              " && echo dev > dev.txt && git add dev.txt && "
              "git commit -q -m dev && git checkout -q main");
        c.QueueForm(
            "Repo:\t//repo/a\n\nOwner:\ttester\n\nDescription:\n\tA repo.\n\nDefaultBranch:\trefs/heads/main\n\n"
            "Options:\tlfs\n");
        RunResult made = c.Run("user-repo", {}, {"-i"});
        ASSERT_LT(made.WorstSeverity(), 2) << made.Describe();
        GitFront::Pack p = front->MakePack(a.GitDir(), "", true);
        ASSERT_TRUE(p.ok);
        RunResult r = front->ReceivePack("//repo/a", {"-i", p.pack, "-p", front->PackedRefs(a.GitDir(), "refs")});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
        RunResult lfs = c.Run("user-graph", {{"tag", ""}}, {"lfs-push", "-n", "//repo/a", "-i", lfsFile, "-r", oid});
        ASSERT_LT(lfs.WorstSeverity(), 2) << lfs.Describe();
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "ws");
        c.QueueForm("Client: ws\nRoot: " + ws.Dir() +
                    "\nOptions: rmdir\nView:\n\t//depot/... //ws/depot/...\n\t//repo/a/... //ws/a/...\n");
        RunResult f = c.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(f.HasMessage("Client ws saved.")) << f.Describe();
    }
    RunResult Sync(const std::vector<std::string> &args, bool tagged = false, const char *func = "user-sync") {
        WireVars vars;
        if (tagged) vars.emplace_back("tag", "");
        return c.Run(func, vars, args);
    }
    // The differences between the workspace's repository and git's tree
    // of the commit (the LFS pointer file compared with its content), and
    // the executable files of each, as one text; empty when equal.
    std::string Differences(const std::string &commit) {
        const std::string want = tree.Path(commit.substr(0, 12));
        ShellOutput("rm -rf '" + want + "' && mkdir -p '" + want + "' && git -C '" + a.Path("r") + "' archive " +
                    commit + " | tar -x -C '" + want + "'");
        if (PathExists(want + "/big.bin")) tree.Write(commit.substr(0, 12) + "/big.bin", lfsContent);
        const std::string have = ws.Path("a");
        std::string out = ShellOutput("diff -r --no-dereference '" + want + "' '" + have + "' 2>&1");
        const std::string execs = "find . -type f -perm -u+x | sort";
        const std::string x1 = ShellOutput("cd '" + want + "' && " + execs);
        const std::string x2 = ShellOutput("cd '" + have + "' && " + execs);
        if (x1 != x2) out += "executables: [" + x1 + "] vs [" + x2 + "]";
        return out;
    }
    // A file of the workspace opened straight in db.workingg, at the blob
    // the workspace has of it (none for an add).
    void Open(const std::string &file, DmAction action, const std::string &blob) {
        DmrWorkingG w = kit::WorkingRow<DmrWorkingG>(("//ws/a/" + file).c_str(), ("//repo/a/" + file).c_str(), "ws",
                                                     "tester", 0, action);
        w.WOrepo.Set("//repo/a.git");
        GraphSha id;
        if (!blob.empty() && id.FromHex(StrRef(blob.c_str()))) memcpy(w.WObsha, id.bytes, sizeof w.WObsha);
        PutRow(TBL_WORKINGG, &w);
    }
    // The workspace's head reference: on main (a tag leaves it detached).
    void OnMain() {
        DmrReference h;
        h.RFrepo.Set("//repo/a.git");
        h.RFname.Set("ws");
        h.RFtype = 3;
        h.RFsymref.Set("refs/heads/main");
        PutRow(TBL_REF, &h);
    }
    std::string HaveSha() {
        RunResult h = c.Run("user-have", {{"tag", ""}}, {"--graph-only"});
        for (const TaggedRecord &t : h.records)
            if (t.Get("sha")) return t.Value("sha");
        return "";
    }
};

TEST_F(GraphSync, WorkspaceFollowsEachCommitItIsSyncedTo) {
    RunResult r = Sync({});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//repo/a/a.txt - added as " + ws.Path("a/a.txt"))) << r.AllText();
    EXPECT_EQ(Differences(second), "");
    EXPECT_NE(Differences(first), "") << "the oracle tells commits apart";
    EXPECT_EQ(HaveSha(), second);

    // Back to the tag, to an old commit id, and to main again: files come,
    // change and go, the empty directory with them (rmdir).
    struct Step {
        std::string arg, commit;
    } steps[] = {{"@v1", first}, {"@" + second, second}, {"@" + first, first}, {"@main", second}};
    for (const Step &s : steps) {
        RunResult m = Sync({s.arg});
        ASSERT_TRUE(m.Released()) << s.arg << m.Describe();
        EXPECT_LT(m.WorstSeverity(), 2) << s.arg << m.AllText();
        EXPECT_EQ(Differences(s.commit), "") << s.arg;
        EXPECT_EQ(HaveSha(), s.commit) << s.arg;
    }
    EXPECT_FALSE(PathExists(ws.Path("a/d"))) << "the emptied directory stays";

    // Nothing left to do.
    RunResult again = Sync({});
    EXPECT_TRUE(again.HasMessage("up-to-date")) << again.AllText();
}

// A change view holds the repository at a commit: a plain sync goes there,
// an older commit can be reached, a later one or one of a diverged branch
// cannot.
TEST_F(GraphSync, ChangeViewLimitsTheCommit) {
    const std::string dev = a.Out("git rev-parse dev");
    auto limitAt = [&](const std::string &commit) {
        c.QueueForm("Client: ws\nRoot: " + ws.Dir() + "\nOptions: rmdir\nView:\n\t//repo/a/... //ws/a/...\n" +
                    "ChangeView:\n\t//repo/a/...@" + commit + "\n");
        RunResult f = c.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(f.HasMessage("Client ws saved.") || f.HasMessage("Client ws not changed.")) << f.AllText();
    };
    const std::string future = "Can't sync to a future sha when limited by changeview";
    const std::string diverged = "Can't sync to a different branch when limited by changeview";
    const struct {
        std::string limit, arg;
        std::string message;   // empty: synced to want
        std::string want;
    } cases[] = {
        {first, "", "", first},
        {first, "@" + second, future, first},
        {first, "@main", future, first},
        {first, "@" + dev, future, first},
        {dev, "", "", dev},
        {dev, "@" + second, diverged, dev},
        {dev, "@" + first, "", first},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE("limit " + k.limit.substr(0, 8) + " arg " + k.arg);
        limitAt(k.limit);
        if (HasFatalFailure()) return;
        RunResult r = Sync(k.arg.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.arg});
        ASSERT_TRUE(r.Released()) << r.Describe();
        if (k.message.empty()) EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
        else EXPECT_TRUE(r.HasMessage(k.message)) << r.AllText();
        EXPECT_EQ(HaveSha(), k.want);
        EXPECT_EQ(Differences(k.want), "");
    }
}

// A view change keeps each synced repository's old lines in db.haveview
// until that repository is synced again; another repository's stay.
TEST_F(GraphSync, SyncOfARepositoryDropsOnlyItsHaveViewLines) {
    GitWork b;
    b.Commit("b.txt", "beta\n", "b");
    c.QueueForm("Repo:\t//repo/b\n\nOwner:\ttester\n\nDescription:\n\tB.\n\nDefaultBranch:\trefs/heads/main\n");
    ASSERT_LT(c.Run("user-repo", {}, {"-i"}).WorstSeverity(), 2);
    GitFront::Pack p = front->MakePack(b.GitDir(), "", true);
    ASSERT_TRUE(p.ok);
    ASSERT_LT(
        front->ReceivePack("//repo/b", {"-i", p.pack, "-p", front->PackedRefs(b.GitDir(), "refs")}).WorstSeverity(), 3);
    auto view = [&](const std::string &aDir, const std::string &bDir) {
        c.QueueForm("Client: ws\nRoot: " + ws.Dir() + "\nView:\n\t//repo/a/... //ws/" + aDir +
                    "/...\n\t//repo/b/... //ws/" + bDir + "/...\n");
        RunResult f = c.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(f.HasMessage("Client ws saved.")) << f.AllText();
    };
    auto haveView = [&](const std::string &repo) {
        std::vector<std::string> lines;
        for (const DmrView &v : Rows<DmrView>(TBL_HAVEVIEW))
            if (S(v.VIdfile).rfind(repo, 0) == 0) lines.push_back(S(v.VIdfile) + " " + S(v.VIvfile));
        return lines;
    };
    view("a", "b");
    ASSERT_LT(Sync({}).WorstSeverity(), 2);
    ASSERT_TRUE(PathExists(ws.Path("b/b.txt")));
    EXPECT_TRUE(haveView("//repo/").empty());
    view("a2", "b2");
    EXPECT_EQ(haveView("//repo/a"), std::vector<std::string>{"//repo/a/... //ws/a/..."});
    EXPECT_EQ(haveView("//repo/b"), std::vector<std::string>{"//repo/b/... //ws/b/..."});
    RunResult r = Sync({"//repo/a/..."});
    ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
    EXPECT_TRUE(haveView("//repo/a").empty());
    EXPECT_EQ(haveView("//repo/b"), std::vector<std::string>{"//repo/b/... //ws/b/..."});
    EXPECT_TRUE(PathExists(ws.Path("a2/a.txt")));
    EXPECT_FALSE(PathExists(ws.Path("a/a.txt")));
    EXPECT_TRUE(PathExists(ws.Path("b/b.txt"))) << r.AllText();
}

// A mirrored repository may hold LFS pointers whose objects never came:
// the sync names the file and says mirroring brings no LFS objects; the
// other files arrive.
TEST_F(GraphSync, MirrorWithoutTheLfsObjectSaysSo) {
    // The store splits the object id as objects/lfs/ab/cd/rest.
    const std::string object = ShellOutput("find " + root.Dir() + " -type f -path '*/objects/lfs/" + oid.substr(0, 2) +
                                           "/" + oid.substr(2, 2) + "/" + oid.substr(4) + "*' | head -1");
    ASSERT_FALSE(object.empty()) << ShellOutput("find " + root.Dir() + " -path '*lfs*'");
    ASSERT_EQ(RunShell("rm -f " + object), 0);
    for (DmrRepo r : Rows<DmrRepo>(TBL_REPO)) {
        if (S(r.RPrepo) != "//repo/a.git") continue;
        r.RPmirror.Set("https://example.com/a.git");
        PutRow(TBL_REPO, &r);
    }
    RunResult r = Sync({});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(
        r.HasMessage("Mirrored repo '//repo/a' is missing some LFS files. Mirroring does not support LFS "
                     "files.\n'//repo/a/big.bin' missing LFS object."))
        << r.AllText();
    EXPECT_FALSE(PathExists(ws.Path("a/big.bin")));
    EXPECT_TRUE(PathExists(ws.Path("a/a.txt")));
}

// A writable workspace without clobber is told the blob each updated file
// should hold; with clobber, or forced, it is not.
TEST_F(GraphSync, AllwriteWithoutClobberNamesTheBlobTheFileShouldHold) {
    const std::string before = a.Out("git rev-parse v1:a.txt");
    const struct {
        const char *options;
        bool force;
        bool told;
    } cases[] = {{"allwrite noclobber", false, true},
                 {"allwrite clobber", false, false},
                 {"allwrite noclobber", true, false},
                 {"noallwrite noclobber", false, false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.options) + (k.force ? " -f" : ""));
        c.QueueForm("Client: ws\nRoot: " + ws.Dir() + "\nOptions: " + k.options +
                    "\nView:\n\t//repo/a/... //ws/a/...\n");
        RunResult f = c.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(f.HasMessage("Client ws saved.") || f.HasMessage("Client ws not changed.")) << f.AllText();
        ASSERT_LT(Sync({"-f", "@v1"}).WorstSeverity(), 2);
        RunResult r =
            Sync(k.force ? std::vector<std::string>{"-f", "a/a.txt@main"} : std::vector<std::string>{"a/a.txt@main"});
        ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
        const WireMsg *open = r.Find("client-OpenFile");
        ASSERT_NE(open, nullptr) << r.Describe();
        EXPECT_EQ(Val(*open, "digest"), k.told ? before : "");
        EXPECT_EQ(Val(*open, "digestType"), k.told ? "GitText" : "");
    }
}

TEST_F(GraphSync, PreviewChangesNothingAndFlushMovesOnlyReferences) {
    RunResult n = Sync({"-n", "@v1"}, true);
    ASSERT_TRUE(n.Released()) << n.Describe();
    ASSERT_FALSE(n.records.empty()) << n.Describe();
    const TaggedRecord &t = n.records.front();
    EXPECT_EQ(t.Value("action"), "added");
    EXPECT_EQ(t.Value("repo"), "//repo/a.git");
    EXPECT_EQ(t.Value("repoName"), "//repo/a");
    EXPECT_FALSE(t.Value("depotFile").empty());
    EXPECT_FALSE(t.Value("clientFile").empty());
    EXPECT_FALSE(PathExists(ws.Path("a")));
    EXPECT_EQ(HaveSha(), "");

    // -k and flush: the reference moves, no file is written; then a sync
    // to the same commit has nothing to do, and -f writes every file.
    for (const char *func : {"user-sync", "user-flush"}) {
        std::vector<std::string> args = {"@v1"};
        if (std::string(func) == "user-sync") args.insert(args.begin(), "-k");
        RunResult k = Sync(args, false, func);
        ASSERT_TRUE(k.Released()) << func << k.Describe();
        EXPECT_FALSE(PathExists(ws.Path("a"))) << func;
        EXPECT_EQ(HaveSha(), first) << func;
    }
    RunResult same = Sync({"@v1"});
    EXPECT_TRUE(same.HasMessage("up-to-date")) << same.AllText();
    RunResult f = Sync({"-f", "-q", "@v1"});
    ASSERT_TRUE(f.Released()) << f.Describe();
    EXPECT_EQ(f.WorstSeverity(), 0) << f.AllText();
    EXPECT_EQ(Differences(first), "");
}

TEST_F(GraphSync, OpenedFilesAreLeftAloneOrRefuseTheSync) {
    RunResult r = Sync({"@v1"});
    ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
    OnMain();
    const std::string wantA = a.Out("git rev-parse " + second + ":a.txt");
    const std::string baseA = a.Out("git rev-parse " + first + ":a.txt");
    Open("a.txt", ActEdit, baseA);
    Open("run.sh", ActDelete, a.Out("git rev-parse " + first + ":run.sh"));
    // Opened for add here while the target brings the file.
    ws.Write("a/new.txt", "mine\n");
    Open("new.txt", ActAdd, "");

    // Only forward along the branch the files were opened on.
    RunResult other = Sync({"@dev"});
    EXPECT_TRUE(
        other.HasMessage("Cannot sync to @dev because this client currently has files opened on branch "
                         "refs/heads/main."))
        << other.AllText();
    EXPECT_EQ(HaveSha(), first);

    RunResult m = Sync({});
    ASSERT_TRUE(m.Released()) << m.Describe();
    EXPECT_TRUE(m.HasMessage("//repo/a/a.txt - is opened and not being changed")) << m.AllText();
    EXPECT_TRUE(m.HasMessage("//repo/a/a.txt - must resolve " + wantA + " before submitting")) << m.AllText();
    EXPECT_TRUE(m.HasMessage("//repo/a/run.sh - is opened for delete -- not changed")) << m.AllText();
    EXPECT_TRUE(m.HasMessage("//repo/a/new.txt - is opened and not being changed")) << m.AllText();
    EXPECT_EQ(ws.Read("a/a.txt"), "alpha\n");
    EXPECT_EQ(ws.Read("a/new.txt"), "mine\n");
    EXPECT_EQ(ws.Read("a/big.bin"), lfsContent);
    EXPECT_EQ(HaveSha(), second);
    std::vector<DmrResolveG> rs = Rows<DmrResolveG>(TBL_RESOLVEG);
    ASSERT_EQ(rs.size(), 2u);
    struct Want {
        const char *file;
        std::string base;
    } wants[] = {{"//ws/a/a.txt", baseA}, {"//ws/a/new.txt", std::string(40, '0')}};
    for (const Want &w : wants) {
        bool found = false;
        for (const DmrResolveG &x : rs) {
            if (x.RStfile != StrRef(w.file)) continue;
            found = true;
            GraphSha b;
            b.Set(x.RSbasesha);
            StrBuf hex;
            b.Fmt(hex);
            EXPECT_EQ(std::string(hex.Text()), w.base) << w.file;
            EXPECT_EQ(x.RSstate, 1) << w.file;
        }
        EXPECT_TRUE(found) << w.file;
    }

    // Back is no forward merge.
    RunResult back = Sync({"@v1"});
    EXPECT_TRUE(back.HasMessage("Cannot sync to @v1 because it would not be a forward merge from the files opened at " +
                                second + "."))
        << back.AllText();
}

// Opened files are synced against the workspace's branch and have commit:
// without either the sync refuses and nothing moves.
TEST_F(GraphSync, OpenedFilesWithoutABranchAreRefused) {
    ASSERT_LT(Sync({"@v1"}).WorstSeverity(), 2);   // a tag leaves the head detached
    Open("a.txt", ActEdit, a.Out("git rev-parse " + first + ":a.txt"));
    RunResult r = Sync({});
    EXPECT_TRUE(r.HasMessage("Client has opened files, but is on an unknown branch.")) << r.AllText();
    EXPECT_EQ(HaveSha(), first);
}

TEST_F(GraphSync, OpenedFilesWithoutAHaveCommitAreRefused) {
    OnMain();
    Open("a.txt", ActAdd, "");
    RunResult r = Sync({});
    EXPECT_TRUE(r.HasMessage("No have reference, yet open files?")) << r.AllText();
    EXPECT_EQ(HaveSha(), "");
    EXPECT_FALSE(PathExists(ws.Path("a/run.sh")));
}

TEST_F(GraphSync, AnOpenedFileTheTargetDeletesEndsTheSync) {
    ASSERT_LT(Sync({"@v1"}).WorstSeverity(), 2);
    OnMain();
    Open("d/e/f.txt", ActEdit, a.Out("git rev-parse " + first + ":d/e/f.txt"));
    RunResult m = Sync({});
    EXPECT_TRUE(m.HasMessage("Graph sync: unrecognized join-join code")) << m.AllText();
    EXPECT_EQ(HaveSha(), first);
}

// A repository nested in another's path: the inner one's file wins where
// both have one, and each repository's have reference moves.
TEST_F(GraphSync, NestedRepositoryOwnsItsPaths) {
    a.Out("mkdir -p sub && echo outer > sub/s.txt && git add sub && git commit -q -m outer");
    GitWork sub;
    sub.Commit("s.txt", "inner\n", "s");
    sub.Commit("x/y.txt", "why\n", "y");
    for (auto [git, repo] : {std::pair<GitWork *, const char *>{&a, "//repo/a"}, {&sub, "//repo/a/sub"}}) {
        if (git == &sub) {
            c.QueueForm(std::string("Repo:\t") + repo +
                        "\n\nOwner:\ttester\n\nDescription:\n\tA repo.\n\nDefaultBranch:\trefs/heads/main\n");
            ASSERT_LT(c.Run("user-repo", {}, {"-i"}).WorstSeverity(), 2);
        }
        GitFront::Pack p = front->MakePack(git->GitDir(), "", true);
        ASSERT_TRUE(p.ok);
        RunResult r = front->ReceivePack(repo, {"-i", p.pack, "-p", front->PackedRefs(git->GitDir(), "refs")});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
    }
    RunResult m = Sync({});
    ASSERT_TRUE(m.Released()) << m.Describe();
    EXPECT_LT(m.WorstSeverity(), 2) << m.AllText();
    EXPECT_EQ(ws.Read("a/sub/s.txt"), "inner\n");
    EXPECT_EQ(ws.Read("a/sub/x/y.txt"), "why\n");
    EXPECT_EQ(ws.Read("a/a.txt"), "changed\n");
    RunResult h = c.Run("user-have", {{"tag", ""}}, {"--graph-only"});
    std::vector<std::string> repos;
    for (const TaggedRecord &t : h.records)
        if (t.Get("sha")) repos.push_back(t.Value("repo") + " " + t.Value("sha"));
    std::sort(repos.begin(), repos.end());
    const std::vector<std::string> want = {"//repo/a.git " + a.Out("git rev-parse main"),
                                           "//repo/a/sub.git " + sub.Out("git rev-parse main")};
    EXPECT_EQ(repos, want) << h.Describe();
}

// Classic and graph arguments in one sync: each argument shows at most one
// message, and one that neither side serves shows its own.
TEST_F(GraphSync, EachArgumentSettlesToOneMessage) {
    RunResult r = Sync({"//depot/...", "//repo/a/...", "//nowhere/...", "@nosuchref"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/c.txt#1 - added as")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//repo/a/a.txt - added as")) << r.AllText();
    int nowhere = 0, noSuch = 0, ref = 0;
    for (const ClientMessage &m : r.messages) {
        nowhere += m.Text().find("//nowhere/...") != std::string::npos;
        noSuch += m.Text().find("no such file") != std::string::npos;
        ref += m.Text().find("nosuchref") != std::string::npos;
    }
    EXPECT_EQ(nowhere, 1) << r.AllText();
    EXPECT_EQ(noSuch, 0) << r.AllText();
    EXPECT_EQ(ref, 1) << r.AllText();
    EXPECT_EQ(Differences(second), "");

    // Options the graph side does not take leave the repositories alone.
    RunResult m = Sync({"-m", "5", "//repo/a/..."});
    EXPECT_TRUE(m.HasMessage("Usage: sync [-f -n -q -k] [ commit... ]")) << m.AllText();
}

// Behind a caching proxy: ordinary blobs are offered as graph rows and
// the proxy's faults are answered with the blob's bytes; the LFS pointer
// goes directly, as its object.
TEST_F(GraphSync, ThroughACachingProxy) {
    TestClient pc;
    ProxyRole proxy(pc, 9, 0);
    ASSERT_TRUE(Spawn(pc));
    pc.SetWorkspace(ws.Dir());
    pc.SetVar("client", "ws");
    RunResult r = pc.Run("user-sync", {}, {"@v1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    EXPECT_EQ(Differences(first), "");
    std::vector<std::string> offered;
    for (const WireMsg &m : proxy.deliveries) {
        ASSERT_TRUE(m.Get("revGRec")) << m.func;
        offered.push_back(m.Get("path") ? *m.Get("path") : "");
    }
    std::sort(offered.begin(), offered.end());
    const std::vector<std::string> want = {ws.Path("a/a.txt"), ws.Path("a/d/e/f.txt"), ws.Path("a/link"),
                                           ws.Path("a/run.sh")};
    EXPECT_EQ(offered, want);
    EXPECT_EQ(proxy.faulted, (int)want.size());
    // Every fault's answer names the blob.
    int shas = 0;
    for (const WireMsg &m : r.received)
        if (m.func == "client-OpenFile" && m.Get("sha")) shas++;
    EXPECT_EQ(shas, (int)want.size()) << r.Describe();

    // A fault whose row was changed on the way is refused.
    proxy.tamper = [](WireVars &fault) {
        for (auto &v : fault)
            if (v.first == "path") v.second += ".x";
        return true;
    };
    RunResult t = pc.Run("user-sync", {}, {"@" + second});
    EXPECT_FALSE(PathExists(ws.Path("a/new.txt.x"))) << t.Describe();
}

}   // namespace
