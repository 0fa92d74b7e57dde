// The integration open pipe, the type-change marks, the submit lists and
// the shelf-mode refusal of the submit procedure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dmc/integ/dmintegopen.h"
#include "dmc/submit/dmsubmitlists.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/tunables.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dmc/submit_helper.h"

namespace {

// The tests write rows straight into a fixture's tables, or build them by hand, and check what the
// steps around a submit make of them. DmIntegOpen is given an opened row and a head by Start,
// yields resolve rows through Fetch, and can then redirect them with FollowMoves; NoteTypeChange
// marks such a row. The list classes and DmSubmitData are constructed after the tables are filled,
// and their counts are read at once. Walking a plan's resolves takes a Next first, which selects
// the file whose records NextResolve hands out.
DmrWorking Working(DmAction action, int haveRev, const char *dfile = "//depot/a.c") {
    DmrWorking w = kit::WorkingRow("//ws/a.c", dfile, "", "", haveRev, action);
    // Every row carries a moved file, so the cases show that only the move/add takes its source
    // from there and the others keep the depot file.
    w.WOmfile.Set("//depot/was.c");
    return w;
}

DmrRev Head(int rev, DmAction action = ActEdit) {
    DmrRev r;
    r.REdfile.Set("//depot/a.c");
    r.RErev = rev;
    r.REaction = action;
    return r;
}

// A file opened at #2 with its head at #5 gets one resolve over 2 to 5 with base 2. An add gets
// base 0 instead and its own row is turned into an edit; a delete, or a file already at its head,
// gets none.
TEST(SubmitIntegOpen, OneRowPerStart) {
    struct Case {
        const char *name;
        DmAction action;
        int haveRev, headRev;
        DmAction headAction;
        // The new action is compared even when no row is expected, because the pipe changes the
        // opened row through the pointer it was given. The columns before and after it describe
        // the first resolve only.
        int rows, sfrev, efrev, brev, newAction, state;
        const char *ffile;
    } cases[] = {
        // clang-format off
        {"edit behind head", ActEdit, 2, 5, ActEdit, 1, 2, 5, 2, 1, 1, "//depot/a.c"},
        {"add becomes edit", ActAdd, 2, 5, ActEdit, 1, 2, 5, 0, 1, 1, "//depot/a.c"},
        {"delete yields nothing", ActDelete, 2, 5, ActEdit, 0, 0, 0, 0, 2, 0, ""},
        {"at head yields nothing", ActEdit, 5, 5, ActEdit, 0, 0, 0, 0, 1, 0, ""},
        {"move/add from its moved file", ActMoveAdd, 2, 5, ActEdit, 1, 2, 5, 2, 8, 1, "//depot/was.c"},
        {"head moved away", ActEdit, 2, 5, ActMoveDelete, 1, 2, 5, 2, 1, 0x101, "//depot/a.c"},
        // clang-format on
    };
    for (const Case &c : cases) {
        DmIntegOpen p;
        DmrWorking w = Working(c.action, c.haveRev);
        DmrRev h = Head(c.headRev, c.headAction);
        p.Start(&w, &h);
        Error e;
        DmrResolve r;
        int n = 0;
        DmrResolve first;
        // The pipe is drained rather than read once, so a second row would show up in the count.
        while (p.Fetch(&r, &e)) {
            if (!n++) first = r;
        }
        EXPECT_EQ(n, c.rows) << c.name;
        EXPECT_EQ(w.WOaction, c.newAction) << c.name;
        // Without a row nothing was copied into first, so there is nothing more to compare.
        if (!n) continue;
        EXPECT_STREQ(first.RSffile.Text(), c.ffile) << c.name;
        EXPECT_STREQ(first.RStfile.Text(), "//ws/a.c") << c.name;
        EXPECT_EQ(first.RSsfrev, c.sfrev) << c.name;
        EXPECT_EQ(first.RSefrev, c.efrev) << c.name;
        EXPECT_EQ(first.RSbrev, c.brev) << c.name;
        EXPECT_EQ(first.RSstate, c.state) << c.name;
        EXPECT_EQ(first.RShow, 6) << c.name;
    }
}

// The head of a.c was moved away to new.c, and the integration record says so with end revision 1.
// The row is redirected to new.c from 0, and its end is raised from 1 to 2 because new.c has been
// edited since.
TEST(SubmitIntegOpen, FollowMovesCarriesMovedAwayRecordsOver) {
    SubmitFixture f;
    f.Rev("//depot/new.c", 1, ActMoveAdd);
    f.Rev("//depot/new.c", 2, ActEdit);
    DmrInteged i;
    i.INtfile.Set("//depot/a.c");
    i.INffile.Set("//depot/new.c");
    i.INsfrev = 0;
    i.INefrev = 1;
    i.INstrev = 4;
    i.INetrev = 4;
    i.INhow = HowMovedInto;
    DmPutRow(*f.dm, TBL_INTEGED, &i);
    DmIntegOpen p;
    DmrWorking w = Working(ActEdit, 2);
    DmrRev h = Head(5, ActMoveDelete);
    p.Start(&w, &h);
    std::vector<DmrResolve> rows(1);
    Error e;
    ASSERT_EQ(p.Fetch(&rows[0], &e), 1);
    // This row has the same source and end revision as the fetched one but lacks the moved-away
    // state, so it must come through unchanged.
    DmrResolve plain;
    plain.RSffile.Set("//depot/a.c");
    plain.RSefrev = 5;
    rows.push_back(plain);
    Error ae;
    auto args = f.Bundle(PB_WRITE, &ae);
    p.FollowMoves(args.get(), rows, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_STREQ(rows[0].RSffile.Text(), "//depot/new.c");
    EXPECT_EQ(rows[0].RSsfrev, 0);
    EXPECT_EQ(rows[0].RSefrev, 2);   // raised to the moved file's head
    EXPECT_STREQ(rows[1].RSffile.Text(), "//depot/a.c");
    EXPECT_EQ(rows[1].RSefrev, 5);
}

// Types and trait lots first agree on both sides, so the state stays 0. Raising the head's trait
// lot from 3 to 4 is then enough to set 0x400.
TEST(SubmitIntegOpen, NoteTypeChangeMarks) {
    DmrWorking w = Working(ActEdit, 2);
    w.WOtype = 0x1;
    w.WOctype = 0x1;
    w.WOtraitlot = 3;
    DmrRev h = Head(5);
    h.REtype = 0x1;
    h.REtraitlot = 3;
    DmrResolve r;
    r.RStfile.Set("//ws/a.c");
    Error e;
    NoteTypeChange(r, w, h, &e);
    EXPECT_EQ(r.RSstate, 0);
    h.REtraitlot = 4;
    NoteTypeChange(r, w, h, &e);
    EXPECT_EQ(r.RSstate & 0x400, 0x400);
    // Another target: nothing.
    DmrResolve other;
    // The head still differs from the opened row here, so it is the target file alone that
    // withholds the mark.
    other.RStfile.Set("//ws/b.c");
    NoteTypeChange(other, w, h, &e);
    EXPECT_EQ(other.RSstate, 0);
}

// Change 7 has two files and appears once, the file in the default change (0) gives no row, and
// the result is sorted by number although 7 was opened first.
TEST(SubmitLists, PendingChangesOneRowPerNumberedChange) {
    SubmitFixture f;
    f.Open("//depot/a.c", ActAdd, 0, 7);
    f.Open("//depot/b.c", ActAdd, 0, 5);
    f.Open("//depot/c.c", ActAdd, 0, 7);
    f.Open("//depot/d.c", ActAdd, 0, 0);
    Error e;
    auto args = f.Bundle(PB_WRITE, &e);
    args->SetArg(nullptr, 7, &e);
    DmSubmitChanges c(args.get(), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::vector<int> got;
    while (const DmpSubmitChanges *r = c.Next()) got.push_back(r->WOchange);
    EXPECT_EQ(got, (std::vector<int>{5, 7}));
}

TEST(SubmitLists, DefaultChangeOnlyGivesNoPendingRows) {
    SubmitFixture f;
    f.Open("//depot/d.c", ActAdd, 0, 0);
    Error e;
    auto args = f.Bundle(PB_WRITE, &e);
    args->SetArg(nullptr, 7, &e);
    DmSubmitChanges c(args.get(), &e);
    EXPECT_EQ(c.Count(), 0);
    EXPECT_EQ(c.Next(), nullptr);
}

TEST(SubmitLists, FixesOfAChangeWithTheirJobs) {
    SubmitFixture f;
    DmrJob j;
    j.JOjob.Set("job1");
    j.JOuser.Set("alice");
    DmPutRow(*f.dm, TBL_JOB, &j);
    DmrFix x;
    x.FXjob.Set("job1");
    x.FXchange = 4;
    x.FXstatus.Set("closed");
    DmPutRow(*f.dm, TBL_FIX, &x);
    // The fix is stored in both fix tables, because rows put directly into one are not copied to
    // the other by this test.
    DmPutRow(*f.dm, TBL_FIXREV, &x);
    Error e;
    // A change without fixes gives an empty list and no error; the same e is still clear after the
    // second list is built.
    DmSubmitFixes none(f.dm.get(), 3, 0, &e);
    EXPECT_EQ(none.Count(), 0);
    DmSubmitFixes four(f.dm.get(), 4, 0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    const DmpSubmitFixes *r = four.Next();
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->job.JOuser.Text(), "alice");
    EXPECT_EQ(four.Next(), nullptr);
}

TEST(SubmitLists, ChangedRevsJoinOpenedAndShelvedFiles) {
    SubmitFixture f;
    f.Rev("//depot/a.c", 3, ActEdit);
    f.Open("//depot/a.c", ActEdit, 3, 6);
    f.Open("//depot/b.c", ActAdd, 0, 6);
    DmrWorking s = kit::WorkingRow("//6/a.c", "//depot/a.c", "", "", 0, ActAdd, 6);
    DmPutRow(*f.dm, TBL_WORKINGX, &s);
    DmrWorking s2 = s;
    s2.WOcfile.Set("//6/z.c");
    s2.WOdfile.Set("//depot/z.c");
    DmPutRow(*f.dm, TBL_WORKINGX, &s2);
    ViewMap shelf;
    // The view covers the shelf's client paths, which begin with the change number 6.
    shelf.Insert(StrRef("//6/..."), StrRef("//6/..."), MapInclude);
    Error e;
    auto args = f.Bundle(PB_WRITE, &e);
    args->SetArg(nullptr, 7, &e);
    DmChangedRevs c(args.get(), &shelf, 6, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_EQ(c.Count(), 3);
    EXPECT_EQ(c.ShelvedCount(), 2);
    // The declarators are initialized from left to right, so the three calls run in list order.
    // The earlier pointers are used after later calls, so a row must stay in place while the walk
    // goes on.
    const DmpChangedRev *a = c.Next(), *b = c.Next(), *z = c.Next();
    EXPECT_EQ(a->inShelf, 2);
    EXPECT_EQ(a->head.RErev, 3);
    EXPECT_EQ(b->inShelf, 0);
    EXPECT_EQ(z->inShelf, 2);
    // A file that is only in the shelf has no opened row to join, so that side stays empty.
    EXPECT_TRUE(z->work.WOdfile.IsEmpty());
    c.Put(*a, &e);
    EXPECT_EQ(c.Unchanged().size(), 1u);
}

// With a client named for the shelf, its files still open at the same change stop the submit
// before any row is planned. The refusal is of severity E_INFO, so the test checks severity and
// text, and the files in the way are kept in their own list.
TEST(SubmitPlanShelf, FilesStillOpenByTheShelfClientRefuse) {
    SubmitFixture f;
    f.Rev("//depot/a.c", 1, ActAdd);
    f.Open("//depot/a.c", ActEdit, 1, 8);
    Error e;
    auto args = f.Bundle(PB_WRITE, &e);
    args->SetArg(nullptr, 7, &e);
    StrRef none(""), ws("ws");
    DmSubmitData d(args.get(), nullptr, &none, &none, nullptr, 8, 0, 0, 1, 1, 0, 1, 0, &ws, nullptr, nullptr, &e);
    EXPECT_EQ(e.GetSeverity(), E_INFO);
    EXPECT_EQ(ErrorText(e), "Cannot submit - files are open by client ws at change 8.");
    EXPECT_EQ(d.Count(), 0);
    EXPECT_EQ(d.ShelfClientFiles().size(), 1u);
}

// The per-file trace goes to the debug output, never to standard output.
TEST(SubmitPlan, TraceLinePerFileAtDmcThree) {
    struct Capture : Q9DebugConfig {
        void Output(const StrPtr &line) override { lines.push_back(line.Text()); }
        std::vector<std::string> lines;
    } cap;
    // Installed before the fixture is built, so the exact comparison at the end also catches trace
    // lines from the setup.
    cap.Install();
    Tunables::SetValue(DT_DMC, StrRef("3"));
    SubmitFixture f;
    f.Rev("//depot/a.c", 1, ActAdd);
    f.Open("//depot/a.c", ActEdit, 1, 2);
    f.Open("//depot/b.c", ActAdd, 0, 2);
    Error e;
    auto d = f.Plan(2, &e);
    // The level and the capture are undone before the assertion, since a failing ASSERT returns
    // from the test at once and would leave the debug output pointing at a local that is gone.
    Tunables::SetValue(DT_DMC, StrRef("0"));
    Q9DebugConfig::Uninstall();
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(cap.lines, (std::vector<std::string>{"Submit //ws/a.c: 0/0/1\n", "Submit //ws/b.c: 0/0/1\n"}));
}

}   // namespace

namespace {

// A shelved edit: the content comes from the shelf and keeps its archive
// revision; a shelved file without its shelved revision stops the pass.
TEST(SubmitPlanShelf, ShelvedEditTakesItsArchiveFromTheShelf) {
    SubmitFixture f;
    f.Rev("//depot/a.c", 1, ActAdd);
    // The shelved row belongs to bob, so the user in the planned row shows whether it was
    // replaced.
    DmrWorking w = kit::WorkingRow("//8/a.c", "//depot/a.c", "ws", "bob", 1, ActEdit, 8);
    w.WOtype = 0;
    DmPutRow(*f.dm, TBL_WORKINGX, &w);
    Error e;
    auto args = f.Bundle(PB_WRITE, &e);
    args->SetArg(nullptr, 7, &e);
    StrRef none("");
    {
        // The shelved row is there but its revision is not yet stored, so the pass ends with an
        // error. The block ends this plan before the table is completed for the second one.
        DmSubmitData d(args.get(), nullptr, &none, &none, nullptr, 8, 0, 0, 1, 1, 0, 1, 0, nullptr, nullptr, nullptr,
                       &e);
        EXPECT_EQ(ErrorText(e), "File //depot/a.c isn't in revisions table!");
    }
    DmrRev s;
    // The revision takes its identity from the shelved row, so the plan can match the two; only
    // the archive fields are set by hand.
    DmrRev::SetFromWorking(s, w);
    s.REafile.Set("//depot/a.c");
    s.REarev.Set("1.8");
    s.REatype = 3;
    DmPutRow(*f.dm, TBL_REVSH, &s);
    Error e2;
    DmSubmitData d(args.get(), nullptr, &none, &none, nullptr, 8, 0, 0, 1, 1, 0, 1, 0, nullptr, nullptr, nullptr, &e2);
    ASSERT_FALSE(e2.Test()) << ErrorText(e2);
    ASSERT_EQ(d.Count(), 1);
    const DmpSubmit &r = *d.Row(0);
    EXPECT_EQ(r.transfer, 4);
    EXPECT_STREQ(r.rev.REarev.Text(), "1.8");
    EXPECT_EQ(r.shelfArchiveType, 3);
    // The shelf supplies the archive, but the number follows the depot: the head is 1, so the new
    // revision is 2 while the archive revision stays 1.8.
    EXPECT_EQ(r.rev.RErev, 2);
    EXPECT_STREQ(r.work.WOuser.Text(), "alice");   // the submitting user
}

}   // namespace

namespace {

// Three records from old.c join up as 0 to 1, 1 to 2 and 2 to 3, followed by a merge from another
// file.
TEST(SubmitWalk, LastMovedFromTakesTheRunAndGivesBackTheNext) {
    SubmitFixture f;
    f.Rev("//depot/old.c", 1, ActAdd);
    f.Rev("//depot/old.c", 2, ActEdit);
    f.Rev("//depot/old.c", 3, ActMoveDelete);
    f.Rev("//depot/other.c", 1, ActAdd);
    f.Open("//depot/new.c", ActMoveAdd, 3, 1, 0, "//depot/old.c");
    f.Resolved("//depot/new.c", "//depot/old.c", 0, 1, HowMovedFrom);
    f.Resolved("//depot/new.c", "//depot/old.c", 1, 2, HowMovedFrom);
    f.Resolved("//depot/new.c", "//depot/old.c", 2, 3, HowMovedFrom);
    f.Resolved("//depot/new.c", "//depot/other.c", 0, 1, HowMergeFrom);
    Error e;
    auto d = f.Plan(1, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_TRUE(d->Next(&e));
    EXPECT_EQ(d->ResolveCount(), 4);
    DmpSubmitResolve *first = d->NextResolve();
    ASSERT_TRUE(first);
    // To find the end of the run the walk has to read one record too far. That record is given
    // back, so the next NextResolve still returns other.c instead of skipping it.
    DmpSubmitResolve *last = d->LastMovedFrom(first);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->resolve.RSefrev, 3);
    DmpSubmitResolve *next = d->NextResolve();
    ASSERT_TRUE(next);
    EXPECT_STREQ(next->resolve.RSffile.Text(), "//depot/other.c");
    // A record that is not a "moved from" is its own last one, and asking does not move the walk:
    // the next call finds the end.
    EXPECT_EQ(d->LastMovedFrom(next), next);
    EXPECT_EQ(d->NextResolve(), nullptr);
}

// The start revision is exclusive. From 2 to 3 covers only #3 and prints one number, while from 0
// to 3 prints #1,#3. A source under a change number is a shelf and prints as the base file with
// @=12.
TEST(SubmitWalk, MustResolveToNamesRangesAndShelves) {
    DmrResolve r;
    r.RStfile.Set("//ws/a.c");
    r.RSffile.Set("//depot/b.c");
    r.RSsfrev = 2;
    r.RSefrev = 3;
    Error one;
    DmSubmitData::ReportMustResolveTo(r, &one);
    EXPECT_EQ(ErrorText(one), "//ws/a.c - must resolve //depot/b.c#3");
    r.RSsfrev = 0;
    Error range;
    DmSubmitData::ReportMustResolveTo(r, &range);
    EXPECT_EQ(ErrorText(range), "//ws/a.c - must resolve //depot/b.c#1,#3");
    r.RSffile.Set("//12/depot/b.c");
    r.RSbfile.Set("//depot/b.c");
    Error shelf;
    DmSubmitData::ReportMustResolveTo(r, &shelf);
    EXPECT_EQ(ErrorText(shelf), "//depot/b.c - must resolve //depot/b.c@=12");
}

// Revision 2 and the two integration records exist only in the task stream's tables at first;
// promotion must bring them into the ordinary ones.
TEST(SubmitWalk, TaskPromotionCopiesRevisionsAndIntegrations) {
    SubmitFixture f;
    f.Rev("//depot/task/e.c", 1, ActAdd);
    // The task stream's own revisions of the file, and its integration
    // record with the reverse.
    DmrRev t1;
    t1.REdfile.Set("//depot/task/e.c");
    t1.RErev = 2;
    t1.REaction = ActEdit;
    t1.REchange = 3;
    t1.REafile.Set("//depot/task/e.c");
    t1.REarev.Set("1.3");
    DmPutRow(*f.dm, TBL_REVTX, &t1);
    DmrInteged i;
    i.INtfile.Set("//depot/task/e.c");
    i.INffile.Set("//depot/main/e.c");
    i.INefrev = 1;
    i.INetrev = 2;
    i.INhow = HowMergeFrom;
    DmPutRow(*f.dm, TBL_INTEGTX, &i);
    DmrInteged rev;
    // Reverse exchanges the two sides of the record; the test then sets the matching "into" kind
    // itself.
    DmrInteged::Reverse(rev, i);
    rev.INhow = HowMergeInto;
    DmPutRow(*f.dm, TBL_INTEGTX, &rev);
    f.Open("//depot/task/e.c", ActEdit, 2, 4);
    Error e;
    auto d = f.Plan(4, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_EQ(d->Count(), 1);
    DmpSubmit *row = d->Row(0);
    // The mark is set by hand, so the promotion calls are tested apart from how a plan decides to
    // promote.
    row->taskPromote = 1;
    row->rev.REalazy |= 2;
    d->PromoteTaskIntegs(&e);
    d->PromoteTaskRevs(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::vector<std::string> integ = DmTableRows(*f.dm, TBL_INTEGED);
    EXPECT_EQ(integ.size(), 2u);
    DmrRev got;
    got.REdfile.Set("//depot/task/e.c");
    got.RErev = 2;
    EXPECT_EQ(f.dm->GetRev(got, &e), 1);
    // The stored task revision was written without this bit, so finding it here shows that the row
    // read back is the promoted one.
    EXPECT_EQ(got.REalazy & 2, 2);
}

}   // namespace
