// The integrate procedure over a small depot: the per-file decision (which
// opening or refusal each target gets, and the rows it fills), the order
// in which the rows are handed out, and the procedure's refusals.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dmscan.h"
#include "dmc/integ/dmintegdata.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dmc/submit_helper.h"

namespace {

// Runs DmIntegData over a small history and compares its decisions as lines of text. Integrate
// sets up source and target arguments, constructs the data and drains Next, turning each row into
// its open flag followed by the text of FileMessage; when no row comes out, the single line is the
// summary instead. Row then finds a target's result in the same run, for checks on the working,
// resolve and revision rows behind the message. Revisions, have rows, opened files and integration
// records must be written before Integrate is called.
constexpr DmAction Add = ActAdd, Edit = ActEdit, Delete = ActDelete, Branch = ActBranch, Integ = ActInteg;

struct IntegDataFixture : ::testing::Test, SubmitFixture {
    void Have(const char *dfile, int rev) {
        // Adding 8 drops //depot/, so //depot/rel/f becomes //ws/rel/f. The path must therefore
        // start with //depot/.
        DmrHave h = kit::HaveRow(StrBuf() << "//ws/" << (dfile + 8), dfile, rev);
        DmPutRow(*dm, dm->HaveTable(), &h);
    }
    // One integration record pair: target's (strev, etrev] took source's
    // (sfrev, efrev] by how; the source gets the reverse record.
    void Integed(const char *target, const char *source, int sfrev, int efrev, int strev, int etrev, DmIntegHow how,
                 DmIntegHow reverse) {
        DmrInteged i;
        i.INtfile.Set(target);
        i.INffile.Set(source);
        i.INsfrev = sfrev;
        i.INefrev = efrev;
        i.INstrev = strev;
        i.INetrev = etrev;
        i.INhow = how;
        i.INchange = 1;
        DmPutRow(*dm, TBL_INTEGED, &i);
        DmrInteged o;
        DmrInteged::Reverse(o, i);
        // Set after Reverse has filled the row, so that the how given by the caller is the one
        // that stands.
        o.INhow = reverse;
        DmPutRow(*dm, TBL_INTEGED, &o);
    }

    // The result of one integrate. After a refusal only the error is filled and there are no
    // lines; the data is kept because Row searches its results.
    struct Run {
        std::unique_ptr<DmIntegData> data;
        std::string error;
        std::vector<std::string> lines;   // the rows as handed out, with their messages
    };
    Run Integrate(const char *from, const char *to, DmIntegRequest req = {}) {
        Error e;
        std::unique_ptr<DmFileArgs> source = Bundle(PB_LIST | PB_READ | PB_BRANCH, &e),
                                    target = Bundle(PB_LIST | PB_READ | PB_BRANCH, &e);
        StrRef s(from), t(to);
        source->SetArg(&s, 8, &e);
        target->SetArg(&t, 4, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        Run r;
        r.data = std::make_unique<DmIntegData>(*source, *source, *target, req, &e);
        r.error = ErrorText(e);
        // A refusal of the whole request stops here, before any row is read, so tests check the
        // error ahead of the lines.
        if (e.Test()) return r;
        while (DmpIntegResult *row = r.data->Next()) {
            // Each row gets its own error, so the message of one file does not run into that of
            // the next.
            Error m;
            r.data->FileMessage(*row, 1, 2, 0, &m);
            r.lines.push_back(std::to_string(row->openFlag) + " " + ErrorText(m));
        }
        // Without rows the reason is asked for once, for the whole request, and becomes the only
        // line.
        if (r.lines.empty()) {
            Error m;
            r.data->EmptySummary(s, t, 1, &m);
            r.lines.push_back(ErrorText(m));
        }
        return r;
    }
    // Finds a target by its depot path, or gives null. The pointer leads into the run's data and
    // is good only while that run lives.
    const DmpIntegResult *Row(Run &r, const char *dfile) {
        for (const DmpIntegResult &x : r.data->results)
            if (x.work.WOdfile == dfile) return &x;
        return nullptr;
    }
};

// The target has no revision and no have row, so it is opened as a branch that takes in both
// source revisions, which the message shows as #1,#2.
TEST_F(IntegDataFixture, FirstBranchDeliversTheSourceAndRecordsABranchResolve) {
    Rev("//depot/main/a", 1, Add);
    Rev("//depot/main/a", 2, Edit);
    Run r = Integrate("//depot/main/...", "//depot/rel/...");
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.lines, (std::vector<std::string>{"34 //depot/rel/a#1 - branch/sync from //depot/main/a#1,#2"}));
    const DmpIntegResult *row = Row(r, "//depot/rel/a");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->work.WOcfile, "//ws/rel/a");
    EXPECT_EQ(row->work.WOaction, Branch);
    // Set here and in the copy test, where the revision delivered to the workspace is likewise the
    // source's and not the target's own.
    EXPECT_EQ(row->work.WOtampered, 1);
    EXPECT_EQ(row->resolve.RStfile, "//ws/rel/a");
    EXPECT_EQ(row->resolve.RShow, 2);
    EXPECT_EQ(row->resolve.RSstate & 3, 2);   // done, no content resolve
    // The revision to deliver is the source's head.
    EXPECT_EQ(row->rev.REdfile, "//depot/main/a");
    EXPECT_EQ(row->rev.RErev, 2);
}

// One row per case of the decision, on a target that already exists:
// rel/f was branched from main/f#1 and main has been edited since.
TEST_F(IntegDataFixture, DecisionByWorkspaceState) {
    // One state of the workspace for the single target rel/f. The wanted line starts with the open
    // flag, which matters: the first and third case have the same message and differ only in 32
    // against 37.
    struct Case {
        const char *name;
        int haveRev;                          // 0: no have row
        std::optional<DmAction> openAction;   // none: not opened
        const char *openClient = "ws";
        int keepHave = 0, integFlags = 0;
        const char *want;
    } cases[] = {
        {"have at head: opened in place", 1, std::nullopt, "ws", 0, 0,
         "32 //depot/rel/f#1 - integrate from //depot/main/f#2 using base //depot/main/f#1"},
        {"no have row: synced first", 0, std::nullopt, "ws", 0, 0,
         "35 //depot/rel/f#1 - sync/integrate from //depot/main/f#2 using base //depot/main/f#1"},
        {"opened for edit: a resolve row only", 1, Edit, "ws", 0, 0,
         "37 //depot/rel/f#1 - integrate from //depot/main/f#2 using base //depot/main/f#1"},
        {"opened by another client", 1, Edit, "other", 0, 0, "1 //depot/rel/f - is already opened by client other"},
        {"opened for delete", 1, Delete, "ws", 0, 0, "0 //depot/rel/f - can't integrate (already opened for delete)"},
    };
    Rev("//depot/main/f", 1, Add);
    Rev("//depot/main/f", 2, Edit);
    Rev("//depot/rel/f", 1, Branch);
    // This credits main/f#1, so #2 alone is left to integrate and #1 serves as the base in the
    // messages.
    Integed("//depot/rel/f", "//depot/main/f", 0, 1, 0, 1, HowBranchFrom, HowBranchInto);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The cases share one set of tables, so the have and opened rows of the case before
            // are removed first. The lock set has a block of its own and is gone before the rows
            // below are written.
            DbLockSet ls(dm->Env());
            DbTable *h = ls.GetDb(dm->HaveTable(), DbLockSet::WRITE);
            DbTable *w = ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
            Error e;
            ASSERT_TRUE(ls.Lock(&e));
            DmrHave hr;
            hr.HAcfile.Set("//ws/rel/f");
            h->Delete(&hr, &e);
            DmrWorking wr;
            // The client path alone picks the row to delete, whichever client or action the case
            // before gave it.
            wr.WOcfile.Set("//ws/rel/f");
            w->Delete(&wr, &e);
        }
        if (c.haveRev) Have("//depot/rel/f", c.haveRev);
        if (c.openAction) {
            DmrWorking w = Open("//depot/rel/f", *c.openAction, 1, 0);
            // Open has already written the row for the fixture's own client; it is put again under
            // the same client path with the client of this case.
            w.WOclient.Set(c.openClient);
            DmPutRow(*dm, dm->WorkingTable(), &w);
        }
        DmIntegRequest req;
        req.keepHave = c.keepHave;
        req.integFlags = c.integFlags;
        Run r = Integrate("//depot/main/...", "//depot/rel/...", req);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.lines, (std::vector<std::string>{c.want}));
    }
}

// Both files were added on their own and no integration record links them, so no common revision
// is on record.
TEST_F(IntegDataFixture, UnrelatedFilesUnderOldAndNewRules) {
    Rev("//depot/main/u", 1, Add);
    Rev("//depot/rel/u", 1, Add);
    Have("//depot/rel/u", 1);
    // With flags 0 the unrelated pair is accepted and no base is named. With 8 it is refused, and
    // isMerge only changes the wording; allowBaseless turns the refusal back into an opening, now
    // with a base.
    struct Case {
        int integFlags, isMerge, allowBaseless;
        const char *want;
    } cases[] = {
        {0, 0, 0, "32 //depot/rel/u#1 - integrate from //depot/main/u#1"},
        {8, 0, 0, "21 //depot/rel/u - can't integrate from //depot/main/u#1 without -i flag"},
        {8, 1, 0, "21 //depot/rel/u - can't merge unrelated file //depot/main/u#1"},
        // With -i the engine's base stands.
        {8, 0, 1, "32 //depot/rel/u#1 - integrate from //depot/main/u#1 using base //depot/main/u#1"},
    };
    // The tables are not reset between cases, so Integrate must leave the target unopened: the
    // last case still gets 32 and not the 37 of an opened file.
    for (const auto &c : cases) {
        DmIntegRequest req;
        req.integFlags = c.integFlags;
        req.isMerge = c.isMerge;
        req.allowBaseless = c.allowBaseless;
        Run r = Integrate("//depot/main/...", "//depot/rel/...", req);
        ASSERT_EQ(r.error, "") << c.want;
        EXPECT_EQ(r.lines, (std::vector<std::string>{c.want}));
    }
}

TEST_F(IntegDataFixture, DeletionsComeFirstAndVirtualBranchesSendNothing) {
    Rev("//depot/main/a", 1, Add);
    Rev("//depot/main/b", 1, Add);
    Rev("//depot/main/b", 2, Delete);
    Rev("//depot/main/c", 1, Add);
    Rev("//depot/rel/b", 1, Branch);
    // Only revision 1 of main/b is credited, which leaves its deletion at #2 to be integrated.
    Integed("//depot/rel/b", "//depot/main/b", 0, 1, 0, 1, HowBranchFrom, HowBranchInto);
    Have("//depot/rel/b", 1);
    Run r = Integrate("//depot/main/...", "//depot/rel/...");
    ASSERT_EQ(r.error, "");
    // By path the order would be a, b, c. The delete of b moves to the front, while a and c keep
    // their order.
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "33 //depot/rel/b#1 - delete from //depot/main/b#2",
                           "34 //depot/rel/a#1 - branch/sync from //depot/main/a#1",
                           "34 //depot/rel/c#1 - branch/sync from //depot/main/c#1",
                       }));
    DmIntegRequest req;
    // The same file as above now gets flag 30 instead of 34, and its message says branch where it
    // said branch/sync.
    req.virtualBranch = 1;
    Run v = Integrate("//depot/main/a", "//depot/rel/a", req);
    ASSERT_EQ(v.error, "");
    EXPECT_EQ(v.lines, (std::vector<std::string>{"30 //depot/rel/a#1 - branch from //depot/main/a#1"}));
    EXPECT_EQ(Row(v, "//depot/rel/a")->work.WOvirtual, 1);
}

TEST_F(IntegDataFixture, NothingToDoAndRefusedGroups) {
    Rev("//depot/main/a", 1, Add);
    Rev("//depot/rel/a", 1, Branch);
    Integed("//depot/rel/a", "//depot/main/a", 0, 1, 0, 1, HowBranchFrom, HowBranchInto);
    // The record covers main/a#1, the only source revision, so no row comes out and the summary is
    // the one line.
    Run done = Integrate("//depot/main/...", "//depot/rel/...");
    ASSERT_EQ(done.error, "");
    EXPECT_EQ(done.lines, (std::vector<std::string>{"//depot/main/... - all revision(s) already integrated."}));

    // A target outside the client's view.
    AddDepot("x");
    Start("ws", "/home/ws");
    Run outside = Integrate("//depot/main/...", "//x/...");
    EXPECT_NE(outside.error.find("no target file(s) in both client and branch view"), std::string::npos)
        << outside.error;

    DmIntegRequest copy;
    copy.isCopy = 1;
    // The range is refused by its form: #1,#1 spans a single revision and is still not accepted
    // for a copy.
    Run ranged = Integrate("//depot/main/...#1,#1", "//depot/rel/...", copy);
    EXPECT_NE(ranged.error.find("A revision range cannot be used here."), std::string::npos) << ranged.error;
}

// The history matches the first case of DecisionByWorkspaceState, with the have revision at the
// target's head. A plain integrate opens that in place with 32; the copy gets 35, because the
// workspace file has to be replaced by the source's content.
TEST_F(IntegDataFixture, CopyOpensTheTargetAsTheSource) {
    Rev("//depot/main/a", 1, Add);
    Rev("//depot/main/a", 2, Edit);
    Rev("//depot/rel/a", 1, Branch);
    Integed("//depot/rel/a", "//depot/main/a", 0, 1, 0, 1, HowBranchFrom, HowBranchInto);
    Have("//depot/rel/a", 1);
    DmIntegRequest req;
    req.isCopy = 1;
    Run r = Integrate("//depot/main/...", "//depot/rel/...", req);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "35 //depot/rel/a#1 - sync/integrate from //depot/main/a#2 using base //depot/main/a#1"}));
    // The workspace gets the source's revision, not the target's head.
    const DmpIntegResult *row = Row(r, "//depot/rel/a");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->rev.REdfile, "//depot/main/a");
    EXPECT_EQ(row->rev.RErev, 2);
    EXPECT_EQ(row->work.WOtampered, 1);

    // An opened target that does not match its source stops the copy.
    Open("//depot/rel/a", Edit, 1, 0);
    Run opened = Integrate("//depot/main/...", "//depot/rel/...", req);
    EXPECT_NE(opened.error.find("Can't copy to target path with files already open."), std::string::npos)
        << opened.error;
}

}   // namespace
