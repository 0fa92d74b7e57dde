// diff2 of graph files through q9d on a repository pushed with real git:
// the statuses against git diff --name-status, the headers, -q and -Od,
// unified output applied with patch, and the empty messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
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

// SetUp pushes a repository with two branches and saves a workspace over it. The tests pass main
// on the left and dev on the right, so a file found only on dev is "right only" and one found only
// on main is "left only".
struct GraphDiff2 : FormServer {
    ScratchDir work{"q9gdiff2"};
    ScratchDir ws{"q9gdiff2ws"};
    ScratchDir tmp{"q9gdiff2t"};
    std::unique_ptr<GitFront> front;
    GitWork git;
    const std::string mainArg = "//repo/r/...@main", devArg = "//repo/r/...@dev";

    void Configure() override {
        Depot("repo", 7);
        GraphUsers(*this, {"tester"});
    }
    void SetUp() override {
        FormServer::SetUp();
        front = std::make_unique<GitFront>(c, work.Dir());
        git.Out(
            "printf 'a\\nb\\nc\\nd\\n' > a.txt && echo bee > b.txt && mkdir d && echo same > d/same.txt && "
            "echo gone > gone.txt && git add -A && git commit -q -m main && git checkout -q -b dev && "
            "printf 'a\\nB\\nc\\nd\\ne\\n' > a.txt && git rm -q gone.txt && echo new > d/new.txt && git add -A && "
            "git commit -q -m dev && git checkout -q main");
        PushGitRepo(*this, *front, git, "//repo/r");
        c.SetWorkspace(ws.Dir());
        // Set before the form is saved and kept for later commands; the extra clients in the tests
        // set the same name themselves.
        c.SetVar("client", "ws");
        c.QueueForm("Client: ws\nRoot: " + ws.Dir() + "\nView:\n\t//repo/r/... //ws/r/...\n");
        ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).HasMessage("Client ws saved."));
    }
    RunResult Diff2(const std::vector<std::string> &args, bool tagged = false) {
        WireVars vars;
        if (tagged) vars.emplace_back("tag", "");
        return c.Run("user-diff2", vars, args);
    }
    // The form in which headers name a blob: "#" and the first seven digits of its id at that
    // branch.
    std::string Short(const std::string &rev, const std::string &path) {
        return "#" + git.Out("git rev-parse " + rev + ":" + path).substr(0, 7);
    }
};

TEST_F(GraphDiff2, StatusesAgreeWithGit) {
    RunResult r = Diff2({mainArg, devArg}, true);
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::map<std::string, std::string> got;
    for (const TaggedRecord &t : r.records) {
        // A right-only file has no depotFile, just depotFile2, so the path is taken from whichever
        // side exists.
        const std::string file = t.Get("depotFile") ? t.Value("depotFile") : t.Value("depotFile2");
        if (t.Get("depotFile") && t.Get("depotFile2")) { EXPECT_EQ(t.Value("depotFile"), t.Value("depotFile2")); }
        got[file.substr(strlen("//repo/r/"))] = t.Value("status");
    }
    // git's statuses, and every other file of both trees identical.
    std::map<std::string, std::string> want;
    // Both trees are listed because neither holds all the paths: gone.txt is missing on dev and
    // d/new.txt on main. Everything starts as identical, and the loop below overwrites what git
    // reports as different.
    for (const std::string &l : TextLines(git.Out("git ls-tree -r --name-only main; git ls-tree -r --name-only dev")))
        want[l] = "identical";
    for (const std::string &l : TextLines(git.Out("git diff --name-status main dev"))) {
        const std::string path = l.substr(l.find('\t') + 1);
        // Letters read from main to dev: A was added on dev, hence right only, and the remaining D
        // is left only. gone.txt and d/new.txt share no content, so git does not pair them as a
        // rename.
        want[path] = l[0] == 'M' ? "content" : l[0] == 'A' ? "right only" : "left only";
    }
    EXPECT_EQ(got, want) << r.Describe();

    // -q and -Od leave the identical files out.
    for (const char *flag : {"-q", "-Od"}) {
        RunResult q = Diff2({flag, mainArg, devArg}, true);
        int identical = 0;
        for (const TaggedRecord &t : q.records) identical += t.Value("status") == "identical";
        EXPECT_EQ(identical, 0) << flag;
        // The count guards against a flag that drops too much: a.txt, d/new.txt and gone.txt must
        // remain, three records.
        EXPECT_EQ(q.records.size(), TextLines(git.Out("git diff --name-status main dev")).size()) << flag;
    }
}

TEST_F(GraphDiff2, HeadersCarryBlobPrefixes) {
    RunResult r = Diff2({mainArg, devArg});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // The two blob prefixes differ here, while for b.txt below they are equal because both
    // branches hold the same blob.
    const std::string content = "==== //repo/r/a.txt" + Short("main", "a.txt") + " (text) - //repo/r/a.txt" +
                                Short("dev", "a.txt") + " (text) ==== content";
    const std::string same = "==== //repo/r/b.txt" + Short("main", "b.txt") + " (text) - //repo/r/b.txt" +
                             Short("dev", "b.txt") + " (text) ==== identical";
    for (const std::string &m : {content, same}) EXPECT_TRUE(r.HasMessage(m)) << m << "\n" << r.AllText();
    // One-sided headers name their blob too; the left-only one ends in
    // three "=".
    const std::vector<std::string> lines = TextLines(r.AllText());
    const std::string leftOnly = "==== //repo/r/gone.txt" + Short("main", "gone.txt") + " - <none> ===";
    // Compared as a whole line, so a fourth "=" at the end would fail where a substring search
    // would not notice.
    EXPECT_NE(std::find(lines.begin(), lines.end(), leftOnly), lines.end()) << leftOnly << "\n" << r.AllText();
    // The difference follows the content header.
    const std::string printed = PrintedOutput(r);
    EXPECT_NE(printed.find(content + "\n2c2"), std::string::npos) << printed;

    // "< none >" up to api 56, "<none>" above.
    for (int level : {56, 57}) {
        // A new client for each level, with the level set before it is spawned.
        TestClient other;
        other.SetLevel(level);
        ASSERT_TRUE(Spawn(other));
        other.SetVar("client", "ws");
        RunResult o = other.Run("user-diff2", {}, {mainArg, devArg});
        // Only the placeholder's spelling depends on the level; the right side keeps its blob
        // prefix in both.
        const std::string none =
            (level > 56 ? "==== <none> - //repo/r/d/new.txt" : "==== < none > - //repo/r/d/new.txt") +
            Short("dev", "d/new.txt") + " ====";
        EXPECT_TRUE(o.HasMessage(none)) << level << "\n" << o.AllText();
    }
}

TEST_F(GraphDiff2, QuietAndUnified) {
    // -q: the headers of the differing files only, no differences.
    RunResult q = Diff2({"-q", mainArg, devArg});
    EXPECT_EQ(q.AllText().find("identical"), std::string::npos) << q.AllText();
    EXPECT_EQ(PrintedOutput(q).find("2c2"), std::string::npos) << q.AllText();
    EXPECT_NE(q.AllText().find("==== content"), std::string::npos) << q.AllText();

    // -u: the header pair and a difference patch applies.
    RunResult u = Diff2({"-u", mainArg, devArg});
    ASSERT_TRUE(u.Released()) << u.Describe();
    const std::string printed = PrintedOutput(u);
    // The tab ends the path; whatever follows it on the header line is left unchecked.
    const size_t at = printed.find("--- //repo/r/a.txt\t");
    ASSERT_NE(at, std::string::npos) << printed;
    EXPECT_NE(printed.find("+++ //repo/r/a.txt\t", at), std::string::npos) << printed;
    // A file present on one side only contributes no unified text.
    EXPECT_EQ(printed.find("gone.txt"), std::string::npos) << printed;
    // Taking everything up to the end works because a.txt is the only file whose content differs
    // between the branches, so one patch is all that follows.
    const std::string patchFile = tmp.Write("a.diff", printed.substr(at));
    const std::string old = tmp.Write("a.txt", git.Out("git show main:a.txt") + "\n");
    ASSERT_EQ(RunShell("patch -s '" + old + "' '" + patchFile + "'"), 0) << printed;
    // The patched copy must read a, B, c, d, e, which is dev's version, with the final newline
    // that Out strips put back.
    EXPECT_EQ(ReadFileBytes(old), git.Out("git show dev:a.txt") + "\n");
}

TEST_F(GraphDiff2, EmptyMessages) {
    for (int level : {66, 67}) {
        TestClient other;
        other.SetLevel(level);
        ASSERT_TRUE(Spawn(other));
        other.SetVar("client", "ws");
        // A tree compared with itself has only identical files, and -q removes those, so nothing
        // is left to report but the empty message.
        RunResult r = other.Run("user-diff2", {}, {"-q", mainArg, mainArg});
        // The wording changes between levels 66 and 67, and the message names the argument as it
        // was typed.
        const std::string want = mainArg + (level > 66 ? " - no differing files." : " - no file(s) to diff.");
        EXPECT_TRUE(r.HasMessage(want)) << level << "\n" << r.Describe();
        EXPECT_EQ(r.AllText().find("===="), std::string::npos) << r.AllText();
    }
    // Without -q the same trees list their identical files.
    RunResult all = Diff2({mainArg, mainArg});
    EXPECT_NE(all.AllText().find("==== identical"), std::string::npos) << all.AllText();
    // Listing identical files is plain information, not a warning or an error.
    EXPECT_EQ(all.WorstSeverity(), 1) << all.AllText();
}

}   // namespace
