// Monitor rows through the data manager: writing and replacing rows, the
// counting and finding filters, the termination and keep-alive polls with
// their clocks, pauses, dead-process purges, lock reports, the connection
// keep-alive and setting an old journal aside.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <memory>
#include <string>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/workers.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/msgserver.h"
#include "server/frame/rhmonitor.h"
#include "support/tunables.h"

namespace {

// The fake clock and sleeper of the polls (one test runs at a time).
int64_t fakeNow = 1000;
// Counts calls of FakeSleep, not seconds slept, so a test can tell how many rounds a wait loop
// made.
int sleeps = 0;
int64_t FakeClock() { return fakeNow; }
// A plain function pointer, so a lambda put here can capture nothing; one that needs the fixture
// reaches it through `current`.
void (*onSleep)() = nullptr;
// Advances the clock instead of blocking. The hook runs last, so it sees the count with the
// present sleep already in it.
void FakeSleep(int seconds) {
    fakeNow += seconds;
    sleeps++;
    if (onSleep) onSleep();
}

// Gives each test its own directory and database. Monitors a test makes are locals of its body and
// are gone before TearDown drops the Dm whose Env they were built on.
struct MonitorFixture : ::testing::Test {
    ScratchDir root{"q9monitor"};
    std::unique_ptr<Dm> dm;
    // The real process id, because the running count and the purge look at live processes; a
    // made-up number would make this row look dead.
    int me = (int)getpid();

    // The clock, the count and the hook are globals that outlive a fixture, so they go back to
    // their start here; the traces in the tests begin at 1000.
    void SetUp() override {
        dm = std::make_unique<Dm>(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
        fakeNow = 1000;
        sleeps = 0;
        onSleep = nullptr;
    }
    // Tunables are program-wide too: without the reset, an interval set by one test would change
    // the polls of the next.
    void TearDown() override {
        dm.reset();
        Tunables::UnsetAll();
    }

    // Monitors made here share one table, but each keeps its own poll clocks, so a test that wants
    // an unstarted clock makes a new monitor.
    std::unique_ptr<RhMonitor> Monitor(int level = 1, bool enabled = true) {
        auto m = std::make_unique<RhMonitor>(dm->Env(), level, enabled);
        m->SetClock(FakeClock, FakeSleep);
        return m;
    }
    // The default start is a fixed past time that the row test compares. Tests that match rows
    // with real processes must pass the present time. A failed assertion here leaves only this
    // helper: the test is marked failed, but the caller runs on.
    void Start(RhMonitor &m, int id, const char *func, bool background = false, int64_t start = 1700000000) {
        Error e;
        m.StartRow(id, StrRef("bob"), StrRef("ws1"), StrRef("q9/2026"), StrRef("10.0.0.1"), StrRef(func),
                   StrRef("-a x"), start, background, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // Reads through a lock set of its own, past the monitor, so a test sees what is stored. False
    // means Get did not find exactly one row for the id.
    bool Row(int id, DmrMonitor &r) {
        DbLockSet ls(dm->Env());
        DbTable *t = ls.GetDb(TBL_MONITOR, DbLockSet::READ);
        Error e;
        EXPECT_TRUE(ls.Lock(&e));
        r.MOid = id;
        return t->Get(&r, &e) == 1;
    }
    // Plants a state straight in the table, as if another process had marked the row. The row must
    // exist; it is read first so that Put writes the other fields back unchanged.
    void SetState(int id, int state) {
        DbLockSet ls(dm->Env());
        DbTable *t = ls.GetDb(TBL_MONITOR, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        DmrMonitor r;
        r.MOid = id;
        ASSERT_EQ(t->Get(&r, &e), 1);
        r.MOrunstate = state;
        t->Put(&r, &e);
        ASSERT_FALSE(e.Test());
    }
    // Makes one real poll, so a call also starts or restarts the monitor's clock for that kind and
    // the number of calls matters. An error other than Terminated fails the test but still returns
    // true.
    bool Terminated(RhMonitor &m, int kind) {
        Error e;
        m.CheckLimit(kind, 0, &e);
        if (e.Test()) { EXPECT_TRUE(e.CheckId(MsgServer::Terminated)) << ErrorText(e); }
        return e.Test();
    }
};

MonitorFixture *current = nullptr;

}   // namespace

// A disabled monitor still remembers its id and function but stores no row. CountRows answers -1,
// which a caller can tell from a true count of 0.
TEST_F(MonitorFixture, DisabledWritesNothingAndCountsMinusOne) {
    auto m = Monitor(1, false);
    Start(*m, me, "user-sync");
    EXPECT_EQ(m->Id(), me);
    EXPECT_STREQ(m->Func().Text(), "user-sync");
    DmrMonitor r;
    EXPECT_FALSE(Row(me, r));
    Error e;
    EXPECT_EQ(m->CountRows(StrRef("user-sync"), 0, &e), -1);
    EXPECT_EQ(m->FindRow(StrRef("user-sync"), 0, &e), 0);
    EXPECT_FALSE(m->HasRow(me, &e));
}

TEST_F(MonitorFixture, RowsAreWrittenReplacedAndDeleted) {
    auto m = Monitor();
    Start(*m, me, "user-sync");
    DmrMonitor r;
    ASSERT_TRUE(Row(me, r));
    EXPECT_STREQ(r.MOuser.Text(), "bob");
    EXPECT_STREQ(r.MOfunc.Text(), "user-sync");
    EXPECT_STREQ(r.MOargs.Text(), "-a x");
    EXPECT_EQ(r.MOstart, 1700000000);
    EXPECT_EQ(r.MOrunstate, 0);
    EXPECT_STREQ(r.MOclient.Text(), "ws1");
    EXPECT_STREQ(r.MOhost.Text(), "10.0.0.1");
    EXPECT_STREQ(r.MOApp.Text(), "q9/2026");
    EXPECT_STREQ(r.MOlockinfo.Text(), "");
    // The idle rewrite of a finished command replaces the row.
    Error e;
    m->StartRow(me, StrRef("bob"), StrRef("ws1"), StrRef("q9/2026"), StrRef("10.0.0.1"), StrRef("IDLE"), StrRef("none"),
                1700000100, false, &e);
    ASSERT_TRUE(Row(me, r));
    EXPECT_STREQ(r.MOfunc.Text(), "IDLE");
    EXPECT_STREQ(r.MOargs.Text(), "none");
    m->SetArgs(StrRef("new args"), &e);
    m->SetLockInfo(StrRef("db.rev(R)"), &e);
    ASSERT_TRUE(Row(me, r));
    EXPECT_STREQ(r.MOargs.Text(), "new args");
    EXPECT_STREQ(r.MOlockinfo.Text(), "db.rev(R)");
    EXPECT_TRUE(m->HasRow(me, &e));
    m->DeleteRow(me, &e);
    EXPECT_FALSE(m->HasRow(me, &e));
    // Without a row the updates do nothing.
    m->SetArgs(StrRef("x"), &e);
    EXPECT_FALSE(Row(me, r));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// The hex escape ends before the "u", which is no hex digit, so the name holds one control byte in
// its middle.
TEST_F(MonitorFixture, AnInvalidUserWritesNothing) {
    auto m = Monitor();
    Error e;
    m->StartRow(me, StrRef("bad\x01user"), StrRef("ws1"), StrRef("a"), StrRef("h"), StrRef("user-info"), StrRef(""), 1,
                false, &e);
    EXPECT_TRUE(e.Test());
    DmrMonitor r;
    EXPECT_FALSE(Row(me, r));
}

TEST_F(MonitorFixture, CountAndFindFilterByFunctionAndState) {
    auto m = Monitor();
    Start(*m, 101, "user-transmit");
    Start(*m, 102, "user-transmit", true);
    Start(*m, 103, "user-sync");
    Start(*m, 104, "user-transmit");
    // The three transmit rows now stand in states 0 (101), 4 (102, from the background flag) and 2
    // (104).
    SetState(104, 2);
    Error e;
    // State 0 as a filter means any state: user-transmit with 0 counts all three rows, though two
    // are in states 4 and 2. The function must match whole, so "user-trans" finds none. With
    // several matches FindRow gives the lowest id, and with none it gives 0.
    struct Case {
        const char *func;
        int state, count, first;
    } cases[] = {
        {"user-transmit", 0, 3, 101}, {"user-transmit", 4, 1, 102}, {"user-transmit", 2, 1, 104},
        {"user-sync", 0, 1, 103},     {"user-sync", 1, 0, 0},       {"user-trans", 0, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(m->CountRows(StrRef(c.func), c.state, &e), c.count) << c.func << " " << c.state;
        EXPECT_EQ(m->FindRow(StrRef(c.func), c.state, &e), c.first) << c.func << " " << c.state;
    }
    // Only a background row asks to finish; others are written back as
    // they are.
    m->MarkFinish(102, &e);
    m->MarkFinish(103, &e);
    // An id without a row is passed over quietly; the error check at the end covers this call.
    m->MarkFinish(999, &e);
    DmrMonitor r;
    ASSERT_TRUE(Row(102, r));
    EXPECT_EQ(r.MOrunstate, 3);
    ASSERT_TRUE(Row(103, r));
    EXPECT_EQ(r.MOrunstate, 0);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// The transmit count is of commands whose process runs: the row of a
// killed one (its process gone)
// is not counted, while every row still is by CountRows.
TEST_F(MonitorFixture, RunningCountLeavesRowsOfEndedProcesses) {
    auto m = Monitor();
    // The child must be reaped by waitpid: until then its id still exists as a zombie. It leaves
    // by _exit so that it does not run the test program's exit handlers or flush its copied
    // buffers.
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    // The present time is later than this process's own start, so the row cannot be older than the
    // process it names.
    const int64_t now = (int64_t)time(nullptr);
    Start(*m, me, "user-transmit", false, now);
    Start(*m, (int)gone, "user-transmit", false, now);
    Start(*m, 2, "user-sync", false, now);
    Error e;
    EXPECT_EQ(m->CountRunning(StrRef("user-transmit"), &e), 1);
    EXPECT_EQ(m->CountRows(StrRef("user-transmit"), 0, &e), 2);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// States 1 and 3 stop the command, the others let it run. The Scanned kind obeys at the first
// poll, with no clock to wait for. Start rewrites the row in each round, so no state carries over.
TEST_F(MonitorFixture, TerminationMarksStopTheCommandAtItsPoll) {
    struct Case {
        int state;
        bool stops;
    } cases[] = {{0, false}, {1, true}, {2, false}, {3, true}, {4, false}};
    for (const Case &c : cases) {
        auto m = Monitor();
        Start(*m, me, "user-verify");
        SetState(me, c.state);
        EXPECT_EQ(Terminated(*m, DbKeepAlive::Scanned), c.stops) << c.state;
    }
    Error e;
    auto m = Monitor();
    m->CheckLimit(0, 0, &e);   // no row: nothing to obey
    EXPECT_FALSE(e.Test());
}

TEST_F(MonitorFixture, PollClocksOfTheTerminationAndKeepAlivePolls) {
    auto m = Monitor();
    Start(*m, me, "user-verify");
    SetState(me, 1);
    // Kind 3: the first poll starts the clock, then every 10 seconds.
    EXPECT_FALSE(Terminated(*m, RhMonitor::POLL_TERMINATE));
    // The clock started at 1000, so the poll at 1009 is still too early and the one at 1010 reads
    // the row and stops.
    fakeNow += 9;
    EXPECT_FALSE(Terminated(*m, RhMonitor::POLL_TERMINATE));
    fakeNow += 1;
    EXPECT_TRUE(Terminated(*m, RhMonitor::POLL_TERMINATE));
    EXPECT_FALSE(Terminated(*m, RhMonitor::POLL_TERMINATE));   // clock restarted
    m->ResetTerminateClock();
    EXPECT_FALSE(Terminated(*m, RhMonitor::POLL_TERMINATE));

    // Kind 6: max("db.monitor.interval", 10) seconds.
    struct Case {
        // Ten seconds is the floor: intervals 0 and 5 both wait 10. With 30 the poll at 29 seconds
        // passes and the one at 30 stops.
        int interval, wait;
    } cases[] = {{0, 10}, {5, 10}, {30, 30}};
    for (const Case &c : cases) {
        Tunables::SetList(StrRef(("db.monitor.interval=" + std::to_string(c.interval)).c_str()));
        auto k = Monitor();
        Start(*k, me, "user-verify");
        SetState(me, 1);
        EXPECT_FALSE(Terminated(*k, RhMonitor::POLL_KEEPALIVE));
        fakeNow += c.wait - 1;
        EXPECT_FALSE(Terminated(*k, RhMonitor::POLL_KEEPALIVE)) << c.interval;
        fakeNow += 1;
        EXPECT_TRUE(Terminated(*k, RhMonitor::POLL_KEEPALIVE)) << c.interval;
    }
}

TEST_F(MonitorFixture, WaitWhilePausedSleepsUntilResumed) {
    auto m = Monitor();
    Start(*m, me, "user-submit");
    // State 5 is the pause.
    SetState(me, 5);
    Error e;
    EXPECT_TRUE(m->IsPaused(&e));
    m->WaitWhilePaused(&e);   // the first call only starts the clock
    EXPECT_EQ(sleeps, 0);
    // The pause check has a clock of five seconds: started at 1000, it does nothing at 1004 and
    // looks at the row at 1005.
    fakeNow += 4;
    m->WaitWhilePaused(&e);
    EXPECT_EQ(sleeps, 0);
    fakeNow += 1;
    current = this;
    // The third sleep resumes the command by writing state 0. The wait has no other end here, so
    // without this hook it would go on for ever.
    onSleep = [] {
        if (sleeps == 3) current->SetState(getpid(), 0);
    };
    m->WaitWhilePaused(&e);
    EXPECT_EQ(sleeps, 3);
    EXPECT_FALSE(m->IsPaused(&e));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// A row is its process's from the row's time on: a row whose process is
// gone goes, and so does one whose id a process that began later holds.
TEST_F(MonitorFixture, PurgeRemovesRowsOfDeadProcessesEvenWhenDisabled) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    pid_t reused = fork();
    ASSERT_GE(reused, 0);
    if (reused == 0) _exit(0);
    ASSERT_EQ(waitpid(reused, nullptr, 0), reused);
    // Tries to start a live process under the id just freed. That is not possible everywhere,
    // hence the skip on a negative pid. It must live through the purge, or its row would go merely
    // for having no process.
    kit::workers::PidTaker taker((int)reused);
    if (taker.pid < 0) GTEST_SKIP() << "this test cannot choose a process id here";
    const int64_t now = time(nullptr);
    // The rows need an enabled writer, since a disabled monitor stores none; the purge below is
    // then run by a disabled one.
    auto writer = Monitor();
    Start(*writer, me, "user-sync", false, now);
    Start(*writer, (int)child, "user-sync", false, now);
    // A row of a minute ago: the process now under its id began since.
    Start(*writer, (int)reused, "user-sync", false, now - 60);

    auto m = Monitor(1, false);
    Error e;
    m->PurgeDeadRows(&e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    DmrMonitor r;
    EXPECT_TRUE(Row(me, r));
    EXPECT_FALSE(Row((int)child, r));
    EXPECT_FALSE(Row((int)reused, r)) << "the row of a dead process stayed for the one that took its id";
    EXPECT_TRUE(taker.Alive());
}

TEST_F(MonitorFixture, LockReportsByLevelAndHoldTime) {
    // Below level 5 nothing is reported. At 5 a hold of 1000 is enough and 999 is not; at 10 the 7
    // passed as the third argument is added as "/7ms"; at 25 even a hold of 0 is reported.
    struct Case {
        int level;
        int64_t hold;
        const char *info;
    } cases[] = {
        // clang-format off
        {4, 5000, ""},
        {5, 999, ""},
        {5, 1000, "db.config(R)"},
        {10, 1000, "db.config(R)/7ms"},
        {25, 0, "db.config(R)/7ms"},
        // clang-format on
    };
    for (const Case &c : cases) {
        auto m = Monitor(c.level);
        Start(*m, me, "user-sync");
        m->ReportLocks(TBL_CONFIG, DbLockSet::READ, 7, c.hold);
        DmrMonitor r;
        ASSERT_TRUE(Row(me, r));
        EXPECT_STREQ(r.MOlockinfo.Text(), c.info) << c.level << " " << c.hold;
    }
    // Through a real lock set whose caller is the monitor.
    auto m = Monitor(25);
    Start(*m, me, "user-sync");
    {
        // The lock set ends with this block, before the row is read back. The time after the slash
        // varies from run to run, so only the text before it is compared.
        DbLockSet ls(dm->Env(), m.get());
        ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
    }
    DmrMonitor r;
    ASSERT_TRUE(Row(me, r));
    EXPECT_EQ(std::string(r.MOlockinfo.Text()).rfind("db.counters(W)/", 0), 0u) << r.MOlockinfo.Text();
}

TEST_F(MonitorFixture, KeepAliveAnswersFromTheRow) {
    auto m = Monitor();
    Start(*m, me, "user-sync");
    // Holds the monitor by plain pointer, so the monitor must outlive it; being declared first, it
    // is destroyed last.
    RhKeepAlive ka(m.get());
    EXPECT_EQ(ka.PollInterval(), 500);
    EXPECT_TRUE(ka.IsAlive());
    SetState(me, 1);
    // The first IsAlive started the clock at 1000; at 1010 the poll is due and finds state 1.
    fakeNow += 10;
    EXPECT_FALSE(ka.IsAlive());
    // Clear forgets the clock. The poll at 1010 had restarted it, so the call at 1020 would be due
    // and would find state 1 again; after Clear it merely starts the clock and answers alive.
    ka.Clear();
    fakeNow += 10;
    EXPECT_TRUE(ka.IsAlive());
    // Without a monitor there is no row to ask, and the answer is alive.
    RhKeepAlive none(nullptr);
    EXPECT_TRUE(none.IsAlive());
}

TEST_F(MonitorFixture, BackupExistingFileStampsAndCounts) {
    std::string j = root.Path("journal");
    ASSERT_TRUE(WriteFileBytes(j, ""));
    BackupExistingFile(StrRef(j.c_str()));
    EXPECT_FALSE(access(j.c_str(), F_OK) == 0) << "an empty journal is removed";

    // The backup's name carries the file's modification time. Month 5 is June, as tm counts from
    // 0, and -1 lets mktime work out daylight saving, so the local hour stays 10.
    struct tm tmv = {};
    tmv.tm_year = 2017 - 1900;
    tmv.tm_mon = 5;
    tmv.tm_mday = 1;
    tmv.tm_hour = 10;
    tmv.tm_min = 20;
    tmv.tm_sec = 30;
    tmv.tm_isdst = -1;
    struct utimbuf times;
    times.actime = times.modtime = mktime(&tmv);
    std::string stamp = j + ".2017-06-01T10:20:30.";
    for (int n = 0; n < 2; ++n) {
        ASSERT_TRUE(WriteFileBytes(j, "@pv@ 0 @db.counters@ @change@ @1@\n"));
        // Must follow the write, which sets the modification time to now.
        ASSERT_EQ(utime(j.c_str(), &times), 0);
        // The first round takes counter 0; the second finds that name in use and takes 1, leaving
        // the first backup as it was.
        BackupExistingFile(StrRef(j.c_str()));
        EXPECT_FALSE(access(j.c_str(), F_OK) == 0);
        EXPECT_EQ(ReadFileBytes(stamp + std::to_string(n) + ".bak"), "@pv@ 0 @db.counters@ @change@ @1@\n");
    }
    // With every counter taken the file stays.
    for (int n = 2; n < 10; ++n) ASSERT_TRUE(WriteFileBytes(stamp + std::to_string(n) + ".bak", "x"));
    // Counters 0 to 9 are now all in use, so the journal keeps its name and content and no older
    // backup is overwritten.
    ASSERT_TRUE(WriteFileBytes(j, "kept"));
    ASSERT_EQ(utime(j.c_str(), &times), 0);
    BackupExistingFile(StrRef(j.c_str()));
    EXPECT_EQ(ReadFileBytes(j), "kept");
    // A path that does not exist must simply return.
    BackupExistingFile(StrRef(root.Path("missing").c_str()));
}
