// Table sources over real b-tree tables in a temporary directory: the
// keep-alive calls of a scan, the scan limit, early release of the table
// lock, and the read-ahead source that gives a small result's table back.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "db/env.h"
#include "db/lockset.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipesort.h"
#include "tests/schema/pipe_helper.h"

namespace {

constexpr int plainTable = PlainTables::Plain;

std::string Key(int i) {
    char b[16];
    snprintf(b, sizeof b, "k%03d", i);
    return b;
}

// The "plain" test table holding keys k000, k001 ... in a fresh directory.
struct PlainDb {
    explicit PlainDb(int n) : env(tt.list, dir.Dir().c_str()) {
        DbLockSet ls(&env);
        DbTable *t = ls.GetDb(plainTable, DbLockSet::WRITE);
        Error e;
        EXPECT_TRUE(ls.Lock(&e));
        for (int i = 0; i < n; ++i) {
            PlainRow r;
            r.key.Set(Key(i).c_str());
            r.val.Set("v");
            t->Put(&r, &e);
        }
        EXPECT_FALSE(e.Test());
    }
    PlainTables tt;
    ScratchDir dir{"q9pipes"};
    DbEnv env;
};

// A read lock set with a table pipe over the plain table.
struct Scan {
    Scan(PlainDb &db, int scanLimit, DbKeepAlive *ka) : locks(&db.env, ka) {
        pipe = new DbPipeDb(&locks, plainTable, DbLockSet::READ, scanLimit, ka);
        Error e;
        EXPECT_TRUE(locks.Lock(&e));
    }
    ~Scan() { delete pipe; }
    DbLockSet::Mode LockState() {
        Error e;
        return locks.LockState(plainTable, &e);
    }
    DbLockSet locks;
    DbPipeDb *pipe;
};

int Rows(DbPipe *p, Error *e) {
    PlainRow r;
    int n = 0;
    while (p->Fetch(&r, e)) ++n;
    return n;
}

}   // namespace

// Rows 0, 10, 20 ... are checked: as scanned rows with the scan-limit
// flag, as a termination check only without it.
TEST(TablePipe, KeepAliveEveryTenthRow) {
    PlainDb db(25);
    for (int flag : {0, 1}) {
        FakeCaller caller;
        Scan s(db, flag, &caller);
        Error e;
        EXPECT_EQ(Rows(s.pipe, &e), 25);
        EXPECT_FALSE(e.Test());
        ASSERT_EQ(caller.calls.size(), 3u) << flag;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(caller.calls[(size_t)i].kind, flag ? DbKeepAlive::Scanned : DbKeepAlive::Termination);
            EXPECT_EQ(caller.calls[(size_t)i].count, 10 * i);
        }
    }
}

TEST(TablePipe, ScanLimitStopsTheScan) {
    PlainDb db(25);
    FakeCaller caller;
    caller.maxScanRows = 15;
    {
        Scan s(db, 1, &caller);
        Error e;
        // The check at row 20 is the first past the limit.
        EXPECT_EQ(Rows(s.pipe, &e), 20);
        ASSERT_TRUE(e.Test());
        EXPECT_EQ(ErrorText(e), "Too many rows scanned (over 15); see 'q9 help maxscanrows'.");
        EXPECT_EQ(caller.killReason, "maxScanRows");
        EXPECT_EQ(s.pipe->RowsReturned(), 20);
    }
    // Without the flag the rows do not count against the limit.
    Scan s(db, 0, &caller);
    Error e;
    EXPECT_EQ(Rows(s.pipe, &e), 25);
    EXPECT_FALSE(e.Test());
}

TEST(TablePipe, TerminatedCommandStopsAScanWithoutLimit) {
    PlainDb db(25);
    FakeCaller caller;
    caller.aliveInterval = 10;
    caller.clientAlive = false;
    Scan s(db, 0, &caller);
    Error e;
    EXPECT_EQ(Rows(s.pipe, &e), 10);
    EXPECT_EQ(ErrorText(e), "Command terminated because client closed connection.");
}

TEST(TablePipe, PositionedScanAndEmptyReason) {
    static const ErrorId none = {ErrorOf(30, 30, E_WARN, EV_EMPTY, 0), "No such rows."};
    PlainDb db(12);
    {
        Scan s(db, 0, nullptr);
        PlainRow k;
        k.key.Set("k005");
        s.pipe->Position(&k);
        Error e;
        EXPECT_EQ(Rows(s.pipe, &e), 7);
        s.pipe->SetEmptyReason(&none);
        EXPECT_EQ(s.pipe->Reason(6), nullptr);
        EXPECT_EQ(s.pipe->Reason(7), &none);
    }
    PlainDb empty(0);
    Scan s(empty, 0, nullptr);
    Error e;
    EXPECT_EQ(Rows(s.pipe, &e), 0);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(s.pipe->Reason(0), nullptr);
    s.pipe->SetEmptyReason(&none);
    EXPECT_EQ(s.pipe->Reason(0), &none);
    EXPECT_EQ(s.pipe->InMemory(&e), 0);
}

TEST(TablePipe, ReleaseUnlocksOnceAndASecondReleaseAborts) {
    // Forked where it dies: a re-run of the whole test in a new process
    // would make a second table directory that nothing removes.
    GTEST_FLAG_SET(death_test_style, "fast");
    PlainDb db(3);
    Scan s(db, 0, nullptr);
    EXPECT_EQ(s.LockState(), DbLockSet::READ);
    s.pipe->Release();
    EXPECT_EQ(s.LockState(), DbLockMode::None);
    EXPECT_EXIT(s.pipe->Release(), ::testing::ExitedWithCode(255), "Double DbPipeDb::Release\\(\\)!");
}

// The sort stage gives the table back as soon as it has read it.
TEST(TablePipe, SortReleasesTheTableAfterLoading) {
    PlainDb db(5);
    Scan s(db, 0, nullptr);
    DbPipe *p = s.pipe;
    s.pipe = nullptr;
    DbPipeSort sort(p, "PLkey=d");
    PlainRow r;
    Error e;
    ASSERT_TRUE(sort.Fetch(&r, &e));
    EXPECT_STREQ(r.key.Text(), "k004");
    EXPECT_EQ(s.LockState(), DbLockMode::None);
    EXPECT_EQ(Rows(&sort, &e), 4);
}

// Read-ahead of 100 rows: a smaller result is served from memory after
// the table was given back during the first Fetch; a result of exactly
// 100 keeps the table and fetches on from it.
TEST(QuickDb, UnderTheThresholdReleasesTheTable) {
    PlainDb db(40);
    Scan s(db, 0, nullptr);
    DbPipeQuickDb quick(s.pipe, "PLkey", 100);
    s.pipe = nullptr;
    PlainRow r;
    Error e;
    EXPECT_EQ(s.LockState(), DbLockSet::READ);
    ASSERT_TRUE(quick.Fetch(&r, &e));
    EXPECT_EQ(s.LockState(), DbLockMode::None);
    EXPECT_EQ(quick.InMemory(&e), 1);
    EXPECT_EQ(Rows(&quick, &e), 39);

    // Positions now search the rows held.
    PlainRow k;
    k.key.Set("k030");
    quick.Position(&k);
    EXPECT_EQ(Rows(&quick, &e), 10);
    quick.Release();   // the table went already: nothing more to give back
    EXPECT_FALSE(e.Test());
}

TEST(QuickDb, AtTheThresholdKeepsTheTable) {
    PlainDb db(100);
    Scan s(db, 0, nullptr);
    DbTable *t = s.pipe->Table();
    auto *quick = new DbPipeQuickDb(s.pipe, "PLkey", 100);
    s.pipe = nullptr;
    Error e;
    EXPECT_EQ(quick->InMemory(&e), 0);
    uint64_t positions = t->GetCounters().positions;
    EXPECT_EQ(Rows(quick, &e), 100);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(s.LockState(), DbLockSet::READ);
    // After the 100th row the upstream was asked on, ended, and was put
    // back just after the rows held.
    EXPECT_EQ(t->GetCounters().positions, positions + 1);

    // A Position inside the array continues into the table past it.
    PlainRow k;
    k.key.Set("k050");
    quick->Position(&k);
    EXPECT_EQ(Rows(quick, &e), 50);
    quick->Release();
    EXPECT_EQ(s.LockState(), DbLockMode::None);
    delete quick;
}

// Past a full read-ahead the rows come from the table itself.
TEST(QuickDb, OverTheThresholdReadsOnFromTheTable) {
    PlainDb db(30);
    Scan s(db, 0, nullptr);
    DbPipeQuickDb quick(s.pipe, "PLkey", 10);
    s.pipe = nullptr;
    Error e;
    PlainRow r, k;
    EXPECT_EQ(Rows(&quick, &e), 30);
    k.key.Set("k025");
    quick.Position(&k);   // beyond the rows held
    ASSERT_TRUE(quick.Fetch(&r, &e));
    EXPECT_STREQ(r.key.Text(), "k025");
    EXPECT_EQ(s.LockState(), DbLockSet::READ);
}
