// The commit-graph walker against git rev-list and git merge-base over
// generated histories (branches, merges of two and three parents, tags)
// made with git fast-import, once with monotone committer times and once
// with children older than their parents.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dm/graph/dmcommitish.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/graphwalker.h"
#include "dm/graph/msggraphdata.h"
#include "kit/errortext.h"
#include "schema/graphvocab.h"
#include "tests/dm/dm_helper.h"
#include "tests/dm/graph_helper.h"

namespace {

// Generates commit histories, imports them into git and a dm database, and compares GraphWalker
// and the dm's commit relations with git's answers. History writes a fast-import stream, Load
// imports it and records which id each mark received, and the tests then name commits by mark
// number. List and RevList give both listings as text with one id per line, compared as they are
// when commit times rise and as sets when they are skewed. A walker uses the DmCommitish it was
// built on, which is kept alive beside it, and takes its sources before the first search.
const StrRef Repo("//gd/r.git");
const int64_t Base = 1700000000;

// A history of n commits over six branches; skewed gives every third
// commit a committer time far before its parents'.
std::string History(int n, bool skewed) {
    // Fixed seeds, one for each kind, so a given n and skew produce the same history on each run.
    std::mt19937 g(skewed ? 29 : 17);
    std::ostringstream s;
    // The newest mark on each branch. Marks start at 1, so 0 is free to mean that the branch has
    // no commit yet.
    std::vector<int> tips(6, 0);
    const char *authors[] = {"Ann Able <ann@example.com>", "Bob Baker <bob@example.com>", "Cy Cole <cy@example.com>"};
    for (int i = 1; i <= n; ++i) {
        const int b = (int)(g() % 6);
        std::vector<int> parents;
        // A branch goes on from its own tip, and a new one forks from a random earlier mark
        // between 1 and i - 1. Commit 1 is thus the only root, and any two commits of a history
        // share an ancestor.
        if (tips[(size_t)b]) parents.push_back(tips[(size_t)b]);
        else if (i > 1) parents.push_back((int)(g() % (unsigned)(i - 1)) + 1);
        // Of 100 rolls, 4 try for three parents and 12 for two. Fewer result in practice, since
        // the loop drops an unused branch or a parent it already has.
        const unsigned roll = g() % 100;
        const int merges = roll < 4 ? 2 : roll < 16 ? 1 : 0;
        for (int m = 0; m < merges; ++m) {
            const int other = tips[(g() % 6)];
            bool fresh = other != 0;
            for (int p : parents) fresh = fresh && p != other;
            if (fresh) parents.push_back(other);
        }
        int64_t t = Base + 100 * i;
        // 40000 seconds are 400 steps of 100: skewed commit 900 gets the time of commit 500, long
        // before its parents'.
        if (skewed && i % 3 == 0) t -= 40000;
        // Runs after the skew and overrides it: commit 57 takes Base + 5600, which is commit 56's
        // time. Times therefore never fall in an unskewed history, but some are equal.
        if (i % 50 == 7) t = Base + 100 * (i - 1);   // equal to a neighbour's
        s << "commit refs/heads/br" << b << "\nmark :" << i << "\n";
        s << "author " << authors[i % 3] << " " << t << " +0000\n";
        s << "committer C O Mitter <c@example.com> " << t << " +0000\n";
        const std::string msg = "c" + std::to_string(i) + "\n";
        // fast-import reads exactly as many bytes as announced, so the count must include the
        // newline.
        s << "data " << msg.size() << "\n" << msg;
        // The first parent has to be given as "from" and the others as "merge"; that order is what
        // --first-parent follows.
        for (size_t p = 0; p < parents.size(); ++p) s << (p ? "merge :" : "from :") << parents[p] << "\n";
        const std::string body = std::to_string(i) + "\n";
        // The content is the commit's own number, so each commit changes one of the files f0 to
        // f6.
        s << "M 100644 inline f" << i % 7 << "\ndata " << body.size() << "\n" << body << "\n";
        tips[(size_t)b] = i;
        if (i % 97 == 0) s << "reset refs/tags/t" << i << "\nfrom :" << i << "\n\n";
    }
    return s.str();
}

struct Walker : ::testing::Test, DmFixture {
    GraphGitRepo git;
    std::vector<std::string> ids;   // ids[i] is mark i

    void Load(int n, bool skewed) {
        // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
        // closed before git reads it.
        std::ofstream(git.Path("stream")) << History(n, skewed);
        git.Out("git fast-import --quiet --export-marks=../marks < ../stream");
        // One more than n, so marks index the vector directly; entry 0 stays empty.
        ids.assign((size_t)n + 1, "");
        std::ifstream marks(git.Path("marks"));
        // A marks line is a colon, the number, a space and the id, in no order this loop depends
        // on.
        for (std::string line; std::getline(marks, line);)
            ids[(size_t)std::stoi(line.substr(1))] = line.substr(line.find(' ') + 1);
        GraphLoadObjects(*dm, git.GitDir());
    }
    // Parses each spec into one DmCommitish; a leading "^" makes it an exclude. The caller must
    // keep the result while a walker uses it, since the walker is given only the bare pointer.
    std::unique_ptr<DmCommitish> Commitish(const std::vector<std::string> &specs) {
        auto c = std::make_unique<DmCommitish>(dm.get(), Repo, StrRef(""), StrRef(""), StrRef(""));
        Error e;
        for (const std::string &s : specs) c->Parse(StrRef(s.c_str()), &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        return c;
    }
    // The walker's listing, one id per line.
    std::string List(const std::vector<std::string> &specs, int max = 0, const GraphWalkFilter *f = nullptr,
                     bool firstParent = false) {
        // Held in a local until the loop ends, because the walker works on it. A max of 0 sets no
        // limit.
        auto c = Commitish(specs);
        Error e;
        GraphWalker w(dm.get(), nullptr, c.get(), max, f, firstParent, &e);
        std::string out;
        while (GraphCommit *gc = w.Next(&e)) out += std::string(gc->IdHex().Text()) + "\n";
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        return out;
    }
    // Out returns the text without its last newline. It is put back to match List, except for an
    // empty listing, which must stay empty.
    std::string RevList(const std::string &args) {
        const std::string out = git.Out("git rev-list " + args);
        return out.empty() ? out : out + "\n";
    }
    // Drops the order, for comparisons where only membership is defined.
    static std::set<std::string> Lines(const std::string &text) {
        std::set<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) out.insert(l);
        return out;
    }
    std::string Id(int mark) const { return ids[(size_t)mark]; }
};

// Spec lists and the rev-list arguments that mean the same.
struct Case {
    std::vector<int> includes, excludes;
};
// Marks in a history of 2000. {600} without {1900} puts the exclude far above the include, and
// {2000} without {1999} tests close neighbours.
const Case Cases[] = {
    {{2000}, {}},           {{1999, 1500}, {}}, {{2000}, {1000}}, {{1800}, {1790, 400}},
    {{1234, 1777}, {1500}}, {{600}, {1900}},    {{2000}, {1999}}, {{10}, {}},
};

TEST_F(Walker, ListsWhatRevListListsInItsOrderOnMonotoneTimes) {
    Load(2000, false);
    for (const Case &k : Cases) {
        std::vector<std::string> specs;
        std::string args;
        for (int i : k.includes) {
            specs.push_back(Id(i));
            // Each argument brings its own leading space, so options can be placed directly in
            // front of args.
            args += " " + Id(i);
        }
        for (int x : k.excludes) {
            specs.push_back("^" + Id(x));
            args += " ^" + Id(x);
        }
        EXPECT_EQ(List(specs), RevList(args)) << args;
        // Both limits cut the finished order, so the same first 25 commits must appear.
        EXPECT_EQ(List(specs, 25), RevList("-n 25" + args)) << args;
        EXPECT_EQ(List(specs, 0, nullptr, true), RevList("--first-parent" + args)) << args;
    }
}

TEST_F(Walker, FiltersAgreeWithRevListOnMonotoneTimes) {
    Load(2000, false);
    const std::string tip = Id(2000), old = Id(700);
    struct F {
        int32_t after, before;
        const char *author;
        int minParents, maxParents;
        std::string args;
    };
    // The walker's bounds are strict and git's include the given second, hence the + 1 and - 1.
    // Commit 1500 has exactly the time Base + 150000 and must be left out by both. 0 turns a time
    // bound off, "" the author filter and -1 a parent limit.
    const F filters[] = {
        {(int32_t)(Base + 100 * 1500), 0, "", -1, -1, "--after=" + std::to_string(Base + 100 * 1500 + 1)},
        {0, (int32_t)(Base + 100 * 900), "", -1, -1, "--before=" + std::to_string(Base + 100 * 900 - 1)},
        {0, 0, "Bob Baker", -1, -1, "--author='Bob Baker'"},
        {0, 0, "", 2, -1, "--min-parents=2"},
        {0, 0, "", 3, -1, "--min-parents=3"},
        {0, 0, "", -1, 1, "--max-parents=1"},
        {0, 0, "", 1, 1, "--min-parents=1 --max-parents=1"},
    };
    for (const F &f : filters) {
        GraphWalkFilter wf;
        wf.after = f.after;
        wf.before = f.before;
        wf.author = f.author;
        wf.minParents = f.minParents;
        wf.maxParents = f.maxParents;
        EXPECT_EQ(List({tip, "^" + old}, 0, &wf), RevList(f.args + " " + tip + " ^" + old)) << f.args;
    }
}

TEST_F(Walker, ListsWhatRevListReachesOnSkewedTimes) {
    Load(2000, true);
    for (const Case &k : Cases) {
        std::vector<std::string> specs;
        std::string in, ex;
        for (int i : k.includes) {
            specs.push_back(Id(i));
            in += " " + Id(i);
        }
        for (int x : k.excludes) {
            specs.push_back("^" + Id(x));
            ex += " " + Id(x);
        }
        // What the includes reach less what the excludes reach: exact
        // whatever the times say.
        std::set<std::string> want = Lines(RevList(in));
        // Without excludes ex is empty, and rev-list given no commit would fail with its usage
        // text, so the subtraction is skipped.
        if (!ex.empty())
            for (const std::string &x : Lines(RevList(ex))) want.erase(x);
        // Compared as sets: with children older than their parents, the order by time is not put
        // to the test.
        EXPECT_EQ(Lines(List(specs)), want) << in << " ^" << ex;
        std::set<std::string> fp = Lines(RevList("--first-parent" + in));
        if (!ex.empty())
            for (const std::string &x : Lines(RevList("--first-parent" + ex))) fp.erase(x);
        if (ex.empty()) { EXPECT_EQ(Lines(List(specs, 0, nullptr, true)), fp) << in; }
    }
}

TEST_F(Walker, EqualTimesComeInFirstQueuedOrderAndQueryAnswersReach) {
    // Two roots committed in the same second.
    Load(60, false);
    // commit-tree without -p makes a commit with no parent. The exported date gives both the same
    // second, and the different messages give them different ids.
    git.Out(
        "export GIT_COMMITTER_DATE='1800000000 +0000'; "
        "t=4b825dc642cb6eb9a060e54bf8d69288fbee4904; "
        "git commit-tree -m one $t > ../one && git commit-tree -m two $t > ../two");
    GraphLoadObjects(*dm, git.GitDir());
    const std::string one = git.Out("cat ../one"), two = git.Out("cat ../two");
    // The times cannot decide, so the order of the specs must, and turning the specs round turns
    // the listing round.
    EXPECT_EQ(List({one, two}), one + "\n" + two + "\n");
    EXPECT_EQ(List({two, one}), two + "\n" + one + "\n");

    auto c = Commitish({Id(60), "^" + Id(30)});
    Error e;
    GraphWalker w(dm.get(), nullptr, c.get(), 0, &e);
    // What 60 reaches, with the exclude left out on purpose: commit 1 is also an ancestor of the
    // excluded 30, yet Query must still say yes to it.
    const std::set<std::string> reach = Lines(RevList(Id(60)));
    for (int m : {59, 45, 30, 12, 1}) {
        GraphSha s;
        s.FromHex(StrRef(Id(m).c_str()));
        EXPECT_EQ(w.Query(s, &e), reach.count(Id(m)) > 0) << m;
    }
    GraphSha unrelated;
    unrelated.FromHex(StrRef(one.c_str()));
    // A known commit outside the history is a plain no, not an error.
    EXPECT_FALSE(w.Query(unrelated, &e));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    // Hands out the excludes one by one and then null; only one was given.
    EXPECT_EQ(*w.NextExclude() == *c->GetExclude(0), true);
    EXPECT_EQ(w.NextExclude(), nullptr);
}

TEST_F(Walker, AnExcludeOlderThanWhatIsListedStillExcludes) {
    // c, then b on c; x on c committed long before c. The include walk
    // ends first, with only x waiting, older than the last listed commit.
    git.Out(
        "t=4b825dc642cb6eb9a060e54bf8d69288fbee4904; "
        "c=$(GIT_COMMITTER_DATE='1700001000 +0000' git commit-tree -m c $t); "
        "GIT_COMMITTER_DATE='1700002000 +0000' git commit-tree -m b -p $c $t > ../b; "
        "GIT_COMMITTER_DATE='1600000000 +0000' git commit-tree -m x -p $c $t > ../x");
    GraphLoadObjects(*dm, git.GitDir());
    const std::string b = git.Out("cat ../b"), x = git.Out("cat ../x");
    // x reaches c, so only b may be listed. Stopping as soon as the includes run out would leave x
    // unread and list c as well.
    EXPECT_EQ(List({b, "^" + x}), RevList(b + " ^" + x));
}

GraphSha Sha(const std::string &hex) {
    GraphSha s;
    s.FromHex(StrRef(hex.c_str()));
    return s;
}

// For pairs of commits: the base is one of git's merge bases, and whether
// the target is reachable from the source is git's answer, both ways.
void CheckBases(Walker &t) {
    // Needs a history of 2000 commits already loaded, since it draws marks from 1 to 2000. Its 60
    // pairs are checked both ways, 120 checks in all.
    std::mt19937 g(5);
    for (int k = 0; k < 60; ++k) {
        const int a = (int)(g() % 2000) + 1, b = (int)(g() % 2000) + 1;
        for (const auto &[target, source] : {std::pair(a, b), std::pair(b, a)}) {
            const std::string tid = t.Id(target), sid = t.Id(source);
            std::string all;
            // Git returns the exit status, and nonzero is a valid answer here: merge-base uses it
            // when there is no common ancestor.
            t.git.Git("git merge-base --all " + tid + " " + sid, &all);
            const std::set<std::string> bases = Walker::Lines(all);
            // Status 0 means that the target is an ancestor of the source, or the same commit.
            const bool contains = t.git.Git("git merge-base --is-ancestor " + tid + " " + sid) == 0;
            auto c = t.Commitish({tid});
            Error e;
            GraphWalker w(t.dm.get(), nullptr, c.get(), 0, &e);
            // Sources must be added before the first search; afterwards AddSource is an error.
            w.AddSource(Sha(sid), &e);
            DmrObject row;
            GraphCommit *base = w.FindBase(Sha(sid), &row, &e);
            if (bases.empty()) {
                EXPECT_EQ(base, nullptr);
                continue;
            }
            ASSERT_NE(base, nullptr) << tid << " " << sid << ErrorText(e);
            // Merges that cross each other can leave several equally good bases. The walker
            // returns one of them, so membership is checked and not equality.
            EXPECT_TRUE(bases.count(base->IdHex().Text())) << tid << " " << sid << " gave " << base->IdHex().Text();
            EXPECT_EQ(GraphHex(row.OBsha), base->IdHex().Text());
            EXPECT_EQ(w.ContainsTarget(Sha(sid), &e), contains) << tid << " " << sid;
            // Target a reachable from source b is "a contained in b".
            const GraphSha ts = Sha(tid);
            // A commit compared with itself counts as contained, which is 2.
            const int rel = t.dm->CompareCommits(nullptr, Repo, Sha(tid), &ts, &e);
            EXPECT_EQ(rel, 2);
            const GraphSha ss = Sha(sid);
            const int r2 = t.dm->CompareCommits(nullptr, Repo, ts, &ss, &e);
            const bool back = t.git.Git("git merge-base --is-ancestor " + sid + " " + tid) == 0;
            // 2 when the target is contained in the source, 3 for the other way round, 1 when they
            // only share an ancestor. For equal commits the first test wins.
            EXPECT_EQ(r2, contains ? 2 : back ? 3 : 1) << tid << " " << sid;

            // A second walker that never runs FindBase, to show that ContainsTarget gives the same
            // answer without an earlier search.
            auto c2 = t.Commitish({tid});
            GraphWalker w2(t.dm.get(), nullptr, c2.get(), 0, &e);
            w2.AddSource(Sha(sid), &e);
            EXPECT_EQ(w2.ContainsTarget(Sha(sid), &e), contains) << tid << " " << sid;
            EXPECT_FALSE(e.Test()) << ErrorText(e);
        }
    }
}

TEST_F(Walker, BasesAreGitsOnMonotoneTimes) {
    Load(2000, false);
    CheckBases(*this);
}

TEST_F(Walker, BasesAreGitsOnSkewedTimes) {
    Load(2000, true);
    CheckBases(*this);
}

TEST_F(Walker, BaseSearchEdgeCases) {
    Load(40, false);
    git.Out(
        "GIT_COMMITTER_DATE='1800000000 +0000' git commit-tree -m lone 4b825dc642cb6eb9a060e54bf8d69288fbee4904 "
        "> ../lone");
    GraphLoadObjects(*dm, git.GitDir());
    const std::string lone = git.Out("cat ../lone");
    // The ninth commit of the listing from 40 is surely an ancestor of the tip, wherever the
    // random history put it.
    const std::string tip = Id(40), old = git.Out("git rev-list " + Id(40) + " | sed -n 9p");
    struct K {
        std::string source;
        std::string base;   // empty: none
    };
    // The tip is its own base, an ancestor is the base of itself and the tip, and a commit with no
    // shared history has none.
    const K cases[] = {{tip, tip}, {old, old}, {lone, ""}};
    for (const K &k : cases) {
        auto c = Commitish({tip});
        Error e;
        GraphWalker w(dm.get(), nullptr, c.get(), 0, &e);
        w.AddSource(Sha(k.source), &e);
        w.AddSource(Sha(k.source), &e);   // once is enough
        // Without a row to fill, finding no base is reported by null alone and leaves the error
        // unset.
        GraphCommit *base = w.FindBase(Sha(k.source), nullptr, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(base ? std::string(base->IdHex().Text()) : "", k.base);
        // The target is the tip, so a source contains it only when the base is the tip itself.
        EXPECT_EQ(w.ContainsTarget(Sha(k.source), &e), k.base == tip);
    }
    // Unrelated with a row to fill; an unknown source; a source too late.
    auto c = Commitish({tip});
    Error e;
    GraphWalker w(dm.get(), nullptr, c.get(), 0, &e);
    w.AddSource(Sha(lone), &e);
    DmrObject row;
    // The same question as the lone case above, but with a row to fill: now the missing base is an
    // error as well.
    EXPECT_EQ(w.FindBase(Sha(lone), &row, &e), nullptr);
    EXPECT_EQ(ErrorText(e), "No common ancestor found? Is this possible?");
    EXPECT_EQ(row.OBtype, 3);
    e.Clear();
    // old was never added as a source, so the search refuses it instead of walking.
    EXPECT_EQ(w.FindBase(Sha(old), nullptr, &e), nullptr);
    EXPECT_EQ(ErrorText(e), "Invalid source!");
    e.Clear();
    w.AddSource(Sha(old), &e);
    EXPECT_EQ(ErrorText(e), "GraphWalker setup called after walk!");
    // Two sources, each with its own base.
    auto c2 = Commitish({Id(30)});
    Error e2;
    GraphWalker w2(dm.get(), nullptr, c2.get(), 0, &e2);
    // Both sources are added before either search. The results must stay apart: the unrelated one
    // must not hide the base of the other.
    w2.AddSource(Sha(tip), &e2);
    w2.AddSource(Sha(lone), &e2);
    GraphCommit *b1 = w2.FindBase(Sha(tip), nullptr, &e2);
    const std::string want = git.Out("git merge-base " + Id(30) + " " + tip);
    EXPECT_EQ(b1 ? std::string(b1->IdHex().Text()) : "", want);
    EXPECT_EQ(w2.FindBase(Sha(lone), nullptr, &e2), nullptr);
    EXPECT_FALSE(e2.Test()) << ErrorText(e2);
}

TEST_F(Walker, RelationsAndReferenceChecks) {
    Load(40, false);
    git.Out(
        "GIT_COMMITTER_DATE='1800000000 +0000' git commit-tree -m lone 4b825dc642cb6eb9a060e54bf8d69288fbee4904 "
        "> ../lone && git update-ref refs/heads/lone $(cat ../lone)");
    GraphLoadObjects(*dm, git.GitDir());
    const GraphSha lone = Sha(git.Out("cat ../lone"));
    Error e;
    // No references yet: nothing contains anything.
    EXPECT_EQ(dm->CompareCommits(nullptr, Repo, Sha(Id(5)), nullptr, &e), 0);
    DmrRepo r;
    r.RPrepo = Repo;
    r.RPbranch = "refs/heads/br0";
    dm->PutRepo(r, &e);
    // Each line is a 40-digit id, a space and the full name, so the name starts at index 41.
    std::istringstream refs(git.Out("git for-each-ref --format='%(objectname) %(refname)' refs/heads"));
    for (std::string line; std::getline(refs, line);) {
        StrBuf name(line.substr(41).c_str());
        int type = 5;
        RefTypeOfName(type, name, &e);
        dm->PutReference(Repo, name, Sha(line.substr(0, 40)).bytes, type, &e);
    }
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    const GraphSha b0 = Sha(git.Out("git rev-parse br0")), b3 = Sha(git.Out("git rev-parse br3"));
    // Two first-parent steps below the tip of br0, and so contained in it.
    const GraphSha below = Sha(git.Out("git rev-parse br0~2"));
    struct K {
        GraphSha a;
        const GraphSha *b;
        int want;
    };
    // The same commit and an ancestor give 2, a descendant 3 and an unrelated commit 0. With a
    // null second commit the references are asked instead: lone is the tip of its own branch and
    // below lies under br0.
    const K cases[] = {
        {b0, &b0, 2}, {below, &b0, 2}, {b0, &below, 3}, {lone, &b0, 0}, {lone, nullptr, 2}, {below, nullptr, 2},
    };
    for (const K &k : cases) EXPECT_EQ(dm->CompareCommits(nullptr, Repo, k.a, k.b, &e), k.want) << GraphHex(k.a.bytes);
    // Git's status is nonzero for "no", so this is true only when neither branch contains the
    // other.
    const bool diverged =
        git.Git("git merge-base --is-ancestor br3 br0") && git.Git("git merge-base --is-ancestor br0 br3");
    EXPECT_EQ(dm->CompareCommits(nullptr, Repo, b3, &b0, &e), diverged ? 1 : 2);
    EXPECT_FALSE(e.Test()) << ErrorText(e);

    GraphCommit *c = dm->GetCommit(&below, &e);
    EXPECT_EQ(dm->CommitInReferences(Repo, c, &e), 1);
    EXPECT_EQ(dm->CommitInReferences(Repo, nullptr, &e), 0);

    // A commit id is not the name of a reference, even though the commit exists; a short branch
    // name is enough.
    EXPECT_EQ(dm->MatchesReference(Repo, StrRef(Id(3).c_str()), &e), 0);
    EXPECT_EQ(dm->MatchesReference(Repo, StrRef("br3"), &e), 1);
    EXPECT_EQ(dm->MatchesReference(Repo, StrRef("nosuch"), &e), 0);
    EXPECT_FALSE(e.Test()) << ErrorText(e);

    struct R {
        const char *ref, *message;
    };
    // nosuch was never stored. lone was, but its commit shares no history with br0, the
    // repository's branch, and the message differs.
    const R checks[] = {
        {"br3", ""}, {"nosuch", "No such reference nosuch"}, {"lone", "No such reference lone in repo //gd/r.git"}};
    for (const R &k : checks) {
        Error ce;
        dm->CheckReferenceInRepo(Repo, StrRef(k.ref), &ce);
        EXPECT_EQ(ErrorText(ce), k.message) << k.ref;
    }
}

}   // namespace
