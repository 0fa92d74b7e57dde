// The graph command's maintenance words through q9d: fork-repo (with diff,
// the tables and the journal as oracles), verify (with git hash-object and
// sha256sum), submodule and pack-info, and who may run them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

using namespace kit;

namespace {

// Builds two graph repositories from one git history, //repo/v.git with loose objects and
// //repo/r.git packed, and runs the maintenance words on them through the test client. Configure
// seeds the depots, users, rights and rows; a test then calls Graph and compares the reply, the
// table rows and the files under the server root with what git, diff and sha256sum work out on
// their own. Hex turns the binary ids of reference rows into text for that. Steps within a test
// build on earlier ones, so their order counts.
std::string Hex(const unsigned char *sha) {
    StrBuf s;
    Sha1::FmtHex(sha, s);
    return s.Text();
}

const std::string LfsContent = "large file content\n";

struct GraphMaintCmd : FormServer {
    GitWork git;
    // SHA-256 of LfsContent in 64 hex digits, set by Configure. The pointer in big.bin refers to
    // it, but setup stores no such object, so verify reports it missing until the test writes one.
    std::string lfsOid;

    void Configure() override {
        Depot("repo", 7);
        Depot("plain", 0);
        GraphUsers(*this, {"tester", "ann"});
        // ann may read r, nothing more.
        DmrGraphPerm g;
        g.GPname.Set("repo");
        g.GPrepo.Set("//repo/r.git");
        g.GPref.Set("*");
        g.GPtype = 1;
        g.GPuser.Set("ann");
        g.GPperm = 1;
        PutRow(TBL_GRAPHPERM, &g);

        git.Commit("a.txt", "alpha\n", "one");
        git.Commit("d/b.txt", "beta\n", "two");
        // The text goes to printf without its last newline and with an escaped \n instead, so
        // printf makes the newline and the hash covers the same 19 bytes as LfsContent. The oid
        // thus comes from sha256sum and not from the server.
        lfsOid = git.Out("printf '" + LfsContent.substr(0, LfsContent.size() - 1) + "\\n' | sha256sum | cut -c1-64");
        git.Commit("big.bin",
                   "version https://git-lfs.github.com/spec/v1\noid sha256:" + lfsOid + "\nsize " +
                       std::to_string(LfsContent.size()) + "\n",
                   "three");
        // A second reference, on the commit "two", so that a fork has more than the branch to
        // copy.
        git.Out("git tag v1 HEAD~1");
        // v: the same objects, loose, for the damage checks (before r's
        // repack packs them).
        ShellOutput("mkdir -p '" + root.Path("repo/v.git/objects") + "' && cp -r '" + git.GitDir() + "'/objects/?? '" +
                    root.Path("repo/v.git/objects") + "'/");
        LoadGraphRepo(*this, git.GitDir(), "//repo/v.git", "refs/heads/main");
        LoadGraphRepo(*this, git.GitDir(), "//repo/r.git", "refs/heads/main", root.Dir());
        // A workspace's head and have rows, which a fork leaves behind.
        DmrReference head;
        head.RFrepo.Set("//repo/r.git");
        // The fork test drops this row from the expected references by looking for text that
        // starts with "ws1 ", so the name must change in both places.
        head.RFname.Set("ws1");
        head.RFtype = 3;
        head.RFsymref.Set("refs/heads/main");
        PutRow(TBL_REF, &head);
    }
    // Runs one graph word. A null user sends no user variable, so the connection's own user
    // applies. With tagged, a tag variable is sent, empty because its presence is what counts, and
    // tests can read fields from records.
    RunResult Graph(const std::vector<std::string> &args, const char *user = nullptr, bool tagged = false) {
        WireVars vars;
        if (tagged) vars.emplace_back("tag", "");
        if (user) vars.emplace_back("user", user);
        return c.Run("user-graph", vars, args);
    }
    // name, type and value of each reference of a repository.
    std::vector<std::string> Refs(const std::string &repo) {
        // Rows are kept in table order and not sorted, so comparing two results compares their
        // order too. A repository without references gives an empty list, as the trigger test
        // expects.
        std::vector<std::string> out;
        for (const DmrReference &r : Rows<DmrReference>(TBL_REF))
            if (repo == r.RFrepo.Text())
                out.push_back(std::string(r.RFname.Text()) + " " + std::to_string(r.RFtype) + " " + Hex(r.RFref));
        return out;
    }
    bool HasRepo(const std::string &name) {
        for (const DmrRepo &r : Rows<DmrRepo>(TBL_REPO))
            if (name == r.RPrepo.Text()) return true;
        return false;
    }
    void Trigger(const std::string &script) {
        const std::string path = root.Write("fork.sh", "#!/bin/sh\n" + script);
        chmod(path.c_str(), 0755);
        DmrTrigger t;
        t.TRname.Set("fork");
        t.TRdfile.Set("//repo/...");
        t.TRtrigger = 32;
        t.TRaction.Set((path + " %sourceRepoName% %targetRepoName% %sourceDepot% %targetDepot%").c_str());
        WithDm([&](Dm &dm) {
            DbArray rows(*GetSchemas().trigger);
            rows.New(&t);
            Error e;
            dm.PutTriggerTable(rows, &e);
            // A failed assertion here leaves the lambda and not the calling test, which runs on
            // without its trigger and is still marked failed.
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
};

TEST_F(GraphMaintCmd, ForkCopiesObjectsReferencesAndHistory) {
    // Made for ann, who may read r and, once granted, create repositories.
    ASSERT_EQ(c.Run("user-grant-permission", {}, {"-p", "create-repo", "-u", "ann", "-d", "repo"}).WorstSeverity(), 1);
    RunResult r = Graph({"fork-repo", "-n", "//repo/r", "-t", "//repo/f", "-u", "ann"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // For equal trees diff prints nothing and exits 0, and the shell goes on to echo; a difference
    // gives other output and no "same".
    EXPECT_EQ(ShellOutput("diff -r '" + root.Path("repo/r.git/objects") + "' '" + root.Path("repo/f.git/objects") +
                          "' && echo same"),
              "same\n");
    // Every reference but the workspace's, and nothing else.
    std::vector<std::string> source = Refs("//repo/r.git"), fork = Refs("//repo/f.git");
    source.erase(
        std::remove_if(source.begin(), source.end(), [](const std::string &s) { return s.rfind("ws1 ", 0) == 0; }),
        source.end());
    EXPECT_EQ(fork, source);
    // These are main and v1. The fixed count keeps the comparison above from passing on two empty
    // lists.
    EXPECT_EQ(fork.size(), 2u);
    int history = 0;
    for (const DmrReferenceHistory &h : Rows<DmrReferenceHistory>(TBL_REFHIST)) {
        if (std::string(h.RHrepo.Text()) != "//repo/f.git") continue;
        ++history;
        EXPECT_STREQ(h.RHuser.Text(), "ann");
    }
    // One history row for each copied reference, under ann's name although the command ran as
    // another user: -u decides whose fork it is.
    EXPECT_EQ(history, 2);
    for (const DmrRepo &row : Rows<DmrRepo>(TBL_REPO)) {
        if (std::string(row.RPrepo.Text()) != "//repo/f.git") continue;
        EXPECT_STREQ(row.RPforked.Text(), "//repo/r.git");
        EXPECT_STREQ(row.RPowner.Text(), "ann");
        EXPECT_EQ(row.RPpushed, 1700000000);   // the source's
    }
    // One "pk" note for each file the fork added.
    const std::string journal = root.Read("journal");
    const std::string files = ShellOutput("cd '" + root.Dir() + "' && find repo/f.git/objects -type f | sort");
    int notes = 0;
    for (size_t at = 0; (at = files.find('\n', at)) != std::string::npos; ++at) ++notes;
    EXPECT_EQ(notes, 2);   // the pack and its index
    size_t start = 0;
    for (size_t nl; (nl = files.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string note = "@pk@ @repo@ @//repo/f.git@ 1 @fork-repo@ @" + files.substr(start, nl - start) + "@";
        EXPECT_NE(journal.find(note), std::string::npos) << note << "\n" << journal;
    }

    // A fork of a fork needs -f; then it records its own source.
    RunResult again = Graph({"fork-repo", "-n", "//repo/f", "-t", "//repo/g"});
    EXPECT_TRUE(again.HasMessage("Repo //repo/f was forked from //repo/r. To create a fork of a fork, specify -f."))
        << again.AllText();
    EXPECT_FALSE(HasRepo("//repo/g.git"));
    ASSERT_TRUE(Graph({"fork-repo", "-f", "-n", "//repo/f", "-t", "//repo/g"}).Released());
    EXPECT_EQ(Refs("//repo/g.git"), fork);
}

TEST_F(GraphMaintCmd, ForkRefusals) {
    const struct {
        std::vector<std::string> args;
        // Null runs the case as the connection's user, whose rights suffice, so the refusal comes
        // from the arguments or the repositories. The cases run as ann fail on her rights.
        const char *user;
        const char *message;
    } cases[] = {
        {{"-n", "//repo/r"}, nullptr, " is not a graph depot."},
        {{"-t", "//repo/x"}, nullptr, "Usage: fork-repo [ -u user ] -n repo -t new-repo"},
        {{"-n", "//repo/r", "-t", "//plain/x"}, nullptr, "plain is not a graph depot."},
        {{"-n", "//repo/r", "-t", "//repo/r.git"}, nullptr, "Cannot fork //repo/r to itself."},
        {{"-n", "//repo/nosuch", "-t", "//repo/x"}, nullptr, "Repo '//repo/nosuch' doesn't exist."},
        {{"-n", "//repo/r", "-t", "//repo/v"}, nullptr, "Cannot fork into repo //repo/v because it is not empty."},
        {{"-n", "//repo/r", "-t", "//repo/x"},
         "ann",
         "User ann does not have administrative privileges to create repo //repo/x.git."},
        {{"-n", "//repo/v", "-t", "//repo/x"}, "ann", "does not have administrative privileges"},
        {{"-n", "//repo/r", "-t", "//repo/x", "extra"}, nullptr, "Usage: fork-repo"},
    };
    for (const auto &k : cases) {
        std::vector<std::string> args = {"fork-repo"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        RunResult r = Graph(args, k.user);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.message << "\n" << r.AllText();
        EXPECT_GE(r.WorstSeverity(), 3) << k.message;
    }
    EXPECT_FALSE(HasRepo("//repo/x.git"));
}

TEST_F(GraphMaintCmd, ForkTriggerRunsAfterTheRightsAndCanStopIt) {
    Trigger("echo \"$@\" >> '" + root.Path("ran") + "'\nexit 1\n");
    // Refused for its rights: the trigger never runs.
    RunResult refused = Graph({"fork-repo", "-n", "//repo/r", "-t", "//repo/x"}, "ann");
    EXPECT_TRUE(refused.HasMessage("does not have administrative privileges")) << refused.AllText();
    EXPECT_FALSE(PathExists(root.Path("ran")));
    // A failing trigger leaves no row, no reference and no file.
    RunResult stopped = Graph({"fork-repo", "-n", "//repo/r", "-t", "//repo/x"});
    EXPECT_TRUE(stopped.HasMessage("validation failed")) << stopped.AllText();
    // Exactly one line, from the second command. The script appends, so a run during the refused
    // command would show as an extra line.
    EXPECT_EQ(root.Read("ran"), "//repo/r //repo/x repo repo\n");
    EXPECT_FALSE(HasRepo("//repo/x.git"));
    EXPECT_TRUE(Refs("//repo/x.git").empty());
    EXPECT_FALSE(PathExists(root.Path("repo/x.git")));
}

TEST_F(GraphMaintCmd, VerifyFindsDamagedAndMissingObjects) {
    // Healthy: -q says nothing; without it every blob and the LFS object
    // missing behind the pointer.
    RunResult quiet = Graph({"verify", "-q", "-n", "//repo/r"});
    ASSERT_TRUE(quiet.Released()) << quiet.Describe();
    const std::string blobA = git.Out("git hash-object a.txt"), blobB = git.Out("git hash-object d/b.txt"),
                      pointer = git.Out("git hash-object big.bin");
    // The pointer is fine; its LFS object is not there (listed twice).
    ASSERT_EQ(quiet.messages.size(), 1u) << quiet.AllText();
    // The path splits the 64 digits into 2, 2 and 60: an oid that starts with abcd lies in ab/cd/
    // under its remaining digits.
    EXPECT_TRUE(quiet.HasMessage("/" + lfsOid.substr(0, 2) + "/" + lfsOid.substr(2, 2) + "/" + lfsOid.substr(4) +
                                 " is damaged: actual MISSING!"))
        << quiet.AllText();
    const std::string lfsPath =
        "repo/r.git/objects/lfs/" + lfsOid.substr(0, 2) + "/" + lfsOid.substr(2, 2) + "/" + lfsOid.substr(4);
    ShellOutput("mkdir -p $(dirname '" + root.Path(lfsPath) + "')");
    root.Write(lfsPath, LfsContent);
    EXPECT_EQ(ShellOutput("sha256sum '" + root.Path(lfsPath) + "' | cut -c1-64"), lfsOid + "\n");
    RunResult healthy = Graph({"verify", "-q", "-n", "//repo/r"});
    ASSERT_TRUE(healthy.Released()) << healthy.Describe();
    EXPECT_TRUE(healthy.messages.empty()) << healthy.AllText();
    RunResult listed = Graph({"verify", "-n", "//repo/r"}, nullptr, true);
    ASSERT_EQ(listed.records.size(), 4u) << listed.Describe();
    std::vector<std::string> shas;
    // An LFS object's record carries sha256 and a blob's carries sha, so the field that is present
    // is taken. Sorting both lists keeps the order of records out of the test.
    for (const TaggedRecord &t : listed.records) shas.push_back(t.Value(t.Get("sha256") ? "sha256" : "sha"));
    std::sort(shas.begin(), shas.end());
    std::vector<std::string> expected = {blobA, blobB, pointer, lfsOid};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shas, expected);

    // v holds loose objects: one damaged, one gone.
    const std::string a = "repo/v.git/objects/" + blobA.substr(0, 2) + "/" + blobA.substr(2);
    const std::string b = "repo/v.git/objects/" + blobB.substr(0, 2) + "/" + blobB.substr(2);
    std::string bytes = root.Read(a);
    // Flipping one bit in the middle keeps the file's length, so the object is still found under
    // its name but its bytes no longer give the content that name stands for.
    bytes[bytes.size() / 2] ^= 0x40;
    // git writes loose objects read-only and the copy can carry that mode over, so it is lifted
    // before the write.
    chmod(root.Path(a).c_str(), 0644);
    root.Write(a, bytes);
    ASSERT_EQ(unlink(root.Path(b).c_str()), 0);
    RunResult damaged = Graph({"verify", "-q", "-n", "//repo/v"}, nullptr, true);
    std::vector<std::string> states;
    // Records without a status are passed over. In a record one of sha and sha256 is empty, so
    // joining the two gives the id for a blob and for an LFS object alike.
    for (const TaggedRecord &t : damaged.records)
        if (t.Get("status")) states.push_back(t.Value("sha") + t.Value("sha256") + " " + t.Value("status"));
    std::sort(states.begin(), states.end());
    // The LFS object is missing here as well, because the file written earlier went under r and v
    // has none of its own.
    std::vector<std::string> want = {blobA + " BAD!", blobB + " MISSING!", lfsOid + " MISSING!"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(states, want) << damaged.Describe();
    RunResult text = Graph({"verify", "-q", "-n", "//repo/v"});
    EXPECT_TRUE(text.HasMessage(" is damaged: expected " + blobB + " actual MISSING!")) << text.AllText();
    EXPECT_TRUE(text.HasMessage(" is damaged: expected " + blobA + " actual ")) << text.AllText();
    EXPECT_TRUE(text.HasMessage("BAD!")) << text.AllText();

    // Reading is needed.
    EXPECT_TRUE(Graph({"verify", "-n", "//repo/v"}, "ann").HasMessage("//repo/v.git - access denied."));
    // ann's permission row names r and not v, hence the two answers to the same command.
    EXPECT_TRUE(Graph({"verify", "-n", "//repo/r"}, "ann").Released());
    EXPECT_TRUE(Graph({"verify"}).HasMessage("Usage: verify -n repo"));
    EXPECT_TRUE(Graph({"verify", "-n", "//repo/nosuch"}).HasMessage("Repo '//repo/nosuch' doesn't exist."));
}

TEST_F(GraphMaintCmd, SubmodulesAndPackInfo) {
    // The entries break the usage in turn: -l without -n, -l together with -d, -p without -t, -t
    // without -p, and a stray argument after -l.
    const struct {
        std::vector<std::string> args;
    } usage[] = {
        {{"-l"}},
        {{"-n", "//repo/r", "-l", "-d"}},
        {{"-n", "//repo/r", "-p", "lib"}},
        {{"-n", "//repo/r", "-t", "//repo/v"}},
        {{"-n", "//repo/r", "-l", "x"}},
    };
    for (const auto &u : usage) {
        std::vector<std::string> args = {"submodule"};
        args.insert(args.end(), u.args.begin(), u.args.end());
        EXPECT_TRUE(Graph(args).HasMessage("Usage: submodule -n repo [-p path -t submodule -d -l]")) << u.args[0];
    }
    const std::vector<std::string> add = {"submodule", "-n", "//repo/r", "-p", "lib/x", "-t", "//repo/v"};
    // Writing asks the repository's admin right: ann may only read.
    EXPECT_TRUE(Graph(add, "ann").HasMessage("//repo/r.git - access denied."));
    EXPECT_TRUE(Rows<DmrSubmodule>(TBL_SUBMODULE).empty());
    ASSERT_TRUE(Graph(add).Released());
    ASSERT_TRUE(Graph({"submodule", "-n", "//repo/r", "-p", "ext", "-t", "//repo/v.git"}).Released());
    RunResult listed = Graph({"submodule", "-n", "//repo/r", "-l"}, "ann", true);
    ASSERT_TRUE(listed.Released()) << listed.Describe();
    // ext was added last and is listed first, so the listing goes by path and not by the order of
    // adding.
    EXPECT_EQ(listed.AllText(), "//repo/r ext //repo/v\n//repo/r lib/x //repo/v");
    EXPECT_TRUE(Graph({"submodule", "-n", "//repo/v", "-l"}, "ann").HasMessage("access denied."));
    std::vector<std::string> del = add;
    del.push_back("-d");
    EXPECT_TRUE(Graph(del, "ann").HasMessage("access denied."));
    ASSERT_TRUE(Graph(del).Released());
    ASSERT_EQ(Rows<DmrSubmodule>(TBL_SUBMODULE).size(), 1u);
    EXPECT_STREQ(Rows<DmrSubmodule>(TBL_SUBMODULE)[0].SMpath.Text(), "ext");

    // pack-info counts the ".pack" files, not their indexes.
    auto packs = [&](const char *repo) {
        RunResult r = Graph({"pack-info", "-n", repo}, nullptr, true);
        // A failed check does not leave the lambda, so the return looks for an empty result before
        // it takes the first record.
        EXPECT_EQ(r.records.size(), 1u) << r.Describe();
        return r.records.empty() ? std::string() : r.records[0].Value("fileCount");
    };
    EXPECT_EQ(packs("//repo/r"), "1");
    EXPECT_EQ(packs("//repo/v"), "0");
    // Copies each file under a second name: pack-ab.pack becomes pack-0ab.pack. The glob is
    // expanded before the loop starts, so the copies are not copied again.
    ShellOutput("cd '" + root.Path("repo/r.git/objects/pack") +
                "' && for f in pack-*; do cp $f pack-0${f#pack-}; done");
    // grep counts the names that end in .pack, now 2, and its output ends with a newline, hence
    // the one added on the left.
    EXPECT_EQ(packs("//repo/r") + "\n",
              ShellOutput("ls '" + root.Path("repo/r.git/objects/pack") + "' | grep -c '\\.pack$'"));
    EXPECT_TRUE(Graph({"pack-info", "-n", "//repo/v"}, "ann").HasMessage("access denied."));
    EXPECT_TRUE(Graph({"pack-info"}).HasMessage("Usage: pack-info -n repo"));
}

}   // namespace
