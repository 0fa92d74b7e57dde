// The integration history graph: what each kind of history row leaves on
// the revisions it names, the loaders with their rewrites, trace names and
// lineages.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dmc/integ/dmintegfile.h"
#include "schema/dbpipearray.h"
#include "schema/dbpipeprobe.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/tunables.h"
#include "tests/dmc/integ_history_helper.h"

namespace {

using R = DmIntegRev;
// One-letter names keep the expectation table narrow. Its entries are compared as whole values, so
// an extra flag fails just as a missing one does.
enum {
    c = R::RevReplaced,
    p = R::RevPure,
    d = R::RevDeleted,
    a = R::RevMovedAway,
    m = R::RevMoveTarget,
    u = R::RevUndo
};

// A range leaves out its first number and includes its last: 0, 4, 0, 1 pairs revisions 1 to 4 of
// ffile with revision 1 of tfile, and the how tells which side received. The last field is the
// change number in history rows and the resolve state in pending rows.
struct Row {
    const char *tfile, *ffile;
    int sfrev, efrev, strev, etrev;
    DmIntegHow how;
    int change = 0;
};

// History rows (or pending rows in the resolve layout) probed by their
// first column, as the engines read them.
struct Table {
    // Both layouts are filled through the resolve record. Sorting comes after the last row is in,
    // so the rows of one tfile stand together for the probe whatever order a test lists them in.
    explicit Table(const std::vector<Row> &rows, bool resolve = false) {
        const DbRecord &layout = resolve ? *GetSchemas().resolve : *GetSchemas().integed;
        arr = std::make_unique<DbArray>(layout);
        for (const Row &r : rows) {
            DmrResolve v;   // the history layout is its prefix
            v.RStfile.Set(r.tfile);
            v.RSffile.Set(r.ffile);
            v.RSsfrev = r.sfrev;
            v.RSefrev = r.efrev;
            v.RSstrev = r.strev;
            v.RSetrev = r.etrev;
            v.RShow = r.how;
            v.RSstate = r.change;
            arr->New(&v);
        }
        const char *key = resolve ? "RStfile" : "INtfile";
        DbRecord order;
        order.SetOrder(*arr, key);
        arr->Sort(order);
        layoutRef = &layout;
        keyName = key;
    }
    // A fresh reader over the rows.
    DbPipe *Pipe() {
        // Separate readers matter to the test of what a file remembers about its pipes. The array
        // is borrowed and the Table owns the pipe, so the returned pointer is good while the Table
        // lives, even when the vector grows.
        pipes.emplace_back(
            new DbPipeProbe(*layoutRef, new DbPipeArray(arr.get(), DbPipeArray::Borrowed, keyName), keyName));
        return pipes.back().get();
    }
    // Declared before pipes so that it is destroyed after them: the pipes read this array without
    // owning it.
    std::unique_ptr<DbArray> arr;
    const DbRecord *layoutRef;
    const char *keyName;
    std::vector<std::unique_ptr<DbPipe>> pipes;
};

// The into forms leave their edge on the other file, so both files are checked. An edge keeps the
// range of the opposite side: a merge from puts F's (2,4] on T#3, a merge into puts T's (1,3] on
// F#4. Branches, copies, adds, deletes and moves widen the start to 0, so BranchFrom gives (0,4].
TEST(IntegGraph, EachHowOfAHistoryRow) {
    // The row under T names T's range (1,3] and F's range (2,4]. Flags are
    // read on T#2 T#3 T#4 and F#3 F#4 F#5; the edge lies on T#3 ('T') or
    // F#4 ('F').
    struct Case {
        DmIntegHow how;
        int t2, t3, t4, f3, f4, f5;
        char on;
        int start, end, kind;
    } cases[] = {
        // clang-format off
        {HowMergeFrom,       0, 0,     0,   0, 0,     0,   'T', 2, 4, 12},
        {HowMergeInto,       0, 0,     0,   0, p,     0,   'F', 1, 3, 12},
        {HowBranchFrom,      d, c,     0,   0, 0,     0,   'T', 0, 4, 2},
        {HowBranchInto,      0, 0,     0,   d, p|c,   0,   'F', 0, 3, 2},
        {HowCopyFrom,        0, c,     0,   0, 0,     0,   'T', 0, 4, 4},
        {HowCopyInto,        0, 0,     0,   0, c|p,   0,   'F', 0, 3, 4},
        {HowIgnored,         0, 0,     0,   0, 0,     0,   'T', 2, 4, 6},
        {HowIgnoredBy,       0, 0,     0,   0, p,     0,   'F', 1, 3, 6},
        {HowDeleteFrom,      0, d|p|c, 0,   0, d,     0,   'T', 0, 4, 12},
        {HowDeleteInto,      0, d,     0,   0, c|d|p, 0,   'F', 0, 3, 12},
        {HowEditInto,        0, 0,     0,   0, 0,     0,   '-', 0, 0, 0},
        {HowAddInto,         0, 0,     0,   d, c,     0,   'F', 0, 3, 13},
        {HowEditFrom,        0, 0,     0,   0, 0,     0,   'T', 2, 4, 12},
        {HowAddFrom,         0, c,     0,   0, 0,     0,   'T', 0, 4, 13},
        {HowMovedFrom,       d, c|m,   0,   0, 0,     d|a, 'T', 0, 4, 14},
        {HowMovedInto,       0, 0,     d|a, d, c|m,   0,   'F', 0, 3, 14},
        {HowIgnoredDelete,   0, p|d,   0,   0, 0,     0,   'T', 0, 4, 6},
        {HowIgnoredByDelete, 0, 0,     0,   0, p|d,   0,   'F', 0, 3, 6},
        {HowIgnoredOther,    0, 0,     0,   0, d,     0,   'T', 2, 4, 6},
        {HowIgnoredByOther,  0, d,     0,   0, p,     0,   'F', 1, 3, 6},
        {HowBranchFrom2,     0, d,     0,   0, 0,     0,   'T', 0, 4, 12},
        {HowDeleteInto2,     0, 0,     0,   0, d,     0,   'F', 0, 3, 12},
        {HowUndid,           0, u,     0,   0, 0,     0,   'T', 2, 4, 22},
        {HowUndoneBy,        0, 0,     0,   0, p|u,   0,   'F', 1, 3, 22},
        {HowMovedFromUndid,  d, c|m,   0,   0, 0,     d|a, 'T', 0, 4, 14},
        {HowMovedIntoUndone, 0, 0,     d|a, d, c|m,   0,   'F', 0, 3, 14},
        // clang-format on
    };
    for (const Case &k : cases) {
        DmIntegFileQ q(0, 0, 0);
        DmIntegFile *t = q.FindOrAddFile(StrRef("//d/t")), *f = q.FindOrAddFile(StrRef("//d/f"));
        // Revisions past both ranges must exist, because a move marks the one after its source
        // range: HowMovedFrom puts d|a on F#5, HowMovedInto puts it on T#4.
        t->GetRev(4);
        f->GetRev(5);
        DmrInteged row;
        row.INsfrev = 2;
        row.INefrev = 4;
        row.INstrev = 1;
        row.INetrev = 3;
        row.INhow = k.how;
        q.AddRecord(t, row, f, 77, 0);
        const int got[] = {t->Rev(2)->flags, t->Rev(3)->flags, t->Rev(4)->flags,
                           f->Rev(3)->flags, f->Rev(4)->flags, f->Rev(5)->flags};
        const int want[] = {k.t2, k.t3, k.t4, k.f3, k.f4, k.f5};
        for (int i = 0; i < 6; i++) EXPECT_EQ(got[i], want[i]) << "how " << +k.how << " revision " << i;
        int edges = 0;
        // Edges are counted over both files, not just on the expected revision, so one left in a
        // wrong place is caught. T stops at 4 because it has one revision fewer than F.
        for (int n = 1; n <= 5; n++) {
            if (n <= 4) edges += t->Rev(n)->EdgeCount();
            edges += f->Rev(n)->EdgeCount();
        }
        if (k.on == '-') {
            EXPECT_EQ(edges, 0) << +k.how;
            continue;
        }
        EXPECT_EQ(edges, 1) << +k.how;
        R *on = k.on == 'T' ? t->Rev(3) : f->Rev(4);
        ASSERT_NE(on->edges, nullptr) << +k.how;
        EXPECT_EQ(on->edges->file, k.on == 'T' ? f : t) << +k.how;
        EXPECT_EQ(on->edges->start, k.start) << +k.how;
        EXPECT_EQ(on->edges->end, k.end) << +k.how;
        EXPECT_EQ(on->edges->kind, k.kind) << +k.how;
        // The change belongs to the revision the integration made.
        EXPECT_EQ(on->change, 77) << +k.how;
        // A move links its two revisions in both directions; the into forms swap which file holds
        // the new name.
        if (k.how == HowMovedFrom || k.how == HowMovedFromUndid) {
            EXPECT_EQ(t->Rev(3)->movedFrom, f->Rev(4));
            EXPECT_EQ(f->Rev(4)->movedTo, t->Rev(3));
        }
        if (k.how == HowMovedInto || k.how == HowMovedIntoUndone) {
            EXPECT_EQ(f->Rev(4)->movedFrom, t->Rev(3));
            EXPECT_EQ(t->Rev(3)->movedTo, f->Rev(4));
        }
    }
}

// A row with no source range must be dropped whole: INetrev names revision 3, yet not even the
// target file grows.
TEST(IntegGraph, ARowWithoutSourceRevisionsAddsNothing) {
    DmIntegFileQ q(0, 0, 0);
    DmIntegFile *t = q.FindOrAddFile(StrRef("//d/t")), *f = q.FindOrAddFile(StrRef("//d/f"));
    DmrInteged row;
    row.INetrev = 3;
    row.INhow = HowBranchFrom;
    q.AddRecord(t, row, f, 1, 0);
    EXPECT_EQ(t->revCount, 0);
    EXPECT_EQ(f->revCount, 0);
}

// An integration is recorded under both files, and loading both must not double the graph. The
// merge-into row under s describes the same step as the merge-from row under t, s#1 to s#4 into
// t#1, so it finds that edge in place and contributes the pure flag.
TEST(IntegGraph, BothSidesOfOneIntegrationLeaveOneEdge) {
    Table h({{"//d/t", "//d/s", 0, 4, 0, 1, HowMergeFrom, 9},
             {"//d/s", "//d/t", 0, 1, 0, 4, HowMergeInto, 9},
             {"//d/t", "//d/s", 4, 6, 1, 2, HowEditFrom, 11},
             {"//d/s", "//d/t", 1, 2, 4, 6, HowEditInto, 11}});
    DbPipe *pipe = h.Pipe();
    DmIntegFileQ q(0, 0, 0);
    DmIntegFile *t = q.FindOrAddFile(StrRef("//d/t"));
    Error e;
    EXPECT_EQ(q.LoadHistory(pipe, t, &e), 2);
    DmIntegFile *s = q.FindOrAddFile(StrRef("//d/s"));
    // The result counts rows read, not edges made: this load returns 2 though it leaves no further
    // edge behind.
    EXPECT_EQ(q.LoadHistory(pipe, s, &e), 2);
    EXPECT_FALSE(e.Test());
    ASSERT_EQ(t->revCount, 2);
    EXPECT_EQ(t->Rev(1)->EdgeCount(), 1);
    EXPECT_EQ(t->Rev(1)->edges->file, s);
    EXPECT_EQ(t->Rev(1)->edges->end, 4);
    EXPECT_EQ(t->Rev(1)->change, 9);
    EXPECT_EQ(t->Rev(1)->flags, R::RevPure);   // the merge-into side marks it
    // The edit-into row adds nothing; the edit-from row carries the edge.
    EXPECT_EQ(t->Rev(2)->EdgeCount(), 1);
    EXPECT_EQ(t->Rev(2)->edges->start, 4);
    EXPECT_EQ(t->Rev(2)->edges->end, 6);
    for (int n = 1; n <= s->revCount; n++) EXPECT_EQ(s->Rev(n)->EdgeCount(), 0) << n;
}

// A file has room to remember two pipes. A repeat through p1 or p2 reads nothing, while p3 finds
// no place left and reads its 2 rows again.
TEST(IntegGraph, PipesLoadOnceEachAndAThirdIsNotRemembered) {
    Table h({{"//d/t", "//d/s", 0, 2, 0, 1, HowBranchFrom}, {"//d/t", "//d/s", 2, 3, 1, 2, HowMergeFrom}});
    DbPipe *p1 = h.Pipe(), *p2 = h.Pipe(), *p3 = h.Pipe();
    DmIntegFileQ q(0, 0, 0);
    DmIntegFile *t = q.FindOrAddFile(StrRef("//d/t"));
    Error e;
    EXPECT_FALSE(t->IsLoadedBy(nullptr));
    EXPECT_EQ(q.LoadHistory(p1, t, &e), 2);
    EXPECT_TRUE(t->IsLoadedBy(nullptr));
    EXPECT_EQ(q.LoadHistory(p1, t, &e), 0);
    EXPECT_EQ(q.LoadHistory(p2, t, &e), 2);
    EXPECT_EQ(q.LoadHistory(p2, t, &e), 0);
    EXPECT_EQ(q.LoadHistory(p3, t, &e), 2);
    EXPECT_EQ(q.LoadHistory(p3, t, &e), 2);
    EXPECT_FALSE(t->IsLoadedBy(p3));
    // Reloading finds the edges it made and adds none.
    EXPECT_EQ(t->Rev(1)->EdgeCount(), 1);
    EXPECT_EQ(t->Rev(2)->EdgeCount(), 1);
    EXPECT_FALSE(e.Test());
}

// The three constructor switches change how a row is taken up. With copyAsMerge a copy loses its
// replaced flag, gets kind 12 instead of 4 and keeps the row's start of 1 instead of 0. With
// singleLineage a branch gets the copy's kind, and an ignored delete looks like a plain ignore.
TEST(IntegGraph, RewritesOfTheLoaders) {
    struct Case {
        const char *name;
        int copyAsMerge, ignoreAsEdit, singleLineage;
        DmIntegHow how;
        int flags, kind, start;
        int copyTarget;   // copyTargetRev after LoadHistoryAs
    } cases[] = {
        // clang-format off
        {"copy",                        0, 0, 0, HowCopyFrom,      c, 4,  0, 2},
        {"copy as merge",               1, 0, 0, HowCopyFrom,      0, 12, 1, 0},
        {"ignore",                      0, 0, 0, HowIgnored,       0, 6,  1, 0},
        {"ignore as edit",              0, 1, 0, HowIgnored,       0, 12, 1, 0},
        {"branch, one lineage",         0, 0, 1, HowBranchFrom,    c, 4,  0, 2},
        {"branch",                      0, 0, 0, HowBranchFrom,    c, 2,  0, 2},
        {"add into, one lineage",       0, 0, 1, HowAddInto,       0, -1, 0, 0},
        {"ignored delete, one lineage", 0, 0, 1, HowIgnoredDelete, 0, 6,  1, 0},
        // clang-format on
    };
    for (const Case &k : cases) {
        Table h({{"//d/t", "//d/s", 1, 3, 1, 2, k.how}});
        DmIntegFileQ q(k.copyAsMerge, k.ignoreAsEdit, k.singleLineage);
        DmIntegFile *t = q.FindOrAddFile(StrRef("//d/t"));
        Error e;
        // The leftover 5 shows that LoadHistoryAs resets the field, as rows that are neither copy
        // nor branch must leave 0. For a copy, (1,3] into (1,2] gives target 2 and source 3.
        q.copyTargetRev = 5;
        q.LoadHistoryAs(h.Pipe(), t, StrRef("//d/s"), &e);
        EXPECT_FALSE(t->IsLoadedBy(nullptr)) << k.name;
        EXPECT_EQ(q.copyTargetRev, k.copyTarget) << k.name;
        EXPECT_EQ(q.copySourceRev, k.copyTarget ? 3 : 0) << k.name;
        // GetRev, not Rev, because a row that leaves nothing on t need not have created revision
        // 2.
        R *r2 = t->GetRev(2);
        EXPECT_EQ(r2->flags & (c | d), k.flags) << k.name;
        if (k.kind < 0) {
            EXPECT_EQ(r2->edges, nullptr) << k.name;
            continue;
        }
        ASSERT_NE(r2->edges, nullptr) << k.name;
        EXPECT_EQ(r2->edges->kind, k.kind) << k.name;
        EXPECT_EQ(r2->edges->start, k.start) << k.name;
    }
}

// Resolve rows are looked up under the workspace name but collected on the depot file. With 4
// revisions in t, the pending work becomes #5, shared by the 3 rows that count; the rows' own
// target range of 0, 0 does not place it.
TEST(IntegGraph, PendingRowsShareOneNewRevision) {
    // The 8th field is the resolve state: 1 content pending, 2 done.
    Table res({{"//ws/t", "//d/s", 0, 3, 0, 0, HowMergeFrom, 2},
               {"//ws/t", "//d/u", 0, 2, 0, 0, HowIgnored, 1},
               {"//ws/t", "//d/v", 0, 5, 0, 0, HowMergeFrom, 0},
               {"//ws/t", "//d/w", 2, 4, 0, 0, HowIgnored, 2}},
              true);
    DmIntegFileQ q(0, 0, 0);
    DmIntegFile *t = q.FindOrAddFile(StrRef("//d/t"));
    t->GetRev(4);
    Error e;
    EXPECT_EQ(q.LoadPending(res.Pipe(), t, StrRef("//ws/t"), &e), 3);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(t->revCount, 5);
    EXPECT_EQ(t->pendingRev, 1);
    R *pend = t->Rev(5);
    EXPECT_EQ(pend->EdgeCount(), 3);
    // Sorted by name below, so the comparison does not depend on the order in which the edges are
    // chained.
    std::vector<std::pair<std::string, int>> kinds;
    for (IntegEdge *g = pend->edges; g; g = g->next) kinds.push_back({g->file->name.Text(), g->kind});
    // An ignore whose content is still pending counts as an edit.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::pair<std::string, int>>{{"//d/s", 12}, {"//d/u", 12}, {"//d/w", 6}}));
    // The resolve state must not be taken for a change number, although both travel in the same
    // field of Row.
    EXPECT_EQ(pend->change, 0);
    EXPECT_EQ(q.FindOrAddFile(StrRef("//d/v"))->revCount, 0);   // neither pending nor done: skipped
}

// RevName drops the path prefix that the queue's files share, here //d/. The steps build on one
// another: later checks rely on the files, revisions and flags set before them.
TEST(IntegGraph, NamesLineagesAndTheFileToLoad) {
    DmIntegFileQ q(0, 0, 0);
    DmIntegFile *a = q.FindOrAddFile(StrRef("//d/main/a"));
    DmIntegFile *b = q.FindOrAddFile(StrRef("//d/rel/a"));
    EXPECT_EQ(q.FindOrAddFile(StrRef("//d/rel/a")), b);
    EXPECT_STREQ(q.RevName(nullptr), "(null)");
    EXPECT_STREQ(q.RevName(a->GetRev(3)), "main/a#3");
    std::unique_ptr<R> zero(b->NewRev(0));
    EXPECT_STREQ(q.RevName(zero.get()), "rel/a#none");
    // The ring keeps six names valid.
    const char *first = q.RevName(a->GetRev(1));
    // Together with first these make six names; one more would reuse the place that first points
    // to.
    for (int i = 0; i < 5; i++) q.RevName(b->GetRev(i + 1));
    EXPECT_STREQ(first, "main/a#1");
    // A new file shortens the shared prefix.
    q.FindOrAddFile(StrRef("//e/x"));
    EXPECT_STREQ(q.RevName(a->GetRev(1)), "d/main/a#1");

    a->GetRev(6);
    a->Rev(3)->Mark(R::RevDeleted);
    // A lineage starts after the nearest earlier deletion: with #3 deleted, #5 starts at 4 and #2
    // at 1.
    EXPECT_EQ(q.LineageStart(a->Rev(5)), 4);
    EXPECT_EQ(q.LineageStart(a->Rev(2)), 1);
    EXPECT_EQ(q.LineageStart(a->Rev(3)), 1);   // the deletion belongs to the lineage it ends
    a->Rev(4)->Mark(R::RevDeleted);
    // Deletions in a row end one lineage together, so #4 still reaches back to 1 instead of
    // starting at itself.
    EXPECT_EQ(q.LineageStart(a->Rev(4)), 1);
    EXPECT_EQ(q.LineageStart(a->Rev(6)), 5);
    // The revision asked about is not counted itself, and 0 means none found: #3 is a deletion
    // with none before it.
    EXPECT_EQ(q.PrevDeletion(a->Rev(6)), 4);
    EXPECT_EQ(q.PrevDeletion(a->Rev(3)), 0);
    a->Rev(2)->Mark(R::RevReplaced);
    // This search does not stop at a lineage boundary: from #6 it passes the deletions at #4 and
    // #3 and finds #2.
    EXPECT_EQ(q.LatestReplacement(a->Rev(6)), 2);
    EXPECT_EQ(q.LatestReplacement(a->Rev(1)), 0);
    // With singleLineage set, a deletion no longer splits the file, so #5 reaches back past #3.
    DmIntegFileQ single(0, 0, 1);
    DmIntegFile *s = single.FindOrAddFile(StrRef("//d/s"));
    s->GetRev(5);
    s->Rev(3)->Mark(R::RevDeleted);
    EXPECT_EQ(single.LineageStart(s->Rev(5)), 1);

    // The copy source of a pure branch; a revision with content of its own
    // names it only when forced.
    R *r = b->GetRev(2);
    r->Mark(R::RevReplaced);
    // No history row made this edge, so its kind must be set by hand. The copy source is the end
    // of the range (0,3], a#3.
    r->Edge(a, 0, 3)->kind = IntegEdge::Branch;
    EXPECT_EQ(q.CopySource(r, 0), nullptr);
    EXPECT_EQ(q.CopySource(r, 1), a->Rev(3));
    r->MarkPure();
    EXPECT_EQ(q.CopySource(r, 0), a->Rev(3));

    Table h({{"//d/main/a", "//d/rel/a", 0, 1, 0, 1, HowMergeFrom}});
    DbPipe *pipe = h.Pipe();
    // Files without weight are not offered. At equal weights a comes first, and once this pipe has
    // loaded it b is next, although no row is filed under b.
    EXPECT_EQ(q.PickFileToLoad(pipe), nullptr);
    a->weight = 2;
    b->weight = 2;
    EXPECT_EQ(q.PickFileToLoad(pipe), a);
    Error e;
    q.LoadHistory(pipe, a, &e);
    EXPECT_EQ(q.PickFileToLoad(pipe), b);
}

TEST(IntegGraph, LoadingTracesAtDmcThree) {
    Table h({{"//d/t", "//d/s", 0, 4, 0, 1, HowBranchFrom}});
    Table res({{"//ws/t", "//d/s", 4, 6, 0, 0, HowMergeFrom, 2}}, true);
    DmIntegFileQ q(0, 0, 0);
    DmIntegFile *t = q.FindOrAddFile(StrRef("//d/t"));
    IntegTraces traces;
    Error e;
    // History goes first, so that the pending work becomes #2 after the branched #1. The trace
    // prints ranges with both ends included: (0,4] as 1,4 and (4,6] as 5,6.
    q.LoadHistory(h.Pipe(), t, &e);
    q.LoadPending(res.Pipe(), t, StrRef("//ws/t"), &e);
    EXPECT_EQ(traces.text,
              "credit //d/s#1,4 -> //d/t#1,1 (branch from)\n"
              "pending credit //d/s#5,6 -> //d/t#2,2 (merge from)\n");
}

}   // namespace
