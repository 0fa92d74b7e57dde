// Opened files, their lock rows and exclusive opens.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/msgdm.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/dm/dm_helper.h"

namespace {

// Counts the rows of the whole table, whichever client they belong to. The lock set is local to
// the call, so callers can go on to write the same table. The lock is checked with EXPECT_TRUE
// because the fatal ASSERT macros need a function that returns void.
int Rows(Dm &dm, int table) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    Error e;
    EXPECT_TRUE(ls.Lock(&e));
    return (int)t->RowCount();
}

// Fills just the depot file and the client, which is enough for HasRow and Get to find a lock row.
// LOislocked is left unset, so a match found with this row says nothing about whether the file is
// locked.
DmrLocks LockOf(const char *dfile, const char *client) {
    DmrLocks l;
    l.LOdfile = dfile;
    l.LOclient = client;
    return l;
}

// A lookup row holding the client file alone. Get fills in the other columns from the table, and
// UnlockWorking accepts it as it stands.
DmrWorking Opened(const char *cfile) {
    DmrWorking w;
    w.WOcfile = cfile;
    return w;
}

// RSefrev is a parameter because DelShelvedWorking treats zero and nonzero values differently. The
// base file stays empty unless a test of shelf references needs one.
DmrResolve Resolve(const char *tfile, const char *ffile, int efrev, const char *bfile = "") {
    DmrResolve r;
    r.RStfile = tfile;
    r.RSffile = ffile;
    r.RSsfrev = 0;
    r.RSefrev = efrev;
    r.RSbfile = bfile;
    return r;
}

}   // namespace

// A second client's open of an exclusive file is refused with an
// informational message (failed for a numbered client) and writes nothing;
// the first client may open it again.
TEST(Opened, ExclusiveOpenRefusedForOtherClients) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrWorking a;
    // Type 0x40 together with the third PutWorking argument set to 1 brings the exclusive check
    // into play; the end of this test drops one and then the other, and the open goes through both
    // times.
    DmTestWorking(a, "wsA", "//wsA/x", "//depot/x", 0x40, ActEdit);
    dm.PutWorking(a, nullptr, 1, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_TRUE(kit::HasRow(dm, TBL_WORKING, Opened("//wsA/x")));
    DmrLocks la = LockOf("//depot/x", "wsA");
    ASSERT_TRUE(kit::HasRow(dm, TBL_LOCKS, la));

    DmrWorking b;
    // wsB asks for a delete, yet the expected text still says "can't edit": the wording does not
    // follow the action.
    DmTestWorking(b, "wsB", "//wsB/x", "//depot/x", 0x40, ActDelete);
    dm.PutWorking(b, nullptr, 1, &e);
    // An informational refusal leaves Test() false. A caller that looks at Test() alone would take
    // this open for a success, so IsInfo() or the severity has to be checked as well.
    EXPECT_FALSE(e.Test());
    EXPECT_TRUE(e.IsInfo());
    EXPECT_TRUE(e.CheckId(MsgDm::ExclusiveOpenedInfo));
    EXPECT_EQ(ErrorText(e), "//depot/x - can't edit exclusive file already opened");
    EXPECT_FALSE(kit::HasRow(dm, TBL_WORKING, Opened("//wsB/x")));
    EXPECT_FALSE(kit::HasRow(dm, TBL_LOCKS, LockOf("//depot/x", "wsB")));
    e.Clear();

    DmrWorking n;
    // The client name is all digits. The refusal has the same cause as the one for wsB, but it
    // arrives under another message id and as a failure.
    DmTestWorking(n, "123", "//123/x", "//depot/x", 0x40, ActEdit);
    dm.PutWorking(n, nullptr, 1, &e);
    EXPECT_TRUE(e.CheckId(MsgDm::ExclusiveOpened));
    EXPECT_EQ(e.GetSeverity(), E_FAILED);
    EXPECT_FALSE(kit::HasRow(dm, TBL_WORKING, Opened("//123/x")));
    e.Clear();

    // Without the check, or for a file without +l, others may open it.
    dm.PutWorking(b, nullptr, 0, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_TRUE(kit::HasRow(dm, TBL_WORKING, Opened("//wsB/x")));
    // The unchecked open above gave wsB a lock row too. wsA is now refused on a file it already
    // has open, because the check looks for other holders and does not ask who came first.
    a.WOaction = ActDelete;
    dm.PutWorking(a, nullptr, 1, &e);
    EXPECT_EQ(e.GetSeverity(), E_INFO) << "wsB holds it now as well";
    e.Clear();
    DmrWorking c;
    DmTestWorking(c, "wsC", "//wsC/x", "//depot/x", 0, ActEdit);
    dm.PutWorking(c, nullptr, 1, &e);
    // E_EMPTY rules out an informational refusal as well as an error, which a plain Test() would
    // not.
    EXPECT_EQ(e.GetSeverity(), E_EMPTY);
}

TEST(Opened, SameClientReopensExclusiveFile) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrWorking a;
    DmTestWorking(a, "wsA", "//wsA/x", "//depot/x", 0x40, ActEdit);
    dm.PutWorking(a, nullptr, 1, &e);
    // The client's own lock row from the first open must not count against it, so the second put
    // replaces the opened row.
    a.WOaction = ActDelete;
    dm.PutWorking(a, nullptr, 1, &e);
    EXPECT_EQ(e.GetSeverity(), E_EMPTY) << ErrorText(e);
    DmrWorking got = Opened("//wsA/x");
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_WORKING, DbLockSet::READ);
    ASSERT_TRUE(ls.Lock(&e));
    ASSERT_EQ(t->Get(&got, &e), 1);
    // Reading the row back proves that the second put was written and not just accepted: 2 is the
    // stored number of ActDelete.
    EXPECT_EQ(got.WOaction, 2);
}

TEST(Opened, RepointClientFile) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrWorking a;
    DmTestWorking(a, "ws", "//ws/a", "//depot/a");
    dm.PutWorking(a, nullptr, 0, &e);
    ASSERT_FALSE(e.Test());

    DmrWorking moved;
    DmTestWorking(moved, "ws", "//ws/a", "//depot/b");
    // With a last argument of 0, a client file that is open as one depot file may not be moved to
    // another. The old lock row stays and no new one appears.
    dm.PutWorking(moved, nullptr, 0, &e, 0);
    EXPECT_EQ(ErrorText(e), "//ws/a - can't open //depot/b (already opened as //depot/a)");
    EXPECT_TRUE(kit::HasRow(dm, TBL_LOCKS, LockOf("//depot/a", "ws")));
    EXPECT_FALSE(kit::HasRow(dm, TBL_LOCKS, LockOf("//depot/b", "ws")));
    e.Clear();

    // With 1 the same move is allowed. The lock row is keyed by depot file, so the one for
    // //depot/a has to be deleted as the one for //depot/b is written; the counts of 1 below show
    // that nothing is left behind.
    dm.PutWorking(moved, nullptr, 0, &e, 1);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_FALSE(kit::HasRow(dm, TBL_LOCKS, LockOf("//depot/a", "ws")));
    EXPECT_TRUE(kit::HasRow(dm, TBL_LOCKS, LockOf("//depot/b", "ws")));
    EXPECT_EQ(Rows(dm, TBL_LOCKS), 1);
    EXPECT_EQ(Rows(dm, TBL_WORKING), 1);

    // Re-pointing onto a depot file the client has open as another file.
    DmrWorking c;
    DmTestWorking(c, "ws", "//ws/c", "//depot/c");
    dm.PutWorking(c, nullptr, 0, &e);
    DmrWorking onto;
    DmTestWorking(onto, "ws", "//ws/c", "//depot/b");
    // The flag permits leaving //depot/c but not landing on //depot/b, which this client already
    // has open as //ws/a. The refusal must come before the old lock row is dropped, so //depot/c
    // is still held afterwards.
    dm.PutWorking(onto, nullptr, 0, &e, 1);
    EXPECT_TRUE(e.CheckId(MsgDm::AlreadyOpenedAs));
    EXPECT_TRUE(kit::HasRow(dm, TBL_LOCKS, LockOf("//depot/c", "ws")));
}

TEST(Opened, ClientEntityLockAroundChanges) {
    DmFixture f;
    Dm &dm = *f.dm;
    TestEntityLocks locks;
    Error e;
    DmrWorking a;
    DmTestWorking(a, "ws", "//ws/a", "//depot/a");
    dm.PutWorking(a, &locks, 0, &e);
    ASSERT_FALSE(e.Test());
    // The log proves one lock and one unlock for the client, and held returning to 0 proves that
    // they balance.
    EXPECT_EQ(locks.log, "lock clientEntity ws 1\nunlock clientEntity ws\n");
    EXPECT_EQ(locks.held, 0);

    // A numbered client takes no entity lock.
    locks.log.clear();
    // The lock object is passed in here too, so the empty log comes from the all-digit client name
    // and not from a missing argument.
    DmrWorking n;
    DmTestWorking(n, "42", "//42/a", "//depot/a");
    dm.PutWorking(n, &locks, 0, &e);
    EXPECT_EQ(locks.log, "");

    // A refused lock writes nothing.
    locks.refuse = true;
    DmrWorking b;
    DmTestWorking(b, "ws", "//ws/b", "//depot/b");
    dm.PutWorking(b, &locks, 0, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_FALSE(kit::HasRow(dm, TBL_WORKING, Opened("//ws/b")));
    e.Clear();
    // The row for //ws/a was written at the start of the test. Finding it still there shows that a
    // revert gives up before its first delete when the entity lock is refused.
    dm.RemoveOpenedFile(a, 0, 0, &locks, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_TRUE(kit::HasRow(dm, TBL_WORKING, Opened("//ws/a")));
    e.Clear();

    // Released on the refusal path too.
    locks.refuse = false;
    locks.log.clear();
    // A change number that differs from the stored row makes the write fail after the entity lock
    // has been taken, so this exercises the early exit that still has to release it.
    DmrWorking altered = a;
    altered.WOchange = 99;
    dm.PutWorkingIfUnchanged(altered, &locks, &e);
    EXPECT_TRUE(e.CheckId(MsgDm::AlteredDuringSubmit));
    EXPECT_EQ(locks.held, 0);
    EXPECT_EQ(locks.log, "lock clientEntity ws 1\nunlock clientEntity ws\n");
}

TEST(Opened, ExclusiveRows) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    // The rows share one depot file and differ in client and user, the two columns that decide who
    // owns the exclusive open.
    auto X = [](const char *client, const char *user) {
        DmrExcl x;
        x.EXdfile = "//depot/x";
        x.EXclient = client;
        x.EXuser = user;
        return x;
    };
    // Deleting a row that does not exist returns 1: the result says whether the caller is free of
    // a conflicting owner, not whether a row was removed.
    EXPECT_EQ(dm.DelExclusive(X("ws", "bob"), &e), 1);
    EXPECT_EQ(dm.PutExclusive(X("ws", "bob"), &e), 1);
    std::string jnl = f.Path("journal");
    // The journal is opened after the first put, so that put is not in it. Any db.excl record
    // found below would have to come from the repeated put or from the refused calls.
    dm.OpenJournal(jnl.c_str(), &e);
    EXPECT_EQ(dm.PutExclusive(X("ws", "bob"), &e), 1);
    // Client and user must both match the stored row. Changing either one gives 0, and a delete by
    // another client is turned down in the same way.
    EXPECT_EQ(dm.PutExclusive(X("ws2", "bob"), &e), 0);
    EXPECT_EQ(dm.PutExclusive(X("ws", "ann"), &e), 0);
    EXPECT_EQ(dm.DelExclusive(X("ws2", "bob"), &e), 0);
    EXPECT_TRUE(kit::HasRow(dm, TBL_EXCL, X("ws", "bob")));
    // The journal is flushed before its text is read, since a record still waiting to be written
    // would make the search below pass wrongly.
    dm.JournalFlush(&e);
    ASSERT_FALSE(e.Test());
    // Nothing written by the repeat or the refusals.
    EXPECT_EQ(DmFileText(jnl).find("db.excl"), std::string::npos);
    EXPECT_EQ(dm.DelExclusive(X("ws", "bob"), &e), 1);
    EXPECT_FALSE(kit::HasRow(dm, TBL_EXCL, X("ws", "bob")));
}

TEST(Opened, LockedAndUnlocked) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrWorking a;
    DmTestWorking(a, "ws", "//ws/a", "//depot/a");
    dm.PutWorkingLocked(a, nullptr, &e);
    // Reads the lock row afresh on each call. The Get result is checked as well, because a missing
    // row would leave LOislocked at its initial value and could pass for an unlocked file.
    auto lockedFlag = [&]() {
        DmrLocks l = LockOf("//depot/a", "ws");
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_LOCKS, DbLockSet::READ);
        EXPECT_TRUE(ls.Lock(&e));
        EXPECT_EQ(t->Get(&l, &e), 1);
        return l.LOislocked;
    };
    EXPECT_EQ(lockedFlag(), 1);
    // The argument names just the client file, so the depot file needed to reach the lock row has
    // to come from the stored opened row.
    dm.UnlockWorking(Opened("//ws/a"), nullptr, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(lockedFlag(), 0);
    dm.PutWorkingLocked(a, nullptr, &e);
    // Clears the flag by rewriting the opened file, where UnlockWorking starts from a lookup row.
    // Either way the lock row itself stays, as lockedFlag requires it to exist.
    dm.PutWorkingUnlocked(a, nullptr, &e);
    EXPECT_EQ(lockedFlag(), 0);
    ASSERT_FALSE(e.Test());
}

TEST(Opened, PutIfUnchanged) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrWorking a;
    DmTestWorking(a, "ws", "//ws/a", "//depot/a");
    dm.PutWorking(a, nullptr, 0, &e);
    DmrWorking same = a;
    // The modification time differs from the stored one and the write is still accepted, so it is
    // not among the compared columns.
    same.WOmodtime = 5;
    dm.PutWorkingIfUnchanged(same, nullptr, &e);
    ASSERT_FALSE(e.Test());
    // Each case alters one column that must match the stored row. The lambdas capture nothing,
    // which is what lets them convert to a plain function pointer.
    struct Change {
        const char *what;
        void (*edit)(DmrWorking &);
    } changes[] = {
        // clang-format off
        {"change", [](DmrWorking &w) { w.WOchange++; }},
        {"have", [](DmrWorking &w) { w.WOhrev++; }},
        {"type", [](DmrWorking &w) { w.WOtype = 1; }},
        {"action", [](DmrWorking &w) { w.WOaction = ActAdd; }},
        // clang-format on
    };
    for (const Change &c : changes) {
        DmrWorking w = same;
        c.edit(w);
        // The new time serves as a marker. If a refused write got through, the row read back after
        // the loop would hold 9 and not the 5 written before it.
        w.WOmodtime = 9;
        dm.PutWorkingIfUnchanged(w, nullptr, &e);
        EXPECT_EQ(ErrorText(e),
                  "//ws/a was altered during the course of the submit. Verify the contents of the "
                  "changelist and retry the submit.")
            << c.what;
        e.Clear();
    }
    {
        DmrWorking got = Opened("//ws/a");
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_WORKING, DbLockSet::READ);
        ASSERT_TRUE(ls.Lock(&e));
        ASSERT_EQ(t->Get(&got, &e), 1);
        EXPECT_EQ(got.WOmodtime, 5);
    }
    Error e2;
    // A file that is not open at all gets the same message as one that was changed: to a submit, a
    // vanished row is an altered one.
    dm.PutWorkingIfUnchanged(Opened("//ws/none"), nullptr, &e2);
    EXPECT_TRUE(e2.CheckId(MsgDm::AlteredDuringSubmit));
}

TEST(Opened, DeleteWithResolvesAndShelvedRows) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrWorking a;
    DmTestWorking(a, "ws", "//ws/a", "//depot/a");
    dm.PutWorking(a, nullptr, 0, &e);
    kit::PutRow(dm, TBL_RESOLVE, Resolve("//ws/a", "//depot/m1", 1));
    kit::PutRow(dm, TBL_RESOLVE, Resolve("//ws/a", "//depot/m2", 2));
    // This resolve belongs to another client file. The one row left after the delete shows that
    // the cleanup is confined to //ws/a.
    kit::PutRow(dm, TBL_RESOLVE, Resolve("//ws/b", "//depot/m1", 1));
    dm.DelWorkingAndResolves(a, nullptr, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Rows(dm, TBL_RESOLVE), 1);
    EXPECT_EQ(Rows(dm, TBL_WORKING), 0);
    EXPECT_EQ(Rows(dm, TBL_LOCKS), 0);

    dm.PutShelvedWorking(a, &e);
    kit::PutRow(dm, TBL_RESOLVEX, Resolve("//ws/a", "//depot/m1", 0));
    kit::PutRow(dm, TBL_RESOLVEX, Resolve("//ws/a", "//depot/m2", 3));
    // With 1 the delete spares resolves whose RSefrev is 0: of the two rows above, m1 at 0 stays
    // and m2 at 3 goes.
    dm.DelShelvedWorking(a, 1, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Rows(dm, TBL_WORKINGX), 0);
    EXPECT_TRUE(kit::HasRow(dm, TBL_RESOLVEX, Resolve("//ws/a", "//depot/m1", 0)));
    EXPECT_FALSE(kit::HasRow(dm, TBL_RESOLVEX, Resolve("//ws/a", "//depot/m2", 3)));
    // With 0 the remaining m1 row goes too, although the shelved row itself was already deleted by
    // the previous call. Cleaning up resolves must not depend on finding that row.
    dm.DelShelvedWorking(a, 0, &e);
    EXPECT_EQ(Rows(dm, TBL_RESOLVEX), 0);

    DmrLocks l = LockOf("//depot/a", "ws");
    dm.PutWorking(a, nullptr, 0, &e);
    dm.DelWorking(a, l, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Rows(dm, TBL_WORKING), 0);
    EXPECT_EQ(Rows(dm, TBL_LOCKS), 0);
}

// Reverting a file opened from a shelf: the shelved base revision brought
// by its resolve goes (handed to the caller unless already gone from the
// archive), or else the workspace's shelf-side resolves; the exclusive row
// goes with the opened row.
TEST(Opened, RemoveOpenedFileCleansShelfReferences) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrWorking a;
    DmTestWorking(a, "ws", "//ws/a", "//depot/a", 0x40);
    dm.PutWorking(a, nullptr, 1, &e);
    DmrExcl x;
    // Deriving the exclusive row from the opened row gives both the same depot file, client and
    // user, which the revert relies on to find it.
    DmrExcl::SetFromWorking(x, a);
    ASSERT_EQ(dm.PutExclusive(x, &e), 1);

    // The two resolves lead down different branches. Shelf 12 has a base row for //depot/base,
    // added below; shelf 13 names //depot/other, for which there is none, so the revert turns to
    // the shelf-side resolves.
    kit::PutRow(dm, TBL_RESOLVE, Resolve("//ws/a", "//12/depot/a", 1, "//depot/base"));
    kit::PutRow(dm, TBL_RESOLVE, Resolve("//ws/a", "//13/depot/a", 1, "//depot/other"));
    DmrRev base;
    DmTestRev(base, "//depot/base", 2, ActEdit, 12);
    base.REalazy = 0x8;
    kit::PutRow(dm, TBL_REVSH, base);
    DmrRev unrelated;
    // Same base file as the row above but change 14, which no resolve here refers to. It must
    // survive, so the base has to be matched on the change as well as on the file.
    DmTestRev(unrelated, "//depot/base", 3, ActEdit, 14);
    unrelated.REalazy = 0x8;
    kit::PutRow(dm, TBL_REVSH, unrelated);
    // Both rows concern the shelved file //13/depot/a. The one from //ws/ goes with the revert,
    // while the one from //other/ belongs to another workspace and stays.
    kit::PutRow(dm, TBL_RESOLVEX, Resolve("//13/depot/a", "//ws/x", 1));
    kit::PutRow(dm, TBL_RESOLVEX, Resolve("//13/depot/a", "//other/x", 1));

    dm.RemoveOpenedFile(a, 1, 1, nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(Rows(dm, TBL_RESOLVE), 0);
    EXPECT_EQ(Rows(dm, TBL_WORKING), 0);
    EXPECT_EQ(Rows(dm, TBL_LOCKS), 0);
    EXPECT_EQ(Rows(dm, TBL_EXCL), 0);
    EXPECT_FALSE(kit::HasRow(dm, TBL_REVSH, base));
    EXPECT_TRUE(kit::HasRow(dm, TBL_REVSH, unrelated));
    // The removed base row is passed on through CallerRevs(), so the caller still learns which
    // revision went after the table no longer has it.
    ASSERT_EQ(dm.CallerRevs()->Count(), 1);
    const DmrRev *handed = (const DmrRev *)dm.CallerRevs()->Get(0);
    EXPECT_STREQ(handed->REdfile.Text(), "//depot/base");
    EXPECT_EQ(handed->REchange, 12);
    EXPECT_FALSE(kit::HasRow(dm, TBL_RESOLVEX, Resolve("//13/depot/a", "//ws/x", 1)));
    EXPECT_TRUE(kit::HasRow(dm, TBL_RESOLVEX, Resolve("//13/depot/a", "//other/x", 1)));
}

// The journal holds the opened row before its lock row, and the deletes
// in the order applied.
TEST(Opened, JournalOrder) {
    DmFixture f;
    Dm &dm = *f.dm;
    std::string jnl = f.Path("journal");
    Error e;
    dm.OpenJournal(jnl.c_str(), &e);
    DmrWorking a;
    DmTestWorking(a, "ws", "//ws/a", "//depot/a");
    dm.PutWorking(a, nullptr, 0, &e);
    dm.RemoveOpenedFile(a, 0, 0, nullptr, &e);
    dm.JournalFlush(&e);
    ASSERT_FALSE(e.Test());
    std::string text = DmFileText(jnl);
    // The positions are listed in the order expected: the opened row and its lock row are put,
    // then the lock row is deleted before the opened row, the reverse of how they were added.
    size_t p[4] = {text.find("@pv@ 10 @db.working@ @//ws/a@"), text.find("@pv@ 2 @db.locks@ @//depot/a@"),
                   text.find("@dv@ 2 @db.locks@ @//depot/a@"), text.find("@dv@ 10 @db.working@ @//ws/a@")};
    // A missing record has to be caught first. npos is the largest size_t, so an absent later
    // record would satisfy the less-than checks below.
    for (int i = 0; i < 4; i++) ASSERT_NE(p[i], std::string::npos) << i << "\n" << text;
    EXPECT_LT(p[0], p[1]);
    EXPECT_LT(p[1], p[2]);
    EXPECT_LT(p[2], p[3]);
}

// Unlocking takes the client's entity lock before the table locks; the
// rewrite inside counts it again.
TEST(Opened, UnlockTakesEntityLockFirst) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrWorking a;
    DmTestWorking(a, "ws", "//ws/a", "//depot/a");
    // No lock object is passed during the setup, so the log below holds the calls of UnlockWorking
    // alone.
    dm.PutWorkingLocked(a, nullptr, &e);
    TestEntityLocks locks;
    dm.UnlockWorking(Opened("//ws/a"), &locks, &e);
    ASSERT_FALSE(e.Test());
    // The inner pair comes from the rewrite that runs while the outer lock is held. The lock
    // therefore has to count its holders: treating the first unlock as final would leave the rest
    // of the operation without it.
    EXPECT_EQ(locks.log,
              "lock clientEntity ws 1\nlock clientEntity ws 1\nunlock clientEntity ws\nunlock clientEntity ws\n");
    EXPECT_EQ(locks.held, 0);
    locks.refuse = true;
    dm.PutWorkingLocked(a, nullptr, &e);
    dm.UnlockWorking(Opened("//ws/a"), &locks, &e);
    EXPECT_TRUE(e.Test());
    DmrLocks l = LockOf("//depot/a", "ws");
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_LOCKS, DbLockSet::READ);
    // e still carries the refused lock, so the read that follows uses an error of its own.
    Error le;
    ASSERT_TRUE(ls.Lock(&le));
    ASSERT_EQ(t->Get(&l, &le), 1);
    EXPECT_EQ(l.LOislocked, 1);
}

// A graph client's tables have rows of their own layout: the operations
// keep the columns they do not know when they rewrite a row.
TEST(Opened, GraphClientTables) {
    DmFixture f;
    Dm &dm = *f.dm;
    // After these three calls the same operations work on the graph tables. The ordinary working
    // table must stay empty, which is checked further down.
    dm.SetWorkingTable(TBL_WORKINGG);
    dm.SetLocksTable(TBL_LOCKSG);
    dm.SetResolveTable(TBL_RESOLVEG);
    Error e;
    DmrWorkingG g = kit::WorkingRow<DmrWorkingG>("//gws/a", "//repo/r/a", "gws", "");
    // These two columns are set on the stored row and have no counterpart in the DmrWorking passed
    // to the put below. They can survive only if the rewrite starts from the stored row.
    g.WOrepo = "//repo/r";
    g.WObsha[0] = 0xab;
    kit::PutRow(dm, TBL_WORKINGG, g);
    DmrWorking w;
    DmTestWorking(w, "gws", "//gws/a", "//repo/r/a");
    dm.PutWorkingLocked(w, nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    {
        DmrWorkingG got;
        got.WOcfile = "//gws/a";
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_WORKINGG, DbLockSet::READ);
        ASSERT_TRUE(ls.Lock(&e));
        ASSERT_EQ(t->Get(&got, &e), 1);
        EXPECT_EQ(got.WOislocked, 1);
        EXPECT_EQ(got.WOchange, 7);
        EXPECT_STREQ(got.WOrepo.Text(), "//repo/r");
        EXPECT_EQ(got.WObsha[0], 0xab);
    }
    EXPECT_TRUE(kit::HasRow(dm, TBL_LOCKSG, LockOf("//repo/r/a", "gws")));
    EXPECT_EQ(Rows(dm, TBL_WORKING), 0);

    DmrResolveG rg;
    rg.RStfile = "//gws/a";
    rg.RSffile = "//repo/r/b";
    dm.PutGraphResolve(rg, &e);
    dm.RemoveOpenedFile(w, 1, 0, nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(Rows(dm, TBL_WORKINGG), 0);
    EXPECT_EQ(Rows(dm, TBL_LOCKSG), 0);
    EXPECT_EQ(Rows(dm, TBL_RESOLVEG), 0);

    // The graph row is gone by now, so this put has to create one, where the earlier one rewrote
    // an existing row. The second cleanup path is then run on the result.
    dm.PutWorking(w, nullptr, 0, &e);
    dm.PutGraphResolve(rg, &e);
    dm.DelWorkingAndResolves(w, nullptr, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Rows(dm, TBL_WORKINGG), 0);
    EXPECT_EQ(Rows(dm, TBL_RESOLVEG), 0);
}

// Every operation that takes a client's entity lock takes it before any of
// the client's table locks and lets go of it after them, on the refusal
// paths too: the reverse order deadlocks two workers.
TEST(Opened, EntityLockOutsideTableLocks) {
    DmFixture f;
    Dm &dm = *f.dm;
    TestEntityLocks locks;
    // Gives the lock object the Dm to observe, so that it can compare table locks with entity
    // locks; what it finds wrong collects in outOfOrder.
    locks.watch = &dm;
    DmrWorking a, b, x, other;
    DmTestWorking(a, "ws", "//ws/a", "//depot/a");
    DmTestWorking(b, "ws", "//ws/b", "//depot/b");
    DmTestWorking(x, "ws", "//ws/x", "//depot/x", 0x40, ActEdit);
    DmTestWorking(other, "ws2", "//ws2/x", "//depot/x", 0x40, ActEdit);
    DmrHave h = kit::HaveRow("//ws/a", "//depot/a", 1);
    DmrResolve fromShelf = Resolve("//ws/a", "//12/depot/s", 1, "//depot/s");
    fromShelf.RSstate = 0x1;
    DmrWorking altered = a;
    altered.WOchange = 99;

    // The steps share one database and depend on their order: "exclusive refused" needs x already
    // open for ws, "repoint refused" needs a open, and the reverts come last to remove both. The
    // lambdas capture local variables, so std::function is used here and not a plain function
    // pointer.
    struct Step {
        const char *what;
        std::function<void(Error *)> run;
        bool refused;
    } steps[] = {
        // clang-format off
        {"open", [&](Error *e) { dm.PutWorking(a, &locks, 1, e); }, false},
        {"open exclusive", [&](Error *e) { dm.PutWorking(x, &locks, 1, e); }, false},
        {"exclusive refused", [&](Error *e) { dm.PutWorking(other, &locks, 1, e); }, true},
        // clang-format on
        {"repoint refused",
         [&](Error *e) {
             DmrWorking moved = a;
             moved.WOdfile = "//depot/m";
             dm.PutWorking(moved, &locks, 0, e, 0);
         },
         true},
        // clang-format off
        {"lock", [&](Error *e) { dm.PutWorkingLocked(a, &locks, e); }, false},
        {"unlock", [&](Error *e) { dm.UnlockWorking(Opened("//ws/a"), &locks, e); }, false},
        {"put unlocked", [&](Error *e) { dm.PutWorkingUnlocked(a, &locks, e); }, false},
        {"submit write", [&](Error *e) { dm.PutWorkingIfUnchanged(a, &locks, e); }, false},
        {"submit write refused", [&](Error *e) { dm.PutWorkingIfUnchanged(altered, &locks, e); }, true},
        {"have", [&](Error *e) { dm.UpdateHave(ActEdit, h, &locks, e); }, false},
        {"resolve from shelf", [&](Error *e) { dm.PutResolve(fromShelf, &locks, e); }, false},
        {"open b", [&](Error *e) { dm.PutWorking(b, &locks, 0, e); }, false},
        {"delete with resolves", [&](Error *e) { dm.DelWorkingAndResolves(b, &locks, e); }, false},
        {"revert", [&](Error *e) { dm.RemoveOpenedFile(a, 1, 1, &locks, e); }, false},
        {"revert exclusive", [&](Error *e) { dm.RemoveOpenedFile(x, 1, 1, &locks, e); }, false},
        // clang-format on
    };
    for (const Step &s : steps) {
        locks.log.clear();
        Error e;
        s.run(&e);
        // Refusals come in two kinds: the exclusive one is informational and leaves Test() false,
        // while the others are errors. Either one counts.
        EXPECT_EQ(e.Test() || e.IsInfo(), s.refused) << s.what << ": " << ErrorText(e);
        // An operation that never took the entity lock would pass the two checks below without
        // proving anything, so the log must not be empty.
        EXPECT_NE(locks.log, "") << s.what;
        EXPECT_EQ(locks.held, 0) << s.what;
        EXPECT_EQ(locks.outOfOrder, "") << s.what;
        // Cleared so that a fault found in one step is not reported again under the names of the
        // later ones.
        locks.outOfOrder.clear();
    }
    EXPECT_EQ(Rows(dm, TBL_WORKING), 0);
    EXPECT_EQ(Rows(dm, TBL_LOCKS), 0);
}
