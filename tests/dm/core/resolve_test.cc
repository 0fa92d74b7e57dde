// Have, label and resolve rows, with the shelf references of resolves
// from shelved files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/dm/dm_helper.h"

namespace {

// The row set is read under a lock set of its own that ends on return, so a test can call this
// between writes without holding the table against the next one.
std::vector<DmrResolve> RowsOf(Dm &dm, int table, const char *tfile) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    Error e;
    EXPECT_TRUE(ls.Lock(&e));
    return DmRowsUnder(t, StrRef(tfile), &DmrResolve::RStfile, &e);
}

// State 0x1 stands for a pending resolve in these tests, and an end revision of 2 over a start of
// 0 gives a range that PutResolve does not ignore. RSbfile stays unset; a test that needs a base
// file sets it afterwards.
DmrResolve Res(const char *tfile, const char *ffile, DmIntegHow how, int state = 0x1, int efrev = 2) {
    DmrResolve r;
    r.RStfile = tfile;
    r.RSffile = ffile;
    r.RSsfrev = 0;
    r.RSefrev = efrev;
    r.RShow = how;
    r.RSstate = state;
    return r;
}

// Takes the row by value because Get fills it in place. The how passed in plays no part in the
// lookup: callers pass HowMergeFrom as a filler and read back 13 or 6, so target and source file
// alone pick out the row here.
int HowOf(Dm &dm, DmrResolve r) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_RESOLVE, DbLockSet::READ);
    Error e;
    EXPECT_TRUE(ls.Lock(&e));
    EXPECT_EQ(t->Get(&r, &e), 1) << r.RSffile.Text();
    return r.RShow;
}

}   // namespace

// The cases run against a fresh fixture, so a row kept by one action cannot satisfy the check of
// the next.
TEST(Resolve, HaveAndLabelRowsFollowTheAction) {
    struct Case {
        DmAction action;
        bool kept;
    } cases[] = {
        {ActAdd, true},    {ActEdit, true},        {ActDelete, false}, {ActBranch, true},
        {ActPurge, false}, {ActMoveDelete, false}, {ActMoveAdd, true}, {ActArchive, false},
    };
    for (const Case &c : cases) {
        DmFixture f;
        Dm &dm = *f.dm;
        TestEntityLocks locks;
        Error e;
        DmrHave h = kit::HaveRow("//ws/f", "//depot/f", 1);
        // Puts the row in first, so that the deleting actions have something to remove. It passes
        // no entity locks, which leaves the log below with just the calls made by the update under
        // test.
        dm.UpdateHave(ActEdit, h, nullptr, &e);
        dm.UpdateHave(c.action, h, &locks, &e);
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(kit::HasRow(dm, TBL_HAVE, h), c.kept) << c.action;
        // The client is locked and unlocked once whether the row is kept or removed.
        EXPECT_EQ(locks.log, "lock clientEntity ws 1\nunlock clientEntity ws\n");

        // Label rows obey the same table of actions: edit first, then the action under test, with
        // the same expected outcome as the have row.
        DmrLabel l;
        l.LAname = "rel";
        l.LAfile = "//depot/f";
        l.LArev = 3;
        dm.UpdateLabel(ActEdit, l, &e);
        dm.UpdateLabel(c.action, l, &e);
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(kit::HasRow(dm, TBL_LABEL, l), c.kept) << c.action;
    }
}

// An end revision of 0 makes PutResolve return before it takes the client lock, which is why the
// log is still empty. With an end revision of 1 the row is written under that lock.
TEST(Resolve, PutResolveIgnoresRowsWithoutRevisions) {
    DmFixture f;
    Dm &dm = *f.dm;
    TestEntityLocks locks;
    Error e;
    dm.PutResolve(Res("//ws/f", "//depot/g", HowMergeFrom, 1, 0), &locks, &e);
    EXPECT_EQ(locks.log, "");
    EXPECT_FALSE(kit::HasRow(dm, TBL_RESOLVE, Res("//ws/f", "//depot/g", HowMergeFrom, 1, 0)));
    dm.PutResolve(Res("//ws/f", "//depot/g", HowMergeFrom, 1, 1), &locks, &e);
    EXPECT_EQ(locks.log, "lock clientEntity ws 1\nunlock clientEntity ws\n");
    // The stored row ends at revision 1 while this lookup carries the default 2, and it is still
    // found: the end revision is not part of the key.
    EXPECT_TRUE(kit::HasRow(dm, TBL_RESOLVE, Res("//ws/f", "//depot/g", HowMergeFrom)));
    // The source is an ordinary depot file, so no shelf reference is expected.
    EXPECT_TRUE(RowsOf(dm, TBL_RESOLVEX, "//depot/g").empty());
}

// A pending resolve from a shelf keeps a reference row; once resolved the
// reference goes, or the marked shelved revision goes (handed to the
// caller when its archive is still to be removed).
TEST(Resolve, ShelfReferencesFollowPendingState) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    // The source path begins with a change number, //1234/, which is what makes this a resolve
    // from a shelved file.
    DmrResolve pending = Res("//ws/f", "//1234/depot/f", HowMergeFrom, 0x1);
    dm.PutResolve(pending, nullptr, &e);
    ASSERT_FALSE(e.Test());
    // The reference row holds the two files swapped: the shelved file is its RStfile and the
    // workspace file its RSffile. That order lets a shelved file find the resolves that depend on
    // it.
    std::vector<DmrResolve> refs = RowsOf(dm, TBL_RESOLVEX, "//1234/depot/f");
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_STREQ(refs[0].RSffile.Text(), "//ws/f");
    // How and end revision are not copied from the resolve, which had HowMergeFrom and 2; the
    // reference carries its own how, 26, and 0.
    EXPECT_EQ(refs[0].RShow, 26);
    EXPECT_EQ(refs[0].RSefrev, 0);

    // Same target and source with state 0, so this put replaces the pending row and takes its
    // reference away.
    DmrResolve done = Res("//ws/f", "//1234/depot/f", HowMergeFrom, 0x0);
    dm.PutResolve(done, nullptr, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_TRUE(RowsOf(dm, TBL_RESOLVEX, "//1234/depot/f").empty());

    // With the marked shelved revision of the base file.
    DmrRev base;
    // The base revision belongs to change 1234, the number in the source path below, and REalazy
    // 0x8 is the mark that makes it a candidate for removal.
    DmTestRev(base, "//depot/base", 3, ActEdit, 1234);
    base.REalazy = 0x8;
    kit::PutRow(dm, TBL_REVSH, base);
    DmrResolve withBase = Res("//ws/g", "//1234/depot/g", HowMergeFrom, 0x4);
    withBase.RSbfile = "//depot/base";
    // State 0x4 is not yet resolved, so the shelved revision must survive. No reference row is
    // written in this case either.
    dm.PutResolve(withBase, nullptr, &e);
    EXPECT_TRUE(kit::HasRow(dm, TBL_REVSH, base));
    EXPECT_TRUE(RowsOf(dm, TBL_RESOLVEX, "//1234/depot/g").empty());
    withBase.RSstate = 0;
    dm.PutResolve(withBase, nullptr, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_FALSE(kit::HasRow(dm, TBL_REVSH, base));
    // One row in total: neither the reference case nor the first put of this resolve handed a
    // revision to the caller. Revision 3 identifies it as the base file.
    ASSERT_EQ(dm.CallerRevs()->Count(), 1);
    EXPECT_EQ(((const DmrRev *)dm.CallerRevs()->Get(0))->RErev, 3);
}

TEST(Resolve, MergeAdjustsOlderRowsOfTheTarget) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    // Scenario one: an older branch row from //depot/a meets a new merge from //depot/b. The old
    // row is rewritten to 13 and the new one keeps its own how, 0.
    kit::PutRow(dm, TBL_RESOLVE, Res("//ws/f", "//depot/a", HowBranchFrom));   // branch from
    DmrResolve merge = Res("//ws/f", "//depot/b", HowMergeFrom);               // merge from
    dm.MergeResolve(merge, nullptr, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(HowOf(dm, Res("//ws/f", "//depot/a", HowMergeFrom)), 13);   // add from
    EXPECT_EQ(HowOf(dm, Res("//ws/f", "//depot/b", HowMergeFrom)), 0);

    // Scenario two uses another target, //ws/g, so the rows above cannot take part. The older copy
    // row turns into 6 while the new copy stays 4.
    kit::PutRow(dm, TBL_RESOLVE, Res("//ws/g", "//depot/a", HowCopyFrom));   // copy from
    DmrResolve copy = Res("//ws/g", "//depot/b", HowCopyFrom);
    dm.MergeResolve(copy, nullptr, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(HowOf(dm, Res("//ws/g", "//depot/a", HowMergeFrom)), 6);   // ignored
    EXPECT_EQ(HowOf(dm, Res("//ws/g", "//depot/b", HowMergeFrom)), 4);
}

TEST(Resolve, MoveResolvesToNewTarget) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    // Of the three rows on //ws/old, one is a move record and one has the opened file's own depot
    // path as its source. With both flags set these two are dropped, and the row from //depot/a
    // alone reaches the new target.
    kit::PutRow(dm, TBL_RESOLVE, Res("//ws/old", "//depot/a", HowMergeFrom));
    kit::PutRow(dm, TBL_RESOLVE, Res("//ws/old", "//depot/m", HowMovedFrom));
    kit::PutRow(dm, TBL_RESOLVE, Res("//ws/old", "//depot/self", HowMergeFrom));
    kit::PutRow(dm, TBL_RESOLVE, Res("//ws/other", "//depot/a", HowMergeFrom));
    DmrWorking w;
    DmTestWorking(w, "ws", "//ws/old", "//depot/self");
    dm.MoveResolves(w, StrRef("//ws/new"), 1, 1, nullptr, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_TRUE(RowsOf(dm, TBL_RESOLVE, "//ws/old").empty());
    std::vector<DmrResolve> moved = RowsOf(dm, TBL_RESOLVE, "//ws/new");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_STREQ(moved[0].RSffile.Text(), "//depot/a");
    // Rows of an unrelated target with the same source stay where they are.
    EXPECT_EQ(RowsOf(dm, TBL_RESOLVE, "//ws/other").size(), 1u);

    // The row matching the given one takes its how and becomes undone.
    DmrResolve match = Res("//ws/new", "//depot/a", HowUndid, 0x100);
    DmrWorking n;
    DmTestWorking(n, "ws", "//ws/new", "//depot/new");
    kit::PutRow(dm, TBL_RESOLVE, Res("//ws/new", "//depot/a", HowMergeFrom, 0x101));
    dm.MoveResolves(n, StrRef("//ws/third"), 0, 0, &match, &e);
    moved = RowsOf(dm, TBL_RESOLVE, "//ws/third");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].RShow, 22);
    EXPECT_EQ(moved[0].RSstate, 0x201);
}

TEST(Resolve, ResetMovedResolves) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    // Two rows carry a moved how and one a plain merge, which both resets must leave at 0.
    kit::PutRow(dm, TBL_RESOLVE, Res("//ws/f", "//depot/a", HowMovedFrom));
    kit::PutRow(dm, TBL_RESOLVE, Res("//ws/f", "//depot/b", HowMovedFromUndid));
    kit::PutRow(dm, TBL_RESOLVE, Res("//ws/f", "//depot/c", HowMergeFrom));
    DmrWorking w;
    DmTestWorking(w, "ws", "//ws/f", "//depot/f");
    // The first reset turns row a from 2 into 14. The second has to recognise that changed row and
    // bring it back to 2, and it also turns the undone move of row b into 2.
    dm.ResetMovedResolves(w, HowBranchFrom, &e);
    EXPECT_EQ(HowOf(dm, Res("//ws/f", "//depot/a", HowMergeFrom)), 14);
    dm.ResetMovedResolves(w, HowMovedFrom, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(HowOf(dm, Res("//ws/f", "//depot/a", HowMergeFrom)), 2);
    EXPECT_EQ(HowOf(dm, Res("//ws/f", "//depot/b", HowMergeFrom)), 2);
    EXPECT_EQ(HowOf(dm, Res("//ws/f", "//depot/c", HowMergeFrom)), 0);

    // The row is given in reference order, shelved file first, as PutShelvedResolve does not swap
    // the files the way PutResolve does. Deleting takes the same order.
    dm.PutShelvedResolve(Res("//9/depot/f", "//ws/f", HowShelfRef), &e);
    EXPECT_EQ(RowsOf(dm, TBL_RESOLVEX, "//9/depot/f").size(), 1u);
    dm.DelShelvedResolve(Res("//9/depot/f", "//ws/f", HowShelfRef), &e);
    EXPECT_TRUE(RowsOf(dm, TBL_RESOLVEX, "//9/depot/f").empty());
    dm.DelResolve(Res("//ws/f", "//depot/c", HowMergeFrom), &e);
    // Rows a and b remain after the row from //depot/c is deleted.
    EXPECT_EQ(RowsOf(dm, TBL_RESOLVE, "//ws/f").size(), 2u);
    // Graph resolves have a row type and a table of their own, keyed here by the two files.
    DmrResolveG g;
    g.RStfile = "//ws/f";
    g.RSffile = "//repo/f";
    dm.PutGraphResolve(g, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_TRUE(kit::HasRow(dm, TBL_RESOLVEG, g));
}
