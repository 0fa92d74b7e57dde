// The candidate stages of the integration pipe frame: branch groups with
// their ranges and births, and the copy join of source and target heads.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "dmc/integ/dmintegpipe.h"
#include "map/viewmap.h"
#include "schema/dbpipearray.h"
#include "schema/dmvtypes.h"
#include "schema/schemas.h"

namespace {

// One revision row in short form. A digest of 0 means "use the revision number", so revisions
// differ by default, and two files count as identical when a case gives them the same digest.
struct R {
    const char *file;
    int rev;
    DmAction action;
    int digest = 0;
};

// A pipe over revision rows, in the order given.
DbPipe *Revs(const std::vector<R> &rows, std::unique_ptr<DbArray> &keep) {
    // The caller's pointer owns the rows and the pipe only borrows them, so it must outlive the
    // pipe. The tests ensure this by declaring it before the stage that reads from it.
    keep = std::make_unique<DbArray>(*GetSchemas().rev);
    for (const R &r : rows) {
        DmrRev v;
        v.REdfile.Set(r.file);
        v.RErev = r.rev;
        v.REaction = r.action;
        // Changes follow from revisions, so revision 4 is change 40. The check on the highest
        // change depends on this.
        v.REchange = r.rev * 10;
        v.REdigest[0] = (unsigned char)(r.digest ? r.digest : r.rev);
        v.REafile.Set(r.file);
        v.REarev.Set("1.1");
        keep->New(&v);
    }
    return new DbPipeArray(keep.get(), DbPipeArray::Borrowed);
}

std::vector<DmpBranchOut> All(DbPipe &p) {
    std::vector<DmpBranchOut> out;
    Error e;
    DmpBranchOut row;
    while (p.Fetch(&row, &e)) out.push_back(row);
    // Fetch also ends the loop when it fails, so the error has to be looked at before the rows can
    // be trusted to be complete.
    EXPECT_FALSE(e.Test());
    return out;
}

// All revisions of a file, newest first, collapse into one candidate row. In the default case the
// branch at 3 is the birth, so the range starts after 2, ends at 4 and has base 3. Asking for all
// revisions moves the start to 0 and the base to 1 but leaves the birth at 3.
TEST(IntegBranch, GroupRangesAndBirths) {
    struct Case {
        const char *name;
        std::vector<R> revs;
        // Decides what happens when no revision creates the file. By default birthRev is then 1;
        // with noDefaultBirth it stays 0, and for revisions 3 and 2 the start is 1, one below the
        // lowest revision seen.
        int noDefaultBirth, allRevisions;
        // sfrev lies just before the first revision of the range and efrev is its last one, so 2
        // and 4 cover revisions 3 and 4.
        int sfrev, efrev, birthRev, brev, noMoveAdd;
    } cases[] = {
        {"default",
         {{"//d/main/a", 4, ActEdit},
          {"//d/main/a", 3, ActBranch},
          {"//d/main/a", 2, ActEdit},
          {"//d/main/a", 1, ActAdd}},
         0,
         0,
         2,
         4,
         3,
         3,
         1},
        {"all revisions",
         {{"//d/main/a", 4, ActEdit},
          {"//d/main/a", 3, ActBranch},
          {"//d/main/a", 2, ActEdit},
          {"//d/main/a", 1, ActAdd}},
         0,
         1,
         0,
         4,
         3,
         1,
         1},
        // clang-format off
        {"edits only", {{"//d/main/a", 3, ActEdit}, {"//d/main/a", 2, ActEdit}, {"//d/main/a", 1, ActEdit}}, 0, 0, 0, 3, 1, 1, 1},
        {"edits only, no default birth", {{"//d/main/a", 3, ActEdit}, {"//d/main/a", 2, ActEdit}}, 1, 0, 1, 3, 0, 1, 0},
        {"a move/add clears noMoveAdd", {{"//d/main/a", 2, ActEdit}, {"//d/main/a", 1, ActMoveAdd}}, 0, 0, 0, 2, 1, 1, 0},
        // clang-format on
    };
    for (const Case &c : cases) {
        ViewMap view;
        // Sources are on the left and targets on the right, so //d/main/a becomes the target
        // //d/rel/a.
        view.Insert("//d/main/...", "//d/rel/...");
        std::unique_ptr<DbArray> keep;
        int maxChange = 0;
        // The stage writes the highest change through the pointer while rows are fetched, so
        // maxChange is compared only after the pipe has been drained. The other tests pass null
        // when they do not need it.
        DmIntegBranch b(Revs(c.revs, keep), &view, c.noDefaultBirth, c.allRevisions, &maxChange);
        std::vector<DmpBranchOut> rows = All(b);
        // An ASSERT, as rows[0] is used next.
        ASSERT_EQ(rows.size(), 1u) << c.name;
        const DmpBranchOut &o = rows[0];
        EXPECT_STREQ(o.resolve.RStfile.Text(), "//d/rel/a") << c.name;
        EXPECT_STREQ(o.resolve.RSffile.Text(), "//d/main/a") << c.name;
        EXPECT_EQ(o.resolve.RSsfrev, c.sfrev) << c.name;
        EXPECT_EQ(o.resolve.RSefrev, c.efrev) << c.name;
        EXPECT_EQ(o.birthRev, c.birthRev) << c.name;
        EXPECT_EQ(o.resolve.RSbrev, c.brev) << c.name;
        EXPECT_EQ(o.noMoveAdd, c.noMoveAdd) << c.name;
        EXPECT_EQ(o.resolve.RShow, 6);
        EXPECT_EQ(o.resolve.RSstate, 1);
        // The revision part of the row is the head, which is the first one in the list.
        EXPECT_EQ(o.rev.RErev, c.revs[0].rev) << c.name;
        EXPECT_EQ(maxChange, c.revs[0].rev * 10) << c.name;
    }
}

TEST(IntegBranch, OneRowPerTargetAndNoneForSelfMappedOrUnmappedFiles) {
    ViewMap view;
    view.Insert("//d/main/...", "//d/rel/...");
    // Maps x to itself, which would integrate a file into itself, so it gives no row. The file
    // under //d/other has no mapping at all. Five input rows thus leave two candidates, one for
    // "a" and one for "b".
    view.Insert("//d/rel/x", "//d/rel/x");
    std::unique_ptr<DbArray> keep;
    DmIntegBranch b(Revs({{"//d/main/a", 2, ActEdit},
                          {"//d/main/a", 1, ActAdd},
                          {"//d/main/b", 1, ActAdd},
                          {"//d/other/c", 1, ActAdd},
                          {"//d/rel/x", 1, ActAdd}},
                         keep),
                    &view, 0, 0, nullptr);
    std::vector<DmpBranchOut> rows = All(b);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_STREQ(rows[0].resolve.RStfile.Text(), "//d/rel/a");
    EXPECT_STREQ(rows[1].resolve.RStfile.Text(), "//d/rel/b");
}

// Candidate rows are copied by their layout (arrays, queued rows): every
// field after the revision must sit where the row structure has it.
TEST(IntegBranch, LayoutPlacesEachFieldWhereTheRowHasIt) {
    ViewMap view;
    std::unique_ptr<DbArray> keep;
    // Nothing is fetched from this stage; it is created only for its layout, and so the view can
    // stay empty.
    DmIntegBranch b(Revs({{"//d/main/a", 1, ActAdd}}, keep), &view, 0, 0, nullptr);
    const DbRecord &l = *b.Layout();
    DmpBranchOut row;
    // Distance of a member from the start of the row, in bytes, for comparison with the offset
    // that the layout claims.
    auto at = [&row](const void *m) { return (int)((const char *)m - (const char *)&row); };
    EXPECT_EQ(l.Field(l.FindField("birthRev")).offset, at(&row.birthRev));
    EXPECT_EQ(l.Field(l.FindField("noMoveAdd")).offset, at(&row.noMoveAdd));
    EXPECT_EQ(l.Field(l.FindField("targetRev")).offset, at(&row.targetRev));
    EXPECT_EQ(l.Field(l.FindField("contentMatch")).offset, at(&row.contentMatch));
    // The last field is the one most easily lost if the layout were too short, so its survival
    // through an array copy is checked as well.
    row.contentMatch = 7;
    DbArray copies(l);
    copies.New(&row);
    EXPECT_EQ(((DmpBranchOut *)copies.Get(0))->contentMatch, 7);
}

// Source heads are mapped to their targets and joined with the target heads. Either side may be
// missing, and the view is then used in whichever direction yields the other name.
TEST(IntegCopy, JoinOfSourceAndTargetHeads) {
    ViewMap view;
    view.Insert("//d/main/...", "//d/rel/...");
    struct Case {
        const char *name;
        std::vector<R> source, target;
        // force keeps a pair whose heads are identical, which is otherwise dropped. keepTargets
        // suppresses the row for a target that has no source.
        int force, keepTargets;
        // Either 0 or 1. With 0 the loop stops after the counts, so the fields that follow are
        // mere fillers.
        int rows;
        const char *tfile, *ffile;
        // A missing side shows as revision 0: targetRev for a new file, efrev for a target without
        // source. contentMatch is 0 for an unpaired file, 1 for differing heads over an edit, 2
        // over a branch and 3 for identical heads under force. A target without source has action
        // 2 although its own head is an edit, which is 1.
        int efrev, targetRev, contentMatch, action;
    } cases[] = {
        // clang-format off
        {"new file", {{"//d/main/a", 2, ActEdit}}, {}, 0, 0, 1, "//d/rel/a", "//d/main/a", 2, 0, 0, 1},
        {"target without source", {}, {{"//d/rel/b", 3, ActEdit}}, 0, 0, 1, "//d/rel/b", "//d/main/b", 0, 3, 0, 2},
        {"target without source kept", {}, {{"//d/rel/b", 3, ActEdit}}, 0, 1, 0, "", "", 0, 0, 0, 0},
        {"deleted target without source", {}, {{"//d/rel/b", 3, ActDelete}}, 0, 0, 0, "", "", 0, 0, 0, 0},
        {"identical heads", {{"//d/main/a", 2, ActEdit, 9}}, {{"//d/rel/a", 1, ActBranch, 9}}, 0, 0, 0, "", "", 0, 0, 0, 0},
        // clang-format on
        {"identical heads forced",
         {{"//d/main/a", 2, ActEdit, 9}},
         {{"//d/rel/a", 1, ActBranch, 9}},
         1,
         0,
         1,
         "//d/rel/a",
         "//d/main/a",
         2,
         1,
         3,
         1},
        {"differing heads over a branch",
         {{"//d/main/a", 2, ActEdit, 5}},
         {{"//d/rel/a", 1, ActBranch, 6}},
         0,
         0,
         1,
         "//d/rel/a",
         "//d/main/a",
         2,
         1,
         2,
         1},
        {"differing heads over an edit",
         {{"//d/main/a", 2, ActEdit, 5}},
         {{"//d/rel/a", 1, ActEdit, 6}},
         0,
         0,
         1,
         "//d/rel/a",
         "//d/main/a",
         2,
         1,
         1,
         1},
        {"deleted source", {{"//d/main/a", 2, ActDelete}}, {}, 0, 0, 0, "", "", 0, 0, 0, 0},
        {"moved-away source forced", {{"//d/main/a", 2, ActMoveDelete}}, {}, 1, 0, 0, "", "", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        std::unique_ptr<DbArray> ks, kt;
        DmIntegCopy copy(Revs(c.source, ks), Revs(c.target, kt), &view, c.force, c.keepTargets);
        std::vector<DmpBranchOut> rows = All(copy);
        ASSERT_EQ((int)rows.size(), c.rows) << c.name;
        // Counts the source rows read, not the rows produced: a deleted source gives no row and
        // still counts as 1.
        EXPECT_EQ(copy.SourceCount(), (int)c.source.size()) << c.name;
        if (!c.rows) continue;
        const DmpBranchOut &o = rows[0];
        EXPECT_STREQ(o.resolve.RStfile.Text(), c.tfile) << c.name;
        EXPECT_STREQ(o.resolve.RSffile.Text(), c.ffile) << c.name;
        EXPECT_EQ(o.resolve.RSefrev, c.efrev) << c.name;
        EXPECT_EQ(o.targetRev, c.targetRev) << c.name;
        EXPECT_EQ(o.contentMatch, c.contentMatch) << c.name;
        EXPECT_EQ(o.rev.REaction, c.action) << c.name;
        EXPECT_EQ(o.resolve.RShow, 4);
        EXPECT_EQ(o.resolve.RSstate, 2);
    }
}

}   // namespace

namespace {

// An engine that keeps rows with an odd source start, queues one extra
// copy of each kept row, and counts the history rows of its target.
class TestEngine : public DmIntegPipe {
public:
    using DmIntegPipe::DmIntegPipe;
    int IntegratePair(void *row, Error *e) override {
        // Works for both row types used below, because a candidate row begins with its resolve
        // record.
        auto *r = static_cast<DmrResolve *>(row);
        // Null when the engine was built without a history pipe; the history list then stays
        // empty.
        if (integByTarget) {
            DmrInteged key;
            key.INtfile.Set(r->RStfile);
            // Only the target is set in the key, so the probe selects every history row of that
            // target, whatever its source. The loop then fetches until they run out.
            integByTarget->Probe(&key);
            DmrInteged h;
            int n = 0;
            while (integByTarget->Fetch(&h, e)) n++;
            history.push_back(n);
        }
        // Returning 0 drops the row, and nothing has been queued for it by then. A start of 2 is
        // dropped, while 1 and 3 are kept.
        if (!(r->RSsfrev & 1)) return 0;
        // The queued copy differs in its how (the row may be wider than a
        // resolve row, so it is queued whole).
        const DmIntegHow how = r->RShow;
        r->RShow = HowUndid;
        AddPending(row);
        // AddPending has already taken its own copy, so putting the old value back changes only
        // the row that is returned now.
        r->RShow = how;
        return 1;
    }
    std::vector<int> history;
};

DbPipe *Resolves(const std::vector<std::pair<const char *, int>> &rows, std::unique_ptr<DbArray> &keep) {
    keep = std::make_unique<DbArray>(*GetSchemas().resolve);
    for (auto &[t, sf] : rows) {
        // Fields that are not set keep their defaults, so the how is 0 and can be told apart from
        // the 22 of a queued copy.
        DmrResolve r;
        r.RStfile.Set(t);
        r.RSsfrev = sf;
        keep->New(&r);
    }
    return new DbPipeArray(keep.get(), DbPipeArray::Borrowed);
}

TEST(IntegPipe, PairsQueuedResultsAndSkippedRows) {
    std::unique_ptr<DbArray> keep;
    // With both history pipes null the engine does nothing but pass on, drop and queue rows.
    TestEngine engine(Resolves({{"//d/a", 1}, {"//d/b", 2}, {"//d/c", 3}}, keep), nullptr, nullptr, 0, 0, 0, 0);
    Error e;
    DmrResolve r;
    std::vector<std::pair<std::string, int>> got;
    while (engine.Fetch(&r, &e)) got.push_back({r.RStfile.Text(), r.RShow});
    // Each kept row comes out directly before its queued copy and ahead of the next input row. The
    // one for "b" has an even start and leaves no trace.
    EXPECT_EQ(got,
              (std::vector<std::pair<std::string, int>>{{"//d/a", 0}, {"//d/a", 22}, {"//d/c", 0}, {"//d/c", 22}}));
    // Queued copies count as returned rows too: two kept rows and two copies make 4.
    EXPECT_EQ(engine.RowsReturned(), 4);
    // Nothing may remain queued once Fetch has reported the end.
    EXPECT_EQ(engine.PendingCount(), 0);
}

TEST(IntegPipe, HistoryProbedByTargetUnderTheChangeLimit) {
    std::unique_ptr<DbArray> keep;
    auto hist = std::make_unique<DbArray>(*GetSchemas().integed);
    struct {
        const char *t, *f;
        DmIntegHow how;
        int change;
    } rows[] = {
        {"//d/a", "//d/x", HowMergeFrom, 5},
        {"//d/a", "//d/y", HowMovedFromUndid, 6},
        {"//d/a", "//d/z", HowBranchFrom, 9},
        {"//d/c", "//d/x", HowBranchFrom, 1},
    };
    for (auto &h : rows) {
        DmrInteged i;
        i.INtfile.Set(h.t);
        i.INffile.Set(h.f);
        i.INhow = h.how;
        i.INchange = h.change;
        hist->New(&i);
    }
    DbRecord byPair;
    // The rows must be sorted in the same order that is named when the history pipe is created
    // below, because a probe by target relies on it.
    byPair.SetOrder(*hist, "INtfile,INffile");
    hist->Sort(byPair);
    // The upstream must be candidate rows when only history is given.
    DbRecord branchOut;
    // Spells out the candidate layout by hand. The order must be that of the fields in
    // DmpBranchOut, since the array copies rows by this layout.
    branchOut.Append(*GetSchemas().resolve);
    branchOut.AddRecord(*GetSchemas().rev);
    branchOut.PlaceField(DmvTypeRev::Get(), "birthRev");
    branchOut.PlaceField(DmvTypeInt::Get(), "noMoveAdd");
    branchOut.PlaceField(DmvTypeRev::Get(), "targetRev");
    branchOut.PlaceField(DmvTypeInt::Get(), "contentMatch");
    DbArray candidates(branchOut);
    for (const char *t : {"//d/a", "//d/c"}) {
        DmpBranchOut b;
        b.resolve.RStfile.Set(t);
        // An odd start, so that the engine keeps both candidates and queues a copy of each.
        b.resolve.RSsfrev = 1;
        candidates.New(&b);
    }
    // The 8 is the change limit: history rows of change 5 and 6 pass, the one of change 9 does
    // not.
    TestEngine engine(new DbPipeArray(&candidates, DbPipeArray::Borrowed),
                      new DbPipeArray(hist.get(), DbPipeArray::Borrowed, "INtfile,INffile"), nullptr, 0, 0, 8, 0);
    Error e;
    DmpBranchOut out;
    int n = 0;
    while (engine.Fetch(&out, &e)) n++;
    EXPECT_FALSE(e.Test());
    // Two candidates and one queued copy of each.
    EXPECT_EQ(n, 4);
    // //d/a: change 9 is over the limit; the how-24 row splits into two.
    EXPECT_EQ(engine.history, (std::vector<int>{3, 1}));
}

}   // namespace
