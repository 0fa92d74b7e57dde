// Changes: descriptions, submit with renumbering, lookups, ownership,
// shelf state and deletion.
#include <gtest/gtest.h>

#include <ctime>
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

// A change starts with its own number as CHkey, the key of its description. CHdate is a fixed old
// value, so the date set by a submit can be told apart.
DmrChange Pending(int change, const char *client = "ws", const char *user = "bob") {
    DmrChange c;
    c.CHchange = change;
    c.CHkey = change;
    c.CHclient = client;
    c.CHuser = user;
    c.CHdate = 1000;
    return c;
}

// A row with just the number set, which is enough to look up a change in either change table.
DmrChange Key(int change) {
    DmrChange c;
    c.CHchange = change;
    return c;
}

DmrChangeIdx Ident(const char *id) {
    DmrChangeIdx x;
    x.CDidentity = id;
    return x;
}

// Reads the identity index directly, apart from the Dm lookups under test. The table is requested
// before Lock, which takes the locks. Get fills in the row used as key, and 0 means there is no
// entry.
int IdentChange(Dm &dm, const char *id) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_CHANGEIDX, DbLockSet::READ);
    Error e;
    EXPECT_TRUE(ls.Lock(&e));
    DmrChangeIdx x = Ident(id);
    return t->Get(&x, &e) ? x.CDchange : 0;
}

// ASSERT returns from this helper and not from the calling test, so a failed setup is reported
// while the test itself goes on.
void NewChange(Dm &dm, DmrChange c, const char *text = "a change") {
    DmrDesc d;
    d.DEdesc = text;
    Error e;
    dm.PutChange(c, &d, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
}

}   // namespace

TEST(Change, ShortDescriptionIsTheFirst31Bytes) {
    DmFixture f;
    Dm &dm = *f.dm;
    std::string longText(100, 'x');
    // The marks sit on both sides of the cut: index 30 is the last byte kept, index 31 the first
    // one dropped. A short description that is off by one would lose the 'y' or show the 'z'.
    longText[30] = 'y';
    longText[31] = 'z';
    struct Case {
        int change;
        std::string text;
        size_t stored;
    } cases[] = {
        {1, longText, 31},
        {2, "ten bytes!", 10},
        {3, std::string(31, 'q'), 31},
        {4, "", 0},
    };
    for (const Case &c : cases) {
        DmrChange row = Pending(c.change);
        DmrDesc d;
        d.DEdesc = c.text.c_str();
        d.DEkey = 99;   // replaced by the change's descriptor key
        Error e;
        dm.PutChange(row, &d, &e);
        ASSERT_FALSE(e.Test());
        DmrChange got;
        ASSERT_EQ(dm.GetChange(c.change, got, 0, &e), 1);
        EXPECT_EQ(std::string(got.CHdesc.Text()), c.text.substr(0, c.stored));
        DmrDesc full;
        // The description is stored under the change's number and not under the 99 set above, and
        // in full length, not cut to 31 bytes.
        full.DEkey = c.change;
        ASSERT_EQ(dm.GetDesc(full, 1, &e), 1);
        EXPECT_EQ(std::string(full.DEdesc.Text()), c.text);
        EXPECT_TRUE(kit::HasRow(dm, TBL_CHANGEX, Key(c.change)));
    }
    EXPECT_EQ(dm.LoggerRows()->Count(), 4);
}

TEST(Change, LookupMessages) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrChange got;
    EXPECT_EQ(dm.GetChange(5, got, 0, &e), 0);
    EXPECT_EQ(ErrorText(e), "Change 5 unknown.");
    e.Clear();
    // Number 0 is the default change, so the message names it in words.
    EXPECT_EQ(dm.FindChange(0, got, &e), 0);
    EXPECT_EQ(ErrorText(e), "Default change unknown.");
    e.Clear();
    DmrDesc d;
    d.DEkey = 5;
    EXPECT_EQ(dm.GetDesc(d, 0, &e), 0);
    // A change without its description is a damaged state and not a plain wrong number, so the
    // error is fatal here, unlike the one for an unknown change.
    EXPECT_TRUE(e.IsFatal());
    EXPECT_EQ(ErrorText(e), "Change 5 description missing!");
    e.Clear();
    // Edge and commit servers treat a missing description as found.
    dm.SetServerId(Dm::DM_LOCAL_OPENS, StrRef("edge"));
    EXPECT_EQ(dm.GetDesc(d, 0, &e), 1);
    EXPECT_FALSE(e.Test());
}

// A submit under a new number moves the row and the identity index entry;
// the old number still finds the change through its descriptor key.
TEST(Change, CommitRenumbersAndMovesIdentity) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrChange c = Pending(5);
    c.CHidentity = "id-5";
    // The submit must set 0x01, drop the shelf bits 0x02 and 0x10, and keep 0x04, so 0x16 turns
    // into 0x05.
    c.CHstatus = 0x02 | 0x04 | 0x10;
    NewChange(dm, c);
    EXPECT_EQ(IdentChange(dm, "id-5"), 5);
    dm.SetCounterInt(StrRef("change"), 9, 1, 0, &e);

    DmrChange row;
    ASSERT_EQ(dm.GetChange(5, row, 0, &e), 1);
    DmrDesc d;
    d.DEkey = 5;
    d.DEdesc = "a change";
    dm.CommitChange(row, d, 5, 9, nullptr, 2000, StrRef("//ws/..."), StrRef(""), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_FALSE(kit::HasRow(dm, TBL_CHANGE, Key(5)));
    EXPECT_FALSE(kit::HasRow(dm, TBL_CHANGEX, Key(5)));
    // A submitted change is no longer pending, so the pending index may hold neither the old
    // number nor the new one.
    EXPECT_FALSE(kit::HasRow(dm, TBL_CHANGEX, Key(9)));
    DmrChange done;
    ASSERT_EQ(dm.GetChange(9, done, 0, &e), 1);
    EXPECT_EQ(done.CHstatus, 0x01 | 0x04);
    // CHkey stays 5 when the number becomes 9. The description need not move, and the old number
    // still leads to the change.
    EXPECT_EQ(done.CHkey, 5);
    EXPECT_EQ(done.CHdate, 2000);
    EXPECT_STREQ(done.CHroot.Text(), "//ws/...");
    EXPECT_EQ(IdentChange(dm, "id-5"), 9);

    DmrChange found;
    ASSERT_EQ(dm.FindChange(5, found, &e), 1);
    EXPECT_EQ(found.CHchange, 9);
    int renumbered = 0;
    // The flag tells which way the change was found: 1 through the old number 5, 0 through its
    // present number 9. Number 4 is neither, and the result is 0 rows.
    ASSERT_EQ(dm.FindSubmittedChange(5, found, renumbered, &e), 1);
    EXPECT_EQ(renumbered, 1);
    ASSERT_EQ(dm.FindSubmittedChange(9, found, renumbered, &e), 1);
    EXPECT_EQ(renumbered, 0);
    EXPECT_EQ(dm.FindSubmittedChange(4, found, renumbered, &e), 0);
    DmrDesc full;
    // The description has to be read by CHkey, here 5; the number 9 would miss it.
    full.DEkey = found.CHkey;
    EXPECT_EQ(dm.GetDesc(full, 0, &e), 1);
    ASSERT_EQ(dm.GetChangeIdentity(StrRef("id-5"), found, 1, &e), 1);
    EXPECT_EQ(found.CHchange, 9);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(dm.GetChangeIdentity(StrRef("id-x"), found, 1, &e), 0);
    EXPECT_EQ(ErrorText(e), "Change identity id-x unknown.");
    e.Clear();
    // The third argument decides whether an unknown identity is an error: 1 sets the message, 0
    // just returns 0.
    EXPECT_EQ(dm.GetChangeIdentity(StrRef("id-x"), found, 0, &e), 0);
    EXPECT_FALSE(e.Test());
}

TEST(Change, IdentityReplacedOnRewrite) {
    DmFixture f;
    Dm &dm = *f.dm;
    DmrChange c = Pending(2);
    c.CHidentity = "first";
    NewChange(dm, c);
    c.CHidentity = "second";
    Error e;
    // Rewriting the row must also remove the index entry of the old identity. Otherwise "first"
    // would go on leading to change 2, which now has another identity.
    dm.PutChange(c, nullptr, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(IdentChange(dm, "first"), 0);
    EXPECT_EQ(IdentChange(dm, "second"), 2);

    // Full deletion takes the change row, its pending entry, its identity entry and its
    // description.
    dm.DelChange(c, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(IdentChange(dm, "second"), 0);
    EXPECT_FALSE(kit::HasRow(dm, TBL_CHANGE, Key(2)));
    EXPECT_FALSE(kit::HasRow(dm, TBL_CHANGEX, Key(2)));
    DmrDesc d;
    d.DEkey = 2;
    EXPECT_FALSE(kit::HasRow(dm, TBL_DESC, d));

    NewChange(dm, Pending(3));
    // With 0 just the pending entry goes and the change row stays; with 1 the row goes too. The
    // description is left in both cases, in contrast to DelChange.
    dm.DelPendingChange(Pending(3), 0, &e);
    EXPECT_TRUE(kit::HasRow(dm, TBL_CHANGE, Key(3)));
    EXPECT_FALSE(kit::HasRow(dm, TBL_CHANGEX, Key(3)));
    dm.DelPendingChange(Pending(3), 1, &e);
    EXPECT_FALSE(kit::HasRow(dm, TBL_CHANGE, Key(3)));
    d.DEkey = 3;
    EXPECT_TRUE(kit::HasRow(dm, TBL_DESC, d));
}

TEST(Change, OwnerChecks) {
    DmFixture f;
    Dm &dm = *f.dm;
    NewChange(dm, Pending(1, "ws", "bob"));
    struct Case {
        const char *client, *user;
        // skip passes over the client check alone: with it, bob may work from another client.
        // Without it the client is compared before the user, so ann on "other" is told about the
        // client and not about bob.
        int skip, result;
        const char *msg;
    } cases[] = {
        // clang-format off
        {"ws", "bob", 0, 1, nullptr},
        {"ws", "ann", 0, 0, "Change 1 belongs to user bob."},
        {"other", "ann", 0, 0, "Change 1 belongs to client ws."},
        {"other", "bob", 1, 1, nullptr},
        // clang-format on
    };
    for (const Case &c : cases) {
        Error e;
        EXPECT_EQ(dm.CheckChangeOwner(1, StrRef(c.client), StrRef(c.user), c.skip, &e), c.result);
        if (c.msg) EXPECT_EQ(ErrorText(e), c.msg);
        else EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
    Error e;
    dm.SetChangeShelved(1, 0, 0, &e);
    // The result is more than yes or no: 1 for a plain pending change, 2 once it has a shelf, 3 if
    // the shelf is promoted, 0 if refused. A committed change is refused even to its owner.
    EXPECT_EQ(dm.CheckChangeOwner(1, StrRef("ws"), StrRef("bob"), &e), 2);
    dm.SetChangeShelved(1, 0, 0x10, &e);
    EXPECT_EQ(dm.CheckChangeOwner(1, StrRef("ws"), StrRef("bob"), &e), 3);
    DmrChange c = Pending(2);
    c.CHstatus = 0x01;
    NewChange(dm, c);
    EXPECT_EQ(dm.CheckChangeOwner(2, StrRef("ws"), StrRef("bob"), &e), 0);
    EXPECT_EQ(ErrorText(e), "Change 2 is already committed.");
}

TEST(Change, ShelvingBits) {
    DmFixture f;
    Dm &dm = *f.dm;
    DmrChange c = Pending(1);
    c.CHstatus = 0x04 | 0x20;
    NewChange(dm, c);
    // The status is kept in the change row and in the pending index entry. Reading both here means
    // each step below also proves that they were updated together.
    auto status = [&]() {
        DmrChange r;
        Error e;
        EXPECT_EQ(dm.GetChange(1, r, 0, &e), 1);
        DmrChange x = Key(1);
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_CHANGEX, DbLockSet::READ);
        EXPECT_TRUE(ls.Lock(&e));
        EXPECT_EQ(t->Get(&x, &e), 1);
        EXPECT_EQ(x.CHstatus, r.CHstatus) << "both tables";
        return (int)r.CHstatus;
    };
    Error e;
    dm.SetChangeShelved(1, 0, 0, &e);
    EXPECT_EQ(status(), 0x02 | 0x04 | 0x20);
    // In the last number 0x10 sets the promoted bit and -1 removes it. Neither touches 0x02, the
    // shelf bit itself, nor the other bits.
    dm.SetChangeShelved(1, 0, 0x10, &e);
    EXPECT_EQ(status(), 0x02 | 0x04 | 0x10 | 0x20);
    dm.SetChangeShelved(1, 0, -1, &e);
    EXPECT_EQ(status(), 0x02 | 0x04 | 0x20);
    // While a shelf is being submitted, 0x08 is set and ShelfState answers 1 instead of 2, as if
    // there were no shelf. Clearing the bit brings back 2.
    dm.MarkShelfSubmitting(1, &e);
    EXPECT_EQ(status(), 0x02 | 0x04 | 0x08 | 0x20);
    EXPECT_EQ(dm.ShelfState(1, 0, nullptr, &e), 1);
    dm.ClearShelfSubmitting(1, &e);
    EXPECT_EQ(status(), 0x02 | 0x04 | 0x20);
    EXPECT_EQ(dm.ShelfState(1, 0, nullptr, &e), 2);
    // Deleting the shelf clears 0x02 and also 0x20, and leaves 0x04.
    dm.SetChangeShelved(1, 1, 0, &e);
    EXPECT_EQ(status(), 0x04);
    EXPECT_EQ(dm.ShelfState(1, 0, nullptr, &e), 1);
    // Without a shelf there is nothing to submit, so the mark has no effect and the status stays
    // 0x04.
    dm.MarkShelfSubmitting(1, &e);
    EXPECT_EQ(status(), 0x04);
    ASSERT_FALSE(e.Test());

    dm.SetChangeShelved(7, 0, 0, &e);
    EXPECT_EQ(ErrorText(e), "Change 7 unknown.");
    e.Clear();
    // A missing change gives -1 or 0 depending on the second argument, and no error either way.
    EXPECT_EQ(dm.ShelfState(7, 1, nullptr, &e), -1);
    EXPECT_EQ(dm.ShelfState(7, 0, nullptr, &e), 0);
    EXPECT_FALSE(e.Test());
}

TEST(Change, PromotedShelfOfAnotherServersClient) {
    DmFixture f;
    Dm &dm = *f.dm;
    NewChange(dm, Pending(1, "edgews"));
    Error e;
    dm.SetChangeShelved(1, 0, 0x10, &e);
    kit::PutRow(dm, TBL_DOMAIN, kit::WorkspaceRow("edgews", {.serverId = "edge1"}));
    StrRef here("commit"), edge("edge1");
    // The client belongs to edge1. Asked from "commit", the promoted shelf counts as another
    // server's and gives 3; asked from edge1 itself, or with no server named, it is an ordinary
    // shelf, 2.
    EXPECT_EQ(dm.ShelfState(1, 0, &here, &e), 3);
    EXPECT_EQ(dm.ShelfState(1, 0, &edge, &e), 2);
    EXPECT_EQ(dm.ShelfState(1, 0, nullptr, &e), 2);
}

TEST(Change, ShelfAccessTime) {
    DmFixture f;
    Dm &dm = *f.dm;
    // Margins of ten seconds: the clock may tick while the test runs.
    int now = (int)time(nullptr);
    DmrChange c = Pending(1);
    c.CHstatus = 0x02;
    // The access time becomes due somewhere between 290 and 310 seconds of age. Until then reads
    // of the shelf need no write to the change row.
    c.CHaccess = now - 290;
    NewChange(dm, c);
    Error e;
    EXPECT_EQ(dm.ShelfAccessDue(1, &e), 0);
    c.CHaccess = now - 310;
    dm.PutChange(c, nullptr, &e);
    EXPECT_EQ(dm.ShelfAccessDue(1, &e), 1);
    dm.TouchShelvedChange(1, &e);
    DmrChange r;
    ASSERT_EQ(dm.GetChange(1, r, 0, &e), 1);
    // Compared with at least, not equal, because the clock may have moved on since now was taken.
    EXPECT_GE(r.CHaccess, now);
    EXPECT_EQ(dm.ShelfAccessDue(1, &e), 0);

    // A replica without local opens never touches it.
    c.CHaccess = now - 1000;
    dm.PutChange(c, nullptr, &e);
    dm.SetServerId(Dm::DM_NO_LOCAL_OPENS, StrRef("r1"));
    EXPECT_EQ(dm.ShelfAccessDue(1, &e), 0);
    dm.TouchShelvedChange(1, &e);
    ASSERT_EQ(dm.GetChange(1, r, 0, &e), 1);
    EXPECT_EQ(r.CHaccess, now - 1000);
    // Shelving does set the access time on this server, though TouchShelvedChange just left it
    // alone.
    dm.SetChangeShelved(1, 0, 0x10, &e);
    ASSERT_EQ(dm.GetChange(1, r, 0, &e), 1);
    EXPECT_GE(r.CHaccess, now);
    ASSERT_FALSE(e.Test());
}

TEST(Change, ShelvedFilesAndDelShelf) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    EXPECT_EQ(dm.HasShelvedFiles(12, &e), 0);
    DmrWorking w;
    DmTestWorking(w, "ws", "//12/depot/a", "//depot/a");
    w.WOchange = 12;
    dm.PutShelvedWorking(w, &e);
    DmrWorking other;
    // "//123/" begins with the same digits as "//12" and "//1". The searches below must stop at
    // the slash, or shelf 12 would claim this file and change 1 would seem to have a shelf.
    DmTestWorking(other, "ws", "//123/depot/a", "//depot/a");
    dm.PutShelvedWorking(other, &e);
    DmrRev r;
    DmrRev::SetFromWorking(r, w);
    dm.PutShelvedRev(r, &e);
    DmrResolve x;
    x.RStfile = "//12/depot/a";
    x.RSffile = "//depot/b";
    dm.PutShelvedResolve(x, &e);
    EXPECT_EQ(dm.HasShelvedFiles(12, &e), 1);
    EXPECT_EQ(dm.HasShelvedFiles(1, &e), 0);
    EXPECT_EQ(dm.HasShelvedFiles(123, &e), 1);

    // The shelf is spread over three tables: files, revisions and resolves. All of its rows go,
    // and the shelf of 123 has to stay.
    dm.DelShelf(12, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(dm.HasShelvedFiles(12, &e), 0);
    EXPECT_EQ(dm.HasShelvedFiles(123, &e), 1);
    EXPECT_FALSE(kit::HasRow(dm, TBL_REVSH, r));
    EXPECT_FALSE(kit::HasRow(dm, TBL_RESOLVEX, x));
}

// During replica replay the environment holds the rows about to be
// applied: lookups answer from them, and the captured shelf rows are put.
TEST(Change, CapturedRows) {
    DmFixture f;
    Dm &dm = *f.dm;
    NewChange(dm, Pending(1, "table"));
    Error e;
    DbArray *cap = new DbArray(*GetSchemas().change);
    DmrChange c = Pending(1, "captured");
    cap->New(&c);
    {
        // The lock set ends with this block, yet GetChange below sees the captured row. The
        // capture belongs to the environment, not to the lock set that handed it in.
        DbLockSet ls(dm.Env());
        ls.SetCapture(TBL_CHANGE, cap);
    }
    DmrChange got;
    ASSERT_EQ(dm.GetChange(1, got, 0, &e), 1);
    EXPECT_STREQ(got.CHclient.Text(), "captured");
    // Change 2 is in neither place, so the lookup fails as usual.
    EXPECT_EQ(dm.GetChange(2, got, 0, &e), 0);
    e.Clear();
    {
        DbLockSet ls(dm.Env());
        ls.FreeCapture(TBL_CHANGE);
    }
    // Once the capture is freed, the table's own row, untouched until now, answers again.
    ASSERT_EQ(dm.GetChange(1, got, 0, &e), 1);
    EXPECT_STREQ(got.CHclient.Text(), "table");

    DbArray *wx = new DbArray(*GetSchemas().working);
    DbArray *rx = new DbArray(*GetSchemas().resolve);
    DbArray *sh = new DbArray(*GetSchemas().rev);
    DmrWorking w;
    DmTestWorking(w, "ws", "//4/depot/a", "//depot/a");
    wx->New(&w);
    DmrRev r;
    DmrRev::SetFromWorking(r, w);
    sh->New(&r);
    {
        DbLockSet ls(dm.Env());
        ls.SetCapture(TBL_WORKINGX, wx);
        ls.SetCapture(TBL_RESOLVEX, rx);
        ls.SetCapture(TBL_REVSH, sh);
    }
    // The working and revision rows reach their tables; the resolve array is empty and adds
    // nothing. The captures are used up by this, which the null result at the end shows.
    dm.PutCapturedShelf(&e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(dm.HasShelvedFiles(4, &e), 1);
    EXPECT_TRUE(kit::HasRow(dm, TBL_REVSH, r));
    DbLockSet ls(dm.Env());
    EXPECT_EQ(ls.Capture(TBL_WORKINGX), nullptr);
}

// A submit under a new number is journalled in the order applied: the
// identity row under the new number, the pending rows at the old number
// and the pending index entry at the new one go, then the submitted row
// and the description.
TEST(Change, CommitJournalOrder) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrChange c = Pending(5);
    c.CHidentity = "old-id";
    NewChange(dm, c);
    std::string jnl = f.Path("journal");
    // The journal is opened after the change is created, so it holds the records of the submit and
    // nothing from the setup.
    dm.OpenJournal(jnl.c_str(), &e);
    DmrChange row = c;
    row.CHidentity = "new-id";
    DmrDesc d;
    d.DEkey = 5;
    d.DEdesc = "a change";
    dm.CommitChange(row, d, 5, 9, nullptr, 2000, StrRef("//ws/..."), StrRef(""), &e);
    // The records have to be flushed before the file is read, or the end of the text could be
    // missing.
    dm.JournalFlush(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string text = DmFileText(jnl);
    const char *const order[] = {"@dv@ 1 @db.changeidx@ @old-id@ ",
                                 "@pv@ 1 @db.changeidx@ @new-id@ 9 ",
                                 "@dv@ 4 @db.change@ 5 ",
                                 "@dv@ 4 @db.changex@ 5 ",
                                 "@dv@ 4 @db.changex@ 9 ",
                                 "@pv@ 4 @db.change@ 9 5 ",
                                 "@pv@ 0 @db.desc@ 5 "};
    // Each search starts where the last record was found, so a record that is present but too
    // early counts as missing. In the records dv is a delete and pv a put.
    size_t at = 0;
    for (const char *o : order) {
        size_t p = text.find(o, at);
        ASSERT_NE(p, std::string::npos) << o << "\n" << text;
        at = p;
    }
    // No pending entry may be written for the submitted change, at any place in the journal.
    EXPECT_EQ(text.find("@pv@ 4 @db.changex@"), std::string::npos) << text;
}
