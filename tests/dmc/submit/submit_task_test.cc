// The commit of a task stream's submit: where the new revisions and the
// integration records of resolved files go (the task stream's own tables,
// the ordinary ones, or both), by whether the file is promoted now, was
// promoted before, or is a file elsewhere integrated from promoted
// task-stream content.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dmc/submit/dmsubmitcommit.h"
#include "kit/errortext.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dmc/submit_helper.h"

namespace {

constexpr DmAction Edit = ActEdit, Branch = ActBranch;

// Takes the length from the StrPtr instead of looking for a terminator.
std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// Reads a whole integration table in cursor order, each row as "to <- from @change". The expected
// lists depend on that order. A failed lock gives an empty list, which then shows up as a mismatch
// in the comparison.
std::vector<std::string> Integs(Dm &dm, int table) {
    std::vector<std::string> out;
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    Error e;
    if (!ls.Lock(&e)) return out;
    DbCursor c(t);
    DmrInteged i;
    while (c.Next(&i, &e)) {
        out.push_back(S(i.INtfile) + " <- " + S(i.INffile) + " @" + std::to_string(i.INchange));
        // A fresh row for the next read, so nothing from this one is carried over.
        i = DmrInteged();
    }
    return out;
}

// Lists one file's revisions in cursor order, which the expected lists show as newest first. The
// "+" marks a row with bit 2 set in REalazy: a value of 5 has bits 4 and 1 only and prints "#1",
// while 2 prints "#2+".
std::vector<std::string> Revs(Dm &dm, int table, const std::string &file) {
    std::vector<std::string> out;
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    Error e;
    if (!ls.Lock(&e)) return out;
    DbCursor c(t);
    DmrRev r;
    while (c.Next(&r, &e)) {
        if (S(r.REdfile) == file) out.push_back("#" + std::to_string(r.RErev) + ((r.REalazy & 2) ? "+" : ""));
        r = DmrRev();
    }
    return out;
}

// The branch of the task stream's file from the mainline, with its
// reverse, made in change 3.
void BranchRecords(SubmitFixture &f, int table) {
    DmrInteged i;
    i.INtfile.Set("//depot/task/a.c");
    i.INffile.Set("//depot/main/a.c");
    i.INefrev = 1;
    i.INetrev = 1;
    i.INhow = HowBranchFrom;
    i.INchange = 3;
    DmPutRow(*f.dm, table, &i);
    DmrInteged rev;
    DmrInteged::Reverse(rev, i);
    // Set after Reverse, which builds the record with the two files exchanged, so that this side
    // carries the matching "into" kind.
    rev.INhow = HowBranchInto;
    DmPutRow(*f.dm, table, &rev);
}

// A task stream's revision row kept apart (lazy copies of the mainline
// are the branch).
void TaskRev(SubmitFixture &f, int rev, DmAction action, int lazy) {
    DmrRev r;
    r.REdfile.Set("//depot/task/a.c");
    r.RErev = rev;
    r.REaction = action;
    // Revision 1 belongs to change 3, the same change as the branch records, and revision 2 to
    // change 4.
    r.REchange = 3 + rev - 1;
    r.REalazy = lazy;
    // A branch row points at the mainline file's archive, revision 1.1. An edit has its own
    // archive, numbered by its change, so revision 2 gets 1.4.
    r.REafile.Set(action == Branch ? "//depot/main/a.c" : "//depot/task/a.c");
    r.REarev.Set(action == Branch ? "1.1" : ("1." + std::to_string(r.REchange)).c_str());
    DmPutRow(*f.dm, TBL_REVTX, &r);
}

TEST(SubmitTaskCommit, RevisionsAndIntegrationRecordsGoWhereThePromotionSays) {
    using V = std::vector<std::string>;
    // The @3 records exist before the submit; the @9 ones below are those the submit must add.
    const std::string branch = "//depot/task/a.c <- //depot/main/a.c @3",
                      branchBack = "//depot/main/a.c <- //depot/task/a.c @3";
    const std::string merge = "//depot/task/a.c <- //depot/main/a.c @9",
                      mergeBack = "//depot/main/a.c <- //depot/task/a.c @9";
    // setUp prepares the state before the submit. The four lists are what the integration and
    // revision tables must hold afterwards, and target is the file whose revisions are compared.
    struct Case {
        const char *name;
        int taskStream;
        const char *target;
        std::function<void(SubmitFixture &)> setUp;
        V integed, integtx, rev, revtx;
    } cases[] = {
        {"first change of content: the whole history and its records are promoted",
         1,
         "//depot/task/a.c",
         [](SubmitFixture &f) {
             // The branch exists in the task stream's table only and lacks bit 2. After the submit
             // its ordinary copy must read "#1+", while the row here stays "#1".
             TaskRev(f, 1, Branch, 5);
             // Written to the task stream's table alone, so finding the @3 pair in the ordinary
             // table as well proves that the submit copied it there.
             BranchRecords(f, TBL_INTEGTX);
             f.Open("//depot/task/a.c", Edit, 1);
             f.Resolved("//depot/task/a.c", "//depot/main/a.c", 1, 2, HowMergeFrom);
         },
         {branchBack, mergeBack, branch, merge},
         {branchBack, mergeBack, branch, merge},
         {"#2+", "#1+"},
         {"#2+", "#1"}},
        {"promoted before: the new revision and its records also go public",
         1,
         "//depot/task/a.c",
         [](SubmitFixture &f) {
             TaskRev(f, 1, Branch, 5);
             TaskRev(f, 2, Edit, 2);
             // Here the @3 pair is already in both tables, so the expected lists also show that
             // promoting again doesn't duplicate it.
             BranchRecords(f, TBL_INTEGTX);
             BranchRecords(f, TBL_INTEGED);
             f.Rev("//depot/task/a.c", 1, Branch);
             DmrRev second = f.Rev("//depot/task/a.c", 2, Edit);
             // Revision 2 is put again with bit 2 set, in the head table too. This is what makes
             // the file one that was promoted before; revision 1 stays without the bit.
             second.REalazy = 2;
             DmPutRow(*f.dm, TBL_REV, &second);
             DmPutRow(*f.dm, TBL_REVHX, &second);
             f.Open("//depot/task/a.c", Edit, 2);
             f.Resolved("//depot/task/a.c", "//depot/main/a.c", 1, 2, HowMergeFrom);
         },
         {branchBack, mergeBack, branch, merge},
         {branchBack, mergeBack, branch, merge},
         {"#3+", "#2+", "#1"},
         {"#3+", "#2+", "#1"}},
        {"the mainline merges promoted task content: its records are kept in both",
         0,
         "//depot/main/a.c",
         [](SubmitFixture &f) {
             DmrRev promoted = f.Rev("//depot/task/a.c", 1, Edit);
             // The bit on the source revision is what links this ordinary submit to task-stream
             // content. The mainline file's own new revision is expected as a plain "#3", with no
             // row in the task stream's table.
             promoted.REalazy = 2;
             DmPutRow(*f.dm, TBL_REV, &promoted);
             f.Open("//depot/main/a.c", Edit, 2);
             f.Resolved("//depot/main/a.c", "//depot/task/a.c", 0, 1, HowMergeFrom);
         },
         {"//depot/main/a.c <- //depot/task/a.c @9", "//depot/task/a.c <- //depot/main/a.c @9"},
         {"//depot/main/a.c <- //depot/task/a.c @9", "//depot/task/a.c <- //depot/main/a.c @9"},
         {"#3", "#2", "#1"},
         {}},
        {"the same, with the task file also edited in the change: the reverse record is still the mainline file's",
         0,
         "//depot/main/a.c",
         [](SubmitFixture &f) {
             DmrRev promoted = f.Rev("//depot/task/a.c", 1, Edit);
             promoted.REalazy = 2;
             DmPutRow(*f.dm, TBL_REV, &promoted);
             f.Open("//depot/main/a.c", Edit, 2);
             f.Resolved("//depot/main/a.c", "//depot/task/a.c", 0, 1, HowMergeFrom);
             // Opens the source file in the same change, so the plan has a row for each end of the
             // record. There must still be two records, not a second pair made from the task
             // file's side.
             f.Open("//depot/task/a.c", Edit, 1);
         },
         {"//depot/main/a.c <- //depot/task/a.c @9", "//depot/task/a.c <- //depot/main/a.c @9"},
         {"//depot/main/a.c <- //depot/task/a.c @9", "//depot/task/a.c <- //depot/main/a.c @9"},
         {"#3", "#2", "#1"},
         {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A new server for each case, since the comparisons cover whole integration tables.
        SubmitFixture f;
        f.AddChange(1, 0, "ws");
        DmrDesc desc;
        desc.DEkey = 1;
        desc.DEdesc.Set("work\n");
        DmPutRow(*f.dm, TBL_DESC, &desc);
        f.Rev("//depot/main/a.c", 1, ActAdd);
        f.Rev("//depot/main/a.c", 2, Edit);
        k.setUp(f);
        Error e;
        auto d = f.Plan(1, &e, 0, k.taskStream);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        std::vector<DmpSubmit> rows = d->Rows();
        ASSERT_GE(rows.size(), 1u);
        // A stale row would mean that the setup, not the commit, is at fault, so the case stops
        // before writing.
        for (const DmpSubmit &row : rows) ASSERT_EQ(row.staleState, 0) << S(row.rev.REdfile);
        DmSubmitExtra extra;
        // The records are made from the plan under the final number 9 before anything is written,
        // and handed to the write through extra. One resolved file gives two: the record and its
        // reverse.
        DmSubmitIntegRecords(*d, 9, extra.integs, &e);
        ASSERT_EQ(extra.integs.size(), 2u);
        // A raw pointer to the plan, which d keeps alive until after the write. For an ordinary
        // submit it is left as it was constructed.
        if (k.taskStream) extra.task = d.get();
        std::vector<DmrRev> purged;
        // Commits pending change 1 as change 9, the number the new records carry.
        DmSubmitWrite(f.dm.get(), rows, 1, 9, 1700000100, StrRef("//depot/*"), 0, nullptr, purged, {}, &e, extra);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(Integs(*f.dm, TBL_INTEGED), k.integed);
        EXPECT_EQ(Integs(*f.dm, TBL_INTEGTX), k.integtx);
        EXPECT_EQ(Revs(*f.dm, TBL_REV, k.target), k.rev);
        EXPECT_EQ(Revs(*f.dm, TBL_REVTX, k.target), k.revtx);
    }
}

}   // namespace
