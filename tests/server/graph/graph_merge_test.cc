// merge of graph branches with a named target ("--repo", "--target") on a
// real q9d, the repository pushed by real git: the merge commit against
// git merge-tree, merge-file and diff3, fast-forwards against git merge
// --ff-only, the squash and octopus texts, and the failures that leave
// the target where it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "lbr/gitgraph.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/graph_workspace_helper.h"

using namespace kit;

namespace {

// Merges branches into a target named on the command line and holds the server's result against
// git's own. Branch and OnMain commit in a work tree, Push sends the commits to the server, and
// Merge runs the command; Completed then cuts the new commit's id out of the reply. Fetched brings
// the repository back into a new bare directory, where InBare lets git check parents, trees,
// messages and file contents. Tests of refusals read the reference before and after, since a
// failed merge must leave the target in place.
struct GraphMergeNamed : GraphWorkspace {
    // Puts the repository and target in front, so a test passes just options and sources and the
    // merge does not depend on a workspace's branch.
    RunResult Merge(const std::vector<std::string> &args) {
        std::vector<std::string> all = {"--repo", "//repo/a", "--target", "main"};
        all.insert(all.end(), args.begin(), args.end());
        return c.Run("user-merge", {}, all);
    }
    // The branch's commit as db.ref holds it.
    std::string Ref(const std::string &name) {
        // Type 0 leaves out rows of other kinds that share the table. A branch that is not found
        // gives an empty string.
        for (const DmrReference &r : Rows<DmrReference>(TBL_REF))
            if (!strcmp(r.RFrepo.Text(), "//repo/a.git") && r.RFtype == 0 && name == r.RFname.Text()) {
                GraphSha id;
                id.Set(r.RFref);
                StrBuf hex;
                id.Fmt(hex);
                return hex.Text();
            }
        return "";
    }
    // A branch from main with its commits, made in the work tree and
    // pushed; the work tree goes back to main.
    std::string Branch(const std::string &name, const std::string &from, const std::string &script) {
        // The steps are joined with &&, so if the script fails there is no commit and no checkout
        // back to main. A script that changes nothing fails too, because git commit refuses an
        // empty commit.
        git.Out("git checkout -q -b " + name + " " + from + " && " + script + " && git add -A && git commit -q -m '" +
                name + " work' && git checkout -q main");
        return git.Out("git rev-parse " + name);
    }
    // Commits on whatever is checked out, so the work tree must be on main, where Branch leaves
    // it. Call it after Branch if the sides should diverge: a branch made later from main would
    // already contain this commit.
    std::string OnMain(const std::string &script) {
        git.Out(script + " && git add -A && git commit -q -m 'main work'");
        return git.Out("git rev-parse main");
    }
    std::string Fetched() {
        // A new directory for each call, fetched1.git, then fetched2.git, so that a check cannot
        // be met by objects an earlier fetch left there.
        const std::string bare = work.Path("fetched" + std::to_string(++fetches) + ".git");
        std::string why;
        EXPECT_TRUE(front->Fetch("//repo/a", bare, &why)) << why;
        return bare;
    }
    std::string InBare(const std::string &bare, const std::string &command) { return front->GitOut(bare, command); }
    static std::string Completed(const RunResult &r) {
        const std::string text = r.AllText(), lead = "Merge completed as ";
        const size_t at = text.find(lead);
        // Empty means that no merge commit was reported. Tests that go on to use the id first
        // assert its 40 digits, since a git command built with an empty id would ask about
        // something else.
        return at == std::string::npos ? "" : text.substr(at + lead.size(), 40);
    }
    int fetches = 0;
};

TEST_F(GraphMergeNamed, MergeCommitIsGitsThreeWayMerge) {
    // Taken before either side commits: this is the fork point, which the file merge further down
    // needs as its base.
    const std::string base = git.Out("git rev-parse main");
    // dev edits, adds and deletes a file; main edits a.txt on a line away from dev's and also
    // b.txt. The merge thus has paths taken from one side, a path dropped, and one put together
    // from both.
    const std::string dev = Branch("dev", "main", "sed -i 's/^one$/ONE/' a.txt && echo new > c.txt && rm d/e.txt");
    const std::string head = OnMain("sed -i 's/^five$/FIVE/' a.txt && echo gamma > b.txt");
    ASSERT_TRUE(Push());
    // Indexing what was pushed comes first, so the rows under the merge's own commit id are left
    // for the merge to write.
    RunResult index = c.Run("user-repo", {}, {"--create-index", "//repo/a"});
    ASSERT_LT(index.WorstSeverity(), 2) << index.Describe();

    RunResult r = Merge({"dev"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const std::string merged = Completed(r);
    ASSERT_EQ(merged.size(), 40u) << r.AllText();
    EXPECT_EQ(Ref("refs/heads/main"), merged);
    EXPECT_EQ(Ref("refs/heads/dev"), dev);

    const std::string bare = Fetched();
    std::string out;
    EXPECT_EQ(front->Git(bare, "git fsck --strict --no-dangling 2>&1", &out), 0) << out;
    EXPECT_EQ(InBare(bare, "git rev-parse main"), merged);
    // Equal tree ids mean equal names, modes and contents all the way down, so this one comparison
    // covers the edited, added and deleted files together.
    EXPECT_EQ(InBare(bare, "git rev-parse " + merged + "^{tree}"),
              InBare(bare, "git merge-tree --write-tree " + head + " " + dev));
    EXPECT_EQ(InBare(bare, "git log -1 --format=%P " + merged), head + " " + dev);
    EXPECT_EQ(InBare(bare, "git log -1 --format=%B " + merged), "Merge into refs/heads/main refs/heads/dev");

    // The one blob both sides changed: what merge-file and diff3 make.
    const std::string dir = work.Path("three/");
    front->Git(bare, "mkdir -p " + dir + " && git show " + base + ":a.txt > " + dir + "base && git show " + head +
                         ":a.txt > " + dir + "ours && git show " + dev + ":a.txt > " + dir + "theirs");
    // With -p the result is printed and the ours file stays as it was, so diff3 below works on the
    // same three inputs. Both tools take them in the order ours, base, theirs.
    const std::string mergeFile = InBare(bare, "git merge-file -p " + dir + "ours " + dir + "base " + dir + "theirs");
    const std::string diff3 = InBare(bare, "diff3 -m " + dir + "ours " + dir + "base " + dir + "theirs");
    EXPECT_EQ(mergeFile, "alpha\nONE\ntwo\nthree\nfour\nFIVE");
    EXPECT_EQ(diff3, mergeFile);
    EXPECT_EQ(InBare(bare, "git show " + merged + ":a.txt"), mergeFile);

    // "graph log" shows the merge as git log of the fetched repository.
    RunResult log = c.Run("user-graph", {{"tag", ""}}, {"log", "-n", "//repo/a", "-m", "1", "main"});
    ASSERT_EQ(log.records.size(), 1u) << log.Describe();
    EXPECT_EQ(log.records[0].Value("commit"), merged);
    EXPECT_EQ(log.records[0].Value("parent0"), head);
    EXPECT_EQ(log.records[0].Value("parent1"), dev);

    // The target's move is in its history, and each new object and the
    // merged blob have their journal note.
    int moves = 0;
    for (const DmrReferenceHistory &h : Rows<DmrReferenceHistory>(TBL_REFHIST)) {
        GraphSha id;
        id.Set(h.RHref);
        StrBuf hex;
        id.Fmt(hex);
        // Counts moves of main to the merge's commit. Rows for earlier positions of main carry
        // other ids and are passed over.
        if (!strcmp(h.RHname.Text(), "refs/heads/main") && merged == hex.Text() && h.RHaction == 1) ++moves;
    }
    EXPECT_EQ(moves, 1);
    const std::string blob = InBare(bare, "git rev-parse " + merged + ":a.txt");
    // The file the merge made is in the repository's graph index.
    int indexed = 0;
    for (const DmrGraphIndex &g : Rows<DmrGraphIndex>(TBL_GRAPHINDEX)) {
        GraphSha c1, b1;
        c1.Set(g.GIcommitsha);
        b1.Set(g.GIblobsha);
        StrBuf ch, bh;
        c1.Fmt(ch);
        b1.Fmt(bh);
        if (merged == ch.Text()) {
            ++indexed;
            EXPECT_STREQ(g.GIname.Text(), "/a.txt");
            EXPECT_EQ(blob, bh.Text());
        }
    }
    // One row, although the merge also took c.txt from dev and b.txt from main. Those blobs are
    // the sides' own; a.txt alone has content that neither side had.
    EXPECT_EQ(indexed, 1);
    const std::string journal = ReadFileBytes(root.Path("journal"));
    const std::string tree = InBare(bare, "git rev-parse " + merged + "^{tree}");
    // The path in the note is the id split after two digits, as git names loose objects: an id
    // that starts with abcd becomes ab/cd with the other 36 digits behind it.
    for (const std::string &id : {merged, tree, blob})
        EXPECT_NE(journal.find("@pk@ @repo@ @//repo/a.git@ 1 @graph-merge@ @//repo/a.git/objects/" + id.substr(0, 2) +
                               "/" + id.substr(2) + "@"),
                  std::string::npos)
            << id;
}

TEST_F(GraphMergeNamed, FastForwardsAsGitDoes) {
    const std::string start = git.Out("git rev-parse main");
    // Both branches start from main, so main can fast-forward to either. Once it stands at ahead,
    // aside is no descendant of it and the two have diverged.
    const std::string ahead = Branch("ahead", "main", "echo more >> b.txt");
    const std::string aside = Branch("aside", "main", "echo side >> d/e.txt");
    ASSERT_TRUE(Push());

    // Preview: nothing moves.
    RunResult r = Merge({"-n", "ahead"});
    EXPECT_TRUE(r.HasMessage("Fast-forward merge of branch refs/heads/main would succeed.")) << r.AllText();
    EXPECT_EQ(Ref("refs/heads/main"), start);

    r = Merge({"--ff-only", "ahead"});
    EXPECT_TRUE(r.HasMessage("Fast-forward merge of branch refs/heads/main to commit " + ahead + ".")) << r.AllText();
    EXPECT_EQ(Ref("refs/heads/main"), ahead);

    // Already contained.
    r = Merge({"ahead"});
    EXPECT_TRUE(r.HasMessage("Nothing to merge")) << r.AllText();

    // Diverged: --ff-only refuses as git merge --ff-only does.
    r = Merge({"--ff-only", "aside"});
    EXPECT_TRUE(r.HasMessage("Reference refs/heads/main may not be set to " + aside +
                             " because that is not a fast-forward update from " + ahead + "."))
        << r.AllText();
    EXPECT_EQ(Ref("refs/heads/main"), ahead);
    std::string out;
    // git must refuse the same step: probe stands at ahead, and a nonzero exit shows that aside
    // cannot be reached from there by a fast-forward.
    EXPECT_NE(front->Git(git.Path("r"), "git checkout -q -b probe ahead && git merge -q --ff-only aside 2>&1", &out), 0)
        << out;
    git.Out("git checkout -q -f main");

    // --no-ff on a fast-forwardable source: a merge commit with the
    // source's tree.
    const std::string later = Branch("later", "ahead", "echo later > l.txt");
    ASSERT_TRUE(Push());
    r = Merge({"--no-ff", "later"});
    const std::string merged = Completed(r);
    ASSERT_EQ(merged.size(), 40u) << r.AllText();
    const std::string bare = Fetched();
    EXPECT_EQ(front->Git(bare, "git fsck --strict --no-dangling 2>&1", &out), 0) << out;
    EXPECT_EQ(InBare(bare, "git log -1 --format=%P " + merged), ahead + " " + later);
    // main stood at ahead, an ancestor of later, so the merge has nothing to add to later's tree.
    // The commit is new while the tree is the same.
    EXPECT_EQ(InBare(bare, "git rev-parse " + merged + "^{tree}"), InBare(bare, "git rev-parse " + later + "^{tree}"));

    // The target given in full names the same branch; a missing one.
    r = c.Run("user-merge", {}, {"--repo", "//repo/a", "--target", "refs/heads/main", "ahead"});
    EXPECT_TRUE(r.HasMessage("Nothing to merge")) << r.AllText();
    // The short name is completed to refs/heads/nope, and the message shows the full form.
    r = c.Run("user-merge", {}, {"--repo", "//repo/a", "--target", "nope", "ahead"});
    EXPECT_TRUE(r.HasMessage("Branch  --target=refs/heads/nope not found.")) << r.AllText();
}

TEST_F(GraphMergeNamed, SquashOctopusAndDescription) {
    const std::string head = git.Out("git rev-parse main");
    const std::string one = Branch("one", "main", "echo 1 > one.txt");
    const std::string two = Branch("two", "main", "sed -i 's/^three$/THREE/' a.txt");
    ASSERT_TRUE(Push());

    RunResult r = Merge({"-n", "one", "two"});
    EXPECT_TRUE(r.HasMessage("Merge of branch refs/heads/main would succeed.")) << r.AllText();
    // The preview moved nothing, so the real merge that follows still has head as its first
    // parent.
    EXPECT_EQ(Ref("refs/heads/main"), head);

    r = Merge({"one", "two"});
    const std::string octopus = Completed(r);
    ASSERT_EQ(octopus.size(), 40u) << r.AllText();
    std::string bare = Fetched(), out;
    EXPECT_EQ(front->Git(bare, "git fsck --strict --no-dangling 2>&1", &out), 0) << out;
    EXPECT_EQ(InBare(bare, "git log -1 --format=%P " + octopus), head + " " + one + " " + two);
    EXPECT_EQ(InBare(bare, "git log -1 --format=%B " + octopus),
              "Merge into refs/heads/main refs/heads/one refs/heads/two");
    // git's own octopus merge of the two gives the same tree.
    git.Out("git checkout -q -b octo " + head + " && git merge -q --no-edit one two && git checkout -q main");
    // Compared by tree and not by commit, because the two commits carry different messages while
    // their contents have to agree.
    EXPECT_EQ(InBare(bare, "git rev-parse " + octopus + "^{tree}"), git.Out("git rev-parse octo^{tree}"));
    EXPECT_EQ(InBare(bare, "git show " + octopus + ":one.txt"), "1");
    EXPECT_EQ(InBare(bare, "git show " + octopus + ":a.txt"), "alpha\none\ntwo\nTHREE\nfour\nfive");

    // Squashed, with a description: one parent and a block per source.
    const std::string three = Branch("three", "main", "echo 3 > three.txt");
    const std::string four = Branch("four", "main", "echo 4 > four.txt");
    ASSERT_TRUE(Push());
    r = Merge({"--squash", "-d", "Both in", "three", "four"});
    const std::string squashed = Completed(r);
    ASSERT_EQ(squashed.size(), 40u) << r.AllText();
    bare = Fetched();
    EXPECT_EQ(front->Git(bare, "git fsck --strict --no-dangling 2>&1", &out), 0) << out;
    // A squash has the old head of main as its sole parent; the sources are named in the message
    // and nowhere in the ancestry.
    EXPECT_EQ(InBare(bare, "git log -1 --format=%P " + squashed), octopus);
    const std::string text = InBare(bare, "git cat-file commit " + squashed);
    // The headers of a commit object end at the first blank line, so the message starts two
    // characters after the position found.
    const std::string body = text.substr(text.find("\n\n") + 2);
    EXPECT_EQ(body.rfind("Both in\n\n*commit " + three + "\nAuthor: ", 0), 0u) << body;
    EXPECT_NE(body.find("\n\n    from refs/heads/three\n\ncommit " + four + "\nAuthor: "), std::string::npos) << body;
    // The last block ends with its blank line too (the output loses one newline).
    const std::string last = "\n\n    from refs/heads/four\n";
    EXPECT_EQ(body.substr(body.size() - last.size()), last) << body;
    EXPECT_EQ(InBare(bare, "git show " + squashed + ":four.txt"), "4");
    EXPECT_EQ(InBare(bare, "git show " + squashed + ":three.txt"), "3");

    // A merge form with -d: the sources follow the "*" after a blank.
    const std::string five = Branch("five", "main", "echo 5 > five.txt");
    ASSERT_TRUE(Push());
    r = Merge({"-d", "Why", "five"});
    const std::string described = Completed(r);
    ASSERT_EQ(described.size(), 40u) << r.AllText();
    bare = Fetched();
    EXPECT_EQ(InBare(bare, "git log -1 --format=%B " + described), "Why\n\n* refs/heads/five");
}

// Each case: the branches made, the source arguments, the message; the
// target never moves.
TEST_F(GraphMergeNamed, ConflictsFailAndMoveNothing) {
    struct Case {
        const char *name;
        // An empty mainScript or secondScript skips that step. The case with two sources leaves
        // main alone, so the sources clash with each other and not with the target, although they
        // edit different lines.
        std::string sourceScript, mainScript, secondScript;
        std::string message;
    } cases[] = {
        {"same line", "sed -i 's/^two$/TWO/' a.txt", "sed -i 's/^two$/Two/' a.txt", "",
         "Merge failed, conflict detected for '//repo/a/a.txt'."},
        {"delete against change", "rm b.txt", "echo changed > b.txt", "",
         "Merge failed, conflict detected for '//repo/a/b.txt'."},
        {"binary", "printf 'x\\000z' > bin.dat", "printf 'w\\000y' > bin.dat", "",
         "Merge failed, non-textual file '//repo/a/bin.dat'"},
        {"two sources, one file", "sed -i 's/^one$/1/' a.txt", "", "sed -i 's/^four$/4/' a.txt",
         "Merge failed, conflict detected for '//repo/a/a.txt'."},
        {"added on both sides", "echo left > new.txt", "echo right > new.txt", "",
         "Merge failed, conflict detected for '//repo/a/new.txt'."},
    };
    int n = 0;
    for (const Case &k : cases) {
        const std::string tag = std::to_string(++n);
        // Checks out main at the commit it already has and does not take it back to the start. The
        // cases build on one another: after the first, line two of a.txt reads "Two", and later
        // sources branch from that.
        git.Out("git checkout -q -B main " + git.Out("git rev-parse main"));
        Branch("src" + tag, "main", k.sourceScript);
        std::vector<std::string> sources = {"src" + tag};
        if (!k.secondScript.empty()) {
            Branch("second" + tag, "main", k.secondScript);
            sources.push_back("second" + tag);
        }
        if (!k.mainScript.empty()) OnMain(k.mainScript);
        ASSERT_TRUE(Push()) << k.name;
        // Read after the push, because the push itself moves main when the case has a mainScript.
        const std::string before = Ref("refs/heads/main");
        RunResult r = Merge(sources);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.name << "\n" << r.AllText();
        EXPECT_GE(r.WorstSeverity(), 3) << k.name;
        EXPECT_EQ(Ref("refs/heads/main"), before) << k.name;
    }
}

// The same edit and the same deletion on both sides merge cleanly, as git
// merges them.
TEST_F(GraphMergeNamed, TheSameChangeOnBothSidesIsNoConflict) {
    // x.txt gives dev something of its own. Without it the merged tree would equal main's, and a
    // merge that ignored dev would pass the comparison below.
    const std::string dev = Branch("dev", "main", "sed -i 's/^two$/TWO/' a.txt && rm b.txt && echo x > x.txt");
    const std::string head = OnMain("sed -i 's/^two$/TWO/' a.txt && rm b.txt");
    ASSERT_TRUE(Push());
    RunResult r = Merge({"dev"});
    const std::string merged = Completed(r);
    ASSERT_EQ(merged.size(), 40u) << r.AllText();
    const std::string bare = Fetched();
    std::string out;
    EXPECT_EQ(front->Git(bare, "git fsck --strict --no-dangling 2>&1", &out), 0) << out;
    EXPECT_EQ(InBare(bare, "git rev-parse " + merged + "^{tree}"),
              InBare(bare, "git merge-tree --write-tree " + head + " " + dev));
}

// Two sources with the same change to one file: taken once, a tree git
// accepts.
TEST_F(GraphMergeNamed, OctopusWithOneChangeTwiceGivesOneEntry) {
    const std::string head = git.Out("git rev-parse main");
    const std::string x = Branch("x", "main", "echo same > s.txt && echo x > x.txt");
    const std::string y = Branch("y", "main", "echo same > s.txt && echo y > y.txt");
    ASSERT_TRUE(Push());
    RunResult r = Merge({"x", "y"});
    const std::string merged = Completed(r);
    ASSERT_EQ(merged.size(), 40u) << r.AllText();
    const std::string bare = Fetched();
    std::string out;
    EXPECT_EQ(front->Git(bare, "git fsck --strict --no-dangling 2>&1", &out), 0) << out;
    // s.txt appears once. ls-tree lists the entries as the tree stores them, so a second entry
    // would show as a second line.
    EXPECT_EQ(InBare(bare, "git ls-tree --name-only " + merged), "a.txt\nb.txt\nbin.dat\nd\ns.txt\nx.txt\ny.txt");
}

TEST_F(GraphMergeNamed, UsageAndRefusals) {
    // The usage text follows the form that was tried: one of --repo and --target is enough to get
    // the text with both, and without them the shorter one is shown.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--repo", "//repo/a", "dev"},
         "Usage: merge [ --ff-only ] [ --no-ff | --squash ] --repo repo --target target-branch other-branch"},
        {{"--target", "main", "dev"},
         "Usage: merge [ --ff-only ] [ --no-ff | --squash ] --repo repo --target target-branch other-branch"},
        {{"--repo", "//repo/a", "--target", "main", "--no-ff", "--squash", "dev"},
         "Usage: merge [ --ff-only ] [ --no-ff | --squash ] --repo repo --target target-branch other-branch"},
        {{"--no-ff", "--squash", "dev"}, "Usage: merge [ --ff-only ] [ --no-ff | --squash ] other-branch"},
        {{"--repo", "//repo/none", "--target", "main", "main"}, "Repo '//repo/none' doesn't exist."},
    };
    for (const auto &k : cases) {
        RunResult r = c.Run("user-merge", {}, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.message << "\n" << r.AllText();
    }
    // The message names the command without its prefix, which is five characters long: user-copy
    // gives 'q9 copy'.
    for (const char *func : {"user-integrate", "user-copy"}) {
        RunResult r = c.Run(func, {}, {"//repo/a/...", "//ws/a/..."});
        EXPECT_TRUE(
            r.HasMessage(std::string("'q9 ") + (func + 5) + "' is not supported when using a graph type client."))
            << r.AllText();
    }
}

}   // namespace

namespace {

// Each side is sound, together they are not: the merged root would hold
// the file "x" and the directory "x". The merge is refused as receive-pack
// would refuse such a tree, naming the entry, and the target stays.
TEST_F(GraphMergeNamed, MergedTreesAreJudgedAsPushedOnesAre) {
    // x/y.txt and x are different paths, so comparing file by file finds no conflict. The clash
    // appears when the entries of the merged root are put together.
    const std::string dev = Branch("dev", "main", "mkdir -p x && echo in > x/y.txt");
    const std::string head = OnMain("echo file > x");
    ASSERT_TRUE(Push());
    ASSERT_EQ(Ref("refs/heads/main"), head);
    // Counted after the push and compared after the refusal, so that objects written for a merge
    // that did not happen would be noticed.
    const size_t objects = Rows<DmrObject>(TBL_OBJECT).size();

    RunResult r = Merge({"dev"});
    EXPECT_GE(r.WorstSeverity(), 3) << r.Describe();
    EXPECT_NE(r.AllText().find("holds two entries named 'x'."), std::string::npos) << r.Describe();
    EXPECT_EQ(Completed(r), "");
    EXPECT_EQ(Ref("refs/heads/main"), head);
    EXPECT_EQ(Ref("refs/heads/dev"), dev);
    EXPECT_EQ(Rows<DmrObject>(TBL_OBJECT).size(), objects);
    // Fetching again shows that the refused merge left a repository that git can still read in
    // full, with main at its old commit.
    const std::string bare = Fetched();
    std::string out;
    EXPECT_EQ(front->Git(bare, "git fsck --strict --no-dangling 2>&1", &out), 0) << out;
    EXPECT_EQ(InBare(bare, "git rev-parse main"), head);
}

}   // namespace
