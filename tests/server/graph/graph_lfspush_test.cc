// graph lfs-push through q9d, with git lfs and sha256sum as oracles: where
// the object lands, a wrong digest, a repeat, a repository without LFS, a
// repository made by the push, the journal note, the case of the digest,
// and who may push.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "db/dbarray.h"
#include "kit/gitfront.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

using namespace kit;

namespace {

// Raises just the hex letters a to f, which is all a digest needs: "3fa9" becomes "3FA9", and any
// other character, g included, passes unchanged.
std::string Upper(std::string s) {
    for (char &ch : s)
        if (ch >= 'a' && ch <= 'f') ch = (char)(ch - 'a' + 'A');
    return s;
}

// SetUp fills file and oid, and Push and Stored read them, so neither helper is usable earlier.
// content stays in memory to be compared with what the server stored and what lfs-fetch brings
// back.
struct GraphLfsPush : FormServer {
    ScratchDir work{"q9lfs"};
    std::unique_ptr<GitFront> front;
    GitWork git;
    std::string content, file, oid;

    void Configure() override {
        Depot("repo", 7);
        GraphUsers(*this, {"tester", "ann"});
        // The commit has to precede the load, which names refs/heads/main: a git branch has
        // nothing to point to before its first commit.
        git.Commit("a.txt", "alpha\n", "one");
        // r keeps LFS off (its options 0).
        LoadGraphRepo(*this, git.GitDir(), "//repo/r.git", "refs/heads/main", root.Dir());
    }
    void SetUp() override {
        FormServer::SetUp();
        front = std::make_unique<GitFront>(c, work.Dir());
        content = "large content of an LFS object\n";
        file = work.Write("big.bin", content);
        // The pointer git lfs would commit names the object's id.
        const std::string pointer = ShellOutput("git lfs pointer --file='" + file + "' 2>/dev/null");
        const size_t at = pointer.find("oid sha256:");
        EXPECT_NE(at, std::string::npos) << pointer;
        // "oid sha256:" is 11 characters long, so the digest starts at + 11 and runs for 64 hex
        // digits.
        oid = pointer.substr(at + 11, 64);
        // cut keeps the 64 digits and drops the file name, but still ends its line, hence the
        // added newline.
        EXPECT_EQ(ShellOutput("sha256sum '" + file + "' | cut -c1-64"), oid + "\n");
    }
    // The digest is passed apart from the file, so a test can send the same content under a wrong
    // or malformed one. Without a user the variable is left out and the push runs as tester, the
    // name the trigger script logs.
    RunResult Push(const std::string &repo, const std::string &digest, const char *user = nullptr) {
        WireVars vars = {{"tag", ""}};
        if (user) vars.emplace_back("user", user);
        return c.Run("user-graph", vars, {"lfs-push", "-n", repo, "-i", file, "-r", digest});
    }
    // Drops the leading //, adds .git and splits the digest after two and four digits: for
    // //repo/new and a digest starting 12abef the path is repo/new.git/objects/lfs/12/ab/ef and
    // the remaining digits.
    std::string Stored(const std::string &repo) {
        return root.Path(repo.substr(2) + ".git/objects/lfs/" + oid.substr(0, 2) + "/" + oid.substr(2, 2) + "/" +
                         oid.substr(4));
    }
    // Installs a script that appends its arguments to the file "ran", so the file's lines count
    // the runs and its absence proves there was none.
    void Trigger() {
        const std::string path = root.Write("lfs.sh", "#!/bin/sh\necho \"$@\" >> '" + root.Path("ran") + "'\n");
        chmod(path.c_str(), 0755);
        DmrTrigger t;
        t.TRname.Set("lfs");
        t.TRdfile.Set("//repo/...");
        t.TRtrigger = 31;
        t.TRaction.Set((path + " %repoName% %pusher%").c_str());
        WithDm([&](Dm &dm) {
            DbArray rows(*GetSchemas().trigger);
            rows.New(&t);
            Error e;
            dm.PutTriggerTable(rows, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
};

TEST_F(GraphLfsPush, StoresTheObjectUnderItsDigest) {
    Trigger();
    // A repository that is not there is made, with LFS on.
    RunResult r = Push("//repo/new", oid);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    EXPECT_EQ(ReadFileBytes(Stored("//repo/new")), content);
    bool made = false;
    // made stays false when no row has the name as well as when the lowest option bit is clear, so
    // one check covers both.
    for (const DmrRepo &row : Rows<DmrRepo>(TBL_REPO))
        if (std::string(row.RPrepo.Text()) == "//repo/new.git") made = (row.RPoptions & 1) != 0;
    EXPECT_TRUE(made);
    const std::string note = "@pk@ @repo@ @//repo/new.git@ 17 @lfs-push@ @//repo/new.git/objects/lfs/" +
                             oid.substr(0, 2) + "/" + oid.substr(2, 2) + "/" + oid.substr(4) + "@";
    EXPECT_NE(root.Read("journal").find(note), std::string::npos) << note;

    // Again: nothing travels, and the triggers run all the same.
    RunResult again = Push("//repo/new", oid);
    ASSERT_TRUE(again.Released()) << again.Describe();
    EXPECT_TRUE(again.HasMessage("LFS blob " + oid + " already exists.")) << again.AllText();
    EXPECT_EQ(again.Count("client-SendFile"), 0);
    EXPECT_EQ(root.Read("ran"), "//repo/new tester\n//repo/new tester\n");

    // lfs-fetch gives the content back.
    c.SetWorkspace(work.Dir(), false);
    RunResult fetched =
        c.Run("user-graph", {{"tag", ""}}, {"lfs-fetch", "-n", "//repo/new", "-o", work.Path("back"), "-r", oid});
    ASSERT_TRUE(fetched.Released()) << fetched.Describe();
    EXPECT_EQ(ReadFileBytes(work.Path("back")), content);
}

TEST_F(GraphLfsPush, AnUpperCaseDigestNamesTheLowerCaseFile) {
    RunResult r = Push("//repo/up", Upper(oid));
    ASSERT_TRUE(r.Released()) << r.Describe();
    // Stored builds its path from the lower-case oid, so finding the file there shows that the
    // server folded the digest.
    EXPECT_EQ(ReadFileBytes(Stored("//repo/up")), content);
    EXPECT_TRUE(Push("//repo/up", oid).HasMessage("LFS blob " + oid + " already exists."));
}

TEST_F(GraphLfsPush, Refusals) {
    Trigger();
    // The content does not give the digest: no file is left.
    const std::string wrong = std::string(64, 'a');
    // Sixty-four times 'a' is a well-formed digest, so this push gets past the check of the form
    // and fails on the content.
    RunResult bad = Push("//repo/w", wrong);
    EXPECT_TRUE(
        bad.HasMessage("LFS file push failure: content sha was " + oid + " instead of the expected sha " + wrong + "."))
        << bad.AllText();
    // The search asks for files, so directories left by the failed push would not count; a missing
    // repository directory gives empty output too.
    EXPECT_EQ(ShellOutput("find '" + root.Path("repo/w.git") + "' -type f 2>/dev/null"), "");

    // LFS off: refused before any trigger.
    ShellOutput("rm -f '" + root.Path("ran") + "'");
    // "ran" was removed just above because the failed push may have written it; a new one could
    // come only from this push.
    RunResult off = Push("//repo/r", oid);
    EXPECT_TRUE(off.HasMessage("Import of LFS objects is disabled for '//repo/r'.")) << off.AllText();
    EXPECT_FALSE(PathExists(root.Path("ran")));
    EXPECT_FALSE(PathExists(Stored("//repo/r")));

    // One digit short, one digit long, and the right length with letters that are not hex.
    for (const std::string &d : {oid.substr(0, 63), oid + "a", std::string(63, 'g') + "a"}) {
        RunResult r = Push("//repo/w", d);
        EXPECT_TRUE(r.HasMessage(d + " is not a valid SHA-256 value.")) << r.AllText();
        EXPECT_TRUE(r.HasMessage("Usage: lfs-push [ -u user ] -n repo -i /path/to/lfs/file -r sha-256-hash"));
    }
    RunResult noFile = c.Run("user-graph", {}, {"lfs-push", "-n", "//repo/w", "-r", oid});
    EXPECT_TRUE(noFile.HasMessage("Usage: lfs-push")) << noFile.AllText();

    // ann may not make repositories, nor push to one she may only read.
    RunResult create = Push("//repo/a", oid, "ann");
    EXPECT_TRUE(create.HasMessage("User ann does not have administrative privileges to create repo //repo/a."))
        << create.AllText();
    // tester makes the repository first; otherwise ann would be refused for creating it, not for
    // pushing to it.
    ASSERT_TRUE(Push("//repo/new", oid).Released());
    DmrGraphPerm g;
    g.GPname.Set("repo");
    g.GPrepo.Set("//repo/new.git");
    g.GPref.Set("*");
    g.GPtype = 1;
    g.GPuser.Set("ann");
    g.GPperm = 1;
    PutRow(TBL_GRAPHPERM, &g);
    RunResult readOnly = Push("//repo/new", oid, "ann");
    EXPECT_TRUE(readOnly.HasMessage("User ann does not have permission to push LFS files to repo //repo/new."))
        << readOnly.AllText();
}

}   // namespace
