// q9d -jr -m: a journal replayed as a replica keeps its tables. Replayed
// revisions schedule their archive copies in "rdb.lbr" (a deletion cancels
// a copy still pending), and the replica's own user and ticket rows follow
// the master's.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>
#include "db/journal.h"

#include "dm/dmservices.h"
#include "lbr/lbr.h"
#include "lbr/lbrstatus.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/journal_fixture.h"

using namespace jnltest;

namespace {

DmrRev Rev(const char *file, int rev, DmAction action = ActAdd, int lazy = 0) {
    DmrRev r;
    r.REdfile.Set(file);
    r.RErev = rev;
    r.REaction = action;
    r.REchange = 5;
    r.REsize = 42;
    r.REalazy = lazy;
    r.REafile.Set(file);
    r.REarev.Set(("1." + std::to_string(rev)).c_str());
    for (int i = 0; i < 16; i++) r.REdigest[i] = (unsigned char)(i + 1);
    return r;
}

struct Journal {
    DbJournalStrBufNoMX j;
    Error e;
    template <class Row>
    void Add(int table, int op, const Row &row) {
        const DbTableDesc &d = GetTableList()[table];
        j.WriteRecord(StrRef((std::string("db.") + d.name).c_str()), *d.layout, op, &row, &e);
    }
    void Save(const std::string &path) {
        StrBuf text;
        j.GetText(text, &e);
        ASSERT_FALSE(e.Test());
        std::ofstream(path) << text.Text();
    }
};

struct Pending {
    std::string file, rev;
    int origin;
    bool digest;
    bool operator==(const Pending &o) const {
        return file == o.file && rev == o.rev && origin == o.origin && digest == o.digest;
    }
};

std::vector<Pending> Transfers(const JRoot &r) {
    std::vector<Pending> out;
    StrBuf dir(r.Dir().c_str());
    LbrStatus st(0, &dir);
    LbrStatusEntry en;
    Error e;
    while (st.Next(en, &e) != LS_DONE && !e.Test()) {
        bool digest = false;
        for (unsigned char c : en.digest) digest |= c != 0;
        out.push_back({en.file.Text(), en.rev.Text(), en.origin, digest});
    }
    EXPECT_FALSE(e.Test());
    return out;
}

}   // namespace

TEST(ReplayReplicaHooks, RevisionsScheduleAndCancelArchiveCopies) {
    JRoot b("q9replica");
    // First replay: copies of new revisions; a deleted revision, a lazy
    // copy and a purged one schedule nothing.
    Journal one;
    one.Add(TBL_REV, JNL_PV, Rev("//depot/a", 1));
    one.Add(TBL_REV, JNL_PV, Rev("//depot/b", 1));
    one.Add(TBL_REV, JNL_PV, Rev("//depot/gone", 1, ActDelete));
    one.Add(TBL_REV, JNL_PV, Rev("//depot/lazy", 1, ActAdd, 1));
    one.Add(TBL_REV, JNL_PV, Rev("//depot/old", 1, ActPurge));
    one.Add(TBL_REVSH, JNL_PV, Rev("//depot/shelved", 1));
    one.Add(TBL_REVSX, JNL_PV, Rev("//depot/sx", 1));
    one.Save(b.Path("j1"));
    Ran run = b.Q9("-m -jr j1");
    ASSERT_EQ(run.status, 0) << run.out;
    std::vector<Pending> want = {{"//depot/a", "1.1", 1, true},
                                 {"//depot/b", "1.1", 1, true},
                                 {"//depot/shelved", "1.1", 2, false},
                                 {"//depot/sx", "1.1", 3, true}};
    EXPECT_EQ(Transfers(b), want);

    // Second replay: a deletion and a purge cancel pending copies; the
    // deletion of a shelved row of another origin's archive does not.
    Journal two;
    two.Add(TBL_REV, JNL_DV, Rev("//depot/a", 1));
    two.Add(TBL_REV, JNL_PV, Rev("//depot/b", 1, ActArchive));
    two.Add(TBL_REVSH, JNL_DV, Rev("//depot/sx", 1));
    two.Save(b.Path("j2"));
    run = b.Q9("-m -jr j2");
    ASSERT_EQ(run.status, 0) << run.out;
    want = {{"//depot/shelved", "1.1", 2, false}, {"//depot/sx", "1.1", 3, true}};
    EXPECT_EQ(Transfers(b), want);

    // Without -m the replay schedules nothing.
    JRoot c("q9plain");
    one.Save(c.Path("j1"));
    ASSERT_EQ(c.Q9("-jr j1").status, 0);
    EXPECT_TRUE(Transfers(c).empty());
}

// Run from its parent with a relative root (-r name), the replay still
// schedules into the root's own rdb.lbr; the journal's relative name is
// read in the root, where the offline modes run.
TEST(ReplayReplicaHooks, RelativeRootSchedulesInTheRootsTable) {
    JRoot b("q9replica");
    Journal one;
    one.Add(TBL_REV, JNL_PV, Rev("//depot/a", 1));
    one.Save(b.Path("j1"));
    const std::string dir = b.Dir(), parent = dir.substr(0, dir.rfind('/')), name = dir.substr(parent.size() + 1);
    std::string out;
    ASSERT_EQ(RunShell("cd " + Quote(parent) + " && TZ=UTC " + Quote(Q9d()) + " -r " + Quote(name) +
                           " -J journal -m -jr j1 2>&1",
                       &out),
              0)
        << out;
    const std::vector<Pending> want = {{"//depot/a", "1.1", 1, true}};
    EXPECT_EQ(Transfers(b), want);
}

TEST(ReplayReplicaHooks, ReplicaUserAndTicketRowsFollowTheMaster) {
    JRoot b("q9replica");
    {
        // The replica's own rows: bob logged in here (ticket, end date),
        // carol too; both have a ticket row of their own.
        auto dm = b.Open(false);
        Error e;
        DbLockSet ls(dm->Env());
        DbTable *urp = ls.GetDb(TBL_USER_RP, DbLockSet::WRITE);
        DbTable *u = ls.GetDb(TBL_USER, DbLockSet::WRITE);
        DbTable *trp = ls.GetDb(TBL_TICKET_RP, DbLockSet::WRITE);
        ASSERT_TRUE(ls.Lock(&e));
        for (const char *name : {"bob", "carol"}) {
            DmrUser row;
            row.USuser.Set(name);
            row.USticket.Set("MASTER");
            row.USaccess = 100;
            row.USpassdate = 10;
            u->Put(&row, &e);
            row.USticket.Set("LOCAL");
            row.USenddate = 5000;
            row.USaccess = 300;
            urp->Put(&row, &e);
            DmrTicket t;
            t.UTuser.Set(name);
            t.UThost.Set("h");
            t.UTticket.Set("T");
            trp->Put(&t, &e);
        }
        ASSERT_FALSE(e.Test());
    }
    Journal j;
    // bob: the master's row changes but not the password: the local
    // ticket and end date stay, the access time is the later one.
    DmrUser bob;
    bob.USuser.Set("bob");
    bob.USticket.Set("MASTER");
    bob.USenddate = 7000;
    bob.USaccess = 200;
    bob.USpassdate = 10;
    bob.USemail.Set("bob@new");
    j.Add(TBL_USER, JNL_PV, bob);
    // carol is deleted on the master: her replica rows go too.
    DmrUser carol;
    carol.USuser.Set("carol");
    j.Add(TBL_USER, JNL_DV, carol);
    j.Save(b.Path("j"));
    Ran run = b.Q9("-m -jr j");
    ASSERT_EQ(run.status, 0) << run.out;

    auto dm = b.Open(false);
    Error e;
    DbLockSet ls(dm->Env());
    DbTable *urp = ls.GetDb(TBL_USER_RP, DbLockSet::READ);
    DbTable *trp = ls.GetDb(TBL_TICKET_RP, DbLockSet::READ);
    ASSERT_TRUE(ls.Lock(&e));
    DmrUser got;
    got.USuser.Set("bob");
    ASSERT_EQ(urp->Get(&got, &e), 1);
    EXPECT_STREQ(got.USemail.Text(), "bob@new");
    EXPECT_STREQ(got.USticket.Text(), "LOCAL");
    EXPECT_EQ(got.USenddate, 5000);
    EXPECT_EQ(got.USaccess, 300);
    DmrUser gone;
    gone.USuser.Set("carol");
    EXPECT_EQ(urp->Get(&gone, &e), 0);
    DmrTicket t;
    t.UTuser.Set("carol");
    t.UThost.Set("h");
    EXPECT_EQ(trp->Get(&t, &e), 0);
    t.UTuser.Set("bob");
    EXPECT_EQ(trp->Get(&t, &e), 1);
    EXPECT_STREQ(t.UTticket.Text(), "T");
}

TEST(ReplayReplicaHooks, NewMasterTicketVoidsTheReplicaTickets) {
    // The master's ticket changed while the login stands and the replica
    // row has no end date: the replica's tickets of the user are emptied,
    // and a password changed later clears the replica row's ticket.
    JRoot b("q9replica");
    {
        auto dm = b.Open(false);
        Error e;
        DbLockSet ls(dm->Env());
        DbTable *urp = ls.GetDb(TBL_USER_RP, DbLockSet::WRITE);
        DbTable *u = ls.GetDb(TBL_USER, DbLockSet::WRITE);
        DbTable *trp = ls.GetDb(TBL_TICKET_RP, DbLockSet::WRITE);
        ASSERT_TRUE(ls.Lock(&e));
        DmrUser row;
        row.USuser.Set("dan");
        row.USticket.Set("OLD");
        row.USpassdate = 10;
        u->Put(&row, &e);
        row.USticket.Set("LOCAL");
        urp->Put(&row, &e);
        DmrTicket t;
        t.UTuser.Set("dan");
        t.UThost.Set("h");
        t.UTticket.Set("T");
        trp->Put(&t, &e);
        ASSERT_FALSE(e.Test());
    }
    Journal j;
    DmrUser dan;
    dan.USuser.Set("dan");
    dan.USticket.Set("NEW");
    dan.USpassdate = 20;
    dan.USenddate = 9000;
    j.Add(TBL_USER, JNL_PV, dan);
    j.Save(b.Path("j"));
    ASSERT_EQ(b.Q9("-m -jr j").status, 0);
    auto dm = b.Open(false);
    Error e;
    DbLockSet ls(dm->Env());
    DbTable *urp = ls.GetDb(TBL_USER_RP, DbLockSet::READ);
    DbTable *trp = ls.GetDb(TBL_TICKET_RP, DbLockSet::READ);
    ASSERT_TRUE(ls.Lock(&e));
    DmrTicket t;
    t.UTuser.Set("dan");
    t.UThost.Set("h");
    ASSERT_EQ(trp->Get(&t, &e), 1);
    EXPECT_STREQ(t.UTticket.Text(), "");
    DmrUser got;
    got.USuser.Set("dan");
    ASSERT_EQ(urp->Get(&got, &e), 1);
    EXPECT_STREQ(got.USticket.Text(), "");
    EXPECT_EQ(got.USenddate, 0);
}

// The archive record of each command that deletes an archive revision:
// replayed, it deletes this server's copy and is passed on.
TEST(ReplayReplicaHooks, ArchiveDeletionIsCarriedOutAndPassedOn) {
    const struct {
        const char *source, *file;
    } notes[] = {{"propagate-shelf", "delete"},
                 {"delete", ""},
                 {"obliterate", "//depot/x.c"},
                 {"archive", ""},
                 {"archive -p", ""},
                 {"restore", ""},
                 {"cachepurge", ""},
                 {"retype", "//depot/x.c"},
                 {"unload_unlink", ""},
                 {"push", ""}};
    for (const auto &n : notes) {
        SCOPED_TRACE(n.source);
        JRoot b("q9replica");
        char old[4096];
        ASSERT_TRUE(getcwd(old, sizeof(old)));
        ASSERT_EQ(chdir(b.Dir().c_str()), 0);
        auto exists = [&]() {
            Dm dm(GetTableList(), nullptr, nullptr, nullptr);
            Error e;
            DmServices s(&dm, nullptr, &e);
            std::unique_ptr<Lbr> l(s.MakeLbr(StrRef("//depot/x.c"), StrRef("1.1"), 1, &e));
            EXPECT_FALSE(e.Test());
            return l && l->Exists();
        };
        {
            Dm dm(GetTableList(), nullptr, nullptr, nullptr);
            Error e;
            DmrDepot d;
            d.DPname.Set("depot");
            d.DPmap.Set("depot/...");
            dm.PutDepot(d, &e);
            DmServices s(&dm, nullptr, &e);
            std::unique_ptr<Lbr> l(s.MakeLbr(StrRef("//depot/x.c"), StrRef("1.1"), 1, &e));
            ASSERT_TRUE(l);
            l->Open(1, &e);
            l->Write("text\n", 5, &e);
            l->Close(&e);
            l->Checkin(&e);
            ASSERT_FALSE(e.Test());
        }
        EXPECT_TRUE(exists());
        ASSERT_EQ(chdir(old), 0);

        DbJournalStrBufNoMX j;
        DbJournalArchiveNote del;
        del.name.Set("//depot/x.c");
        del.rev.Set("1.1");
        del.type = 1;
        del.source.Set(n.source);
        del.file.Set(n.file);
        Error e;
        j.WriteArchiveNote(del, &e);
        StrBuf text;
        j.GetText(text, &e);
        ASSERT_FALSE(e.Test());
        std::ofstream(b.Path("j")) << text.Text();
        // Twice: the second time there is nothing left to delete.
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round);
            Ran run = b.Q9("-m -s -jr j");
            ASSERT_EQ(run.status, 0) << run.out;
            ASSERT_EQ(chdir(b.Dir().c_str()), 0);
            EXPECT_FALSE(exists());
            ASSERT_EQ(chdir(old), 0);
        }
        // Passed on into this server's journal, for its own replicas.
        EXPECT_EQ(LinesWith(b.Read("journal"), std::string("@dl@ @//depot/x.c@ @1.1@ 1 @") + n.source + "@").size(), 2u)
            << b.Read("journal");
    }
}
