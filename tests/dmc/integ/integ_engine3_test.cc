// Integration engine 3 over histories written into the tables: rows that
// are dropped and why, credit already taken, pending integrations, and
// the move/delete outcome.
#include <gtest/gtest.h>

#include <string>

#include "db/dbarray.h"
#include "schema/dbpipearray.h"
#include "schema/schemas.h"
#include "tests/dmc/integ_history_helper.h"

namespace {

constexpr DmIntegHow MergeFrom = HowMergeFrom, BranchFrom = HowBranchFrom, CopyFrom = HowCopyFrom;
const char kAll[] = "[%argc% - all|All] revision(s) already integrated.";
const char kPending[] = "[%argc% - all|All] revision(s) already integrated in pending changelist.";

using Candidate = IntegHistoryFixture::Candidate;
using Opts = IntegHistoryFixture::Engine3Run;

Candidate Cand(const char *target, const char *source, int sfrev, int efrev) {
    Candidate c;
    c.target = target;
    c.source = source;
    c.sfrev = sfrev;
    c.efrev = efrev;
    c.debitFile = std::string("//ws/") + (target + 8);
    return c;
}

bool Has(const std::string &text, const char *line) { return text.find(line) != std::string::npos; }

TEST(IntegEngine3, ATargetHeadThatIsACopyOfTheSourceEnd) {
    struct Case {
        int copy, contentMatch;
        bool passes;
        const char *reason;
    } cases[] = {
        {0, 3, false, kAll},
        {1, 3, false, "[%argc% - file(s)|File(s)] up-to-date."},
        {1, 1, true, ""},
    };
    IntegHistoryFixture f;
    f.Integ("//depot/T", "//depot/S", 0, 2, 0, 1, CopyFrom);
    for (const Case &k : cases) {
        Opts run;
        run.copy = k.copy;
        run.contentMatch = k.contentMatch;
        auto r = f.Engine3(Cand("//depot/T", "//depot/S", 0, 2), run);
        EXPECT_EQ(r.rows.size(), k.passes ? 1u : 0u) << k.copy << " " << k.contentMatch << r.trace;
        EXPECT_EQ(r.reason, k.reason) << k.copy << " " << k.contentMatch;
        if (k.passes && !r.rows.empty()) {
            EXPECT_EQ(r.rows[0].out.resolve.RSsfrev, 1);
            EXPECT_EQ(r.rows[0].out.resolve.RSefrev, 2);
        }
    }
}

TEST(IntegEngine3, ARangeAlreadyIntegratedIsDirectlyCredited) {
    IntegHistoryFixture f;
    f.Integ("//depot/T", "//depot/S", 0, 1, 0, 1, BranchFrom);
    f.Integ("//depot/T", "//depot/S", 1, 3, 1, 2, MergeFrom);
    auto r = f.Engine3(Cand("//depot/T", "//depot/S", 0, 3), Opts());
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(r.reason, kAll);
    EXPECT_TRUE(Has(r.trace, "===//depot/S#3 directly credited into target===\n")) << r.trace;
    // A further source revision is owed, based on the last one merged.
    auto more = f.Engine3(Cand("//depot/T", "//depot/S", 0, 4), Opts());
    ASSERT_EQ(more.rows.size(), 1u) << more.trace;
    EXPECT_EQ(more.rows[0].out.resolve.RSsfrev, 3);
    EXPECT_EQ(more.rows[0].out.resolve.RSefrev, 4);
}

TEST(IntegEngine3, AMoveDeleteSourceIsDroppedWhenMovesAreHandled) {
    IntegHistoryFixture f;
    Opts run;
    run.action = ActMoveDelete;
    auto r = f.Engine3(Cand("//depot/T", "//depot/S", 0, 2), run);
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(r.reason, "[%argc% - move/delete(s)|Move/delete(s)] must be integrated along with matching move/add(s).");
    // Without move handling (-Di) the row goes on.
    run.deleteFlags = 1;
    EXPECT_EQ(f.Engine3(Cand("//depot/T", "//depot/S", 0, 2), run).rows.size(), 1u);
}

TEST(IntegEngine3, APendingIntegrationOfTheSameSource) {
    IntegHistoryFixture f;
    f.Integ("//depot/T", "//depot/S", 0, 1, 0, 1, BranchFrom);
    f.Pending("//ws/T", "//depot/S", 1, 3, MergeFrom);
    ViewMap view;
    view.Insert("//depot/...", "//ws/...");
    Opts run;
    run.view = &view;
    auto r = f.Engine3(Cand("//depot/T", "//depot/S", 0, 3), run);
    EXPECT_TRUE(r.rows.empty()) << r.trace;
    EXPECT_EQ(r.reason, kPending);
}

TEST(IntegEngine3, TheHighestOutcomeStands) {
    IntegHistoryFixture f;
    DbArray none(*GetSchemas().resolve);
    DmIntegPipe3 p(new DbPipeArray(&none, DbPipeArray::Borrowed), nullptr, nullptr, nullptr, nullptr, nullptr, 1, 1, 0,
                   0, 0, 0, 0, nullptr);
    p.NoteOutcome(2);
    p.NoteOutcome(1);
    EXPECT_EQ(p.Outcome(), 2);
    ASSERT_NE(p.EmptyReason(), nullptr);
    EXPECT_STREQ(p.EmptyReason()->fmt, kAll);
}

}   // namespace

namespace {

// The move search explores histories that make revisions pure and so
// renumber the timeline; the base is searched against a debit computed
// in the numbering it walks. A sibling branch owes what its sibling's
// branch point brought.
TEST(IntegEngine3, ABaseSearchAfterExploringSeesTheDebitAnew) {
    IntegHistoryFixture f;
    const char *f0 = "//depot/x/f0", *f1 = "//depot/x/f1", *f2 = "//depot/x/f2", *f3 = "//depot/x/f3";
    f.Integ(f1, f0, 0, 2, 0, 1, BranchFrom);
    f.Integ(f2, f1, 0, 2, 0, 1, BranchFrom);
    f.Integ(f3, f1, 0, 1, 0, 1, BranchFrom);
    f.Pending("//ws/x/f1", f0, 2, 3, MergeFrom);
    ViewMap view;
    view.Insert("//depot/...", "//ws/...");
    Opts run;
    run.view = &view;
    auto r = f.Engine3(Cand(f3, f2, 0, 2), run);
    ASSERT_EQ(r.rows.size(), 1u) << r.trace;
    // f2#1 holds f1#2, which f3 lacks.
    EXPECT_EQ(r.rows[0].out.resolve.RSsfrev, 0) << r.trace;
    EXPECT_EQ(r.rows[0].out.resolve.RSefrev, 2);
}

}   // namespace

namespace {

constexpr DmIntegHow MovedFrom = HowMovedFrom;

TEST(IntegEngine3, AMovedSourceReachesTheTargetUnderItsOldName) {
    // main branched to dev; then main/a moved to main/b and edited.
    IntegHistoryFixture f;
    f.Integ("//depot/dev/a", "//depot/main/a", 0, 1, 0, 1, BranchFrom);
    f.Integ("//depot/main/b", "//depot/main/a", 0, 1, 0, 1, MovedFrom);
    ViewMap view;
    view.Insert("//depot/...", "//ws/...");
    Opts run;
    run.view = &view;
    auto r = f.Engine3(Cand("//depot/dev/b", "//depot/main/b", 0, 2), run);
    ASSERT_EQ(r.rows.size(), 2u) << r.trace;
    const DmpIntegDebit &row = r.rows[0], &move = r.rows[1];
    EXPECT_STREQ(row.out.resolve.RStfile.Text(), "//depot/dev/a") << r.trace;
    EXPECT_STREQ(row.oldTarget.Text(), "//depot/dev/b");
    EXPECT_STREQ(row.debitFile.Text(), "//ws/dev/a");
    EXPECT_EQ(move.out.resolve.RSstate, 256);
    EXPECT_STREQ(move.out.resolve.RStfile.Text(), "//depot/dev/a");
    EXPECT_STREQ(move.out.resolve.RSffile.Text(), "//depot/dev/b");
    EXPECT_STREQ(move.out.resolve.RSbfile.Text(), "//depot/dev/a");
    // Copying, the row keeps its target and names where the file went;
    // outside the check map that move cannot be followed (code 27).
    ViewMap check;
    check.Insert("//depot/main/...", "//depot/dev/b");
    Opts copy = run;
    copy.copy = 1;
    copy.contentMatch = 1;
    copy.check = &check;
    auto copied = f.Engine3(Cand("//depot/dev/b", "//depot/main/b", 0, 2), copy);
    ASSERT_FALSE(copied.rows.empty()) << copied.trace;
    EXPECT_STREQ(copied.rows[0].out.resolve.RStfile.Text(), "//depot/dev/b") << copied.trace;
    EXPECT_STREQ(copied.rows[0].oldTarget.Text(), "//depot/dev/a");
    EXPECT_EQ(copied.rows[0].moveCode, 27);
    ViewMap whole;
    whole.Insert("//depot/main/...", "//depot/dev/...");
    copy.check = &whole;
    auto mapped = f.Engine3(Cand("//depot/dev/b", "//depot/main/b", 0, 2), copy);
    ASSERT_FALSE(mapped.rows.empty()) << mapped.trace;
    EXPECT_EQ(mapped.rows[0].moveCode, 0);
    // -Di: moves are not followed.
    run.deleteFlags = 1;
    auto plain = f.Engine3(Cand("//depot/dev/b", "//depot/main/b", 0, 2), run);
    ASSERT_EQ(plain.rows.size(), 1u) << plain.trace;
    EXPECT_STREQ(plain.rows[0].out.resolve.RStfile.Text(), "//depot/dev/b");
    EXPECT_TRUE(Has(plain.trace, "===not handling moves===\n")) << plain.trace;
}

// Split (-Rs), the runs of owed revisions come first and the queued move
// row after them.
TEST(IntegEngine3, ASplitRangeKeepsTheMoveRowLast) {
    // As above, then main/b edited twice more and dev/a took main/b#3.
    IntegHistoryFixture f;
    f.Integ("//depot/dev/a", "//depot/main/a", 0, 1, 0, 1, BranchFrom);
    f.Integ("//depot/main/b", "//depot/main/a", 0, 1, 0, 1, MovedFrom);
    f.Integ("//depot/dev/a", "//depot/main/b", 2, 3, 1, 2, MergeFrom);
    ViewMap view;
    view.Insert("//depot/...", "//ws/...");
    Opts run;
    run.view = &view;
    run.integFlags = 1;
    auto r = f.Engine3(Cand("//depot/dev/b", "//depot/main/b", 0, 4), run);
    ASSERT_EQ(r.rows.size(), 3u) << r.trace;
    struct Want {
        int sfrev, efrev, state;
    } want[] = {{0, 2, 1}, {3, 4, 1}, {0, 0, 256}};
    for (size_t i = 0; i < 3; i++) {
        const DmrResolve &x = r.rows[i].out.resolve;
        EXPECT_STREQ(x.RStfile.Text(), "//depot/dev/a") << i << r.trace;
        EXPECT_STREQ(r.rows[i].debitFile.Text(), "//ws/dev/a") << i;
        EXPECT_EQ(x.RSstate, want[i].state) << i;
        if (want[i].state == 256) continue;
        EXPECT_EQ(x.RSsfrev, want[i].sfrev) << i << r.trace;
        EXPECT_EQ(x.RSefrev, want[i].efrev) << i;
    }
    EXPECT_STREQ(r.rows[2].out.resolve.RSffile.Text(), "//depot/dev/b");
    EXPECT_STREQ(r.rows[2].out.resolve.RSbfile.Text(), "//depot/dev/a");
    // The first run's base comes from the moved target's history: not
    // dev/a#2, which already holds main/b#3 and would undo it.
    const DmrResolve &first = r.rows[0].out.resolve;
    EXPECT_TRUE(!StrPtr::SCompare(first.RSbfile, StrRef("//depot/main/a")) ||
                !StrPtr::SCompare(first.RSbfile, StrRef("//depot/dev/a")))
        << first.RSbfile.Text();
    EXPECT_EQ(first.RSbrev, 1) << first.RSbfile.Text() << r.trace;
}

// main/a branched to dev; dev/a moved to dev/b and edited; main/a deleted;
// then dev/b was integrated into main, where the match search took it to
// main/a (a branch over the deletion). Its roots and main/a#3's now agree
// only across dev's move, and the moves run out with that match as the
// best: the repeat integrate finds the credit there and owes nothing.
TEST(IntegEngine3, ARepeatIntegrateOfAMovedSourceFindsItsCredit) {
    IntegHistoryFixture f;
    f.Integ("//depot/dev/a", "//depot/main/a", 0, 1, 0, 1, BranchFrom, 2);
    f.Integ("//depot/dev/b", "//depot/dev/a", 0, 1, 0, 1, MovedFrom, 3);
    f.Integ("//depot/main/a", "//depot/dev/b", 0, 2, 2, 3, BranchFrom, 6);
    ViewMap view;
    view.Insert("//depot/...", "//ws/...");
    Opts run;
    run.view = &view;
    auto r = f.Engine3(Cand("//depot/main/b", "//depot/dev/b", 0, 2), run);
    EXPECT_TRUE(r.rows.empty()) << r.trace;
    EXPECT_EQ(r.reason, kAll);
    EXPECT_TRUE(Has(r.trace, "common ancestor: main/a#1 (move diff 1)\n")) << r.trace;
    // A later edit of dev/b is owed to main/a, not branched to main/b.
    auto more = f.Engine3(Cand("//depot/main/b", "//depot/dev/b", 0, 3), run);
    ASSERT_FALSE(more.rows.empty()) << more.trace;
    EXPECT_STREQ(more.rows[0].out.resolve.RStfile.Text(), "//depot/main/a") << more.trace;
    EXPECT_EQ(more.rows[0].out.resolve.RSsfrev, 2);
    EXPECT_EQ(more.rows[0].out.resolve.RSefrev, 3);
}

TEST(IntegEngine3, RecordsNamingRevisionsNeverMadeAreTolerated) {
    IntegHistoryFixture f;
    f.Integ("//depot/A", "//depot/B", 0, 1, 0, 1, MergeFrom);
    f.Integ("//depot/A", "//depot/C", 40, 90, 1, 7, MergeFrom);
    auto r = f.Engine3(Cand("//depot/A", "//depot/B", 0, 2), Opts());
    ASSERT_EQ(r.rows.size(), 1u) << r.trace;
    EXPECT_EQ(r.rows[0].out.resolve.RSsfrev, 1);
    EXPECT_EQ(r.rows[0].out.resolve.RSefrev, 2);
}

// Two branches merged into each other before a third merge: the source's
// merge revision is the base, named in the row.
TEST(IntegEngine3, CrissCrossBaseIsNamedInTheRow) {
    IntegHistoryFixture f;
    f.Integ("//depot/a", "//depot/m", 0, 1, 0, 1, BranchFrom);
    f.Integ("//depot/b", "//depot/m", 0, 1, 0, 1, BranchFrom);
    f.Integ("//depot/a", "//depot/b", 1, 2, 2, 3, MergeFrom);
    f.Integ("//depot/b", "//depot/a", 1, 2, 2, 3, MergeFrom);
    auto r = f.Engine3(Cand("//depot/b", "//depot/a", 0, 4), Opts());
    ASSERT_EQ(r.rows.size(), 1u) << r.trace;
    EXPECT_STREQ(r.rows[0].out.resolve.RSbfile.Text(), "//depot/a") << r.trace;
    EXPECT_EQ(r.rows[0].out.resolve.RSbrev, 3) << r.trace;
    EXPECT_EQ(r.rows[0].out.resolve.RSsfrev, 3);
    EXPECT_EQ(r.rows[0].out.resolve.RSefrev, 4);
}

// Hand-written records in which each of two revisions took the other.
TEST(IntegEngine3, ACycleInTheHistoryEndsWithAMessageAndARow) {
    IntegHistoryFixture f;
    f.Integ("//depot/A", "//depot/B", 0, 2, 1, 2, MergeFrom);
    f.Integ("//depot/B", "//depot/A", 0, 2, 1, 2, MergeFrom);
    auto r = f.Engine3(Cand("//depot/A", "//depot/B", 0, 3), Opts());
    EXPECT_TRUE(Has(r.trace, "dmipipe3: cyclic dependency ")) << r.trace;
    ASSERT_EQ(r.rows.size(), 1u) << r.trace;
    EXPECT_EQ(r.rows[0].out.resolve.RSefrev, 3);
}

}   // namespace
