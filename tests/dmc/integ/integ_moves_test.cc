// Common ancestors and moves over the integration history graph.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dmc/integ/dmintegmoves.h"
#include "support/debug.h"
#include "support/tunables.h"
#include "tests/dmc/integ_history_helper.h"

namespace {

constexpr DmIntegHow BranchFrom = HowBranchFrom, MovedFrom = HowMovedFrom;

// A hand-built history with the three loader switches off. File and Rev create what they name, so
// a test can mention a revision before or after the rows that use it.
struct Graph {
    DmIntegFileQ q{0, 0, 0};
    DmIntegFile *File(const char *name) { return q.FindOrAddFile(StrRef(name)); }
    DmIntegRev *Rev(const char *name, int n) { return File(name)->GetRev(n); }
    // Target revisions (strev, etrev] took source revisions (sfrev, efrev].
    void Row(const char *target, const char *source, int sfrev, int efrev, int strev, int etrev, DmIntegHow how) {
        AddIntegRow(q, target, source, sfrev, efrev, strev, etrev, how);
    }
};

using Traces = IntegTraces;

// The branches took different ranges, main/a#1 to #2 and #1 to #3, yet both walks end at main/a#1,
// where they can be compared. No move is crossed on either side, so the disparity is 0 and the
// answer is 1.
TEST(IntegMoves, BranchesOfOneFileShareTheirRoot) {
    Graph g;
    g.Rev("//d/main/a", 3);
    g.Row("//d/b1/a", "//d/main/a", 0, 2, 0, 1, BranchFrom);
    g.Row("//d/b2/a", "//d/main/a", 0, 3, 0, 1, BranchFrom);
    Error e;
    MoveSearch m(g.q, nullptr, nullptr, &e);
    int disparity = -1;
    std::string out;
    {
        // The block limits the capture to this one call, and the text is copied out before the
        // collector goes away.
        Traces t;
        EXPECT_EQ(m.CommonAncestor(g.Rev("//d/b1/a", 1), g.Rev("//d/b2/a", 1), disparity), 1);
        out = t.text;
    }
    EXPECT_EQ(disparity, 0);
    EXPECT_EQ(out,
              "    testing branch ancestry of b1/a#1 and b2/a#1\n"
              "      branch history b1/a#1 <- b1/a#1 <- main/a#1\n"
              "      branch history b2/a#1 <- b2/a#1 <- main/a#1\n"
              "    common ancestor: main/a#1 (move diff 0)\n");
    ASSERT_EQ(m.Path1().size(), 2u);
    EXPECT_EQ(m.Path1()[1], g.Rev("//d/main/a", 1));
}

// main/a#2 moved to main/b#1; dev/a was branched before the move, rel/b
// after it.
struct Moved : Graph {
    // The move takes main/a#1 and #2, so its row also adds main/a#3 as the moved-away revision. A
    // later test relies on that #3 without marking it itself.
    Moved() {
        Rev("//d/main/a", 2);
        Row("//d/dev/a", "//d/main/a", 0, 2, 0, 1, BranchFrom);
        Row("//d/main/b", "//d/main/a", 0, 2, 0, 1, MovedFrom);
        Row("//d/rel/b", "//d/main/b", 0, 1, 0, 1, BranchFrom);
    }
};

// Both walks reach main/a#1, but rel/b crosses the move on its way and dev/a does not. The
// difference of 1 makes CommonAncestor return 0 even though it has traced a shared root.
TEST(IntegMoves, AMoveBetweenTwoBranchesIsADisparity) {
    Moved g;
    Error e;
    MoveSearch m(g.q, nullptr, nullptr, &e);
    int disparity = -1;
    std::string out;
    {
        Traces t;
        EXPECT_EQ(m.CommonAncestor(g.Rev("//d/dev/a", 1), g.Rev("//d/rel/b", 1), disparity), 0);
        out = t.text;
    }
    EXPECT_EQ(disparity, 1);
    EXPECT_NE(out.find("    common ancestor: main/a#1 (move diff 1)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("branch history rel/b#1 <- rel/b#1 <- main/b#1 <- main/a#1\n"), std::string::npos) << out;
    const std::string last = "    no common ancestor (not exploring)\n";
    // The size test comes first because the subtraction would wrap around if the trace were
    // shorter than the expected ending.
    EXPECT_TRUE(out.size() > last.size() && out.compare(out.size() - last.size(), last.size(), last) == 0) << out;
}

TEST(IntegMoves, MovesForwardAndBack) {
    Moved g;
    Error e;
    MoveSearch m(g.q, nullptr, nullptr, &e);
    DmIntegRev *a1 = g.Rev("//d/main/a", 1), *a2 = g.Rev("//d/main/a", 2), *a3 = g.Rev("//d/main/a", 3);
    DmIntegRev *b1 = g.Rev("//d/main/b", 1);
    ASSERT_TRUE(a3->Is(DmIntegRev::RevMovedAway));
    struct Case {
        // The far end is where the file went, the near end its last revision before leaving.
        // Asking from a1 or from the moved-away a3 finds the same pair, b1 and a2; main/b never
        // moved on, so b1 yields a null pair.
        DmIntegRev *from;
        DmIntegRev *far, *near;
    } away[] = {{a1, b1, a2}, {a3, b1, a2}, {b1, nullptr, nullptr}};
    for (const Case &c : away) {
        MovePair *p = m.FindMoveAway(c.from, 0);
        EXPECT_EQ(p ? p->far : nullptr, c.far) << g.q.RevName(c.from);
        EXPECT_EQ(p ? p->near : nullptr, c.near) << g.q.RevName(c.from);
    }
    // Here the search runs backwards: from rel/b#1 through its branch to main/b#1, then over the
    // move to main/a#2. The far end is thus the old name, the reverse of FindMoveAway.
    MovePair *into = m.FindMoveInto(g.Rev("//d/rel/b", 1), 0);
    ASSERT_NE(into, nullptr);
    EXPECT_EQ(into->far, a2);
    EXPECT_EQ(into->near, b1);
    EXPECT_EQ(m.PairFromNewest(0), into);
    EXPECT_EQ(m.FindMoveInto(g.Rev("//d/dev/a", 1), 0), nullptr);
    // The shared part is //d/main/, 9 characters; the tails are what differs after it.
    EXPECT_EQ(into->commonLen, 9);
    EXPECT_EQ(std::string(into->farTail.Text(), (size_t)into->farTail.Length()), "a");
    EXPECT_EQ(std::string(into->nearTail.Text(), (size_t)into->nearTail.Length()), "b");
}

TEST(IntegMoves, TranslateAcrossAMove) {
    Graph g;
    g.Row("//d/main/other/a.c", "//d/main/sub/a.c", 0, 1, 0, 1, MovedFrom);
    Error e;
    MoveSearch m(g.q, nullptr, nullptr, &e);
    // far: where the file went; near: where the search started.
    MovePair p(g.Rev("//d/main/other/a.c", 1), g.Rev("//d/main/sub/a.c", 1));
    // The two names differ in sub/a.c and other/a.c after //d/main/. A path ending in the near
    // tail gets the far one in its place, whatever its own branch. A different file name, a path
    // shorter than the tail and extra text after it are refused, without raising an error.
    struct Case {
        const char *path;
        bool ok;
        const char *out;
    } cases[] = {
        {"//d/rel/sub/a.c", true, "//d/rel/other/a.c"},
        {"//d/rel/sub/b.c", false, ""},
        {"a.c", false, ""},
        {"//d/rel/sub/a.c%41", false, ""},
    };
    for (const Case &c : cases) {
        StrBuf out;
        EXPECT_EQ(m.Translate(p, out, StrRef(c.path)), c.ok) << c.path;
        if (c.ok) { EXPECT_STREQ(out.Text(), c.out) << c.path; }
    }
    EXPECT_FALSE(e.Test());
}

TEST(IntegMoves, MatchFollowsTheSourceBackThroughItsMoves) {
    // main branched to dev; then main/a moved to main/b and edited.
    Graph g;
    g.Row("//d/dev/a", "//d/main/a", 0, 1, 0, 1, BranchFrom);
    g.Row("//d/main/b", "//d/main/a", 0, 1, 0, 1, MovedFrom);
    g.Rev("//d/main/b", 2);
    Error e;
    MoveSearch m(g.q, nullptr, nullptr, &e);
    int sourceRev = 0;
    std::string out;
    DmIntegFile *match;
    {
        Traces t;
        // No file named dev/b has history. The search steps back from main/b over its move to
        // main/a, finds that dev/a was branched from there, and records a pair that leads from the
        // name asked for to the file found.
        match = m.FindMatch(StrRef("//d/main/b"), StrRef("//d/dev/b"), sourceRev);
        out = t.text;
    }
    ASSERT_NE(match, nullptr) << out;
    EXPECT_STREQ(match->name.Text(), "//d/dev/a");
    EXPECT_EQ(sourceRev, 1);
    ASSERT_NE(m.PairFromNewest(0), nullptr);
    EXPECT_EQ(m.PairFromNewest(0)->oldFile, g.File("//d/dev/b"));
    EXPECT_EQ(m.PairFromNewest(0)->file, match);
    EXPECT_NE(out.find("    ... moved //d/main/[a->b]\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CCA: main/a#1\n"), std::string::npos) << out;
}

// With no revisions on either side the search stops after its heading, where both names show as
// none.
TEST(IntegMoves, MatchWithoutSourceHistory) {
    Graph g;
    Error e;
    MoveSearch m(g.q, nullptr, nullptr, &e);
    int sourceRev = 0;
    std::string out;
    {
        Traces t;
        EXPECT_EQ(m.FindMatch(StrRef("//d/x"), StrRef("//d/y"), sourceRev), nullptr);
        out = t.text;
    }
    EXPECT_EQ(out, "Checking for match between x#none and y#none:\n");
}

// Damaged history that loops, and a chain longer than the walks' bound,
// end the walks without a hang.
TEST(IntegMoves, WalksAreBounded) {
    Graph cycle;
    cycle.Row("//d/a", "//d/b", 0, 1, 0, 1, BranchFrom);
    cycle.Row("//d/b", "//d/a", 0, 1, 0, 1, BranchFrom);
    cycle.Row("//d/c", "//d/d", 0, 1, 0, 1, MovedFrom);
    cycle.Row("//d/d", "//d/c", 0, 1, 0, 1, MovedFrom);
    Error e;
    MoveSearch m(cycle.q, nullptr, nullptr, &e);
    int moves = 0;
    std::vector<DmIntegRev *> path;
    // A loop has no root, so the walk returns the revision it had reached when the bound ran out,
    // not null.
    EXPECT_NE(m.BranchRoot(cycle.Rev("//d/a", 1), moves, path), nullptr);
    EXPECT_EQ(path.size(), (size_t)MoveSearch::MaxSteps);
    // The move count is passed by reference and set back to 0 before a walk. The path vector is
    // reused as it is, and the sizes checked below show that a walk does not append to an old
    // path.
    moves = 0;
    m.CopyRoot(cycle.Rev("//d/c", 1), moves, path);
    EXPECT_EQ(moves, MoveSearch::MaxSteps);
    int sourceRev = 0;
    EXPECT_EQ(m.FindMatch(StrRef("//d/c"), StrRef("//d/x"), sourceRev), nullptr);

    // Chains of 10,002 branches and of 10,002 moves.
    for (DmIntegHow how : {BranchFrom, MovedFrom}) {
        Graph chain;
        // One link more than the bound, so that f0, the true root, lies just out of reach of both
        // walks.
        const int n = MoveSearch::MaxSteps + 1;
        for (int i = 1; i <= n; i++) {
            const std::string t = "//d/f" + std::to_string(i), s = "//d/f" + std::to_string(i - 1);
            chain.Row(t.c_str(), s.c_str(), 0, 1, 0, 1, how);
        }
        DmIntegRev *last = chain.Rev(("//d/f" + std::to_string(n)).c_str(), 1);
        MoveSearch c(chain.q, nullptr, nullptr, &e);
        moves = 0;
        DmIntegRev *root = c.BranchRoot(last, moves, path);
        EXPECT_EQ(path.size(), (size_t)MoveSearch::MaxSteps) << how;
        EXPECT_NE(root, chain.Rev("//d/f0", 1)) << how;
        // BranchRoot follows moves as well as branches, but counts just the moves.
        EXPECT_EQ(moves, how == MovedFrom ? MoveSearch::MaxSteps : 0);
        moves = 0;
        root = c.CopyRoot(last, moves, path);
        EXPECT_EQ(path.size(), (size_t)MoveSearch::MaxSteps) << how;
        EXPECT_NE(root, chain.Rev("//d/f0", 1)) << how;
        if (how != MovedFrom) continue;
        EXPECT_EQ(moves, MoveSearch::MaxSteps);
        // The match search steps back through the moves only so far.
        sourceRev = 0;
        EXPECT_EQ(c.FindMatch(StrRef(last->file->name), StrRef("//d/x"), sourceRev), nullptr);
        // A pair is recorded for each move stepped over, so the number of pairs shows where the
        // search gave up.
        EXPECT_EQ(c.Pairs(), (int)MoveSearch::MaxSteps);
    }
}

}   // namespace
