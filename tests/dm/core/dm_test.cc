// The data manager itself: defaults, flag-dependent tables, peeking, the
// per-client table file, the restricted-object message and the journal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/msgdm.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/dm_helper.h"

// Other code relies on the table numbers a new data manager starts with, so a changed default
// shows up here first.
TEST(Dm, NewDataManagerDefaults) {
    DmFixture f;
    Dm &dm = *f.dm;
    EXPECT_EQ(dm.HaveTable(), 35);
    EXPECT_EQ(dm.ViewTable(), 23);
    EXPECT_EQ(dm.WorkingTable(), 52);
    EXPECT_EQ(dm.LocksTable(), 37);
    EXPECT_EQ(dm.ResolveTable(), 30);
    EXPECT_EQ(dm.UserTable(), 11);
    EXPECT_EQ(dm.TicketTable(), 13);
    EXPECT_EQ(dm.GetFlags(), 0u);
    EXPECT_TRUE(dm.ServerId().IsEmpty());
    EXPECT_EQ(dm.Journal(), nullptr);
    EXPECT_EQ(dm.Peeking(), 2);
    // The environment keeps its own copy of the peeking level, and the two must agree.
    EXPECT_EQ(dm.Env()->Peeking(), 2);
    EXPECT_EQ(dm.LoggerRows()->Count(), 0);
    EXPECT_EQ(dm.CallerRevs()->Count(), 0);

    // The replica flags move the user table from 11 to 10 and the ticket table from 13 to 12. Code
    // that fetched either number before this call would still be using the old table.
    dm.SetServerId(Dm::DM_REPLICA | Dm::DM_REPLICA_USERS, StrRef("edge1"));
    EXPECT_EQ(dm.UserTable(), 10);
    EXPECT_EQ(dm.TicketTable(), 12);
    EXPECT_STREQ(dm.ServerId().Text(), "edge1");
    // Bits are added, never cleared.
    dm.SetServerId(Dm::DM_LOCAL_OPENS, StrRef("edge1"));
    // The two calls passed three flags between them, and 0xb is all of them together: the second
    // call did not drop the replica bits of the first.
    EXPECT_EQ(dm.GetFlags(), 0xbu);
}

// The steps run on one data manager, so their order matters. 5 and -1 lie outside 0 to 3 and leave
// the 2 in place. 3 and 1 are taken over. Once the level is 0 it stays there: the later 3 and 2
// change nothing.
TEST(Dm, PeekingLevels) {
    DmFixture f;
    Dm &dm = *f.dm;
    struct Step {
        int level, expect;
    } steps[] = {{5, 2}, {-1, 2}, {3, 3}, {1, 1}, {0, 0}, {3, 0}, {2, 0}};
    for (const Step &s : steps) {
        dm.SetPeeking(s.level);
        EXPECT_EQ(dm.Peeking(), s.expect) << "level " << s.level;
        EXPECT_EQ(dm.Env()->Peeking(), s.expect) << "level " << s.level;
    }
}

// The directory is the sum of the bytes of the escaped name, modulo 999: "ws1" is 119 + 115 + 49 =
// 283. Escaping comes first, so "a/b" is summed as "a%2Fb". The sum decides where a client's file
// is found again, so a change in it would lose track of existing files.
TEST(Dm, ClientTablePathBuckets) {
    struct Case {
        // The remainder keeps the sign of the sum, so bytes above 127 can give a negative
        // directory name. The last case splits its literal because a hex escape runs on over all
        // hex digits that follow: "\xffa" would be read as one character.
        const char *client, *path;
    } cases[] = {
        {"ws1", "/ro/server.dbs/client/283/db.ws1"},
        // a % 2 F b = 97 + 37 + 50 + 70 + 98
        {"a/b", "/ro/server.dbs/client/352/db.a%2Fb"},
        {"x%y", "/ro/server.dbs/client/381/db.x%25y"},
        // nine times 111 is exactly 999
        {"ooooooooo", "/ro/server.dbs/client/0/db.ooooooooo"},
        // a byte above 127 counts as negative: 0xfb is -5
        {"\xfb", "/ro/server.dbs/client/-5/db.\xfb"},
        {"\xff\xff"
         "a",
         "/ro/server.dbs/client/95/db.\xff\xff"
         "a"},
    };
    for (const Case &c : cases) {
        StrBuf out;
        Dm::ClientTablePath(out, StrRef("/ro"), StrRef(c.client));
        EXPECT_STREQ(out.Text(), c.path) << c.client;
    }
}

// The per-client have file has no file until a client path is set, and is
// made (with its directories) at the bucketed place on the first put.
TEST(Dm, PerClientHaveFileMadeOnFirstPut) {
    DmFixture f;
    Dm &dm = *f.dm;
    std::string ro = f.Path("ro");
    dm.SetHaveTable(TBL_HAVE_PT);
    Error e;
    {
        // With no client path set, the table can still be locked and read: it acts as empty, gives
        // no error and makes nothing on disk.
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(dm.HaveTable(), DbLockSet::READ);
        ASSERT_TRUE(ls.Lock(&e));
        DmrHave h;
        h.HAcfile = "//ws1/a";
        EXPECT_EQ(t->Get(&h, &e), 0);
        EXPECT_FALSE(e.Test());
    }
    EXPECT_FALSE(DmFileExists(ro));

    // The path is set after the first lock set is gone, while the table is not in use.
    dm.ClearClientTablePath();
    dm.SetClientTablePath(StrRef(ro.c_str()), StrRef("ws1"));
    std::string file = ro + "/server.dbs/client/283/db.ws1";
    // Setting the path does no more than record it; the file appears with the put below.
    EXPECT_FALSE(DmFileExists(file));
    {
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(dm.HaveTable(), DbLockSet::WRITE);
        ASSERT_TRUE(ls.Lock(&e));
        DmrHave h = kit::HaveRow("//ws1/a", "//depot/a", 3);
        t->Put(&h, &e);
        ASSERT_FALSE(e.Test());
    }
    EXPECT_TRUE(DmFileExists(file));
    // The row must go to the client's own file and to no shared have file in the root.
    EXPECT_FALSE(DmFileExists(f.Path("db.have")));
    EXPECT_FALSE(DmFileExists(f.Path("db.have.pt")));
}

TEST(Dm, PerClientFileOfEscapedName) {
    DmFixture f;
    std::string ro = f.Path("ro");
    f.dm->SetHaveTable(TBL_HAVE_PT);
    f.dm->SetClientTablePath(StrRef(ro.c_str()), StrRef("a/b"));
    Error e;
    DbLockSet ls(f.dm->Env());
    DbTable *t = ls.GetDb(f.dm->HaveTable(), DbLockSet::WRITE);
    ASSERT_TRUE(ls.Lock(&e));
    DmrHave h;
    h.HAcfile = "//a/b/x";
    h.HAdfile = "//depot/x";
    t->Put(&h, &e);
    ASSERT_FALSE(e.Test());
    // The escaped slash keeps the name in one piece. Unescaped, "a/b" would become a directory
    // with a file inside it.
    EXPECT_TRUE(DmFileExists(ro + "/server.dbs/client/352/db.a%2Fb"));
}

// An empty id stands for this server's own, "here". The first case leaves both empty and so names
// "here" twice; the last gives both ids and this server does not appear at all.
TEST(Dm, RestrictedErrorFillsThisServer) {
    DmFixture f;
    f.dm->SetServerId(0, StrRef("here"));
    struct Case {
        const char *domainId, *serverId, *text;
    } cases[] = {
        // clang-format off
        {"", "", "Client 'ws1' is restricted to use on server 'here', not on server 'here'."},
        {"edge2", "", "Client 'ws1' is restricted to use on server 'edge2', not on server 'here'."},
        {"edge2", "edge3", "Client 'ws1' is restricted to use on server 'edge2', not on server 'edge3'."},
        // clang-format on
    };
    for (const Case &c : cases) {
        Error e;
        f.dm->RestrictedError(StrRef("ws1"), StrRef("Client"), StrRef(c.domainId), StrRef(c.serverId), &e);
        ASSERT_TRUE(e.CheckId(MsgDm::Restricted));
        StrBuf t;
        e.Fmt(t, 0);
        EXPECT_STREQ(t.Text(), c.text);
    }
}

// Puts and deletes reach the journal in the order applied; after the
// journal is closed nothing more is written to it.
TEST(Dm, JournalHoldsChangesInOrder) {
    DmFixture f;
    Dm &dm = *f.dm;
    std::string jnl = f.Path("journal");
    Error e;
    dm.OpenJournal(jnl.c_str(), &e);
    ASSERT_FALSE(e.Test());
    ASSERT_NE(dm.Journal(), nullptr);
    dm.SetCounter(StrRef("a"), StrRef("1"), nullptr, 0, 0, 0, &e);
    // The key flag sends this put to db.nameval, so the journal shows the order across two tables
    // and not just within one.
    dm.SetCounter(StrRef("b"), StrRef("2"), nullptr, 0, 0, 1, &e);
    dm.DelCounter(StrRef("a"), 0, 0, 0, &e);
    dm.JournalFlush(&e);
    ASSERT_FALSE(e.Test());
    dm.CloseJournal();
    EXPECT_EQ(dm.Journal(), nullptr);
    // The counter is still stored without a journal and without an error; only the record is
    // absent, which the last check confirms.
    dm.SetCounter(StrRef("c"), StrRef("3"), nullptr, 0, 0, 0, &e);
    ASSERT_FALSE(e.Test());

    std::string text = DmFileText(jnl);
    size_t p1 = text.find("@pv@ 1 @db.counters@ @a@ @1@");
    size_t p2 = text.find("@pv@ 1 @db.nameval@ @b@ @2@");
    // The search text ends after the key, so the rest of the delete record is left open.
    size_t p3 = text.find("@dv@ 1 @db.counters@ @a@ ");
    ASSERT_NE(p1, std::string::npos) << text;
    ASSERT_NE(p2, std::string::npos) << text;
    ASSERT_NE(p3, std::string::npos) << text;
    // Positions in the file stand for the order of writing, so a smaller offset means an earlier
    // change.
    EXPECT_LT(p1, p2);
    EXPECT_LT(p2, p3);
    EXPECT_EQ(text.find("@c@"), std::string::npos);
}

TEST(Dm, JournalOpenFailureAndStoredError) {
    DmFixture f;
    Error e;
    // A null name means "no journal" and is not an error.
    f.dm->OpenJournal(nullptr, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(f.dm->Journal(), nullptr);

    std::string bad = f.Path("missing/dir/journal");
    f.dm->OpenJournal(bad.c_str(), &e);
    EXPECT_TRUE(e.Test());
    // The journal object exists even though its file could not be opened. A non-null Journal() is
    // therefore no sign of success; the Error is.
    EXPECT_NE(f.dm->Journal(), nullptr);

    Error stored;
    stored.Set(MsgDm::LogBadFile);
    // An error kept in the environment comes out at the next flush, even though that call is given
    // a fresh Error.
    f.dm->Env()->SetError(stored);
    Error fe;
    f.dm->JournalFlush(&fe);
    EXPECT_TRUE(fe.CheckId(MsgDm::LogBadFile));
}

// The name, body and attribute operations are the data manager's own
// members: each reaches the same tables with its arguments in place.
TEST(Dm, NameBodyAndAttributeMembers) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    using Lines = std::vector<std::string>;

    DmrDomain ws = kit::WorkspaceRow("ws");
    EXPECT_EQ(dm.PutDomain(ws, 0, &e), 1);
    DmrDomain row;
    EXPECT_EQ(dm.GetDomain('c', StrRef("ws"), row, 1, &e), 1);
    EXPECT_TRUE(dm.GetClientOrLabel(StrRef("ws"), row, &e));
    ASSERT_FALSE(e.Test());
    // "ws" exists, but as a client. Asking for it as a label returns 0 with an error that names
    // both types, and the Error must be cleared before the later checks.
    EXPECT_EQ(dm.GetDomain('l', StrRef("ws"), row, 1, &e), 0);
    StrBuf t;
    e.Fmt(t, 0);
    EXPECT_STREQ(t.Text(), "ws is a client, not a label.");
    e.Clear();
    EXPECT_STREQ(Dm::DefaultDepotMap().Text(), "//...");

    StrRef text("Red green");
    // The return is the number of words indexed. "Red" is stored in lower case, and the rows come
    // back in key order, "green" before "red".
    EXPECT_EQ(dm.UpdateJobIndex(&text, nullptr, 105, StrRef("job1"), 0, &e), 2);
    EXPECT_EQ(DmTableRows(dm, TBL_IXTEXT), (Lines{"green 105 job1", "red 105 job1"}));
    // The same two words under type 's' go to a different table, so the job index above is not
    // touched.
    EXPECT_EQ(dm.UpdateIndex('s', &text, nullptr, 3, StrRef("//s/main"), 0, &e), 2);
    EXPECT_EQ(DmTableRows(dm, TBL_IXTEXTHX).size(), 2u);

    DbArray body(*GetSchemas().bodText);
    DmrBodText b;
    b.BTkey = "job2";
    b.BTattr = 101;
    b.BTtext = "job2";
    body.Put(&b, &e);
    dm.PutBody('j', nullptr, &body, &e);
    // The array is made with the schema of the body text rows. The cast to DmrBodText below is
    // valid because of that.
    DbArray got(*GetSchemas().bodText);
    dm.GetBody('j', StrRef("job2"), got, &e);
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(got.Count(), 1);
    EXPECT_STREQ(((DmrBodText *)got.Get(0))->BTtext.Text(), "job2");
    EXPECT_EQ(dm.GetBodyWorkChange('s', StrRef("main"), StrRef("ws"), &e), 0);

    int set = 0;
    // The lambda captures nothing so that it can be passed as a plain function pointer. The data
    // manager reaches it through the void pointer, which must be the &dm given in the call.
    auto alloc = [](void *arg, Error *ae) { return ((Dm *)arg)->NextCounter(StrRef("traits"), 0, ae); };
    EXPECT_EQ(dm.UpdateTraits(set, 3, alloc, &dm, 0, StrRef("//depot/f"), &e), 1);
    // set started at 0, so UpdateTraits asked the allocator for a number. The first one from the
    // "traits" counter is 1, and it is handed back through set.
    EXPECT_EQ(set, 1);
    EXPECT_EQ(DmTableRows(dm, TBL_TRAITS), (Lines{"1 refs 0 1"}));
    EXPECT_EQ(dm.CountPropagatingTraits(set, &e), 0);

    // "now" is accepted as a reference for an automatic label. "ws" is the name of a client, and
    // it is refused with an error.
    EXPECT_EQ(dm.CheckAutoLabelRef(StrRef("now"), &e), 1);
    EXPECT_EQ(dm.CheckAutoLabelRef(StrRef("ws"), &e), 0);
    EXPECT_TRUE(e.Test());
}
