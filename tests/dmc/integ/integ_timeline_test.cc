// The timeline walk of engine 3: what each revision's content, ignored
// and deleted sets hold, shared keys, cycles, and keys all given back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dmc/integ/dminteg3.h"
#include "support/debug.h"
#include "support/tunables.h"
#include "tests/dmc/integ_history_helper.h"

namespace {

constexpr DmIntegHow MergeFrom = HowMergeFrom, BranchFrom = HowBranchFrom, Ignored = HowIgnored;

// Wraps the engine's own queue, whose debit, result and base stay readable after a run.
struct Queue {
    DmInteg3FileQ q{0, 0, 0};
    DmIntegFile *File(const char *name) { return q.FindOrAddFile(StrRef(name)); }
    // The cast holds because this queue creates its revisions as DmInteg3Rev.
    DmInteg3Rev *Rev(const char *name, int n) { return static_cast<DmInteg3Rev *>(File(name)->GetRev(n)); }
    // Both sides of one integration, as the loaders add them.
    void Integ(const char *target, const char *source, int sfrev, int efrev, int strev, int etrev, DmIntegHow how) {
        // The last argument adds the row for the other side too. The into side is what marks a
        // target revision pure, and key sharing depends on that mark.
        AddIntegRow(q, target, source, sfrev, efrev, strev, etrev, how, true);
    }
    // Walks source against target; each revision's line as it comes.
    std::vector<std::string> Walk(DmInteg3Rev *source, const char *target) {
        // The pair must be set before the walk starts. Lines are taken while the walk runs,
        // because the keys behind them have been given back by its end.
        q.SetPair(0, source, File(target));
        q.StartWalk(1);
        std::vector<std::string> lines;
        while (DmInteg3Rev *r = q.NextInTimeline(nullptr, nullptr, nullptr)) lines.push_back(q.RevLine(r, '-'));
        return lines;
    }
};

// Pads a set to the 32 columns that RevLine prints: "11" becomes two ones and thirty dots.
std::string Bits(const char *set) {
    std::string s(set);
    s.resize(32, '.');
    return s;
}

// A plain edit adds one new position to what its predecessor held, so a#3 shows 111. The unrelated
// b#1 inherits nothing and starts at the fifth position.
TEST(IntegTimeline, PlainEditsTakeOnePositionEach) {
    Queue g;
    g.Rev("//d/a", 4);
    g.Rev("//d/b", 1);
    std::vector<std::string> lines = g.Walk(g.Rev("//d/a", 4), "//d/b");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         Bits("1") + " ------ a#1\n",
                         Bits("11") + " ------ a#2\n",
                         Bits("111") + " ------ a#3\n",
                         Bits("1111") + " ------ a#4\n",
                         Bits("....1") + " ------ b#1\n",
                     }));
    EXPECT_EQ(g.q.timeline.size(), 5u);
    EXPECT_EQ(g.q.pool.Live(), 0);
}

// t#1 is branched to s#1, which is merged back as t#2. Neither step brings content of its own, so
// three revisions need one timeline position, and they must hold the very same key object, not
// merely equal sets. The loop is written out here because the keys have to be looked at during the
// walk.
TEST(IntegTimeline, APureIntegrationSharesItsKey) {
    Queue g;
    g.Rev("//d/t", 1);
    g.Integ("//d/s", "//d/t", 0, 1, 0, 1, BranchFrom);
    g.Integ("//d/t", "//d/s", 0, 1, 1, 2, MergeFrom);
    ASSERT_TRUE(g.Rev("//d/t", 2)->Is(DmIntegRev::RevPure));
    ASSERT_TRUE(g.Rev("//d/s", 1)->Is(DmIntegRev::RevPure));
    EXPECT_EQ(g.q.timelineSize, 1);
    g.q.SetPair(0, g.Rev("//d/t", 2), g.File("//d/s"));
    g.q.StartWalk(1);
    BitKey *first = nullptr;
    std::vector<std::string> lines;
    while (DmInteg3Rev *r = g.q.NextInTimeline(nullptr, nullptr, nullptr)) {
        lines.push_back(g.q.RevLine(r, '-'));
        ASSERT_NE(r->key, nullptr) << lines.back();
        if (!first) first = r->key->key;
        EXPECT_EQ(r->key->key, first) << lines.back();
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         Bits("1") + " ------ t#1\n",
                         Bits("1") + " pc---- s#1\n",
                         Bits("1") + " p----- t#2\n",
                     }));
    EXPECT_EQ(g.q.timeline.size(), 1u);
    EXPECT_EQ(g.q.pool.Live(), 0);
}

// The deletion a#3 takes a position of its own and still holds the old content. The re-add a#4
// turns those three positions into 0, deleted, and keeps just its own 1.
TEST(IntegTimeline, AReAddStartsEmptyWithTheOldLineageDeleted) {
    Queue g;
    g.Rev("//d/a", 4);
    g.Rev("//d/a", 3)->Mark(DmIntegRev::RevDeleted);
    g.Rev("//d/b", 1);
    std::vector<std::string> lines = g.Walk(g.Rev("//d/a", 4), "//d/b");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], Bits("111") + " --d--- a#3\n");
    // Own content only; the old lineage deleted.
    EXPECT_EQ(lines[3], Bits("0001") + " ------ a#4\n");

    // What the deleted revision had ignored is deleted by the re-add too.
    Queue h;
    h.Rev("//d/b", 1);
    h.Integ("//d/a", "//d/b", 0, 1, 1, 2, Ignored);
    h.Rev("//d/a", 4);
    h.Rev("//d/a", 3)->Mark(DmIntegRev::RevDeleted);
    // Five revisions but four positions: a#1, b#1, a#3 and a#4. The ignoring a#2 adds none and
    // shows up as the i at b#1's place, which the re-add then turns into 0.
    std::vector<std::string> walked = h.Walk(h.Rev("//d/a", 4), "//d/c");
    ASSERT_EQ(walked.size(), 5u);
    EXPECT_EQ(walked[3], Bits("1i1") + " --d--- a#3\n");
    EXPECT_EQ(walked[4], Bits("0001") + " ------ a#4\n");
    EXPECT_EQ(h.q.pool.Live(), 0);
}

TEST(IntegTimeline, SourceChangesAfterTheDebitStart) {
    Queue g;
    g.Rev("//d/a", 3);
    g.Rev("//d/b", 1);
    // A start of 1 leaves a#1 out of the debit, so a#2 and a#3 are the changes to report, at the
    // second and third positions.
    g.q.SetPair(1, g.Rev("//d/a", 3), g.File("//d/b"));
    g.q.StartWalk(1);
    std::vector<std::string> added;
    RevBitSet a, r, i;
    while (DmInteg3Rev *rev = g.q.NextInTimeline(&a, &r, &i)) {
        if (rev->file == g.File("//d/a") && rev->rev > 1)
            added.push_back(DmInteg3FileQ::Bits(" +", &a, &r).substr(0, 4));
    }
    EXPECT_EQ(added, (std::vector<std::string>{" +  ", "  + "}));
}

TEST(IntegTimeline, ACycleIsBrokenWithAMessage) {
    Queue g;
    g.Rev("//d/a", 1);
    g.Rev("//d/b", 1);
    // Damaged history: each took the other.
    g.Integ("//d/a", "//d/b", 0, 1, 0, 1, MergeFrom);
    g.Integ("//d/b", "//d/a", 0, 1, 0, 1, MergeFrom);
    std::string out;
    std::vector<std::string> lines;
    {
        // This collector is given 0, where the other tests take its default, and the message about
        // the cycle must still appear.
        IntegTraces t(0);
        lines = g.Walk(g.Rev("//d/a", 1), "//d/b");
        out = t.text;
    }
    EXPECT_NE(out.find("dmipipe3: cyclic dependency "), std::string::npos) << out;
    // Breaking the cycle must not lose or repeat a revision: a#1 and b#1 come out once each, and
    // no keys are left over.
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(out.find("stray bitsets"), std::string::npos) << out;
}

}   // namespace

namespace {

// The outcome fields of the queue, copied next to the trace so that a failed check can print both.
struct Debit {
    std::string trace;
    int done, relation, needsBase;
};

// The collector has to exist before ComputeDebit runs. The returned struct is filled before the
// local collector is destroyed, so its text survives.
Debit Compute(Queue &g, int start, const char *source, int rev, const char *target) {
    IntegTraces t;
    Error e;
    g.q.ComputeDebit(start, g.Rev(source, rev), g.File(target), nullptr, nullptr, &e);
    EXPECT_FALSE(e.Test());
    return {t.text, g.q.done, g.q.relation, g.q.needsBase};
}

bool Has(const std::string &text, const char *line) { return text.find(line) != std::string::npos; }

// s#1 and t#1 both took m#1 and m#2 and nothing else, so their contents are equal though no row
// links s to t. Nothing is owed and no base is needed.
TEST(IntegDebit, ASourceHeadEqualToATargetRevisionIsIdentical) {
    Queue g;
    g.Rev("//d/m", 2);
    g.Integ("//d/s", "//d/m", 0, 2, 0, 1, BranchFrom);
    g.Integ("//d/t", "//d/m", 0, 2, 0, 1, BranchFrom);
    Debit d = Compute(g, 0, "//d/s", 1, "//d/t");
    EXPECT_TRUE(Has(d.trace, "//d/s#1 identical to //d/t#1\n")) << d.trace;
    EXPECT_EQ(d.done, 1);
    EXPECT_EQ(d.needsBase, 0);
    EXPECT_GE(d.relation, 8);
}

TEST(IntegDebit, NoContentInCommon) {
    Queue g;
    g.Rev("//d/s", 2);
    g.Rev("//d/t", 1);
    Debit d = Compute(g, 0, "//d/s", 2, "//d/t");
    EXPECT_TRUE(Has(d.trace, "===no content commonality===\n")) << d.trace;
    EXPECT_EQ(d.relation, 0);
    EXPECT_EQ(d.done, 0);
}

// t branched s#1 and then made an edit of its own. The result keeps that edit and gains the two
// owed ones, which gives 1111.
TEST(IntegDebit, EditsAfterABranchAreOwed) {
    Queue g;
    g.Rev("//d/s", 3);
    g.Integ("//d/t", "//d/s", 0, 1, 0, 1, BranchFrom);
    g.Rev("//d/t", 2);
    Debit d = Compute(g, 0, "//d/s", 3, "//d/t");
    EXPECT_EQ(d.done, 0) << d.trace;
    EXPECT_EQ(d.needsBase, 0);
    EXPECT_TRUE(Has(d.trace, "...applied forward credit to //d/s#1\n")) << d.trace;
    // Positions: s#1 0, s#2 1, s#3 2, t#2 3; the debit is s#2 and s#3.
    EXPECT_EQ(DmInteg3FileQ::Bits(".1", &g.q.debit).substr(0, 4), ".11.");
    EXPECT_EQ(DmInteg3FileQ::Bits(".1", &g.q.result).substr(0, 4), "1111");
    EXPECT_EQ(g.q.pool.Live(), 0);
}

// The second row brings s#2 and s#3 into t#2, so the source head itself is credited and the work
// is done.
TEST(IntegDebit, EverythingAlreadyMergedIsDirectlyCredited) {
    Queue g;
    g.Rev("//d/s", 3);
    g.Integ("//d/t", "//d/s", 0, 1, 0, 1, BranchFrom);
    g.Integ("//d/t", "//d/s", 1, 3, 1, 2, MergeFrom);
    Debit d = Compute(g, 0, "//d/s", 3, "//d/t");
    EXPECT_TRUE(Has(d.trace, "===//d/s#3 directly credited into target===\n")) << d.trace;
    EXPECT_EQ(d.done, 1);
}

// The closing sets of the debit, each with its legend: what is owed, what
// an ignore kept out, what a target's deletion ended, new ignores and
// what the source took away.
TEST(IntegDebit, TheClosingSetsAreTracedWithTheirLegends) {
    // Static, so the lambdas below can use them without a capture; a lambda with captures would
    // not convert to the function pointer in Case.
    static constexpr DmIntegHow Ignore = HowIgnored, CopyFrom = HowCopyFrom;
    // The fill differs by line: full contents show empty positions as dots, the difference sets
    // show them as blanks.
    auto line = [](const char *set, char fill, const char *what) {
        std::string s(set);
        s.resize(32, fill);
        return s + " ----- " + what + "\n";
    };
    // t took s#1 and ignored s#2, then was edited.
    auto ignored = [](Queue &g) {
        // Positions 0 to 3 go to s#1 to s#4 and 4 to t#3; the ignore in t#2 takes none. That reads
        // 1i..1 for the target, and s#3 and s#4 remain owed.
        g.Rev("//d/s", 4);
        g.Integ("//d/t", "//d/s", 0, 1, 0, 1, BranchFrom);
        g.Integ("//d/t", "//d/s", 1, 2, 1, 2, Ignore);
        g.Rev("//d/t", 3);
    };
    // As that, then t deleted, re-added and merged s#1-#3.
    auto deleted = [](Queue &g) {
        // The deletion t#3 takes position 4 and the re-add t#4 position 5. The merge into t#5
        // comes after the re-add, so s#2 counts as content again despite the earlier ignore: the
        // target reads 111.01.
        g.Rev("//d/s", 4);
        g.Integ("//d/t", "//d/s", 0, 1, 0, 1, BranchFrom);
        g.Integ("//d/t", "//d/s", 1, 2, 1, 2, Ignore);
        g.Rev("//d/t", 4);
        g.Rev("//d/t", 3)->Mark(DmIntegRev::RevDeleted);
        g.Integ("//d/t", "//d/s", 0, 3, 4, 5, MergeFrom);
    };
    // t branched s#2; s then ignored x#1 and, with s#4, was replaced by it.
    auto sourceSide = [](Queue &g) {
        // Positions 0 and 1 are s#1 and s#2, and 2 is x#1. The ignore and the copy add no
        // position, so s#3 and s#4 differ just in how they treat these three.
        g.Rev("//d/x", 1);
        g.Rev("//d/s", 2);
        g.Integ("//d/t", "//d/s", 0, 2, 0, 1, BranchFrom);
        g.Integ("//d/s", "//d/x", 0, 1, 2, 3, Ignore);
        g.Integ("//d/s", "//d/x", 0, 1, 3, 4, CopyFrom);
    };
    struct Case {
        void (*history)(Queue &);
        int sourceRev;
        std::vector<std::string> closing;
    } cases[] = {
        {ignored,
         4,
         {line("1111", '.', "source"), line("  ++", ' ', "debit"), line(" i", ' ', "ignored (source+target)"),
          line("", ' ', "deleted (source+target)"), line("1i..1", '.', "target"), line("1.111", '.', "result")}},
        // Only s#4 is owed; t's own first edit stays deleted.
        {deleted,
         4,
         {line("1111", '.', "source"), line("   +", ' ', "debit"), line("", ' ', "ignored (source+target)"),
          line("    0", ' ', "deleted (source+target)"), line("111.01", '.', "target"), line("1111.1", '.', "result")}},
        // s#3 owes only its ignore of x#1.
        {sourceSide,
         3,
         {line("11", '.', "source"), line("  i", ' ', "debit"), line("", ' ', "ignored (source+target)"),
          line("", ' ', "deleted (source+target)"), line("11", '.', "target"), line("11", '.', "result")}},
        // s#4 took s#1 and s#2 away and brought x#1.
        {sourceSide,
         4,
         {line("..1", '.', "source"), line("--+", ' ', "debit"), line("", ' ', "ignored (source+target)"),
          line("", ' ', "deleted (source+target)"), line("11", '.', "target"), line("..1", '.', "result")}},
    };
    for (const Case &c : cases) {
        Queue g;
        c.history(g);
        Debit d = Compute(g, 0, "//d/s", c.sourceRev, "//d/t");
        std::string expected;
        for (const std::string &l : c.closing) expected += l;
        // The source line opens the closing block. Comparing the whole block from there also
        // catches a line that is missing, out of order or pushed in between.
        const size_t at = d.trace.find(c.closing[0]);
        ASSERT_NE(at, std::string::npos) << d.trace;
        EXPECT_EQ(d.trace.substr(at, expected.size()), expected) << d.trace;
        EXPECT_EQ(d.done, 0);
        EXPECT_EQ(g.q.pool.Live(), 0);
    }
}

}   // namespace

namespace {

constexpr DmIntegHow MovedFrom = HowMovedFrom;

// handleMoves must be set before the call. The trace is returned, while the chosen base and files
// are read from the queue afterwards.
std::string Integrate(Queue &g, const char *source, int rev, const char *target, int handleMoves) {
    IntegTraces t;
    Error e;
    g.q.handleMoves = handleMoves;
    g.q.IntegrateFile(0, g.Rev(source, rev), g.File(target), nullptr, nullptr, nullptr, &e);
    EXPECT_FALSE(e.Test());
    return t.text;
}

// Two branches merged into each other, then each edited: the two merge
// revisions are equally good bases and the source's one is taken.
TEST(IntegBase, CrissCrossTieGoesToTheSourceFile) {
    // Both merges take the other side's #2, never its #3, so the history has no cycle. As a result
    // a#3 and b#3 hold the same content, m#1, a#2 and b#2, and neither is the better base by what
    // it holds. The later edits a#4 and b#4 keep the integration from being finished already.
    Queue g;
    g.Rev("//d/m", 1);
    g.Integ("//d/a", "//d/m", 0, 1, 0, 1, BranchFrom);
    g.Integ("//d/b", "//d/m", 0, 1, 0, 1, BranchFrom);
    g.Rev("//d/a", 2);
    g.Rev("//d/b", 2);
    g.Integ("//d/a", "//d/b", 1, 2, 2, 3, MergeFrom);
    g.Integ("//d/b", "//d/a", 1, 2, 2, 3, MergeFrom);
    g.Rev("//d/a", 4);
    g.Rev("//d/b", 4);
    std::string out = Integrate(g, "//d/a", 4, "//d/b", 0);
    ASSERT_NE(g.q.bestBase, nullptr) << out;
    EXPECT_EQ(g.q.bestBase, g.Rev("//d/a", 3)) << out;
    EXPECT_TRUE(Has(out, "best base: //d/a#3\n")) << out;
    EXPECT_TRUE(Has(out, "===not handling moves===\n")) << out;
    EXPECT_EQ(g.q.done, 0);
    EXPECT_EQ(g.q.pool.Live(), 0);
}

TEST(IntegBase, AMovedSourceFindsTheTargetUnderItsOldName) {
    // main branched to dev; main/a then moved to main/b and edited.
    Queue g;
    g.Rev("//d/main/a", 1);
    g.Integ("//d/dev/a", "//d/main/a", 0, 1, 0, 1, BranchFrom);
    g.Integ("//d/main/b", "//d/main/a", 0, 1, 0, 1, MovedFrom);
    g.Rev("//d/main/b", 2);
    // dev/b has no history of its own. With move handling on, the engine replaces it by dev/a,
    // which was branched from main/a before the move. The edit main/b#2 is still owed, so done
    // stays 0 and a base is chosen.
    std::string out = Integrate(g, "//d/main/b", 2, "//d/dev/b", 1);
    ASSERT_NE(g.q.targetFile, nullptr);
    EXPECT_STREQ(g.q.targetFile->name.Text(), "//d/dev/a") << out;
    ASSERT_NE(g.q.moveBaseFile, nullptr) << out;
    EXPECT_STREQ(g.q.moveBaseFile->name.Text(), "//d/dev/a") << out;
    EXPECT_EQ(g.q.done, 0) << out;
    ASSERT_NE(g.q.bestBase, nullptr) << out;
}

}   // namespace
