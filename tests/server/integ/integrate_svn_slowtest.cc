// Which files an integrate touches, against Subversion: a seeded history
// of a 300-file tree (edits, adds and deletes on //depot/main after the
// branch, edits of other files on //depot/rel) replayed in a Subversion
// repository, one commit per change. "integrate -n" of main into rel lists
// exactly the files "svn merge --dry-run ^/trunk" lists in a working copy
// of the branch: integrate for "U" and "G", branch for "A", delete for
// "D"; the same for single changes (@=N against -c N), and for a second
// round after a first merge of only adds and deletes, submitted and
// committed on both sides.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "tests/server/form_helper.h"

using kit::RunResult;

namespace {

struct Change {
    int change = 0, svnRev = 0;
    std::string kind;
};

struct IntegrateSvnTest : FormServer {
    ScratchDir ws{"q9intsvn"}, svn{"q9intsvn-repo"};
    std::string url, trunk, branch;
    std::mt19937 rng{11};
    std::map<std::string, int> edits;   // main's live files and their edit counts
    std::map<std::string, int> relEdits;
    std::vector<Change> changes;
    int added = 0;

    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "t-ws");
        c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        Ok(c.Run("user-client", {}, {"-i"}));
        url = "file://" + svn.Path("repo");
        trunk = svn.Path("trunk");
        branch = svn.Path("rel");
        ASSERT_EQ(RunShell("svnadmin create " + svn.Path("repo")), 0);
    }
    void Ok(const RunResult &r) {
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    }
    std::string Svn(const std::string &args) {
        std::string out;
        EXPECT_EQ(RunShell("svn --non-interactive " + args + " 2>&1", &out), 0) << args << "\n" << out;
        return out;
    }
    // Edit k of a file owns its line 2k.
    static std::string Text(const std::string &file, int count) {
        std::string out;
        for (int i = 1; i <= 21; i++)
            out += (i % 2 == 0 && i / 2 <= count ? file + "e" : "L") + std::to_string(i) + "\n";
        return out;
    }
    void Write(const std::string &dir, const std::string &svnDir, const std::string &file, int count) {
        const std::string path = ws.Path(dir + "/" + file);
        chmod(path.c_str(), 0644);
        ws.Write(dir + "/" + file, Text(file, count));
        WriteFileBytes(svnDir + "/" + file, Text(file, count));
    }
    int Submit() {
        RunResult r = c.Run("user-submit", {}, {"-d", "change"});
        EXPECT_TRUE(r.Released()) << r.Describe();
        ShellOutput("find " + ws.Dir() + " -type f -exec chmod a-w {} +");
        for (const kit::ClientMessage &m : r.messages) {
            const std::string t = m.Text();
            const size_t at = t.rfind("Change ");
            if (t.find("submitted.") != std::string::npos && at != std::string::npos)
                return std::atoi(t.c_str() + at + 7);
        }
        ADD_FAILURE() << "not submitted: " << r.Describe();
        return 0;
    }
    void Commit(const std::string &kind, const std::string &wc) {
        Change ch{Submit(), 0, kind};
        Svn("commit -q " + wc + " -m " + kind);
        ch.svnRev = std::atoi(Svn("info --show-item revision " + url).c_str());
        if (wc == trunk) changes.push_back(ch);
    }
    std::string Pick(const std::map<std::string, int> &from) {
        auto it = from.begin();
        std::advance(it, rng() % from.size());
        return it->first;
    }

    void Start() {
        ShellOutput("mkdir -p " + ws.Path("main") + " " + trunk);
        std::vector<std::string> all;
        for (int i = 0; i < 300; i++) {
            char name[16];
            snprintf(name, sizeof name, "f%03d", i);
            edits[name] = 0;
            Write("main", trunk, name, 0);
            all.push_back("main/" + std::string(name));
        }
        Ok(c.Run("user-add", {}, all));
        Submit();
        Svn("import -q " + trunk + " " + url + "/trunk -m files");
        Ok(c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."}));
        Ok(c.Run("user-sync"));
        Svn("copy -q --parents " + url + "/trunk " + url + "/branches/rel -m branch");
        ShellOutput("rm -rf " + trunk);
        Svn("checkout -q " + url + "/trunk " + trunk);
        Svn("checkout -q " + url + "/branches/rel " + branch);
        // rel edits only files main leaves alone.
        for (int i = 250; i < 300; i++) {
            char name[16];
            snprintf(name, sizeof name, "f%03d", i);
            relEdits[name] = 0;
            edits.erase(name);
        }
    }
    // Changes on main: "edit" one to four files, "add" one to three,
    // "delete" one or two; and edits on rel.
    void MainChange(const std::string &kind) {
        const int n = kind == "edit" ? 1 + rng() % 4 : kind == "add" ? 1 + rng() % 3 : 1 + rng() % 2;
        for (int i = 0; i < n; i++) {
            if (kind == "add") {
                const std::string f = "n" + std::to_string(++added);
                edits[f] = 0;
                Write("main", trunk, f, 0);
                Ok(c.Run("user-add", {}, {"main/" + f}));
                Svn("add -q " + trunk + "/" + f);
            } else if (kind == "delete") {
                const std::string f = Pick(edits);
                edits.erase(f);
                Ok(c.Run("user-delete", {}, {"main/" + f}));
                Svn("rm -q " + trunk + "/" + f);
            } else {
                const std::string f = Pick(edits);
                if (edits[f] >= 10) continue;
                Ok(c.Run("user-edit", {}, {"main/" + f}));
                Write("main", trunk, f, ++edits[f]);
            }
        }
        Commit(kind, trunk);
    }
    void RelChange() {
        const std::string f = Pick(relEdits);
        if (relEdits[f] >= 10) return;
        Ok(c.Run("user-edit", {}, {"rel/" + f}));
        Write("rel", branch, f, ++relEdits[f]);
        Commit("rel", branch);
    }

    // "U f001", "A n2", "D f010" by each side.
    std::set<std::string> Ours(const std::string &source) {
        RunResult r = c.Run("user-integrate", {}, {"-n", source, "//depot/rel/..."});
        EXPECT_TRUE(r.Released()) << r.Describe();
        std::set<std::string> out;
        for (const kit::ClientMessage &m : r.messages) {
            const std::string t = m.Text();
            const size_t dash = t.find(" - ");
            if (t.rfind("//depot/rel/", 0) != 0 || dash == std::string::npos) continue;
            const std::string file = t.substr(12, t.find('#') - 12),
                              action = t.substr(dash + 3, t.find(' ', dash + 3) - dash - 3);
            const char *kind = action.rfind("integrate", 0) == 0 ? "U"
                               : action.rfind("branch", 0) == 0  ? "A"
                               : action.rfind("delete", 0) == 0  ? "D"
                                                                 : "?";
            out.insert(std::string(kind) + " " + file);
        }
        return out;
    }
    std::set<std::string> Theirs(const std::string &flags) {
        Svn("update -q " + branch);
        const std::string text =
            ShellOutput("cd " + branch + " && svn --non-interactive merge --dry-run " + flags + " ^/trunk 2>&1");
        std::set<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (line.size() <= 5 || std::string("UGAD").find(line[0]) == std::string::npos || line[1] != ' ') continue;
            if (line.substr(5) == ".") continue;
            out.insert(std::string(line[0] == 'G' ? "U" : line.substr(0, 1)) + " " + line.substr(5));
        }
        return out;
    }
    // Every single change of main and the whole of main.
    void Compare(const std::string &when) {
        for (const Change &ch : changes)
            ASSERT_EQ(Ours("//depot/main/...@=" + std::to_string(ch.change)), Theirs("-c " + std::to_string(ch.svnRev)))
                << when << ": " << ch.kind << " change " << ch.change;
        const std::set<std::string> ours = Ours("//depot/main/...");
        EXPECT_GT(ours.size(), 3u);
        ASSERT_EQ(ours, Theirs("")) << when;
    }
};

TEST_F(IntegrateSvnTest, TheFilesAMergeTouchesAreTheOnesSubversionMerges) {
    Start();
    ASSERT_FALSE(HasFatalFailure());
    // Adds and deletes only, merged and committed on both sides.
    for (int i = 0; i < 6 && !HasFatalFailure(); i++) MainChange(i % 2 ? "delete" : "add");
    for (int i = 0; i < 3 && !HasFatalFailure(); i++) RelChange();
    Compare("adds and deletes");
    ASSERT_FALSE(HasFatalFailure());
    Ok(c.Run("user-integrate", {}, {"//depot/main/...", "//depot/rel/..."}));
    ASSERT_TRUE(c.Run("user-resolve", {}, {"-at", "//t-ws/..."}).Released());   // may find nothing
    Submit();
    Svn("update -q " + branch);
    std::string merged;
    ASSERT_EQ(RunShell("cd " + branch + " && svn --non-interactive merge -q ^/trunk 2>&1", &merged), 0) << merged;
    Svn("commit -q " + branch + " -m merge");
    changes.clear();
    // The second round: everything.
    for (int i = 0; i < 24 && !HasFatalFailure(); i++) {
        const unsigned pick = rng() % 10;
        if (pick < 5) MainChange("edit");
        else if (pick < 7) MainChange("add");
        else if (pick < 8) MainChange("delete");
        else RelChange();
    }
    Compare("second round");
}

}   // namespace
