// Integration against Subversion: a seeded walk of changes on
// //depot/main (edits, adds, deletes), whole merges of main into
// //depot/rel and cherry-picks of one change, replayed in a Subversion
// repository (trunk, a branch copied from it, one commit per change,
// "svn merge ^/trunk" and "svn merge -c N ^/trunk"). After every merge
// round both merged the same files, and an export of the branch equals a
// sync of //depot/rel/... into an empty workspace. Each edit owns a line
// of its own, so no merge conflicts on either side. Q9_SVN_SEED and
// Q9_SVN_STEPS override.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

constexpr int editsPerFile = 40;   // edit k of a file owns its line 4k

struct Change {
    int change = 0, svnRev = 0;
    std::string kind, file;   // "edit", "add" or "delete" of one file
};

struct IntegSvnTest : FormServer {
    ScratchDir ws{"q9isvn"}, empty{"q9isvn-empty"}, svn{"q9isvn-repo"};
    std::string url, trunk, branch;
    std::mt19937 rng;
    std::vector<std::string> log;
    std::map<std::string, std::set<int>> edits;   // main's live files and their edits
    std::map<std::string, int> nextEdit;
    std::vector<Change> changes;   // main's changes after the branch
    std::set<int> merged;          // of those, the ones rel has taken
    int added = 0;

    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "e-ws");
        c.QueueForm("Client: e-ws\nRoot: " + empty.Dir() + "\nView:\n\t//depot/rel/... //e-ws/...\n");
        Ok(c.Run("user-client", {}, {"-i"}));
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
    static std::string Text(const RunResult &r) {
        std::string all;
        for (const kit::ClientMessage &m : r.messages) all += m.Text() + "\n";
        return all;
    }
    std::string Svn(const std::string &args) {
        std::string out;
        EXPECT_EQ(RunShell("svn --non-interactive " + args + " 2>&1", &out), 0) << args << "\n" << out;
        return out;
    }
    int SvnHead() { return std::atoi(Svn("info --show-item revision " + url).c_str()); }
    static std::string Render(const std::string &file, const std::set<int> &e) {
        std::string out;
        for (int i = 1; i <= 4 * editsPerFile + 1; i++)
            out += (i % 4 == 0 && e.count(i / 4) ? file + "e" + std::to_string(i / 4) : "L" + std::to_string(i)) + "\n";
        return out;
    }
    // The file's text in the workspace and in trunk's working copy.
    void Write(const std::string &file) {
        const std::string path = ws.Path("main/" + file), text = Render(file, edits[file]);
        chmod(path.c_str(), 0644);
        ws.Write("main/" + file, text);
        WriteFileBytes(trunk + "/" + file, text);
    }
    int Submit(const std::string &desc) {
        RunResult r = c.Run("user-submit", {}, {"-d", desc});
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
    // A change on main, committed on both sides.
    void Commit(const std::string &kind, const std::string &file) {
        log.push_back(kind + " " + file);
        Change ch{Submit(kind), 0, kind, file};
        Svn("commit -q " + trunk + " -m " + kind);
        ch.svnRev = SvnHead();
        changes.push_back(ch);
    }

    void Start() {
        ShellOutput("mkdir -p " + ws.Path("main") + " " + trunk);
        for (int i = 1; i <= 5; i++) {
            const std::string f = "f" + std::to_string(i);
            edits[f];
            Write(f);
            Ok(c.Run("user-add", {}, {"main/" + f}));
        }
        Submit("files");
        Svn("import -q " + trunk + " " + url + "/trunk -m files");
        Ok(c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."}));
        Ok(c.Run("user-sync"));
        Svn("copy -q --parents " + url + "/trunk " + url + "/branches/rel -m branch");
        ShellOutput("rm -rf " + trunk);
        Svn("checkout -q " + url + "/trunk " + trunk);
        Svn("checkout -q " + url + "/branches/rel " + branch);
    }

    void Edit() {
        auto it = edits.begin();
        std::advance(it, rng() % edits.size());
        const std::string f = it->first;
        const int e = ++nextEdit[f];
        ASSERT_LE(e, editsPerFile);
        Ok(c.Run("user-edit", {}, {"main/" + f}));
        it->second.insert(e);
        Write(f);
        Commit("edit", f);
    }
    void Add() {
        const std::string f = "n" + std::to_string(++added);
        edits[f];
        Write(f);
        Ok(c.Run("user-add", {}, {"main/" + f}));
        Svn("add -q " + trunk + "/" + f);
        Commit("add", f);
    }
    void Delete() {
        if (edits.size() < 3) return;
        auto it = edits.begin();
        std::advance(it, rng() % edits.size());
        const std::string f = it->first;
        edits.erase(it);
        Ok(c.Run("user-delete", {}, {"main/" + f}));
        Svn("rm -q " + trunk + "/" + f);
        Commit("delete", f);
    }

    // rel's live files, by the server.
    std::set<std::string> RelFiles() {
        std::set<std::string> out;
        RunResult r = c.Run("user-files", {{"tag", ""}}, {"//depot/rel/..."});
        for (const kit::TaggedRecord &t : r.records)
            if (t.Value("action").find("delete") == std::string::npos) out.insert(t.Value("depotFile").substr(12));
        return out;
    }
    // The files a "svn merge" touched: its lines "U    f1", "A    n2"...;
    // a property line (a blank first column) changes none, and a file
    // added and then deleted by the ranges of one merge is not there.
    static std::set<std::string> SvnTouched(const std::string &out) {
        std::set<std::string> files, addedHere;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line.size() <= 5 || std::string("UGADC").find(line[0]) == std::string::npos || line[1] != ' ') continue;
            const std::string f = line.substr(5);
            if (f == ".") continue;
            if (line[0] == 'A') addedHere.insert(f);
            if (line[0] == 'D' && addedHere.count(f)) files.erase(f);
            else files.insert(f);
        }
        return files;
    }

    // One round: integrate (a whole merge, or the one change), resolve,
    // submit; the same merge in Subversion; then both sides compared.
    void Round(const Change *pick) {
        const std::string spec = pick ? "//depot/main/...@=" + std::to_string(pick->change) : "//depot/main/...";
        log.push_back("integrate " + spec);
        RunResult r = c.Run("user-integrate", {}, {spec, "//depot/rel/..."});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
        std::set<std::string> ours;
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING)) ours.insert(S(w.WOdfile).substr(12));
        if (!ours.empty()) {
            RunResult am = c.Run("user-resolve", {}, {"-am", "//t-ws/..."});
            ASSERT_TRUE(am.Released() && am.WorstSeverity() < 3) << am.Describe();
            // A branch or delete resolve without a base has no automatic
            // answer: theirs, as Subversion takes it.
            if (Text(c.Run("user-resolve", {}, {"-n", "//t-ws/..."})).find("no file(s) to resolve.") ==
                std::string::npos)
                Ok(c.Run("user-resolve", {}, {"-at", "//t-ws/..."}));
            RunResult left = c.Run("user-resolve", {}, {"-n", "//t-ws/..."});
            ASSERT_NE(Text(left).find("no file(s) to resolve."), std::string::npos) << Text(am) << Text(left);
            Submit("merge");
        }
        Svn("update -q " + branch);
        const std::string out = ShellOutput("cd " + branch + " && svn --non-interactive merge " +
                                            (pick ? "-c " + std::to_string(pick->svnRev) + " " : "") + "^/trunk 2>&1");
        Svn("commit -q " + branch + " -m merge");
        const std::set<std::string> theirs = SvnTouched(out);
        ASSERT_EQ(ours, theirs) << "integrate:\n" << Text(r) << "svn merge:\n" << out;
        // The branch, exported and synced into an empty workspace.
        const std::string exported = svn.Path("export");
        ShellOutput("rm -rf " + exported + " " + empty.Path("*"));
        Svn("export -q " + url + "/branches/rel " + exported);
        c.SetVar("client", "e-ws");
        c.SetWorkspace(empty.Dir());
        Ok(c.Run("user-sync", {}, {"-f", "//depot/rel/..."}));
        c.SetVar("client", "t-ws");
        c.SetWorkspace(ws.Dir());
        std::string diff;
        ASSERT_EQ(RunShell("diff -r " + exported + " " + empty.Dir() + " 2>&1", &diff), 0) << diff;
        if (!pick)
            for (const Change &ch : changes) merged.insert(ch.change);
        else merged.insert(pick->change);
        // Doing it again finds nothing.
        RunResult again = c.Run("user-integrate", {}, {"-n", spec, "//depot/rel/..."});
        ASSERT_NE(Text(again).find("already integrated"), std::string::npos) << Text(again);
    }
    // An edit rel has not taken of a file rel holds. Subversion skips a
    // change to a file the branch lacks, where we would branch it, and
    // calls a deletion of a file whose lines the branch lacks a
    // conflict, where we delete it.
    const Change *CherryPick() {
        const std::set<std::string> rel = RelFiles();
        std::vector<const Change *> open;
        for (const Change &ch : changes)
            if (!merged.count(ch.change) && ch.kind == "edit" && rel.count(ch.file)) open.push_back(&ch);
        return open.empty() ? nullptr : open[rng() % open.size()];
    }

    void Walk(unsigned seed, int steps) {
        rng.seed(seed);
        Start();
        for (int i = 0; i < steps && !HasFatalFailure(); i++) {
            const unsigned pick = rng() % 100;
            if (pick < 50) Edit();
            else if (pick < 60) Add();
            else if (pick < 68) Delete();
            else if (pick < 84) Round(nullptr);
            else if (const Change *ch = CherryPick()) Round(ch);
        }
        if (HasFatalFailure()) {
            std::string taken;
            for (const std::string &l : log) taken += "  " + l + "\n";
            ADD_FAILURE() << "seed " << seed << ", failing after " << log.size() << " steps:\n" << taken;
        }
    }
};

unsigned Env(const char *name, unsigned fallback) {
    const char *v = getenv(name);
    return v && *v ? (unsigned)strtoul(v, nullptr, 10) : fallback;
}

TEST_F(IntegSvnTest, MergesAndCherryPicksAgreeWithSubversion) {
    Walk(Env("Q9_SVN_SEED", 7), (int)Env("Q9_SVN_STEPS", 120));
}

}   // namespace
