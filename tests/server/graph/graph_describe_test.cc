// describe -n through q9d on repositories pushed with real git: the files
// of each commit against git diff-tree, the differences rebuilt with
// patch, the tagged form and the refusals.
#include <gtest/gtest.h>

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

// One line of git's name-status output, tied to the parent it was compared with. The parent is
// empty for a root commit, and the path is relative to the repository root.
struct Row {
    std::string parent, status, path;
};

// SetUp builds and pushes one repository whose commits differ in shape: first has no parent, edit
// has one, octopus has three. The local clone stays at hand as the reference, so expected rows and
// contents are asked of git rather than written down.
struct GraphDescribe : FormServer {
    ScratchDir work{"q9gdesc"};
    ScratchDir tmp{"q9gdesct"};
    std::unique_ptr<GitFront> front;
    GitWork git;
    std::string first, edit, octopus;

    void Configure() override {
        Depot("repo", 7);
        // Refusals runs as bob and expects the access message, so nothing in this setup may let
        // him read //repo/r.
        GraphUsers(*this, {"tester", "bob"});
    }
    void SetUp() override {
        FormServer::SetUp();
        front = std::make_unique<GitFront>(c, work.Dir());
        git.Out(
            "printf '1\\n2\\n3\\n4\\n5\\n6\\n7\\n' > a.txt && mkdir -p d/e && echo bee > d/b.txt && "
            "echo sea > d/e/c.txt && ln -s a.txt link && printf '#!/bin/sh\\necho hi\\n' > run.sh && "
            "chmod +x run.sh && git add -A && git commit -q -m root");
        first = git.Out("git rev-parse HEAD");
        // Gives four rows in path order: a.txt M, d/b.txt D, n.txt A, run.sh M.
        git.Out(
            "sed -i 's/^3$/three/' a.txt && git rm -q d/b.txt && echo new > n.txt && echo 'echo bye' >> run.sh && "
            "git add -A && git commit -q -m 'edit, delete and add'");
        edit = git.Out("git rev-parse HEAD");
        // x, y and main each touch a different file, so the merge has no conflict. The commit on
        // main is needed: without it main would be an ancestor of x and y, and the merge would not
        // have three parents.
        git.Out(
            "git checkout -q -b x && echo x > x.txt && git add x.txt && git commit -q -m x && "
            "git checkout -q main && git checkout -q -b y && echo 'sea two' >> d/e/c.txt && git commit -q -am y && "
            "git checkout -q main && sed -i 's/^7$/seven/' a.txt && git commit -q -am main && "
            "git merge -q --no-edit x y");
        octopus = git.Out("git rev-parse HEAD");
        // rev-list prints the commit followed by its parents, so four words mean three parents.
        ASSERT_EQ(git.Out("git rev-list --parents -n 1 HEAD | wc -w"), "4");
        PushGitRepo(*this, *front, git, "//repo/r");
    }
    RunResult Describe(const std::vector<std::string> &args, bool tagged = false) {
        WireVars vars;
        if (tagged) vars.emplace_back("tag", "");
        return c.Run("user-describe", vars, args);
    }
    // git's rows of the commit, one block per parent in order: each block
    // opens with the commit's id.
    std::vector<Row> GitRows(const std::string &commit) {
        std::vector<Row> out;
        const std::vector<std::string> parents =
            TextLines(git.Out("git log -1 --format=%P " + commit + " | tr ' ' '\\n'"));
        int block = -1;
        // --root makes a parentless commit list its files as adds, -m compares a merge with each
        // parent in turn, and --no-renames keeps a rename as a delete plus an add, so that Action
        // has a word for it.
        for (const std::string &l :
             TextLines(git.Out("git diff-tree -r --no-renames --root -m --name-status " + commit))) {
            const size_t tab = l.find('\t');
            if (tab == std::string::npos) {
                block++;
                continue;
            }
            // Blocks and parents pair up by position, which holds because the merge here differs
            // from each of its parents. A root commit has a block but no parent and gets an empty
            // string.
            const std::string parent = block >= 0 && block < (int)parents.size() ? parents[(size_t)block] : "";
            out.push_back({parent, l.substr(0, tab), l.substr(tab + 1)});
        }
        return out;
    }
    // Whatever is not A or M becomes a delete, which suffices while the history has no type
    // changes (git's T).
    static std::string Action(const std::string &status) {
        return status == "A" ? "add" : status == "M" ? "edit" : "delete";
    }
};

// Each printed difference, by the header that opens it.
std::vector<std::pair<std::string, std::string>> Sections(const std::string &printed) {
    // The header is the text between the markers, so "==== //repo/r/a.txt (text) ====" yields
    // "//repo/r/a.txt (text)". The body runs to the next header, or to the end of the output for
    // the last one. Both markers are six characters long, counting the newline.
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = printed.find("\n==== ");
    while (at != std::string::npos) {
        const size_t end = printed.find(" ====\n", at);
        const size_t next = printed.find("\n==== ", end);
        const std::string header = printed.substr(at + 6, end - at - 6);
        const size_t body = end + 6;
        out.emplace_back(header, printed.substr(body, next == std::string::npos ? std::string::npos : next - body));
        at = next;
    }
    return out;
}

TEST_F(GraphDescribe, FilesAndDifferencesAgreeWithGit) {
    for (const std::string &commit : {first, edit, octopus}) {
        const std::vector<Row> want = GitRows(commit);
        ASSERT_FALSE(want.empty()) << commit;
        RunResult r = Describe({"-n", "//repo/r", "-a", commit});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(r.WorstSeverity(), 1) << r.AllText();
        const std::string printed = PrintedOutput(r);
        // The rows, one block per parent.
        std::vector<std::string> got, wanted;
        // Only lines between the two headings are rows; the commit's description and the
        // differences must not be collected.
        bool inFiles = false;
        for (const std::string &l : TextLines(printed)) {
            if (l == "Affected files ...") inFiles = true;
            else if (l == "Differences ...") inFiles = false;
            else if (inFiles) got.push_back(l);
        }
        for (const Row &w : want) wanted.push_back("//repo/r/" + w.path + " (" + Action(w.status) + ")");
        EXPECT_EQ(got, wanted) << commit << "\n" << printed;

        // Every difference rebuilds the new blob from its parent's; an add
        // shows its content, a delete its header only.
        const auto sections = Sections(printed);
        // Must stop the test on a mismatch, because the loop indexes sections by the position in
        // want.
        ASSERT_EQ(sections.size(), want.size()) << printed;
        for (size_t i = 0; i < want.size(); i++) {
            const Row &w = want[i];
            // The header goes on with the file type after a space; cutting at the first space
            // leaves the path, as no path here contains one.
            EXPECT_EQ(sections[i].first.substr(0, sections[i].first.find(' ')), "//repo/r/" + w.path);
            // npos means the body holds nothing but newlines, which is what a delete must show.
            const size_t start = sections[i].second.find_first_not_of('\n');
            if (w.status == "D") {
                EXPECT_EQ(start, std::string::npos) << w.path << "\n" << sections[i].second;
                continue;
            }
            const std::string body = start == std::string::npos ? "" : sections[i].second.substr(start);
            // Out returns the text without its final newline, so the comparisons below add it
            // back.
            const std::string blob = git.Out("git cat-file -p " + commit + ":" + w.path);
            if (w.status == "A") {
                if (w.path == "link") continue;   // a symlink's target is not shown as text
                EXPECT_EQ(body, blob + "\n") << w.path;
                continue;
            }
            // The base is the version in this row's own parent, so the same path can be patched
            // from different bases within one merge. patch rewrites the file in place, and it is
            // read back afterwards.
            const std::string old = tmp.Write("old", git.Out("git cat-file -p " + w.parent + ":" + w.path) + "\n");
            const std::string patch = tmp.Write("p.diff", body);
            ASSERT_EQ(RunShell("patch -s '" + old + "' '" + patch + "'"), 0) << w.path << "\n" << body;
            EXPECT_EQ(ReadFileBytes(old), blob + "\n") << w.path;
        }
    }
    // A merge of three parents names each by its first eight digits.
    RunResult m = Describe({"-n", "//repo/r", "-s", octopus});
    // Each id is followed by a blank, the last one too, so the expected text ends in a space.
    std::string merge = "Merge: ";
    for (const std::string &p : TextLines(git.Out("git log -1 --format=%P " + octopus + " | tr ' ' '\\n'")))
        merge += p.substr(0, 8) + " ";
    EXPECT_TRUE(m.HasMessage(merge)) << merge << "\n" << m.AllText();
    EXPECT_TRUE(m.HasMessage("commit " + octopus)) << m.AllText();
    // -s: the files, no differences.
    EXPECT_EQ(PrintedOutput(m).find("Differences ..."), std::string::npos) << m.AllText();
    // x.txt exists only on branch x, so it is an add against the other two parents.
    EXPECT_TRUE(m.HasMessage("//repo/r/x.txt (add)")) << m.AllText();
}

TEST_F(GraphDescribe, TaggedSendsOnePartialPerFile) {
    const std::vector<Row> want = GitRows(edit);
    // The two levels lie on either side of the switch to partial messages; the assembled record
    // must be the same for both.
    for (int level : {83, 80}) {
        TestClient other;
        other.SetLevel(level);
        ASSERT_TRUE(Spawn(other));
        RunResult r = other.Run("user-describe", {{"tag", ""}}, {"-n", "//repo/r", edit});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_EQ(r.records.size(), 1u) << r.Describe();
        const TaggedRecord &t = r.records[0];
        EXPECT_EQ(t.Value("commit"), edit);
        EXPECT_EQ(t.Value("tree"), git.Out("git rev-parse " + edit + "^{tree}"));
        EXPECT_EQ(t.Value("parent0"), first);
        EXPECT_NE(t.Value("desc").find("edit, delete and add"), std::string::npos) << t.Value("desc");
        // File fields carry an index even when there are few of them, so a bare "action" must not
        // appear.
        EXPECT_FALSE(t.Get("action"));
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(t.Value("depotFile" + std::to_string(i)), "//repo/r/" + want[i].path);
            EXPECT_EQ(t.Value("action" + std::to_string(i)), Action(want[i].status));
        }
        // Indexes run from 0 without a gap: four rows use depotFile0 to depotFile3, and depotFile4
        // must be absent.
        EXPECT_FALSE(t.Get("depotFile" + std::to_string(want.size())));
        // Above level 80 there is one partial more than there are files, five for the four rows of
        // edit; at 80 there are none.
        EXPECT_EQ(r.Count("client-FstatPartial"), level > 80 ? (int)want.size() + 1 : 0) << level;
        EXPECT_EQ(r.Count("client-OutputText"), 0);
    }
}

TEST_F(GraphDescribe, Refusals) {
    // An object that exists in the repository but is not a commit, so the refusal is about its
    // type and not about an unknown id.
    const std::string tree = git.Out("git rev-parse HEAD^{tree}");
    // vars go with the single command, which is how one case runs as bob while the others keep the
    // client's own user.
    const struct {
        std::vector<std::string> args;
        WireVars vars;
        std::string message;
    } cases[] = {
        {{"-n", "//repo/r", tree}, {}, "No commit named " + tree},
        {{"-n", "//repo/r", edit}, {{"user", "bob"}}, "//repo/r.git - access denied."},
        // The ordinary describe counts the arguments first.
        {{"-n", "//repo/r"}, {}, "Missing/wrong number of arguments."},
        {{"-n", "//repo/r", edit, first}, {}, "Usage: describe -n repo [-s] commit"},
        {{"-n", "//repo/r", "-m", "3", edit}, {}, "Usage: describe -n repo [-s] commit"},
    };
    for (const auto &k : cases) {
        RunResult r = c.Run("user-describe", k.vars, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.message << "\n" << r.AllText();
        EXPECT_EQ(r.WorstSeverity(), 3) << r.AllText();
    }
}

// The commit object is there, the first changed file's blob is not.
TEST_F(GraphDescribe, MissingBlobIsACommitNotFound) {
    // A repository of its own, as the test destroys part of its storage on the server.
    GitWork g;
    g.Commit("first.txt", "first\n", "one");
    g.Commit("second.txt", "second\n", "two");
    PushGitRepo(*this, *front, g, "//repo/gone");
    // rev-list --objects prints the id first on each line, so filtering on this id drops just the
    // blob; the commit and the tree that refer to it are still packed.
    const std::string blob = g.Out("git rev-parse HEAD:second.txt");
    const std::string pack = ShellOutput("find '" + FormServer::root.Dir() +
                                         "' -type d -path '*gone.git/objects/pack' | head -1 | tr -d '\\n'");
    ASSERT_FALSE(pack.empty());
    // The archive packed again without that blob.
    ASSERT_EQ(
        RunShell("rm -f '" + pack + "'/* && cd '" + g.Path("r") + "' && git rev-list --objects --all | grep -v '^" +
                 blob + "' | cut -d' ' -f1 | git pack-objects -q '" + pack + "/pack' > /dev/null"),
        0);
    const std::string head = g.Out("git rev-parse HEAD");
    // No -a is given: the missing blob of an added file fails the command even without asking for
    // its content.
    RunResult r = Describe({"-n", "//repo/gone", head});
    EXPECT_TRUE(r.HasMessage("Commit '" + head + "' not found in //repo/gone.")) << r.AllText();
    // The commit before it still reads.
    RunResult ok = Describe({"-n", "//repo/gone", "-a", head + "~1"});
    // head~1 contains only first.txt, whose blob was kept in the new pack.
    EXPECT_TRUE(ok.HasMessage("//repo/gone/first.txt (add)")) << ok.AllText();
    EXPECT_NE(PrintedOutput(ok).find("first\n"), std::string::npos) << ok.AllText();
}

// An added Git LFS pointer shows the object it names.
TEST_F(GraphDescribe, AddedLfsPointerShowsItsObject) {
    GitWork g;
    const std::string big = tmp.Write("big.bin", "large content kept as an LFS object\n");
    const std::string pointer = ShellOutput("git lfs pointer --file='" + big + "' 2>/dev/null");
    // Without git lfs installed the pointer is empty, and the offsets taken from it next would be
    // meaningless.
    ASSERT_NE(pointer.find("oid sha256:"), std::string::npos) << pointer;
    // "oid sha256:" is 11 characters long, and a SHA-256 in hex takes 64.
    const std::string oid = pointer.substr(pointer.find("oid sha256:") + 11, 64);
    const std::string id = g.Commit("big.bin", pointer, "lfs");
    PushGitRepo(*this, *front, g, "//repo/l");
    // The git push carried only the pointer as an ordinary blob; the large content reaches the
    // server through this separate upload, filed under the same oid.
    RunResult lfs = c.Run("user-graph", {{"tag", ""}}, {"lfs-push", "-n", "//repo/l", "-i", big, "-r", oid});
    ASSERT_LT(lfs.WorstSeverity(), 2) << lfs.Describe();
    RunResult r = Describe({"-n", "//repo/l", "-a", id});
    const auto sections = Sections(PrintedOutput(r));
    ASSERT_EQ(sections.size(), 1u) << r.AllText();
    EXPECT_EQ(sections[0].first, "//repo/l/big.bin (text)");
    // Compared with the original file, so printing the pointer text would fail here.
    EXPECT_EQ(sections[0].second.substr(sections[0].second.find_first_not_of('\n')), ReadFileBytes(big));
}

}   // namespace
