// Depots and domains: typed lookups and their messages, the access-time
// refresh under an injected clock and lock contention, the comparison of
// PutDomain and the owner's word-index entry.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dm/dmdomain.h"
#include "dm/msgdm16.h"
#include "kit/errortext.h"
#include "schema/dbpipe.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/tunables.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/dm_helper.h"

namespace {

// The reading is shared by the tests here and is not reset between them, so a test that passes
// FakeClock assigns fakeNow before the calls whose time it checks.
int64_t fakeNow = 0;
int64_t FakeClock() { return fakeNow; }

// The row is built in memory only; it reaches the table through DmPutRow or PutDomain. The type
// letter is stored as given, so 'C' and 'c' give different rows even though a lookup accepts
// either.
DmrDomain Domain(const char *name, char type, int32_t access = 0, const char *owner = "") {
    DmrDomain d;
    d.DOname.Set(name);
    d.DOtype = (uint8_t)type;
    d.DOaccess = access;
    d.DOowner.Set(owner);
    return d;
}

// Looks the row up in mode 0, so that reading the access time does not itself move it. The type is
// fixed to a client's. EXPECT lets the function go on after a failed lookup, and the value then
// returned is that of an unfilled row.
int32_t StoredAccess(Dm &dm, const char *name) {
    Error e;
    DmrDomain d;
    EXPECT_EQ(DmDomains(dm).GetDomain('c', StrRef(name), d, 0, &e), 1);
    return d.DOaccess;
}

// Sets a tunable for one test and puts the default back after it.
struct TunableScope {
    TunableScope(int r, const char *value) : row(r) { Tunables::SetValue(row, StrRef(value)); }
    // Writes the default rather than the value found by the constructor, so of two nested scopes
    // on one row the inner one would end the outer one's setting too.
    ~TunableScope() { Tunables::SetValue(row, StrNum(Tunables::Default(row))); }
    int row;
};

}   // namespace

TEST(Domain, GetDomainCases) {
    DmFixture f;
    Dm &dm = *f.dm;
    // ws1 is stored with a capital type letter and my_ws with a small one. The first two cases
    // below ask for each with the opposite case, so matching is checked in both directions.
    for (DmrDomain d : {Domain("lab", 'l'), Domain("my_ws", 'c'), Domain("rel", 'b'), Domain("ws1", 'C')})
        DmPutRow(dm, TBL_DOMAIN, &d);

    struct Case {
        char type;
        const char *name;
        // For a missing name, mode 0 stays silent, 1 says that it doesn't exist and 2 names the
        // command that creates it. A name held by another type is reported even in mode 0, as the
        // case of rel shows.
        int mode;
        int found;
        // The stored name is compared only when a row is found. It can differ from the name asked
        // for: a blank becomes an underscore, so "my ws" finds my_ws and "no such" is reported as
        // no_such.
        const char *stored, *message;
    } cases[] = {
        // clang-format off
        {'c', "ws1", 1, 1, "ws1", ""},
        {'C', "my_ws", 1, 1, "my_ws", ""},
        {'l', "ws1", 1, 0, "", "ws1 is a client, not a label."},
        {'c', "rel", 0, 0, "", "rel is a branch, not a client."},
        {'c', "my ws", 1, 1, "my_ws", ""},
        {'c', "depot", 1, 0, "", "depot is a depot, not a client."},
        {'c', "typemap", 2, 0, "", "typemap is a typemap, not a client."},
        {'t', "typemap", 1, 0, "", "Typemap 'typemap' doesn't exist."},
        {'d', "depot", 1, 0, "", "Depot 'depot' doesn't exist."},
        {'c', "nosuch", 1, 0, "", "Client 'nosuch' doesn't exist."},
        {'l', "no such", 2, 0, "", "Label 'no_such' unknown - use 'label' command to create it."},
        {'c', "nosuch", 0, 0, "", ""},
        {'l', "a/b", 1, 0, "", "Label 'a/b' doesn't exist."},
        // clang-format on
    };
    for (const Case &c : cases) {
        // Each case needs a fresh Error, because GetDomain gives up on one that is already set and
        // the first failure would spread to the cases after it.
        Error e;
        DmrDomain row;
        int r = DmDomains(dm).GetDomain(c.type, StrRef(c.name), row, c.mode, &e);
        EXPECT_EQ(r, c.found) << c.type << " " << c.name;
        EXPECT_EQ(ErrorText(e), c.message) << c.type << " " << c.name;
        if (c.found) { EXPECT_STREQ(row.DOname.Text(), c.stored); }
    }

    // Missing names that could not be created report the name check's
    // own message, not the missing-object one.
    for (const char *bad : {"-x", "123", "a/b", "x,y"}) {
        Error e;
        DmrDomain row;
        EXPECT_EQ(DmDomains(dm).GetDomain('c', StrRef(bad), row, 1, &e), 0) << bad;
        EXPECT_TRUE(e.Test()) << bad;
        // Only the absence of the missing-object text is checked, so the name check may change its
        // wording. The outcome depends on the type: a/b asked for as a label in the table above
        // does get that text.
        EXPECT_EQ(ErrorText(e).find("doesn't exist"), std::string::npos) << bad;
    }
    // An error set before the lookup stops it.
    Error e;
    e.Set(MsgDm16::Internal) << "earlier";
    DmrDomain row;
    // my_ws exists and has the right type, so the 0 can only come from the earlier error.
    EXPECT_EQ(DmDomains(dm).GetDomain('c', StrRef("my_ws"), row, 1, &e), 0);
}

TEST(Domain, AccessTimeRefresh) {
    DmFixture f;
    Dm &dm = *f.dm;
    const int32_t used = 1000000;
    DmrDomain d = Domain("ws", 'c', used);
    DmPutRow(dm, TBL_DOMAIN, &d);
    DmDomains domains(dm, FakeClock);
    Error e;
    DmrDomain row;

    // An age of 299 is one short of the 300 at which a refresh becomes due, so even mode 2 leaves
    // the row alone.
    fakeNow = used + 299;
    EXPECT_EQ(domains.GetDomain('c', StrRef("ws"), row, 2, &e), 1);
    EXPECT_EQ(StoredAccess(dm, "ws"), used);

    // Only mode 2 refreshes.
    fakeNow = used + 300;
    // Mode 1 goes first at this clock reading. Once mode 2 has written, the stored time equals the
    // clock and a wrong write by mode 1 could not be seen.
    EXPECT_EQ(domains.GetDomain('c', StrRef("ws"), row, 1, &e), 1);
    EXPECT_EQ(StoredAccess(dm, "ws"), used);
    EXPECT_EQ(domains.GetDomain('c', StrRef("ws"), row, 2, &e), 1);
    // The caller's row carries the new time as well as the table.
    EXPECT_EQ(row.DOaccess, used + 300);
    EXPECT_EQ(StoredAccess(dm, "ws"), used + 300);
    EXPECT_FALSE(e.Test());

    // A replica without local opens never writes it.
    Dm &rdm = *f.dm;
    // rdm is the same object as dm, so the setting holds for the rest of the test. That is why
    // this step comes last.
    rdm.SetServerId(Dm::DM_NO_LOCAL_OPENS, StrRef("r1"));
    // The stored time is now used + 300, which makes the age 4700. That is past the refresh limit,
    // so only the replica setting can hold the write back.
    fakeNow = used + 5000;
    EXPECT_EQ(DmDomains(rdm, FakeClock).GetDomain('c', StrRef("ws"), row, 2, &e), 1);
    EXPECT_EQ(StoredAccess(dm, "ws"), used + 300);
}

TEST(Domain, AccessTimeUnderContention) {
    DmFixture f;
    Dm &dm = *f.dm;
    const int32_t used = 2000000;
    DmrDomain d = Domain("ws", 'c', used);
    DmPutRow(dm, TBL_DOMAIN, &d);
    DmDomains domains(dm, FakeClock);
    Error e;
    DmrDomain row;

    // A read lock held elsewhere still lets the lookup read the table but blocks the write that a
    // refresh needs.
    auto other = std::make_unique<DmOtherLock>(f.root.dir, TBL_DOMAIN, DbLockMode::Read);
    // Busy and young enough: skipped at once, the lookup still succeeds.
    for (int age : {300, 3599}) {
        // 300 is the first age at which a refresh is due, and 3599 the last at which a busy table
        // makes it skip the write.
        fakeNow = used + age;
        EXPECT_EQ(domains.GetDomain('c', StrRef("ws"), row, 2, &e), 1) << age;
        EXPECT_FALSE(e.Test());
        // With the write skipped, the caller's row must not show a time that was never stored.
        EXPECT_EQ(row.DOaccess, used) << age;
    }
    // Old enough: waits for the other command to let go, then writes.
    fakeNow = used + 3600;
    // Timed from before the release is scheduled, so a slow start of the
    // lookup cannot make the wait look shorter than it was.
    auto start = std::chrono::steady_clock::now();
    // The thread uses other by reference, so it has to be joined before other goes away. A fatal
    // assertion between here and the join would also destroy a joinable thread, which ends the
    // program; hence the EXPECT checks.
    std::thread release([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other->Release();
    });
    EXPECT_EQ(domains.GetDomain('c', StrRef("ws"), row, 2, &e), 1);
    // Taken before the join, which would otherwise add the thread's sleep to the time of a lookup
    // that never waited.
    auto waited = std::chrono::steady_clock::now() - start;
    release.join();
    // The bound lies 50 ms under the sleep to leave some slack, yet far above the time of a lookup
    // that skips the write.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(StoredAccess(dm, "ws"), used + 3600);
}

TEST(Domain, ClientOrLabel) {
    DmFixture f;
    Dm &dm = *f.dm;
    for (DmrDomain d : {Domain("c1", 'c'), Domain("l1", 'L'), Domain("b1", 'b'), Domain("s1", 's')})
        DmPutRow(dm, TBL_DOMAIN, &d);
    // The rows are stored with access time 0, so at 10000 a refresh is long due.
    fakeNow = 10000;
    struct Case {
        const char *name;
        bool is;
    } cases[] = {
        {"c1", true}, {"l1", true}, {"b1", false}, {"s1", false}, {"none", false}, {"bad@name", false}, {"", false},
    };
    for (const Case &c : cases) {
        Error e;
        DmrDomain row;
        EXPECT_EQ(DmDomains(dm, FakeClock).GetClientOrLabel(StrRef(c.name), row, &e), c.is) << c.name;
        // A row of another type, an unknown name, a malformed one and an empty one all answer
        // false without an error.
        EXPECT_FALSE(e.Test()) << c.name;
    }
    // Whatever the mode, a client's access time is refreshed.
    EXPECT_EQ(StoredAccess(dm, "c1"), 10000);
}

TEST(Domain, PutDomainComparesFormFields) {
    DmFixture f;
    Dm &dm = *f.dm;
    fakeNow = 500;
    DmDomains domains(dm, FakeClock);
    Error e;
    DmrDomain d = Domain("ws", 'c', 0, "alice");
    d.DOdesc.Set("first");
    EXPECT_EQ(domains.PutDomain(d, 0, &e), 1);
    // The row was passed in with access time 0; a new row takes its time from the clock.
    EXPECT_EQ(StoredAccess(dm, "ws"), 500);

    fakeNow = 900;
    DmrDomain same = Domain("ws", 'c', 123, "alice");
    same.DOdesc.Set("first");
    // same differs from the stored row only in access and update time. Neither counts as a change,
    // so the put below returns 0 for nothing written.
    same.DOupdate = 777;
    EXPECT_EQ(domains.PutDomain(same, 0, &e), 0);
    // force writes all the same, keeping the stored access time.
    EXPECT_EQ(domains.PutDomain(same, 1, &e), 1);
    DmrDomain row;
    EXPECT_EQ(domains.GetDomain('c', StrRef("ws"), row, 0, &e), 1);
    EXPECT_EQ(row.DOupdate, 777);
    // The forced write takes the caller's update time, but neither its access time of 123 nor the
    // clock's 900.
    EXPECT_EQ(row.DOaccess, 500);

    DmrDomain changed = same;
    changed.DOdesc.Set("second");
    EXPECT_EQ(domains.PutDomain(changed, 0, &e), 1);
    EXPECT_FALSE(e.Test());
    // The owner index is off by default.
    EXPECT_TRUE(DmTableRows(dm, TBL_IXTEXT).empty());
}

TEST(Domain, OwnerWordIndexEntry) {
    // Declared before the fixture, so the tunable is set before the database is opened and goes
    // back to its default only after the fixture is destroyed.
    TunableScope on(TN_INDEX_DOMAIN_OWNER, "1");
    DmFixture f;
    Dm &dm = *f.dm;
    DmDomains domains(dm);
    Error e;
    DmrDomain d = Domain("ws", 'c', 0, "alice");
    EXPECT_EQ(domains.PutDomain(d, 0, &e), 1);
    EXPECT_EQ(DmTableRows(dm, TBL_IXTEXT), (std::vector<std::string>{"alice 304 ws"}));
    d.DOdesc.Set("new text");
    EXPECT_EQ(domains.PutDomain(d, 0, &e), 1);
    // Rewriting the row under the same owner must neither duplicate nor drop the entry.
    EXPECT_EQ(DmTableRows(dm, TBL_IXTEXT), (std::vector<std::string>{"alice 304 ws"}));
    d.DOowner.Set("bob");
    EXPECT_EQ(domains.PutDomain(d, 0, &e), 1);
    // The whole table is compared, so an entry left behind for alice would fail here.
    EXPECT_EQ(DmTableRows(dm, TBL_IXTEXT), (std::vector<std::string>{"bob 304 ws"}));
    domains.DelDomain(d, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_TRUE(DmTableRows(dm, TBL_IXTEXT).empty());
    EXPECT_TRUE(DmTableRows(dm, TBL_DOMAIN).empty());
}

TEST(Domain, TouchDomain) {
    DmFixture f;
    Dm &dm = *f.dm;
    DmrDomain d = Domain("st", 's');
    d.DOcontents = 4;
    DmPutRow(dm, TBL_DOMAIN, &d);
    fakeNow = 4242;
    DmDomains domains(dm, FakeClock);
    Error e;
    // A null contents pointer changes the update time alone, so the stored 4 survives.
    domains.TouchDomain(d, nullptr, &e);
    DmrDomain row;
    ASSERT_EQ(domains.GetDomain('s', StrRef("st"), row, 0, &e), 1);
    EXPECT_EQ(row.DOupdate, 4242);
    EXPECT_EQ(row.DOcontents, 4);
    int contents = 9;
    domains.TouchDomain(d, &contents, &e);
    ASSERT_EQ(domains.GetDomain('s', StrRef("st"), row, 0, &e), 1);
    EXPECT_EQ(row.DOcontents, 9);
    // A missing row is left missing.
    domains.TouchDomain(Domain("gone", 's'), &contents, &e);
    EXPECT_FALSE(e.Test());
    // Still one row, so the touch of "gone" did not insert it.
    EXPECT_EQ(DmTableRows(dm, TBL_DOMAIN).size(), 1u);
}

TEST(Domain, Depots) {
    DmFixture f;
    Dm &dm = *f.dm;
    DmDomains domains(dm);
    Error e;
    DmrDepot dp;
    dp.DPname.Set("main");
    dp.DPtype = 0;
    dp.DPmap.Set("main/...");
    EXPECT_EQ(domains.PutDepot(dp, &e), 1);
    // An identical depot is not written again and gives 0; the changed map below gives 1.
    EXPECT_EQ(domains.PutDepot(dp, &e), 0);
    dp.DPmap.Set("elsewhere/...");
    EXPECT_EQ(domains.PutDepot(dp, &e), 1);
    DmrDepot other;
    // Added after main although it sorts before it, so the list below shows name order and not the
    // order of insertion.
    other.DPname.Set("archive");
    other.DPtype = 3;
    EXPECT_EQ(domains.PutDepot(other, &e), 1);

    struct Case {
        const char *name;
        int mode, found;
        const char *message;
    } cases[] = {
        // clang-format off
        {"main", 1, 1, ""},
        {"none", 0, 0, ""},
        {"none", 1, 0, "Depot 'none' doesn't exist."},
        {"none", 2, 0, "Depot 'none' unknown - use 'depot' to create it."},
        // clang-format on
    };
    for (const Case &c : cases) {
        // Kept apart from e, which the list and delete calls below still need unset.
        Error e2;
        DmrDepot row;
        EXPECT_EQ(domains.GetDepot(StrRef(c.name), row, c.mode, &e2), c.found) << c.name << c.mode;
        EXPECT_EQ(ErrorText(e2), c.message);
        if (c.found) { EXPECT_STREQ(row.DPmap.Text(), "elsewhere/..."); }
    }

    // The caller owns the returned pipe, and the unique_ptr frees it at the end of the test.
    std::unique_ptr<DbPipe> list(domains.ListDepots(&e));
    ASSERT_TRUE(list);
    DmrDepot row;
    std::vector<std::string> names;
    while (list->Fetch(&row, &e)) names.push_back(row.DPname.Text());
    EXPECT_EQ(names, (std::vector<std::string>{"archive", "main"}));
    // The list holds no lock: a writer gets through while it is alive.
    domains.DelDepot(other, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(DmTableRows(dm, TBL_DEPOT).size(), 1u);
    EXPECT_STREQ(DmDomains::DefaultDepotMap().Text(), "//...");
}
