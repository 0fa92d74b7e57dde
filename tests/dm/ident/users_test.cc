// Users: the command user's auto-creation and access-time refresh, user
// saves with the stored password and ticket; tickets; the trigger table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/lockset.h"
#include "dm/ident/dmprotect.h"
#include "dm/ident/dmusers.h"
#include "schema/schemas.h"
#include "support/datetime.h"
#include "support/tunables.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/ident_helper.h"

namespace {

// Narrowed to 32 bits to compare directly with the times kept in the rows.
int32_t Now() { return (int32_t)DateTime::Now(); }

// Name, mail and full name depend on the name alone, so two rows made for one user differ only in
// what a test sets afterwards. The "unchanged" case of PutUser rests on this.
DmrUser User(const char *name, const char *password = "", int auth = 0) {
    DmrUser u;
    u.USuser = name;
    u.USemail = std::string(name).append("@x").c_str();
    u.USfullname = name;
    u.USpassword = password;
    u.USauth = auth;
    return u;
}

// Reads one table directly instead of through GetUser, which on a replica would prefer the
// replica's own row. The table has to be named and locked before the read. A missing user comes
// back with an empty USuser.
DmrUser Stored(Dm &dm, const char *name, int table = TBL_USER) {
    Error e;
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    EXPECT_TRUE(ls.Lock(&e));
    DmrUser u;
    u.USuser = name;
    if (!t->Get(&u, &e)) u.USuser.Clear();
    return u;
}

}   // namespace

TEST(Users, AutoCreationMatrix) {
    enum Rows { NONE, SUPER, WRITE, SUPER_EXCLUDED };
    // LEFT_TO_FORM means that the command goes on with a filled-in row, but nothing is stored yet.
    enum Outcome { WRITTEN, LEFT_TO_FORM, REFUSED };
    // At level 1 the user command is needed; at level 2 a protections table without a super entry
    // refuses as well, while an empty table lets the user in. In both, required passwords turn
    // LEFT_TO_FORM into WRITTEN. The auth rows show the switch to level 2: level 0 with no user
    // command is written with auth 0 but refused with auth 1.
    struct Case {
        int level, userCommand;
        Rows rows;
        int passwordsRequired, auth, replica;
        Outcome outcome;
    } cases[] = {
        {0, 0, NONE, 0, 0, 0, WRITTEN},
        {0, 1, WRITE, 0, 0, 0, WRITTEN},
        {0, 0, NONE, 0, 0, 1, REFUSED},   // never on a replica
        {1, 0, SUPER, 0, 0, 0, REFUSED},
        {1, 1, WRITE, 0, 0, 0, LEFT_TO_FORM},   // the user form stores it
        // clang-format off
        {1, 1, WRITE, 1, 0, 0, WRITTEN},
        {2, 0, SUPER, 0, 0, 0, REFUSED},
        {2, 1, SUPER, 0, 0, 0, LEFT_TO_FORM},
        {2, 1, SUPER, 1, 0, 0, WRITTEN},
        {2, 1, NONE, 1, 0, 0, WRITTEN},
        {2, 1, WRITE, 1, 0, 0, REFUSED},
        {2, 1, SUPER_EXCLUDED, 1, 0, 0, REFUSED},
        // clang-format on
        {0, 0, NONE, 0, 1, 0, REFUSED},   // LDAP as the default method acts as level 2
        {0, 1, SUPER, 1, 1 | 0x10, 0, WRITTEN},
    };
    for (const Case &t : cases) {
        IdentFixture f;
        Dm &dm = *f.dm;
        if (t.replica) dm.SetServerId(Dm::DM_REPLICA, StrRef("r1"));
        IdentTunable level(TN_DM_USER_NOAUTOCREATE, t.level);
        // NONE leaves this array empty but still passes it, so it stands for an empty protections
        // table and not for an absent one.
        DbArray rows(*GetSchemas().protect);
        if (t.rows == SUPER || t.rows == SUPER_EXCLUDED) rows.New();
        if (t.rows == SUPER) At<DmrProtect>(rows, 0) = IdentProtect(PK_USER, "*", "*", 255, "//...");
        // The trailing 1 makes the entry an exclusion. It must not count as super access: the same
        // settings that write the user under SUPER refuse it here.
        if (t.rows == SUPER_EXCLUDED) At<DmrProtect>(rows, 0) = IdentProtect(PK_USER, "*", "*", 255, "//...", 1);
        if (t.rows == WRITE) Fill(rows, std::vector<DmrProtect>{IdentProtect(PK_USER, "*", "*", 31, "//...")});

        Error e;
        DmrUser u;
        u.USuser = "newbie";
        // Taken before the call, so the "not earlier than" checks hold even when the clock ticks
        // during it.
        const int32_t before = Now();
        dm.CheckCommandUser(u, StrRef("ws1"), &rows, t.userCommand, t.passwordsRequired, t.auth, &e);
        const std::string what = std::to_string(t.level) + "/" + std::to_string(t.userCommand) + "/" +
                                 std::to_string(t.rows) + "/" + std::to_string(t.passwordsRequired);
        const bool stored = !Stored(dm, "newbie").USuser.IsEmpty();
        switch (t.outcome) {
        case REFUSED:
            EXPECT_EQ(ErrorText(e), "User newbie doesn't exist.") << what;
            EXPECT_FALSE(stored) << what;
            // Goes on to the next case, past the checks below, which need a filled row and a clean
            // error. The break in the other branches leaves only the switch.
            continue;
        case LEFT_TO_FORM: EXPECT_FALSE(stored) << what; break;
        case WRITTEN: EXPECT_TRUE(stored) << what; break;
        }
        ASSERT_FALSE(e.Test()) << what << ": " << ErrorText(e);
        // The mail address is put together from the user name and the client name passed in,
        // "newbie" and "ws1".
        EXPECT_STREQ(u.USemail.Text(), "newbie@ws1") << what;
        EXPECT_STREQ(u.USfullname.Text(), "newbie");
        EXPECT_EQ(u.USauth, t.auth);
        EXPECT_GE(u.USupdate, before);
        if (t.outcome == WRITTEN) {
            DmrUser s = Stored(dm, "newbie");
            EXPECT_GE(s.USaccess, before);
            EXPECT_STREQ(s.USemail.Text(), "newbie@ws1");
        }
    }
}

TEST(Users, AccessTimeRefresh) {
    // The due time lies between the two standard ages: 100 is left alone and 400 is refreshed. The
    // service user and the replica are far past it at 5000, so only their type or flags can be
    // what stops the refresh.
    struct Case {
        const char *name;
        int age, type;
        uint32_t flags;
        bool busy, refreshed;
    } cases[] = {
        // clang-format off
        {"recent", 100, UT_STANDARD, 0, false, false},
        {"due", 400, UT_STANDARD, 0, false, true},
        {"due, table busy", 400, UT_STANDARD, 0, true, false},
        {"service user", 5000, UT_SERVICE, 0, false, false},
        {"replica without local opens", 5000, UT_STANDARD, Dm::DM_REPLICA | Dm::DM_NO_LOCAL_OPENS, false, false},
        // clang-format on
    };
    for (const Case &t : cases) {
        IdentFixture f;
        Dm &dm = *f.dm;
        DmrUser u = User("ann");
        u.UStype = t.type;
        u.USaccess = Now() - t.age;
        // Stored before the server flags are set, so the row lands in the table as on an ordinary
        // server.
        DmPutRow(dm, TBL_USER, &u);
        f.Changes();
        if (t.flags) dm.SetServerId(t.flags, StrRef("r1"));
        std::unique_ptr<DmOtherLock> other;
        // A read lock held by another owner is enough to keep a writer out. The refresh must then
        // be skipped without an error, so that a busy table does not fail the command.
        if (t.busy) other = std::make_unique<DmOtherLock>(f.root.dir, TBL_USER, DbLockSet::READ);
        Error e;
        DmrUser row;
        row.USuser = "ann";
        dm.CheckCommandUser(row, StrRef("ws"), nullptr, 0, 0, 0, &e);
        EXPECT_FALSE(e.Test()) << t.name << ": " << ErrorText(e);
        other.reset();
        EXPECT_EQ(Stored(dm, "ann").USaccess != u.USaccess, t.refreshed) << t.name;
        // A refresh is one journal entry; a skipped one must leave no trace, not even a rewrite of
        // the same row.
        EXPECT_EQ(f.Changes().size(), t.refreshed ? 1u : 0u) << t.name;
    }
}

TEST(Users, PutUserKeepsStoredPasswordAndTicket) {
    IdentFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrUser first = User("ann", "******");
    ASSERT_TRUE(dm.PutUser(first, 0, 0, &e));
    EXPECT_TRUE(Stored(dm, "ann").USpassword.IsEmpty());   // the mask is no password

    // The row every case starts from. Its strength, ticket and dates differ from what the cases
    // pass in, so the result tells which side each value came from.
    DmrUser s = User("ann", "SECRETDIGEST");
    s.USstrength = 3;
    s.USticket = "TICKET";
    s.USenddate = 5000;
    s.USpassdate = 1000;
    s.USaccess = 1234;
    DmPutRow(dm, TBL_USER, &s);
    f.Changes();

    // The mask and the stored digest both mean "same password": strength stays 3 although 2 is
    // given, and the ticket survives. A new method clears the ticket and renews the password date
    // but keeps the digest and its strength. Only a new digest takes over the given strength. With
    // keep set, the ticket and the date are taken as given.
    struct Case {
        const char *name;
        const char *password;
        int auth, strength, force, keep;
        bool written;
        const char *storedPassword, *ticket;
        int strengthAfter;
        bool newPassDate;
    } cases[] = {
        // clang-format off
        {"unchanged", "******", 0, 2, 0, 0, false, "SECRETDIGEST", "TICKET", 3, false},
        {"forced", "******", 0, 2, 1, 0, true, "SECRETDIGEST", "TICKET", 3, false},
        {"same password given", "SECRETDIGEST", 0, 2, 1, 0, true, "SECRETDIGEST", "TICKET", 3, false},
        {"method changed", "******", 1, 2, 0, 0, true, "SECRETDIGEST", "", 3, true},
        {"password changed", "NEWDIGEST", 0, 4, 0, 0, true, "NEWDIGEST", "", 4, true},
        {"kept as given", "NEWDIGEST", 0, 4, 0, 1, true, "NEWDIGEST", "GIVEN", 4, false},
        // clang-format on
    };
    for (const Case &t : cases) {
        // Written straight into the table, past PutUser, because the case before may have changed
        // the password, ticket or dates.
        DmPutRow(dm, TBL_USER, &s);
        f.Changes();
        DmrUser u = User("ann", t.password, t.auth);
        u.USstrength = t.strength;
        u.USticket = "GIVEN";
        u.USpassdate = 77;
        const int32_t before = Now();
        EXPECT_EQ(dm.PutUser(u, t.force, t.keep, &e), t.written) << t.name;
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(f.Changes().size(), t.written ? 1u : 0u) << t.name;
        // For a save that wrote nothing, the empty journal has already settled the matter.
        if (!t.written) continue;
        DmrUser got = Stored(dm, "ann");
        EXPECT_STREQ(got.USpassword.Text(), t.storedPassword) << t.name;
        EXPECT_STREQ(got.USticket.Text(), t.ticket) << t.name;
        EXPECT_EQ(got.USstrength, t.strengthAfter) << t.name;
        // The given row has no access time of its own; a save must carry over the stored 1234
        // instead of resetting it.
        EXPECT_EQ(got.USaccess, 1234) << t.name;
        if (t.newPassDate) {
            EXPECT_GE(got.USpassdate, before) << t.name;
            EXPECT_EQ(got.USenddate, 0) << t.name;
        } else {
            // 77 is the date given and 1000 the one stored: only a save that keeps values as given
            // lets the caller's date through.
            EXPECT_EQ(got.USpassdate, t.keep ? 77 : 1000) << t.name;
        }
    }
}

TEST(Users, NewUsersAndReplicas) {
    {
        IdentFixture f;
        // With this tunable on, a user created with a password gets an expiry time of now or
        // later, checked below through USpassexpire.
        IdentTunable reset(TN_DM_USER_RESETPASSWORD, 1);
        Error e;
        DmrUser u = User("bob", "DIGEST");
        u.USenddate = 99;
        const int32_t before = Now();
        ASSERT_TRUE(f.dm->PutUser(u, 0, 0, &e));
        DmrUser got = Stored(*f.dm, "bob");
        EXPECT_GE(got.USpassexpire, before);
        EXPECT_GE(got.USupdate, before);
        // The end date of 99 passed in is dropped for a new user.
        EXPECT_EQ(got.USenddate, 0);
    }
    // A replica keeping its own users writes db.user.rp and never creates.
    IdentFixture f;
    Dm &dm = *f.dm;
    dm.SetServerId(Dm::DM_REPLICA | Dm::DM_REPLICA_USERS, StrRef("r1"));
    Error e;
    DmrUser u = User("bob");
    // The user is in neither table yet, and on such a replica PutUser only changes users who
    // exist.
    EXPECT_FALSE(dm.PutUser(u, 0, 0, &e));
    EXPECT_EQ(DmTableRows(dm, TBL_USER_RP).size(), 0u);

    DmrUser master = User("bob");
    master.USaccess = 10;
    DmPutRow(dm, TBL_USER, &master);
    // Access times 10 and 20 tell the two rows apart: the 20 found after the save shows that the
    // replica's own row was the one carried over.
    DmrUser local = master;
    local.USaccess = 20;
    DmPutRow(dm, TBL_USER_RP, &local);
    DmrUser changed = User("bob");
    changed.USfullname = "Bob B";
    EXPECT_TRUE(dm.PutUser(changed, 0, 0, &e));
    EXPECT_STREQ(Stored(dm, "bob", TBL_USER_RP).USfullname.Text(), "Bob B");
    EXPECT_EQ(Stored(dm, "bob", TBL_USER_RP).USaccess, 20);
    // The save on the replica must leave the row in the main user table as it was.
    EXPECT_STREQ(Stored(dm, "bob", TBL_USER).USfullname.Text(), "bob");

    // Lookups read the replica's own row first.
    DmrUser got;
    EXPECT_TRUE(dm.GetUser(StrRef("bob"), got, &e));
    EXPECT_STREQ(got.USfullname.Text(), "Bob B");
}

TEST(Users, LookupsAndLoginFailures) {
    IdentFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrUser u = User("Mixed_Case");
    DmPutRow(dm, TBL_USER, &u);
    DmrUser got;
    EXPECT_TRUE(dm.GetUser(StrRef("Mixed Case"), got, &e));   // blanks fold to "_"
    // GetUser minds the case even though it folds blanks; FindUserNoCase is the lookup that
    // ignores it.
    EXPECT_FALSE(dm.GetUser(StrRef("mixed_case"), got, &e));
    EXPECT_TRUE(dm.FindUserNoCase(StrRef("MIXED_CASE"), &e));
    EXPECT_FALSE(dm.FindUserNoCase(StrRef("other"), &e));
    // A control character in the name is an error and not just a miss, so the error has to be
    // cleared before the calls that follow.
    EXPECT_FALSE(dm.GetUser(StrRef("bad\001name"), got, &e));
    EXPECT_TRUE(e.Test());
    e.Clear();

    dm.CountLoginFailure(StrRef("Mixed_Case"), &e);
    dm.CountLoginFailure(StrRef("Mixed_Case"), &e);
    EXPECT_EQ(Stored(dm, "Mixed_Case").USattempts, 2);
    // At 0 failures are no longer counted, so the total stays at 2 after a third one.
    IdentTunable off(TN_DM_USER_LOGINATTEMPTS, 0);
    dm.CountLoginFailure(StrRef("Mixed_Case"), &e);
    EXPECT_EQ(Stored(dm, "Mixed_Case").USattempts, 2);
    dm.CountLoginFailure(StrRef("nobody"), &e);
    EXPECT_FALSE(e.Test());

    dm.DelUserRow(u, &e);
    EXPECT_FALSE(dm.GetUser(StrRef("Mixed_Case"), got, &e));
}

TEST(Tickets, PutAndGet) {
    IdentFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrTicket t;
    // A miss returns false, but with 1 as the fourth argument it still fills in the host and the
    // update time, so the caller can add a ticket and save the row.
    EXPECT_FALSE(dm.GetTicket(StrRef("ann"), StrRef("host1"), t, 1, &e));
    EXPECT_STREQ(t.UThost.Text(), "host1");
    EXPECT_GT(t.UTupdate, 0);

    t.UTticket = "T1";
    EXPECT_EQ(dm.PutTicket(t, 1, &e), 1);   // new
    f.Changes();

    // The result counts what changed: 0 for nothing, 1 for a state or a ticket, 2 for both.
    // Without writeTicket the given text is dropped and T1 stays. The cases build on each other:
    // "ticket written" repeats state 2 from the case before, so only the ticket counts; the last
    // one moves to state 3 as well and returns 2.
    struct Case {
        const char *name;
        int state, writeTicket;
        const char *ticket;
        int result;
        const char *stored;
    } cases[] = {
        // clang-format off
        {"second-factor step, nothing changed", 0, 0, "ignored", 0, "T1"},
        {"second-factor state changed", 2, 0, "ignored", 1, "T1"},
        {"ticket written", 2, 1, "T2", 1, "T2"},
        {"ticket written, state changed", 3, 1, "T3", 2, "T3"},
        // clang-format on
    };
    for (const Case &c : cases) {
        DmrTicket n = t;
        n.UTstate = c.state;
        n.UTticket = c.ticket;
        EXPECT_EQ(dm.PutTicket(n, c.writeTicket, &e), c.result) << c.name;
        EXPECT_EQ(f.Changes().size(), c.result ? 1u : 0u) << c.name;
        DmrTicket got;
        ASSERT_TRUE(dm.GetTicket(StrRef("ann"), StrRef("host1"), got, 0, &e)) << c.name;
        EXPECT_STREQ(got.UTticket.Text(), c.stored) << c.name;
        // The next case starts from what this one left in the table.
        t = got;
    }

    DmrTicket other = t;
    other.UThost = "host2";
    dm.PutTicket(other, 1, &e);
    DmrTicket bob = t;
    bob.UTuser = "bob";
    dm.PutTicket(bob, 1, &e);
    // At this point ann has tickets for host1 and host2 and bob has one for host1. Deleting goes
    // by user over all hosts, so one row is left.
    dm.DelTickets(StrRef("ann"), &e);
    EXPECT_EQ(DmTableRows(dm, TBL_TICKET).size(), 1u);
}

TEST(Tickets, ReplicaKeepsItsOwnCopy) {
    IdentFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrTicket t;
    t.UTuser = "ann";
    t.UThost = "h";
    t.UTticket = "MASTER";
    // Goes into the main ticket table while the server is not yet a replica, so the replica's own
    // table starts out empty.
    DmPutRow(dm, TBL_TICKET, &t);
    dm.SetServerId(Dm::DM_REPLICA | Dm::DM_REPLICA_USERS, StrRef("r1"));
    DmrTicket got;
    EXPECT_TRUE(dm.GetTicket(StrRef("ann"), StrRef("h"), got, 0, &e));
    // The read alone made this row: a ticket found in the main table is copied into the replica's
    // table.
    EXPECT_EQ(DmTableRows(dm, TBL_TICKET_RP).size(), 1u);
    got.UTticket = "LOCAL";
    EXPECT_EQ(dm.PutTicket(got, 1, &e), 1);
    DmrTicket master;
    master.UTuser = "ann";
    master.UThost = "h";
    std::vector<std::string> rows = DmTableRows(dm, TBL_TICKET);
    ASSERT_EQ(rows.size(), 1u);
    // The replica's save of "LOCAL" must not reach the main table.
    EXPECT_NE(rows[0].find("MASTER"), std::string::npos);
    dm.DelTickets(StrRef("ann"), &e);
    EXPECT_EQ(DmTableRows(dm, TBL_TICKET_RP).size(), 0u);
}

TEST(Triggers, TableSavesAndAuthKinds) {
    IdentFixture f;
    Dm &dm = *f.dm;
    Error e;
    auto trig = [](const char *name, int type, const char *path, int exclude = 0) {
        DmrTrigger t;
        t.TRname = name;
        t.TRtrigger = type;
        t.TRdfile = path;
        t.TRmapflag = exclude;
        t.TRaction = "/bin/true %user%";
        return t;
    };
    // Each row tests one condition for counting as an authentication trigger. "a" contributes 1
    // and "b" 32, which makes 33. "c" has a depot path instead of "auth", "d" is excluded, and "e"
    // has neither the path nor a type, so these add nothing.
    std::vector<DmrTrigger> table = {trig("a", 8, "auth"), trig("b", 36, "auth"), trig("c", 21, "//..."),
                                     trig("d", 17, "auth", 1), trig("e", 0, "//depot/...")};
    DbArray rows(*GetSchemas().trigger);
    Fill(rows, table);
    EXPECT_TRUE(dm.PutTriggerTable(rows, &e));
    EXPECT_EQ(f.Changes().size(), 5u);
    DbArray again(*GetSchemas().trigger);
    Fill(again, table);
    // Saving the same table again must find no difference and write nothing.
    EXPECT_FALSE(dm.PutTriggerTable(again, &e));
    EXPECT_TRUE(f.Changes().empty());
    EXPECT_EQ(dm.AuthTriggerKinds(&e), 1 | 32);

    // Without the first trigger every other row moves up and is rewritten;
    // the last number is deleted.
    DbArray fewer(*GetSchemas().trigger);
    Fill(fewer, std::vector<DmrTrigger>(table.begin() + 1, table.end()));
    EXPECT_TRUE(dm.PutTriggerTable(fewer, &e));
    std::vector<std::string> changes = f.Changes();
    // Four rows move up and are put again, and the number 4 is deleted: five entries, with the
    // deletion last.
    ASSERT_EQ(changes.size(), 5u);
    EXPECT_EQ(changes.back().rfind("dv trigger", 0), 0u) << changes.back();
    DbArray listed(*GetSchemas().trigger);
    dm.ListTriggers(listed, &e);
    ASSERT_EQ(listed.Count(), 4);
    EXPECT_STREQ(At<DmrTrigger>(listed, 0).TRname.Text(), "b");
    EXPECT_EQ(At<DmrTrigger>(listed, 3).TRseq, 3);
    // "a" was the only source of the 1, so just the 32 of "b" remains.
    EXPECT_EQ(dm.AuthTriggerKinds(&e), 32);
    EXPECT_FALSE(e.Test());
}
