// Revision rows: the commit of one file with its head and change indexes,
// rewrites of existing revisions and the side tables.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/msgdm.h"
#include "kit/errortext.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/dm_helper.h"

namespace {

// The head row of a file in an index table: its revision, or 0 when none.
int HeadIn(Dm &dm, int table, const char *dfile) {
    // The probe row sets the file and no revision, since an index table holds one head row per
    // file. Revisions in these tests start at 1, so a result of 0 cannot be mistaken for a head.
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    Error e;
    EXPECT_TRUE(ls.Lock(&e));
    DmrRev r;
    r.REdfile = dfile;
    return t->Get(&r, &e) ? r.RErev : 0;
}

// Works for a row type whose key fields the caller has filled in. The row comes by value because
// Get writes the stored fields over it.
template <class Row>
bool Has(Dm &dm, int table, Row r) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    Error e;
    EXPECT_TRUE(ls.Lock(&e));
    return t->Get(&r, &e) == 1;
}

// Counts the whole table, which also catches stray rows under keys that a test would not think to
// look up.
int Rows(Dm &dm, int table) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    Error e;
    EXPECT_TRUE(ls.Lock(&e));
    return (int)t->RowCount();
}

// Sets the two fields that the change index is looked up by; the rest of the row keeps its
// defaults.
DmrRevCx Cx(int change, const char *dfile) {
    DmrRevCx x;
    x.RXchange = change;
    x.RXdfile = dfile;
    return x;
}

}   // namespace

// A file's history: the head moves between the live and deleted indexes.
TEST(Rev, InsertMovesHeadBetweenIndexes) {
    DmFixture f;
    Dm &dm = *f.dm;
    // Hx and dx are the head revisions expected in the live and the deleted index after the step,
    // with 0 for no row. For example, revision 3 deletes the file, so the live row goes and the
    // deleted index holds 3; the add of revision 4 reverses that.
    struct Step {
        int rev;
        DmAction action;
        int change, hx, dx;
    } steps[] = {
        {1, ActAdd, 10, 1, 0},          // add
        {2, ActEdit, 11, 2, 0},         // edit
        {3, ActDelete, 12, 0, 3},       // delete
        {4, ActAdd, 13, 4, 0},          // add again: head back to the live index
        {5, ActMoveDelete, 14, 0, 5},   // move/delete
        {6, ActMoveAdd, 15, 6, 0},      // move/add
        {7, ActArchive, 16, 0, 7},      // archive
        {8, ActEdit, 17, 8, 7},         // an edit leaves the deleted index alone
    };
    // The steps build on one another in a single fixture, so their order matters: what a step
    // finds in the indexes was left there by the one before.
    for (const Step &s : steps) {
        DmrRev r;
        DmTestRev(r, "//depot/f", s.rev, s.action, s.change);
        Error e;
        // No opened row and no lock row are passed, so this is a bare commit. The three flags
        // after the revision ask for reopening the file, for the transfer table, and for removal
        // of the exclusive row.
        dm.InsertRev(nullptr, nullptr, &r, 0, 0, 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(HeadIn(dm, TBL_REVHX, "//depot/f"), s.hx) << "rev " << s.rev;
        EXPECT_EQ(HeadIn(dm, TBL_REVDX, "//depot/f"), s.dx) << "rev " << s.rev;
        EXPECT_TRUE(Has(dm, TBL_REVCX, Cx(s.change, "//depot/f"))) << "rev " << s.rev;
        // Reads the revision back by file and number. Older revisions stay in the main table when
        // the head moves on, so eight steps leave eight rows there and eight in the change index.
        DmrRev g;
        g.REdfile = "//depot/f";
        g.RErev = s.rev;
        EXPECT_EQ(dm.GetRev(g, &e), 1);
        EXPECT_EQ(g.REaction, s.action);
    }
    EXPECT_EQ(Rows(dm, TBL_REV), 8);
    EXPECT_EQ(Rows(dm, TBL_REVCX), 8);
}

TEST(Rev, FirstAddAfterNothingLeavesNoDeletedRow) {
    DmFixture f;
    Dm &dm = *f.dm;
    DmrRev r;
    DmTestRev(r, "//depot/g", 1, ActBranch, 5);   // branch of revision 1
    Error e;
    dm.InsertRev(nullptr, nullptr, &r, 0, 0, 0, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(HeadIn(dm, TBL_REVHX, "//depot/g"), 1);
    // The whole table is counted, so a deleted row under a different key would be noticed too.
    EXPECT_EQ(Rows(dm, TBL_REVDX), 0);
}

// Committing a submitted file removes its opened and lock rows (or opens it
// again for edit) and its exclusive row.
TEST(Rev, InsertClosesOrReopensTheOpenedFile) {
    // The first pass closes the file, the second reopens it; both start from the same opened,
    // locked and exclusive state in a new fixture.
    for (int reopen = 0; reopen < 2; reopen++) {
        DmFixture f;
        Dm &dm = *f.dm;
        Error e;
        DmrWorking w;
        DmTestWorking(w, "ws", "//ws/f", "//depot/f", 0x40, ActAdd);
        // The lock flag and the move source are set so that the reopened row can be seen to lose
        // them.
        w.WOislocked = 1;
        w.WOmfile = "//depot/old";
        dm.PutWorking(w, nullptr, 1, &e);
        // The exclusive row and the lock row are both derived from the opened row, so the three
        // agree on file and client and the commit can find them.
        DmrExcl x;
        DmrExcl::SetFromWorking(x, w);
        dm.PutExclusive(x, &e);
        DmrLocks l;
        DmrLocks::SetFromWorking(l, w);
        DmrRev r;
        DmTestRev(r, "//depot/f", 1, ActAdd, 7);
        dm.InsertRev(&w, &l, &r, reopen, 0, 1, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(Rows(dm, TBL_EXCL), 0);
        // Without reopening, both tables must be empty and there is no row left to inspect.
        if (!reopen) {
            EXPECT_EQ(Rows(dm, TBL_WORKING), 0);
            EXPECT_EQ(Rows(dm, TBL_LOCKS), 0);
            continue;
        }
        // An opened row is found by its client file, a lock row by depot file and client.
        DmrWorking got;
        got.WOcfile = "//ws/f";
        DmrLocks gl;
        gl.LOdfile = "//depot/f";
        gl.LOclient = "ws";
        // Both tables are put in one lock set before Lock is called, so they are locked together
        // and read in one consistent state.
        DbLockSet ls(dm.Env());
        DbTable *wt = ls.GetDb(TBL_WORKING, DbLockSet::READ);
        DbTable *lt = ls.GetDb(TBL_LOCKS, DbLockSet::READ);
        ASSERT_TRUE(ls.Lock(&e));
        ASSERT_EQ(wt->Get(&got, &e), 1);
        // The file was opened for add; after its first revision is committed it must be open for
        // edit, action 1, in change 0, unlocked and with no move source. The lock row has to
        // follow in the same fields.
        EXPECT_EQ(got.WOaction, 1);
        EXPECT_EQ(got.WOchange, 0);
        EXPECT_EQ(got.WOislocked, 0);
        EXPECT_TRUE(got.WOmfile.IsEmpty());
        ASSERT_EQ(lt->Get(&gl, &e), 1);
        EXPECT_EQ(gl.LOaction, 1);
        EXPECT_EQ(gl.LOchange, 0);
        EXPECT_EQ(gl.LOislocked, 0);
    }
}

// An existing revision is a fatal error; nothing of the file's commit is
// written and the opened row stays.
TEST(Rev, DuplicateRevisionRefused) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    // Revision 1 is committed in change 7. The second commit names the same revision in change 8,
    // which lets the checks tell the surviving row from the refused one.
    DmrRev r;
    DmTestRev(r, "//depot/f", 1, ActAdd, 7);
    dm.InsertRev(nullptr, nullptr, &r, 0, 0, 0, &e);
    ASSERT_FALSE(e.Test());

    DmrWorking w;
    DmTestWorking(w, "ws", "//ws/f", "//depot/f", 0, ActEdit);
    dm.PutWorking(w, nullptr, 0, &e);
    DmrLocks l;
    DmrLocks::SetFromWorking(l, w);
    DmrRev again;
    DmTestRev(again, "//depot/f", 1, ActEdit, 8);
    // The journal is opened after the set-up and just before the refused commit, so whatever it
    // contains was written by that call.
    std::string jnl = f.Path("journal");
    dm.OpenJournal(jnl.c_str(), &e);
    dm.InsertRev(&w, &l, &again, 0, 0, 0, &e);
    EXPECT_TRUE(e.IsFatal());
    EXPECT_EQ(e.GetGeneric(), EV_FAULT);
    ASSERT_TRUE(e.CheckId(MsgDm::RevExists));
    EXPECT_EQ(ErrorText(e).rfind("Revision //depot/f#1 already exists! A submit operation", 0), 0u) << ErrorText(e);
    EXPECT_EQ(Rows(dm, TBL_WORKING), 1);
    EXPECT_EQ(Rows(dm, TBL_LOCKS), 1);
    // The change index is checked under change 8, the key that the refused commit would have
    // added.
    EXPECT_FALSE(Has(dm, TBL_REVCX, Cx(8, "//depot/f")));
    DmrRev g;
    g.REdfile = "//depot/f";
    g.RErev = 1;
    // A new Error is used from here on because the old one still holds the fatal error, and the
    // checks would not be able to tell it from a failure of their own.
    Error ge;
    ASSERT_EQ(dm.GetRev(g, &ge), 1);
    EXPECT_EQ(g.REchange, 7);
    Error fe;
    // The flush comes before the file is read, so that a buffered record could not escape the
    // search. Table records name their table as @db., which must therefore not appear.
    dm.JournalFlush(&fe);
    EXPECT_EQ(DmFileText(jnl).find("@db."), std::string::npos);
}

TEST(Rev, TransferTableOnly) {
    DmFixture f;
    Dm &dm = *f.dm;
    DmrRev r;
    DmTestRev(r, "//depot/t", 1, ActAdd, 3);
    Error e;
    // With the transfer flag set the revision goes to its own table, and the main, head and change
    // tables must stay empty.
    dm.InsertRev(nullptr, nullptr, &r, 0, 1, 0, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Rows(dm, TBL_REVTX), 1);
    EXPECT_EQ(Rows(dm, TBL_REV), 0);
    EXPECT_EQ(Rows(dm, TBL_REVHX), 0);
    EXPECT_EQ(Rows(dm, TBL_REVCX), 0);
}

TEST(Rev, PutRevUpdatesOnlyTheHeadCopy) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    // Two revisions are needed: 1 is an old one and 2 is the head, and a rewrite treats them
    // differently.
    for (int rev = 1; rev <= 2; rev++) {
        DmrRev r;
        DmTestRev(r, "//depot/f", rev, ActEdit, rev);
        dm.InsertRev(nullptr, nullptr, &r, 0, 0, 0, &e);
    }
    // Takes and releases its own read lock at each call, so it can be used between the writes of
    // PutRev.
    auto headDate = [&]() {
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_REVHX, DbLockSet::READ);
        EXPECT_TRUE(ls.Lock(&e));
        DmrRev h;
        h.REdfile = "//depot/f";
        EXPECT_EQ(t->Get(&h, &e), 1);
        return h.REdate;
    };
    DmrRev old;
    DmTestRev(old, "//depot/f", 1, ActEdit, 1);
    // Dates 5 and 6 mark the two rewrites. Rewriting revision 1 must leave the head index with the
    // date it got at insertion.
    old.REdate = 5;
    dm.PutRev(old, 0, 0, &e);
    EXPECT_EQ(headDate(), 1700000000);
    // The main table does take the new date, which shows that the rewrite happened and just the
    // head copy was spared.
    DmrRev g;
    g.REdfile = "//depot/f";
    g.RErev = 1;
    dm.GetRev(g, &e);
    EXPECT_EQ(g.REdate, 5);

    DmrRev head;
    DmTestRev(head, "//depot/f", 2, ActEdit, 2);
    head.REdate = 6;
    dm.PutRev(head, 0, 0, &e);
    EXPECT_EQ(headDate(), 6);

    // The first flag sends the row to TBL_REVSX and the second to TBL_REVTX, one row in either.
    dm.PutRev(head, 1, 0, &e);
    dm.PutRev(head, 0, 1, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Rows(dm, TBL_REVSX), 1);
    EXPECT_EQ(Rows(dm, TBL_REVTX), 1);
}

TEST(Rev, SideTables) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrRev r;
    DmTestRev(r, "//depot/p", 1, ActEdit, 4);
    dm.PutRevPx(r, &e);
    EXPECT_EQ(Rows(dm, TBL_REVPX), 1);
    dm.DelRevPx(r, &e);
    EXPECT_EQ(Rows(dm, TBL_REVPX), 0);

    dm.PutRevUx(r, &e);
    // A separate key row is used because the lookup fills it in. The same file and revision must
    // be found before the delete and missing after it.
    DmrRev u;
    u.REdfile = "//depot/p";
    u.RErev = 1;
    EXPECT_EQ(dm.GetRevUx(u, &e), 1);
    dm.DelRevUx(r, &e);
    EXPECT_EQ(dm.GetRevUx(u, &e), 0);

    dm.PutShelvedRev(r, &e);
    EXPECT_EQ(Rows(dm, TBL_REVSH), 1);
    // Deleted twice on purpose: removing a shelved revision that is already gone must not raise an
    // error. The same Error runs through the whole test and is checked near its end.
    dm.DelShelvedRev(r, &e);
    dm.DelShelvedRev(r, &e);
    EXPECT_EQ(Rows(dm, TBL_REVSH), 0);

    DmrRev s;
    DmTestRev(s, "//spec/client/ws.p4s", 2, ActEdit, 0);
    // Purging a spec revision leaves a row in TBL_REVSX.
    dm.PurgeSpecRev(s, &e);
    EXPECT_EQ(Rows(dm, TBL_REVSX), 1);

    DmrInteged i;
    i.INtfile = "//depot/b";
    i.INffile = "//depot/a";
    // The flag picks the table: 0 writes to TBL_INTEGED, 1 to TBL_INTEGTX, so the same row ends up
    // once in each.
    dm.PutInteg(i, 0, &e);
    dm.PutInteg(i, 1, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Rows(dm, TBL_INTEGED), 1);
    EXPECT_EQ(Rows(dm, TBL_INTEGTX), 1);
}

TEST(Rev, SpecRevisionsFollowTheFormsHistory) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    {
        // Writes the typemap row directly. The enclosing block ends the write lock before
        // PutSpecRev runs, which must be able to read the view table for the file type.
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_VIEW, DbLockSet::WRITE);
        ASSERT_TRUE(ls.Lock(&e));
        DmrView v;
        v.VIname = "typemap";
        v.VIseq = 0;
        v.VIdfile = "//spec/label/...";
        v.VIvfile = "binary";
        t->Put(&v, &e);
        ASSERT_FALSE(e.Test());
    }
    // The expected types are parsed from their names, so the test does not depend on how type bits
    // are laid out.
    int ctext = 0, binary = 0;
    DmvFileType::ParseFull(ctext, StrRef("ctext"), &e);
    DmvFileType::ParseFull(binary, StrRef("binary"), &e);
    ASSERT_FALSE(e.Test());

    // Rev is the revision the call should produce, 0 when it should write nothing, and stored is
    // the action kept in the row. A deleted form counts as absent but its numbers go on: after the
    // delete at 3, the next save is stored as an add at 4.
    struct Step {
        DmAction action;
        int rev, stored;
    } steps[] = {
        {ActEdit, 1, 0},                                         // first save: an add
        {ActEdit, 2, 1}, {ActDelete, 3, 2}, {ActDelete, 0, 0},   // deleting a deleted form writes nothing
        {ActEdit, 4, 0},                                         // saved again: an add
    };
    StrRef file("//spec/client/ws.p4s");
    unsigned char digest[16] = {1, 2, 3};
    for (const Step &s : steps) {
        DmrRev out;
        dm.PutSpecRev(s.action, file, StrRef("//spec/client/ws.p4s,v"), out, digest, 77, &e);
        ASSERT_FALSE(e.Test());
        // A step that writes nothing leaves no row to compare. The count after the loop covers it:
        // five calls must give four rows.
        if (!s.rev) continue;
        EXPECT_EQ(out.RErev, s.rev);
        EXPECT_EQ(out.REaction, s.stored) << s.rev;
        EXPECT_EQ(out.REtype, ctext);
        EXPECT_EQ(std::string(out.REarev.Text()), "1." + std::to_string(s.rev));
        EXPECT_EQ(out.REsize, 77);
        EXPECT_EQ(out.REdigest[2], 3);
    }
    EXPECT_EQ(Rows(dm, TBL_REVSX), 4);

    // This path falls under the typemap line for //spec/label/..., so it gets binary where the
    // client form got ctext. A null digest and a size of 0 are accepted.
    DmrRev lab;
    dm.PutSpecRev(ActEdit, StrRef("//spec/label/rel1.p4s"), StrRef("a"), lab, nullptr, 0, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(lab.RErev, 1);
    EXPECT_EQ(lab.REtype, binary);
    EXPECT_EQ(lab.REatype, binary);
    EXPECT_STREQ(lab.REarev.Text(), "1.1");
}

// The journal holds the commit of one file in the order applied: the
// revision, its head index, its change index, then the lock and opened rows.
TEST(Rev, InsertJournalOrder) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    // Committed before the journal is opened, so that the file has a live head to remove but its
    // records are not in the text.
    DmrRev first;
    DmTestRev(first, "//depot/f", 1, ActAdd, 1);
    dm.InsertRev(nullptr, nullptr, &first, 0, 0, 0, &e);
    DmrWorking w;
    DmTestWorking(w, "ws", "//ws/f", "//depot/f", 0, ActDelete);
    dm.PutWorking(w, nullptr, 0, &e);
    DmrLocks l;
    DmrLocks::SetFromWorking(l, w);
    std::string jnl = f.Path("journal");
    dm.OpenJournal(jnl.c_str(), &e);
    DmrRev del;
    DmTestRev(del, "//depot/f", 2, ActDelete, 7);
    dm.InsertRev(&w, &l, &del, 0, 0, 0, &e);
    dm.JournalFlush(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string text = DmFileText(jnl);
    // Prefixes of the expected records; @pv@ puts a row and @dv@ deletes one. Because the commit
    // is a delete, the head shows up as two records: out of db.revhx, then into db.revdx.
    const char *const order[] = {"@pv@ 9 @db.rev@ @//depot/f@ 2 ",      "@dv@ 9 @db.revhx@ @//depot/f@ ",
                                 "@pv@ 9 @db.revdx@ @//depot/f@ 2 ",    "@pv@ 0 @db.revcx@ 7 @//depot/f@ 2 ",
                                 "@dv@ 2 @db.locks@ @//depot/f@ @ws@ ", "@dv@ 10 @db.working@ @//ws/f@ "};
    // Each search begins where the last match was found, so a record that is present but too early
    // in the journal fails like a missing one.
    size_t at = 0;
    for (const char *o : order) {
        size_t p = text.find(o, at);
        ASSERT_NE(p, std::string::npos) << o << "\n" << text;
        at = p;
    }
}

// The exclusive row of a committed file is removed under the lock set of
// the commit, db.excl taken in the table order before the revision
// tables: while another command holds db.excl the commit waits with no
// revision table locked, instead of holding db.rev and then waiting for
// db.excl (the reverse of every other commit, a deadlock between two).
TEST(Rev, ExclusiveRowLockedWithTheRevisionTables) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    // The opened file has an exclusive row, which gives the commit a reason to lock db.excl.
    DmrWorking w;
    DmTestWorking(w, "ws", "//ws/f", "//depot/f", 0x40, ActAdd);
    DmrExcl x;
    DmrExcl::SetFromWorking(x, w);
    dm.PutExclusive(x, &e);
    ASSERT_FALSE(e.Test());

    // Holds db.excl on the same root before the thread starts, so the commit has to wait for it.
    auto excl = std::make_unique<DmOtherLock>(f.root.dir, TBL_EXCL, DbLockSet::WRITE);
    // The thread uses dm and w by reference, so it must be joined before they go out of scope.
    // Checks made until then are EXPECT and not ASSERT: leaving the test early would destroy a
    // running std::thread, which ends the process.
    std::thread commit([&dm, &w] {
        DmrRev r;
        DmTestRev(r, "//depot/f", 1, ActAdd, 7);
        Error ce;
        dm.InsertRev(&w, nullptr, &r, 0, 0, 1, &ce);
        EXPECT_FALSE(ce.Test());
    });
    // Gives the commit time to reach its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int revFree;
    {
        // A second Dm on the same directory stands for another command. Its lock set ends with
        // this block, before db.excl is released, so it does not stand in the way of the commit.
        Dm probe(GetTableList(), f.root.dir.c_str(), nullptr, nullptr);
        DbLockSet ls(probe.Env());
        ls.GetDb(TBL_REV, DbLockSet::READ);
        Error pe;
        // The second argument asks for the lock without waiting; not getting it shows in the
        // result and is not an error.
        revFree = ls.Lock(&pe, 1);
        EXPECT_FALSE(pe.Test());
    }
    // Release first, then join: the commit cannot finish while db.excl is held. The tables are
    // examined after the join.
    excl->Release();
    commit.join();
    EXPECT_TRUE(revFree) << "db.rev was held while the commit waited for db.excl";
    EXPECT_EQ(Rows(dm, TBL_EXCL), 0);
    EXPECT_EQ(HeadIn(dm, TBL_REVHX, "//depot/f"), 1);
}
