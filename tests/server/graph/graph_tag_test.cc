// The graph command's tag word through q9d: tag objects git accepts,
// lightweight tags, moving and deleting them, their history, names git
// refuses and who may do what.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/testclient.h"
#include "lbr/gitgraph.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

using namespace kit;

namespace {

// The Tag helper passes this repository without its .git suffix, while the rows written directly
// to the tables and the workspace views use the full name.
const char *Repo = "//repo/r.git";

// Every test starts from the same state: a source repository made by real git, loaded into the
// server twice, with three tags already present. Commands go through the server, and the same
// GitWork then supplies the expected ids and judges the objects the server wrote.
struct GraphTagCmd : FormServer {
    GitWork git;
    ScratchDir ws{"q9tagws"};

    // The protect row object is reused, so ann's row keeps the host and path set for tester and
    // differs in sequence, user and level. The one graph permission row names r.git and ann, which
    // is what separates the two repositories in the workspace test.
    void Configure() override {
        Depot("repo", 7);
        DmrProtect p;
        p.PRuser.Set("tester");
        p.PRhost.Set("*");
        p.PRperm = 255;
        p.PRdfile.Set("//...");
        PutRow(TBL_PROTECT, &p);
        p.PRseq = 1;
        p.PRuser.Set("ann");
        p.PRperm = 31;
        PutRow(TBL_PROTECT, &p);
        DmrGraphPerm g;
        g.GPname.Set("repo");
        g.GPrepo.Set(Repo);
        g.GPref.Set("*");
        g.GPtype = 1;
        g.GPuser.Set("ann");
        g.GPperm = 1;
        PutRow(TBL_GRAPHPERM, &g);
        git.Commit("a.txt", "alpha\n", "one");
        git.Commit("d/b.txt", "beta\n", "two");
        // All three tags name the first commit, so later tests expect main~1 as their id and a
        // count of three wherever no other tag is left. They must exist before the loads below
        // copy the source.
        git.Out("git tag old HEAD~1 && git tag old2 HEAD~1 && git tag old3 HEAD~1");
        LoadGraphRepo(*this, git.GitDir(), Repo, "refs/heads/main", root.Dir());
        // A second repository with the same tags, which ann may not read.
        LoadGraphRepo(*this, git.GitDir(), "//repo/s.git", "refs/heads/main", root.Dir());
    }
    // Arguments follow the fixed repository option, so a test passes just the flags, name and
    // target. With user left null no user variable is sent, and the tests then see the action
    // recorded under tester.
    RunResult Tag(const std::vector<std::string> &args, const char *user = nullptr, bool tagged = true) {
        WireVars vars;
        if (tagged) vars.emplace_back("tag", "");
        if (user) vars.emplace_back("user", user);
        std::vector<std::string> all = {"tag", "-n", "//repo/r"};
        all.insert(all.end(), args.begin(), args.end());
        return c.Run("user-graph", vars, all);
    }
    // The single quotes keep the shell from interpreting revisions such as main^{tree}.
    std::string Id(const std::string &rev) { return git.Out("git rev-parse '" + rev + "'"); }
    // The stored body of an object, written into a copy of the source.
    std::string Export(const std::string &id) {
        // Ids are stored in binary, so each row's id is formatted as hex before it is compared
        // with the wanted one.
        for (auto &row : Rows<DmrObject>(TBL_OBJECT)) {
            GraphSha s;
            s.Set(row.OBsha);
            StrBuf hex;
            s.Fmt(hex);
            if (hex != id.c_str()) continue;
            ws.Write("obj", std::string(row.OBdata.Text(), (size_t)row.OBdata.Length()));
            // Git parses the body as a tag and computes the id itself, so getting the same id back
            // shows that the stored bytes are exactly what the id was made from. The -w also
            // leaves the object in the source for cat-file and fsck.
            return git.Out("git hash-object -t tag -w '" + ws.Path("obj") + "'");
        }
        // An object that was not found gives an empty id, which fails the caller's comparison with
        // the real one.
        return "";
    }
};

TEST_F(GraphTagCmd, AnnotatedTagsGitAccepts) {
    // One target each of commit, tree and blob, since an annotated tag records the type of what it
    // names. The id prefix in the name keeps the three tags apart.
    for (const std::string &target : {Id("main"), Id("main^{tree}"), Id("main:a.txt")}) {
        const std::string name = "ann-" + target.substr(0, 6);
        RunResult r = Tag({"-c", "made here\n", name, target});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage("Tag refs/tags/" + name + " saved.")) << r.AllText();
        RunResult shown = Tag({"-o", name});
        ASSERT_TRUE(shown.Released()) << shown.Describe();
        ASSERT_EQ(shown.records.size(), 1u);
        const TaggedRecord &t = shown.records[0];
        EXPECT_EQ(t.Value("targetSha"), target);
        EXPECT_EQ(t.Value("targetType"), git.Out("git cat-file -t " + target));
        EXPECT_EQ(t.Value("author"), "tester");
        EXPECT_EQ(t.Value("desc"), "made here\n");
        EXPECT_FALSE(t.Value("date").empty());
        EXPECT_EQ(t.Value("tag"), name);
        // git takes the object as it is, and fsck finds nothing to say.
        EXPECT_EQ(Export(t.Value("sha")), t.Value("sha"));
        const std::string printed = git.Out("git cat-file -p " + t.Value("sha"));
        EXPECT_NE(printed.find("type " + t.Value("targetType") + "\n"), std::string::npos) << printed;
        // A ref in the source makes the tag object reachable, so the fsck after the loop also
        // follows it to its target.
        git.Out("git update-ref refs/tags/" + name + " " + t.Value("sha"));
    }
    // Errors are merged into the output, so even a warning makes the comparison with the empty
    // string fail.
    EXPECT_EQ(git.Out("git fsck --strict --no-dangling 2>&1"), "");
}

TEST_F(GraphTagCmd, LightweightTagsMoveAndGo) {
    const std::string a = Id("main~1"), b = Id("main");
    RunResult made = Tag({"light", a});
    ASSERT_TRUE(made.Released()) << made.Describe();
    RunResult again = Tag({"light", b});
    EXPECT_TRUE(again.HasMessage("Reference refs/tags/light already has a value; specify -f to force the new value."))
        << again.AllText();
    // Moving asks write-ref, making asks create-ref, deleting delete-ref.
    const struct {
        std::vector<std::string> args;
        const char *word;
    } refusals[] = {
        {{"-f", "light", b}, "write-ref"},
        {{"other", b}, "create-ref"},
        {{"-d", "light"}, "delete-ref"},
    };
    // Order matters here: light already exists, so forcing it is a move, while other does not, so
    // the same kind of request is a creation. The expected text stops at refs/tags/ because the
    // tag names differ.
    for (const auto &k : refusals) {
        RunResult r = Tag(k.args, "ann");
        EXPECT_TRUE(
            r.HasMessage(std::string("User ann does not have ") + k.word + " privilege for reference refs/tags/"))
            << k.word << "\n"
            << r.AllText();
    }
    RunResult moved = Tag({"-f", "light", b});
    ASSERT_TRUE(moved.Released()) << moved.Describe();
    // The full reference name is accepted as well as the short one used above.
    RunResult shown = Tag({"refs/tags/light"});
    ASSERT_EQ(shown.records.size(), 1u) << shown.Describe();
    EXPECT_EQ(shown.records[0].Value("sha"), b);
    EXPECT_EQ(shown.records[0].Value("targetType"), "commit");
    RunResult gone = Tag({"-d", "light"});
    EXPECT_TRUE(gone.HasMessage("Tag refs/tags/light deleted.")) << gone.AllText();
    EXPECT_TRUE(Tag({"-d", "light"}).HasMessage("No such tag refs/tags/light"));
    EXPECT_TRUE(Tag({"light"}).HasMessage("No such tag refs/tags/light"));

    RunResult two = Tag({"-l", "-m", "2"});
    ASSERT_TRUE(two.Released()) << two.Describe();
    EXPECT_EQ(two.records.size(), 2u);
    // Just the three loaded tags remain: light was deleted, and ann's refused attempt did not
    // create other.
    EXPECT_EQ(Tag({"-l"}).records.size(), 3u);

    // The history of it all, under the user.
    RunResult hist = c.Run("user-graph", {{"tag", ""}}, {"ref-hist", "-n", "//repo/r", "-r", "refs/tags/light"});
    ASSERT_TRUE(hist.Released()) << hist.Describe();
    std::vector<std::string> actions;
    for (const TaggedRecord &t : hist.records) {
        actions.push_back(t.Value("action"));
        EXPECT_EQ(t.Value("user"), "tester");
    }
    // Sorting makes the check independent of the order in which history is listed. Exactly three
    // entries also means that the unforced second attempt and ann's refusals left no trace.
    std::sort(actions.begin(), actions.end());
    EXPECT_EQ(actions, (std::vector<std::string>{"create", "delete", "update"}));
}

TEST_F(GraphTagCmd, NamesGitRefusesAndValuesNotStored) {
    const struct {
        const char *name, *message;
    } names[] = {
        {"a..b", "Invalid substring '..' in reference."},
        {"x y", "Invalid character ' ' in reference."},
        {"x~1", "Invalid character '~' in reference."},
        {"v1.lock", "Invalid substring '.lock' in reference."},
    };
    for (const auto &k : names) {
        EXPECT_TRUE(Tag({k.name, Id("main")}).HasMessage(k.message)) << k.name;
        // Without a target the command looks a tag up, yet the complaint is still about the name
        // and not that no such tag exists.
        EXPECT_TRUE(Tag({k.name}).HasMessage(k.message)) << k.name;
    }
    EXPECT_EQ(Tag({"-l"}).records.size(), 3u);
    // Forty sevens form a well-shaped id that no object here has, so the name passes and the
    // missing target is what gets refused.
    RunResult none = Tag({"nothing", std::string(40, '7')});
    EXPECT_TRUE(none.HasMessage(
        "Reference refs/tags/nothing specifies a non-existent commit 7777777777777777777777777777777777777777."))
        << none.Describe();
    EXPECT_TRUE(Tag({"nothing"}).HasMessage("No such tag refs/tags/nothing"));
}

TEST_F(GraphTagCmd, TagsOfTheReposTheWorkspaceMaps) {
    // The form is queued before the command that reads it with -i. A failed ASSERT_TRUE returns
    // from this lambda alone, not from the test, and needs the lambda to return void.
    auto workspace = [&](const std::string &view) {
        c.QueueForm("Client: ws\nRoot: " + ws.Path("w") + "\nView:\n" + view);
        RunResult r = c.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Client ws saved.") || r.HasMessage("Client ws not changed.")) << r.AllText();
    };
    // No repository option is given, so the choice of repositories comes from the view of client
    // ws.
    auto tags = [&](const std::vector<std::string> &args, const char *user) {
        std::vector<std::string> all = {"tags"};
        all.insert(all.end(), args.begin(), args.end());
        return c.Run("user-graph", {{"tag", ""}, {"client", "ws"}, {"user", user}}, all);
    };
    const char *noRepos =
        "Client ws specifies no repos to sync. Please check the RepoView value in the client spec "
        "to ensure that it describes the appropriate set of repos.";
    // No workspace yet, then one that maps no repository.
    EXPECT_TRUE(tags({}, "tester").HasMessage(noRepos)) << tags({}, "tester").AllText();
    workspace("\t//repo/other/... //ws/other/...\n");
    EXPECT_TRUE(tags({}, "tester").HasMessage(noRepos));

    workspace("\t//repo/r.git/... //ws/r/...\n\t//repo/s.git/... //ws/s/...\n");
    const struct {
        const char *user;
        std::vector<std::string> args;
        std::vector<std::string> repos;   // of the records, in order
    } cases[] = {
        {"tester",
         {},
         {"//repo/r.git", "//repo/r.git", "//repo/r.git", "//repo/s.git", "//repo/s.git", "//repo/s.git"}},
        {"tester", {"-m", "2"}, {"//repo/r.git", "//repo/r.git", "//repo/s.git", "//repo/s.git"}},
        // ann reads r only: s is left out without a word.
        {"ann", {}, {"//repo/r.git", "//repo/r.git", "//repo/r.git"}},
    };
    // The -m limit counts per repository: with 2, three tags in each of two repositories give 2 +
    // 2 = 4 records, not 2. Comparing whole vectors checks the grouping by repository as well as
    // the count.
    for (const auto &k : cases) {
        RunResult r = tags(k.args, k.user);
        ASSERT_TRUE(r.Released()) << k.user << "\n" << r.Describe();
        std::vector<std::string> repos;
        for (const TaggedRecord &t : r.records) {
            repos.push_back(t.Value("repo"));
            EXPECT_EQ(t.Value("type"), "tag");
            EXPECT_EQ(t.Value("sha"), Id("main~1"));
        }
        EXPECT_EQ(repos, k.repos) << k.user;
    }
    RunResult one = tags({"-o"}, "ann");
    ASSERT_FALSE(one.records.empty()) << one.Describe();
    EXPECT_EQ(one.records[0].Value("name"), "refs/tags/old");
}

}   // namespace
