// The graph command through the real q9d against git on the same
// repository: its dispatcher, cat-file, ls-tree, show-ref, rev-list and
// log, and who may run them.
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

using namespace kit;

namespace {

// Rows hold the name with its ".git" ending. The commands below are given "//repo/r", and the
// messages they return use one form or the other, so the expected texts differ in this.
const char *Repo = "//repo/r.git";
// 2023-11-14 22:13:20 UTC. The commit and history dates are offsets from it, apart from one
// history row that lies ahead of the present time.
const int64_t Base = 1700000000;

// Holds one git repository and the same history loaded into the server's tables. A test runs a
// command through the server and compares the answer with git's own.
struct GraphCmd : FormServer {
    GitWork git;
    std::string octopus;

    void Configure() override {
        for (const char *name : {"repo", "depot"}) {
            // The first letter picks the depot type: 'r' for "repo" gives 7, "depot" gets 0.
            Depot(name, *name == 'r' ? 7 : 0);
            DmrDomain d;
            d.DOname.Set(name);
            d.DOtype = 'd';
            PutRow(TBL_DOMAIN, &d);
        }
        // ann and bob have the same write level on //depot and no line for //repo. What separates
        // them on the repository is the graph permission row below, which names ann alone;
        // AccessTable depends on that.
        Protect(0, "tester", 255, "//...");
        Protect(1, "ann", 31, "//depot/...");
        Protect(2, "bob", 31, "//depot/...");
        DmrGraphPerm p;
        p.GPname.Set("repo");
        p.GPrepo.Set(Repo);
        p.GPref.Set("*");
        p.GPtype = 1;
        p.GPuser.Set("ann");
        p.GPperm = 1;
        PutRow(TBL_GRAPHPERM, &p);
        // The git history must be complete before LoadGraphRepo reads it; a commit made later
        // would exist in git but not in the tables.
        MakeHistory();
        History();
        LoadGraphRepo(*this, git.GitDir(), Repo, "refs/heads/main", root.Dir());
        // A client's head and have references.
        DmrReference head, have;
        // The head row refers to a branch by name, while the have row below holds a commit id.
        // Both are named "ws", and "show-ref -a" prints them in these two forms.
        head.RFrepo.Set(Repo);
        head.RFname.Set("ws");
        head.RFtype = 3;
        head.RFsymref.Set("refs/heads/main");
        PutRow(TBL_REF, &head);
        have.RFrepo.Set(Repo);
        have.RFname.Set("ws");
        have.RFtype = 4;
        Sha1::FromHex(StrRef(git.Out("git rev-parse main~1").c_str()), have.RFref);
        PutRow(TBL_REF, &have);
        // No references and no default branch: used for a show-ref without a HEAD record and for
        // an index that cannot be created.
        DmrRepo empty;
        empty.RPrepo.Set("//repo/e.git");
        empty.RPowner.Set("tester");
        PutRow(TBL_REPO, &empty);
    }
    void Protect(int seq, const char *user, int perm, const char *path) {
        DmrProtect p;
        p.PRseq = seq;
        p.PRuser.Set(user);
        p.PRhost.Set("*");
        p.PRperm = perm;
        p.PRdfile.Set(path);
        PutRow(TBL_PROTECT, &p);
    }
    // Reference history rows of two repositories, one of them in the
    // future.
    void History() {
        // By the answers RefHistFilters expects, actions 0 to 3 are create, update, force and
        // delete, and type 2 is a tag. The dates all differ, so each time filter has one right
        // answer.
        const struct {
            const char *repo, *name;
            int type, action;
            const char *user;
            int64_t date;
        } rows[] = {
            {Repo, "refs/heads/main", 0, 0, "tester", Base + 100},
            {Repo, "refs/heads/main", 0, 1, "ann", Base + 200},
            {Repo, "refs/heads/feature", 0, 0, "ann", Base + 150},
            {Repo, "refs/heads/feature", 0, 3, "bob", Base + 300},
            {Repo, "refs/tags/v1", 2, 0, "tester", Base + 250},
            {"//repo/s.git", "refs/heads/main", 0, 2, "bob", Base + 400},
            {"//repo/s.git", "refs/heads/later", 0, 1, "tester", (int64_t)time(nullptr) + 100000},
        };
        for (const auto &k : rows) {
            DmrReferenceHistory h;
            h.RHrepo.Set(k.repo);
            h.RHname.Set(k.name);
            h.RHtype = k.type;
            h.RHaction = k.action;
            h.RHuser.Set(k.user);
            h.RHdate = (int32_t)k.date;
            // Gives each id a recognisable first byte, the low byte of the date. Base is
            // 0x6553F100 and ends in a zero byte, so the tag row at Base + 250 gets 0xfa, the
            // "fa00..." that RefHistFilters looks for.
            h.RHref[0] = (unsigned char)k.date;
            PutRow(TBL_REFHIST, &h);
        }
    }
    // Counts the commits, the octopus merge and the annotated tag. Each takes the next hour, so no
    // two commits share a date and an order by date has no ties.
    int tick = 0;
    // Author and committer get the same date; the first commit is at Base + 3600, 23:13:20 UTC.
    // Author and message stand in single quotes of a shell command, so neither may contain one.
    // --allow-empty lets a commit without staged changes succeed.
    void CommitAs(const std::string &author, const std::string &message, const std::string &extra = "") {
        const std::string when = std::to_string(Base + 3600 * ++tick) + " +0000";
        git.Out("GIT_AUTHOR_DATE='" + when + "' GIT_COMMITTER_DATE='" + when + "' git commit -q --allow-empty " +
                extra + " --author='" + author + "' -m '" + message + "'");
    }
    // Branches, a merge of two and one of three parents, tags of both
    // kinds, a symlink, an executable file and a gitlink.
    void MakeHistory() {
        const char *ann = "Ann Able <ann@example.com>", *bob = "Bob Baker <bob@example.com>";
        // The gitlink "sub" has no repository behind it, so it is written straight into the index
        // with mode 160000 and a made-up id, after "git add -A" has staged the real files.
        git.Out(
            "printf 'a\\n' > a.txt && mkdir -p dir/deep && printf 'b\\n' > dir/b.txt && "
            "printf 'c\\n' > dir/deep/c.txt && printf '#!/bin/sh\\n' > run.sh && chmod +x run.sh && "
            "ln -s a.txt link && git add -A && "
            "git update-index --add --cacheinfo 160000,1234567890123456789012345678901234567890,sub");
        CommitAs(ann, "first");
        // Four commits that each append a line to a.txt, with ann as the author of "main 0" and
        // "main 2" and bob of "main 1" and "main 3". The log tests by author need both.
        for (int i = 0; i < 4; ++i) {
            git.Out("printf '" + std::to_string(i) + "\\n' >> a.txt && git add a.txt");
            CommitAs(i % 2 ? bob : ann, "main " + std::to_string(i));
        }
        // HEAD is "main 3" here, so the lightweight tag v1 lands on "main 1" and feature starts at
        // "main 2".
        git.Out("git tag v1 HEAD~2 && git checkout -q -b feature HEAD~1");
        git.Out("printf 'f\\n' > f.txt && git add f.txt");
        CommitAs(bob, "feature");
        // main~3 is "main 0", so other leaves the main line earlier than feature does.
        git.Out("git checkout -q -b other main~3 && printf 'o\\n' > o.txt && git add o.txt");
        CommitAs(ann, "other");
        // main needs a commit of its own before the merge. Otherwise feature would already contain
        // main's tip, and that tip would not be a separate first parent.
        git.Out("git checkout -q main && printf 'm\\n' > m.txt && git add m.txt");
        CommitAs(ann, "before merge");
        // CommitAs cannot make a merge, so the next hour is taken here by hand.
        const std::string when = std::to_string(Base + 3600 * ++tick) + " +0000";
        git.Out("GIT_AUTHOR_DATE='" + when + "' GIT_COMMITTER_DATE='" + when +
                "' git merge -q --no-edit feature other -m octopus");
        // Read at once, while HEAD is still the merge; its parents are "before merge", feature and
        // other, in that order.
        octopus = git.Out("git rev-parse HEAD");
        git.Out("printf 'g\\n' > g.txt && git add g.txt");
        CommitAs(bob, "after");
        git.Out("git merge -q --no-ff --no-edit feature -m two 2>/dev/null || true");
        // This commit comes after the merge, so the tip of feature is not part of main. find-base
        // and find-branches would have less to tell apart without it.
        git.Out("git checkout -q feature && printf 'f2\\n' >> f.txt && git add f.txt");
        CommitAs(ann, "feature two");
        // An annotated tag is an object of its own, with an id different from its commit's. For a
        // tag, the committer date in the environment sets the tagger's date.
        git.Out("git checkout -q main && GIT_COMMITTER_DATE='" + std::to_string(Base + 3600 * ++tick) +
                " +0000' git tag -a v2 -m 'release two'");
        // A history of its own, sharing nothing with the rest.
        git.Out("git checkout -q --orphan zlone && git rm -rqf --cached . && printf 'z\\n' > z.txt && git add z.txt");
        CommitAs(ann, "lone");
        // "rm --cached" left main's files in the directory as untracked ones, and a plain checkout
        // would refuse to overwrite them; hence -f. It also makes main the current branch again.
        git.Out("git checkout -qf main");
    }

    // Pass tagged as false to read the answer as text messages, as the ls-tree, show-ref and
    // ref-hist tests do. find-base and find-branches give records even then. Without user, the
    // connection's own user applies.
    RunResult Graph(const std::vector<std::string> &args, bool tagged = true, const char *user = nullptr) {
        WireVars vars;
        if (tagged) vars.emplace_back("tag", "");
        if (user) vars.emplace_back("user", user);
        return c.Run("user-graph", vars, args);
    }
    // One value of every record, one per line.
    static std::string Column(const RunResult &r, const char *name) {
        // A record without the field adds nothing, not even an empty line.
        std::string out;
        for (const TaggedRecord &t : r.records)
            if (t.Get(name)) out += t.Value(name) + "\n";
        return out;
    }
    // Puts back the final newline that Out leaves off, so the text compares directly with
    // Column's. Empty output stays empty, equal to a Column of no records.
    std::string Git(const std::string &command) {
        const std::string out = git.Out(command);
        return out.empty() ? out : out + "\n";
    }
};

// Command names are case-sensitive: "Cat-file" is as unknown as "nosuch".
TEST_F(GraphCmd, DispatcherErrors) {
    const struct {
        std::vector<std::string> args;
        std::vector<const char *> messages;
    } cases[] = {
        {{}, {"Missing/wrong number of arguments.", "Usage: see q9 help graph"}},
        {{"Cat-file", "-t", "abcd"}, {"Unknown graph command"}},
        {{"nosuch"}, {"Unknown graph command"}},
        {{"-x", "cat-file"}, {"Invalid option: -x.", "Usage: see q9 help graph"}},
        {{"update-ref", "-n", "//repo/r", "extra"},
         {"Usage: update-ref -n repo [-u user -v] [-r refs... | -F refs...]"}},
    };
    for (const auto &k : cases) {
        RunResult r = Graph(k.args);
        // Each listed message has to appear; others may stand beside them.
        for (const char *m : k.messages) EXPECT_TRUE(r.HasMessage(m)) << m << "\n" << r.AllText();
        EXPECT_TRUE(r.records.empty());
    }
}

TEST_F(GraphCmd, RevListAndLogAreGits) {
    const std::vector<std::string> specs[] = {
        {},     {"main"}, {"feature"},        {"main~2"},           {"feature..main"},
        {"v1"}, {"v2"},   {"main", "^other"}, {"other", "feature"},
    };
    // The specs cover a default start, branches, an ancestor, a range, both kinds of tag, an
    // exclusion and two starting points.
    for (const auto &s : specs) {
        std::vector<std::string> args = {"rev-list", "-n", "//repo/r"};
        std::string gitArgs;
        for (const std::string &a : s) args.push_back(a), gitArgs += " " + a;
        RunResult r = Graph(args);
        ASSERT_TRUE(r.Released()) << gitArgs << r.Describe();
        // The whole text is compared, so the order of the commits counts as well as the set.
        // Without a spec the server starts at its default branch, where git has to be told "main".
        EXPECT_EQ(Column(r, "commit"), Git("git rev-list " + (s.empty() ? std::string("main") : gitArgs))) << gitArgs;
    }
    RunResult r = Graph({"rev-list", "-n", "//repo/r", "-m", "3", "main"});
    EXPECT_EQ(Column(r, "commit"), Git("git rev-list -n 3 main"));

    // The limits fall between commits. "main 2" is at 02:13:20 and "main 3" at 03:13:20, so the
    // lower one starts with "main 3"; "before merge" is at 06:13:20 and the octopus at 07:13:20,
    // so the upper one leaves out the octopus.
    const std::string after = "2023/11/15:02:30:00", before = "2023/11/15:06:30:00";
    const struct {
        std::vector<std::string> options;
        std::string gitOptions;
    } logs[] = {
        {{}, ""},
        {{"-p"}, "--first-parent"},
        {{"-A", after}, "--after='2023-11-15 02:30:00 +0000'"},
        {{"-B", before}, "--before='2023-11-15 06:30:00 +0000'"},
        {{"-u", "Bob"}, "--author=Bob"},
        {{"-N", "2"}, "--min-parents=2"},
        {{"-X", "1"}, "--max-parents=1"},
        {{"-N", "3"}, "--min-parents=3"},
        {{"-m", "4"}, "-n 4"},
        {{"-p", "-u", "Ann", "-X", "1"}, "--first-parent --author=Ann --max-parents=1"},
    };
    for (const auto &k : logs) {
        std::vector<std::string> args = {"log", "-n", "//repo/r"};
        args.insert(args.end(), k.options.begin(), k.options.end());
        // The options come first and the commit last, as for git below.
        args.push_back("main");
        r = Graph(args);
        ASSERT_TRUE(r.Released()) << k.gitOptions << r.Describe();
        EXPECT_EQ(Column(r, "commit"), Git("git log --format=%H " + k.gitOptions + " main")) << k.gitOptions;
    }
    // Starting at the octopus itself, it is the one commit with three parents.
    r = Graph({"log", "-n", "//repo/r", "-N", "3", octopus});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    // The record numbers parents from 0 and git from 1, so parent2 is "^3".
    EXPECT_EQ(r.records[0].Value("parent2"), git.Out("git rev-parse " + octopus + "^3"));

    // Untagged, the three-parent merge names three 8-digit prefixes.
    r = Graph({"log", "-n", "//repo/r", "-m", "1", octopus}, false);
    std::string merge = "Merge:";
    for (int p = 1; p <= 3; ++p)
        merge += " " + git.Out("git rev-parse " + octopus + "^" + std::to_string(p)).substr(0, 8);
    EXPECT_TRUE(r.HasMessage(merge)) << merge << "\n" << r.AllText();

    // -a and -m exclude each other, and the command answers with its usage.
    r = Graph({"log", "-n", "//repo/r", "-a", "-m", "5"});
    EXPECT_TRUE(r.HasMessage("Usage: log -n repo")) << r.AllText();
    // A missing repository brings two messages, the reason and the usage.
    r = Graph({"rev-list"});
    EXPECT_TRUE(r.HasMessage("Usage: rev-list -n repo [ -m N ] [ commit... ]")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Repository name is missing.")) << r.AllText();
    // An id of no commit of the repository.
    r = Graph({"log", "-n", "//repo/r", "1234567890123456789012345678901234567890"});
    EXPECT_TRUE(r.HasMessage("No commit named 1234567890123456789012345678901234567890")) << r.AllText();
    EXPECT_FALSE(r.records.size()) << r.Describe();
}

TEST_F(GraphCmd, LsTreeIsGits) {
    // Turns a line of git's listing into the server's form: "100755 blob <id>" becomes "100755
    // exec <id>", while id and name stay as they are.
    auto gitTypes = [](std::string text) {
        // git's types by mode; ours name executables, links and modules.
        std::istringstream in(text);
        std::string out;
        for (std::string l; std::getline(in, l);) {
            // The mode fills the first six characters and the type starts at the seventh index.
            // The rest is taken from the next space on, because the type's length varies: "blob"
            // has four letters, "commit", which git prints for a gitlink, six.
            const std::string mode = l.substr(0, 6);
            const std::string type = mode == "100755"           ? "exec"
                                     : mode == "120000"         ? "link"
                                     : mode == "160000"         ? "module"
                                     : l.substr(7, 4) == "tree" ? "tree"
                                                                : "blob";
            out += mode + " " + type + l.substr(l.find(' ', 7)) + "\n";
        }
        return out;
    };
    // A commit id and the id of its tree must produce the same listing, so both are tried against
    // "git ls-tree main".
    const std::string head = git.Out("git rev-parse main"), tree = git.Out("git rev-parse main^{tree}");
    const struct {
        std::vector<std::string> args;
        std::string git;
    } cases[] = {
        {{head}, "git ls-tree main"},
        {{tree}, "git ls-tree main"},
        {{"-r", head}, "git ls-tree -r main"},
        {{"-n", "//repo/r"}, "git ls-tree main"},
        {{"-n", "//repo/r", "-r", "v1"}, "git ls-tree -r v1"},
        {{git.Out("git rev-parse main:dir")}, "git ls-tree main:dir"},
    };
    // An id alone finds the tree without a repository. With -n the default branch or a reference
    // name such as "v1" will do, and the id of a subdirectory lists just that directory.
    for (const auto &k : cases) {
        std::vector<std::string> args = {"ls-tree"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        RunResult r = Graph(args, false);
        ASSERT_TRUE(r.Released()) << k.git << r.Describe();
        std::string listed;
        for (const ClientMessage &m : r.messages) listed += m.Text() + "\n";
        EXPECT_EQ(listed, gitTypes(Git(k.git))) << k.git;
    }
    // Tagged and names only: one record of indexed names.
    RunResult r = Graph({"ls-tree", "-r", "--name-only", head});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    std::string names;
    // The fields are name0, name1 and so on; the loop ends at the first number that is missing.
    for (int i = 0; r.records[0].Get("name" + std::to_string(i)); ++i) {
        names += r.records[0].Value("name" + std::to_string(i)) + "\n";
        // --name-only leaves out the other fields of the entry, not just their values.
        EXPECT_FALSE(r.records[0].Get("mode" + std::to_string(i)));
    }
    EXPECT_EQ(names, Git("git ls-tree -r --name-only main"));
    r = Graph({"ls-tree", head});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    // Entries are sorted by name: a.txt is number 0 and the directory dir is number 1. A tree's
    // mode keeps its leading zero.
    EXPECT_EQ(r.records[0].Value("mode0"), "100644");
    EXPECT_EQ(r.records[0].Value("type1"), "tree");
    EXPECT_EQ(r.records[0].Value("mode1"), "040000");

    // --name-only is accepted above with -r and refused here without it. Two ids are one too many.
    const struct {
        std::vector<std::string> args;
        const char *message;
    } errors[] = {
        {{"ls-tree", "--name-only", head}, "Usage: ls-tree"},
        {{"ls-tree"}, "Usage: ls-tree"},
        {{"ls-tree", head, tree}, "Usage: ls-tree"},
        {{"ls-tree", "abcdef12"}, "Tree record not found in db for sha abcdef12."},
        {{"ls-tree", "-n", "//repo/r", "nosuch"}, "Reference nosuch could not be interpreted in repository"},
    };
    for (const auto &k : errors) {
        r = Graph(k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.message << "\n" << r.AllText();
    }
}

TEST_F(GraphCmd, ShowRefIsGitsWithHead) {
    RunResult r = Graph({"show-ref", "-n", "//repo/r"}, false);
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string listed;
    for (const ClientMessage &m : r.messages) listed += m.Text() + "\n";
    // The expected text is git's own listing with the repository put before each line. For v2 git
    // prints the id of the tag object, not of the commit, and the server has to do the same.
    std::string want;
    std::istringstream in(Git("git show-ref"));
    for (std::string l; std::getline(in, l);) want += "//repo/r " + l + "\n";
    // HEAD is not in plain "git show-ref". The server adds it as the last line, with the branch
    // name in place of an id.
    EXPECT_EQ(listed, want + "//repo/r refs/heads/main HEAD\n");

    // The type filter does not remove the HEAD record: after the two tags comes refs/heads/main,
    // which is the name that record carries.
    r = Graph({"show-ref", "-n", "//repo/r", "-t", "tag"});
    EXPECT_EQ(Column(r, "name"), "refs/tags/v1\nrefs/tags/v2\nrefs/heads/main\n");
    EXPECT_EQ(r.records.back().Value("type"), "HEAD");
    // HEAD does not count towards -m: two references and then HEAD make three records.
    r = Graph({"show-ref", "-n", "//repo/r", "-m", "2"});
    EXPECT_EQ(Column(r, "name"), "refs/heads/feature\nrefs/heads/main\nrefs/heads/main\n");
    // -m counts the head and have rows that only -a shows.
    const std::string refs =
        "refs/heads/feature\nrefs/heads/main\nrefs/heads/other\nrefs/heads/zlone\n"
        "refs/tags/v1\nrefs/tags/v2\n";
    // The repository has eight rows: four branches, two tags, the head and the have. With -m 8 all
    // are counted, but without -a the last two are not shown, which leaves six references and
    // HEAD.
    r = Graph({"show-ref", "-n", "//repo/r", "-m", "8"});
    EXPECT_EQ(Column(r, "name"), refs + "refs/heads/main\n");
    // Seven rows are the six references and the head row of "ws"; the have row would be the
    // eighth.
    r = Graph({"show-ref", "-n", "//repo/r", "-m", "7", "-a"});
    EXPECT_EQ(Column(r, "name"), refs + "ws\nrefs/heads/main\n");
    // Number 6 is that head row, following references 0 to 5.
    EXPECT_EQ(r.records[6].Value("symref"), "refs/heads/main");
    r = Graph({"show-ref", "-n", "//repo/r", "-a"}, false);
    EXPECT_TRUE(r.HasMessage("//repo/r ws refs/heads/main")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//repo/r ws " + git.Out("git rev-parse main~1"))) << r.AllText();
    // No default branch, no HEAD record.
    r = Graph({"show-ref", "-n", "//repo/e"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.records.empty()) << r.Describe();
    // A user to check for needs a repository as well.
    r = Graph({"show-ref", "-u", "ann"});
    EXPECT_TRUE(r.HasMessage("Usage: show-ref")) << r.AllText();
}

TEST_F(GraphCmd, CatFileIsGits) {
    const std::string head = git.Out("git rev-parse main"), tag = git.Out("git rev-parse v2");
    // One object of each kind but a blob: a commit, a tree and an annotated tag. Blobs are read
    // further down, with the repository named.
    for (const std::string &id : {head, git.Out("git rev-parse main^{tree}"), tag}) {
        RunResult r = Graph({"cat-file", "-t", id});
        ASSERT_EQ(r.records.size(), 1u) << r.Describe();
        EXPECT_EQ(r.records[0].Value("type") + "\n", Git("git cat-file -t " + id));
        EXPECT_EQ(r.records[0].Value("sha"), id);
    }
    // An abbreviated id is completed, and the record carries the full one. Four digits suffice as
    // long as no other object starts with them, which a change to the history could bring about.
    RunResult r = Graph({"cat-file", "-t", head.substr(0, 4)});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("sha"), head);

    r = Graph({"cat-file", "commit", head});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("tree"), git.Out("git rev-parse main^{tree}"));
    // main's tip is the commit "after", with the octopus as its one parent.
    EXPECT_EQ(r.records[0].Value("parent0"), git.Out("git rev-parse main^1"));
    EXPECT_EQ(r.records[0].Value("author"), "Bob Baker");
    // --author changes the author alone, so the committer is not bob but the identity git was set
    // up with.
    EXPECT_EQ(r.records[0].Value("committerEmail"), "committer@example.com");

    const std::string blob = git.Out("git rev-parse main:dir/b.txt");
    r = Graph({"cat-file", "-n", "//repo/r", "blob", blob});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string text;
    // The content may arrive in several pieces; joined, they must equal the file.
    for (const std::string &t : r.texts) text += t;
    EXPECT_EQ(text, Git("git cat-file -p " + blob));

    // The refusals differ by cause: a malformed id, a well-formed but unknown one, a tree, for
    // which another command is named, a blob without a repository, and a blob the archives do not
    // have.
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"cat-file", "-t", "zz34567890123456789012345678901234567890"}, "Invalid digest string"},
        {{"cat-file", "-t", "1234567890123456789012345678901234567890"},
         "No such object 1234567890123456789012345678901234567890"},
        {{"cat-file", "tree", head}, "For now, please use 'q9 ls-tree <SHA>'"},
        {{"cat-file", "blob", blob}, "Usage: cat-file"},
        {{"cat-file", "-n", "//repo/r", "blob", "1234567890123456789012345678901234567890"},
         "Blob data not found in archives for sha 1234567890123456789012345678901234567890."},
    };
    for (const auto &k : cases) {
        r = Graph(k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.message << "\n" << r.AllText();
        EXPECT_TRUE(r.records.empty()) << k.message;
    }
    // Unlike -t, an unknown commit id is no error here: one record comes back without its commit
    // field.
    r = Graph({"cat-file", "commit", "1234567890123456789012345678901234567890"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_FALSE(r.records[0].Get("commit"));
}

TEST_F(GraphCmd, FindBaseAndBranchesAreGits) {
    const std::vector<std::string> sources = {"feature", "other", "v1", "main", "zlone", "main~3"};
    std::vector<std::string> args = {"find-base", "-n", "//repo/r", "-t", "main"};
    // One call asks for all sources; -s is repeated before each.
    for (const std::string &src : sources) args.push_back("-s"), args.push_back(src);
    RunResult r = Graph(args, false);
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), sources.size()) << r.Describe();
    // The records come in the order of the -s options, one for each source even where no base
    // exists.
    for (size_t i = 0; i < sources.size(); ++i) {
        const TaggedRecord &t = r.records[i];
        EXPECT_EQ(t.Value("source"), sources[i]);
        EXPECT_EQ(t.Value("target"), "main");
        EXPECT_EQ(t.Value("targetSha"), git.Out("git rev-parse main"));
        EXPECT_EQ(t.Value("sourceSha"), git.Out("git rev-parse " + sources[i] + "^{commit}"));
        std::string bases;
        // RunShell rather than Out, because the exit status is needed: git merge-base fails when
        // there is no common ancestor, as for zlone, and the record must then lack baseSha.
        const int status = RunShell("cd '" + git.Path("r") + "' && git merge-base --all main " + sources[i], &bases);
        if (status) {
            EXPECT_FALSE(t.Get("baseSha")) << sources[i];
        } else {
            // --all may print several best bases, while the server names one. Any of git's is
            // accepted.
            EXPECT_NE(bases.find(t.Value("baseSha")), std::string::npos) << sources[i] << ": " << t.Value("baseSha");
        }
    }
    r = Graph({"find-base", "-n", "//repo/r", "-t", "main"});
    EXPECT_TRUE(r.HasMessage("Usage: find-base")) << r.AllText();

    // main~4 is "main 2", the commit feature started from, so feature and main contain it and
    // other, which left at "main 0", does not. zlone is contained by itself alone.
    const std::vector<std::string> targets = {"main~4", "feature", "other", "zlone", "v2"};
    args = {"find-branches", "-n", "//repo/r"};
    args.insert(args.end(), targets.begin(), targets.end());
    r = Graph(args, false);
    ASSERT_TRUE(r.Released()) << r.Describe();
    // Each containing branch with the id its reference holds.
    std::string got, want;
    for (const TaggedRecord &t : r.records)
        got += t.Value("target") + " " + t.Value("branch") + " " + t.Value("branchSha") + "\n";
    // The targets keep the order of the arguments, and within a target the branches keep git's
    // order by name.
    for (const std::string &target : targets) {
        std::istringstream in(Git("git branch --contains " + target + " --format='%(refname) %(objectname)'"));
        for (std::string l; std::getline(in, l);) want += target + " " + l + "\n";
    }
    EXPECT_EQ(got, want);
    // No target is not an error: the command is released with no records.
    r = Graph({"find-branches", "-n", "//repo/r"});
    EXPECT_TRUE(r.Released() && r.records.empty()) << r.Describe();
}

TEST_F(GraphCmd, RefHistFilters) {
    // Formats a time as the command takes it, in the shell's local time zone, and cuts off the
    // newline that date prints.
    auto date = [](int64_t t) {
        std::string out;
        RunShell("date -d @" + std::to_string(t) + " +%Y/%m/%d:%H:%M:%S", &out);
        return out.substr(0, out.size() - 1);
    };
    // Rows are ordered by repository, then reference name, then newest first, which is why
    // "feature delete" at +300 stands before "feature create" at +150. The range from +200 to +250
    // includes both ends, a reversed range is empty, and -m 0 sets no limit.
    const struct {
        std::vector<std::string> options;
        std::string rows;   // "name action" per row, the name's last part
    } cases[] = {
        {{}, "feature delete\nfeature create\nmain update\nmain create\nv1 create\nlater update\nmain force\n"},
        {{"-n", "//repo/r"}, "feature delete\nfeature create\nmain update\nmain create\nv1 create\n"},
        {{"-n", "//repo/r", "-r", "refs/heads/main"}, "main update\nmain create\n"},
        {{"-u", "ann"}, "feature create\nmain update\n"},
        {{"-t", "tag"}, "v1 create\n"},
        {{"-a", "delete"}, "feature delete\n"},
        {{"-s", date(Base + 200), "-e", date(Base + 250)}, "main update\nv1 create\n"},
        {{"-s", date(Base + 250), "-e", date(Base + 200)}, ""},
        {{"-s", "now"}, "later update\n"},
        {{"-m", "1"}, "feature delete\n"},
        {{"-m", "0", "-n", "//repo/s"}, "later update\nmain force\n"},
    };
    for (const auto &k : cases) {
        std::vector<std::string> args = {"ref-hist"};
        args.insert(args.end(), k.options.begin(), k.options.end());
        RunResult r = Graph(args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        std::string got;
        for (const TaggedRecord &t : r.records) {
            const std::string name = t.Value("name");
            // Keeps the last part of the name: "refs/heads/main" becomes "main".
            got += name.substr(name.rfind('/') + 1) + " " + t.Value("action") + "\n";
        }
        std::string shown;
        for (const std::string &o : k.options) shown += o + " ";
        EXPECT_EQ(got, k.rows) << shown;
    }
    RunResult r = Graph({"ref-hist", "-n", "//repo/r", "-t", "tag"}, false);
    ASSERT_EQ(r.messages.size(), 1u) << r.Describe();
    // The printed date has a space where the option takes a colon, at index 10, after
    // "2023/11/14".
    EXPECT_EQ(r.messages[0].Text(),
              "//repo/r fa00000000000000000000000000000000000000 tag refs/tags/v1 create tester " +
                  date(Base + 250).replace(10, 1, " "));
    // An unknown reference type and an unknown action get the same message.
    for (const char *bad : {"-t", "-a"}) {
        r = Graph({"ref-hist", bad, "nosuch"});
        EXPECT_TRUE(r.HasMessage("Invalid reference")) << bad << r.AllText();
    }
}

// The index rows of each commit are the files git diff-tree gives it: the
// added and changed files, of a merge those different from every parent.
TEST_F(GraphCmd, RepoIndexIsGitsDiffTree) {
    // Creating the index goes over the loaded history; the expected rows are then worked out from
    // git alone.
    RunResult r = c.Run("user-repo", {}, {"--create-index", "//repo/r"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const std::string commits = git.Out("git rev-list --all | wc -l");
    std::set<std::string> want;
    std::istringstream in(Git("git rev-list --all"));
    for (std::string id; std::getline(in, id);) {
        // The output is the commit followed by its parents, so the octopus gives four words and
        // three parents, a root commit one word and none.
        const int parents = std::stoi(git.Out("git rev-list --parents -n 1 " + id + " | wc -w")) - 1;
        // For a merge, -c names the files that differ from all parents. For other commits, --root
        // compares the first one with an empty tree so that its files count as added, and the
        // filter leaves out deletions.
        const std::string names =
            parents > 1
                ? Git("git diff-tree -c --name-only --no-commit-id " + id)
                : Git("git diff-tree -r --root --no-renames --no-commit-id --diff-filter=AMT --name-only " + id);
        std::istringstream files(names);
        // The index holds names with a leading slash.
        for (std::string f; std::getline(files, f);) want.insert(id + " /" + f);
    }
    // The count passes through stoi because wc may pad its output with blanks.
    EXPECT_TRUE(r.HasMessage("'//repo/r' - index created, " + std::to_string(std::stoi(commits)) + " commit(s), " +
                             std::to_string(want.size()) + " file(s)."))
        << r.AllText();
    std::set<std::string> got;
    int id = 0;
    for (const DmrGraphIndex &g : Rows<DmrGraphIndex>(TBL_GRAPHINDEX)) {
        StrBuf hex;
        Sha1::FmtHex(g.GIcommitsha, hex);
        got.insert(std::string(hex.Text()) + " " + g.GIname.Text());
        // Remembered for the checks after the drop, where no row may carry this id any longer.
        id = g.GIid;
        StrBuf blob;
        Sha1::FmtHex(g.GIblobsha, blob);
        // The slash is skipped, as git wants a path relative to the top of the tree. For sub this
        // yields the id of the gitlink.
        EXPECT_EQ(std::string(blob.Text()),
                  git.Out("git rev-parse " + std::string(hex.Text()) + ":" + (g.GIname.Text() + 1)));
    }
    EXPECT_EQ(got, want);
    EXPECT_GT(id, 0);
    // A merge's files that differ from one parent only are not its rows.
    EXPECT_EQ(got.count(octopus + " /f.txt"), 0u);

    // A second creation is refused, and the index stays for the drop below. The empty repository
    // gets its message from the missing history, not from a missing row.
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--create-index", "//repo/r"}, "'//repo/r' - index already exists."},
        {{"--create-index", "-d", "//repo/r"}, "Usage: repo [ --create-index | --drop-index ] [ repo ]"},
        {{"--create-index"}, "Usage: repo [ --create-index | --drop-index ] [ repo ]"},
        {{"--create-index", "//repo/nosuch"}, "Repo '//repo/nosuch' doesn't exist."},
        {{"--create-index", "//repo/e"}, "//repo/e.git is empty."},
    };
    for (const auto &k : cases) {
        r = c.Run("user-repo", {}, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.message << "\n" << r.AllText();
    }
    // bob has no right to the repository. His attempt must leave the index as it was, or the drop
    // that follows would find nothing.
    r = c.Run("user-repo", {{"user", "bob"}}, {"--drop-index", "//repo/r"});
    EXPECT_TRUE(r.HasMessage("//repo/r.git - access denied.")) << r.AllText();
    r = c.Run("user-repo", {}, {"--drop-index", "//repo/r"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    for (const DmrGraphIndex &g : Rows<DmrGraphIndex>(TBL_GRAPHINDEX)) EXPECT_NE(g.GIid, id) << g.GIname.Text();
    // A repeated drop reports that there is no index.
    r = c.Run("user-repo", {}, {"--drop-index", "//repo/r"});
    EXPECT_TRUE(r.HasMessage("'//repo/r' - index does not exist.")) << r.AllText();
    // The empty repository keeps the id it was given.
    for (const DmrRepo &p : Rows<DmrRepo>(TBL_REPO))
        if (p.RPrepo == StrRef("//repo/e.git")) { EXPECT_GT(p.RPid, id); }
}

// ann may read the repository, bob may not; neither is a super user.
TEST_F(GraphCmd, AccessTable) {
    const std::string head = git.Out("git rev-parse main");
    // Two kinds of refusal: a command that names no repository asks for the super level, which
    // neither user has, and one that names it asks for a right on that repository. "ls-tree" asks
    // for super even with -n.
    const char *denied = "//repo/r.git - access denied.", *super = "You don't have permission for this operation.";
    const struct {
        std::vector<std::string> args;
        const char *ann;   // null: answered
        const char *bob;
    } cases[] = {
        {{"ls-tree", head}, super, super},
        {{"ls-tree", "-n", "//repo/r"}, super, super},
        {{"cat-file", "-t", head}, super, super},
        {{"cat-file", "-n", "//repo/r", "commit", head}, nullptr, denied},
        {{"show-ref", "-n", "//repo/r"}, nullptr, denied},
        {{"show-ref"}, super, super},
        {{"rev-list", "-n", "//repo/r"}, nullptr, denied},
        {{"log", "-n", "//repo/r"}, nullptr, denied},
        {{"find-base", "-n", "//repo/r", "-t", "main", "-s", "feature"}, nullptr, denied},
        {{"find-branches", "-n", "//repo/r", "main"}, nullptr, denied},
        {{"ref-hist", "-n", "//repo/r"}, nullptr, denied},
        {{"ref-hist"}, super, super},
        // Another user's right lends nothing to a caller not privileged
        // on the repository.
        {{"show-ref", "-n", "//repo/r", "-u", "ann"}, nullptr, denied},
    };
    for (const auto &k : cases) {
        for (const char *user : {"ann", "bob"}) {
            // The first letter of the user name picks the column.
            const char *want = *user == 'a' ? k.ann : k.bob;
            RunResult r = Graph(k.args, true, user);
            std::string line;
            for (const std::string &a : k.args) line += a + " ";
            if (want) {
                EXPECT_TRUE(r.HasMessage(want)) << user << ": " << line << "\n" << r.AllText();
                // A refusal must not come with part of the answer. In the other branch at least
                // one record is required, so an empty answer cannot pass as permission.
                EXPECT_TRUE(r.records.empty()) << user << ": " << line;
            } else {
                EXPECT_TRUE(r.Released()) << user << ": " << line << r.Describe();
                EXPECT_FALSE(r.records.empty()) << user << ": " << line;
            }
        }
    }
}

// A log without -a or -m stops at a thousand commits.
struct GraphLogCap : FormServer {
    GitWork git;
    void Configure() override {
        Depot("repo", 7);
        DmrDomain d;
        d.DOname.Set("repo");
        d.DOtype = 'd';
        PutRow(TBL_DOMAIN, &d);
        // A fast-import stream of 1001 commits, one more than the limit. Each is a second later
        // than the one before it and carries the message "c" and a newline, the two bytes that
        // "data 2" announces.
        std::string stream;
        for (int i = 1; i <= 1001; ++i) {
            stream += "commit refs/heads/main\nmark :" + std::to_string(i) + "\ncommitter C <c@example.com> " +
                      std::to_string(Base + i) + " +0000\ndata 2\nc\n";
            // Marks link each commit to its predecessor; the first has none and becomes the root.
            if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
            stream += "\n";
        }
        // The stream lies beside the repository, so git, which runs inside it, reads it as
        // "../stream".
        ASSERT_TRUE(WriteFileBytes(git.Path("stream"), stream));
        git.Out("git fast-import --quiet < ../stream");
        LoadGraphRepo(*this, git.GitDir(), "//repo/big.git");
    }
};

TEST_F(GraphLogCap, LogStopsAtAThousandWithoutAllOrMax) {
    // A limit given with -m replaces the thousand and may exceed it: 1001 brings all commits, just
    // as -a does.
    const struct {
        std::vector<std::string> options;
        size_t commits;
    } cases[] = {{{}, 1000}, {{"-a"}, 1001}, {{"-m", "1001"}, 1001}, {{"-m", "7"}, 7}};
    for (const auto &k : cases) {
        std::vector<std::string> args = {"log", "-n", "//repo/big"};
        args.insert(args.end(), k.options.begin(), k.options.end());
        RunResult r = c.Run("user-graph", {{"tag", ""}}, args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(r.records.size(), k.commits) << (k.options.empty() ? "" : k.options[0]);
    }
    // rev-list has no such limit and returns all 1001 without an option.
    RunResult r = c.Run("user-graph", {{"tag", ""}}, {"rev-list", "-n", "//repo/big"});
    EXPECT_EQ(r.records.size(), 1001u);
}

}   // namespace
