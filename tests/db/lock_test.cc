#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "db/env.h"
#include "db/keepalive.h"
#include "db/lockset.h"
#include "tests/db/bt_helper.h"

namespace {

// Runs fn in a child process; returns its exit status.
template <class F>
int InChild(F fn) {
    pid_t p = fork();
    if (p == 0) _exit(fn());
    int st = 0;
    waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

// Exit codes: 10 + the lock result, 20 + the probe, 1 on an error.
int TryLockTable(const TestTables &tt, const std::string &root, int table, DbLockSet::Mode mode, int how) {
    DbEnv env(tt.list, root.c_str());
    DbLockSet ls(&env);
    ls.GetDb(table, mode);
    Error e;
    int ok = ls.Lock(&e, how);
    return e.Test() ? 1 : 10 + ok;
}

int TryLock(const TestTables &tt, const std::string &root, DbLockSet::Mode mode, int how) {
    return TryLockTable(tt, root, 1, mode, how);
}

int Probe(const TestTables &tt, const std::string &root) {
    DbEnv env(tt.list, root.c_str());
    DbLockSet ls(&env);
    Error e;
    int s = static_cast<int>(ls.LockState(1, &e));
    return e.Test() ? 1 : 20 + s;
}

}   // namespace

// A read lock held by this process: a non-blocking writer gets 0 without
// error, another reader gets in, and a third process probes "read". A
// blocking writer waits until the read lock goes, and then probes "write".
TEST(Lock, AcrossProcesses) {
    TestTables tt;
    TempDir dir;
    DbEnv env(tt.list, dir.dir.c_str());
    auto reader = std::make_unique<DbLockSet>(&env);
    reader->GetDb(1, DbLockSet::READ);
    Error e;
    ASSERT_TRUE(reader->Lock(&e));
    EXPECT_EQ(InChild([&] { return TryLock(tt, dir.dir, DbLockSet::WRITE, 1); }), 10);
    EXPECT_EQ(InChild([&] { return TryLock(tt, dir.dir, DbLockSet::READ, 1); }), 11);
    EXPECT_EQ(InChild([&] { return Probe(tt, dir.dir); }), 22);
    std::string file = dir.Path("db.plain");
    EXPECT_NE(system(("flock -n -x " + file + " true").c_str()), 0);
    EXPECT_EQ(system(("flock -n -s " + file + " true").c_str()), 0);

    // A blocking writer in a child: it reports through a pipe once in.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t w = fork();
    if (w == 0) {
        close(fds[0]);
        DbEnv cenv(tt.list, dir.dir.c_str());
        DbLockSet ls(&cenv);
        ls.GetDb(1, DbLockSet::WRITE);
        Error ce;
        int ok = ls.Lock(&ce, 2);
        char c = ok && !ce.Test() ? 'W' : 'E';
        if (write(fds[1], &c, 1) != 1) _exit(2);
        if (read(go[0], &c, 1) != 1) _exit(3);   // hold until told
        _exit(0);
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char c = 0;
    // Still blocked: nothing to read yet.
    fd_set rs;
    FD_ZERO(&rs);
    FD_SET(fds[0], &rs);
    struct timeval tv = {0, 0};
    EXPECT_EQ(select(fds[0] + 1, &rs, nullptr, nullptr, &tv), 0);
    reader.reset();   // the read lock goes
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'W');
    EXPECT_EQ(InChild([&] { return Probe(tt, dir.dir); }), 23);
    DbLockSet mine(&env);
    EXPECT_EQ(mine.LockState(1, &e), DbLockSet::WRITE);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    int st;
    waitpid(w, &st, 0);
    EXPECT_EQ(InChild([&] { return Probe(tt, dir.dir); }), 20);
    close(fds[0]);
    close(go[0]);
    close(go[1]);
}

// Nested sets count tables already held; a stronger mode or a table before
// one held is refused with the locking-failure texts; early release.
TEST(Lock, NestingUpgradeAndOrder) {
    TestTables tt;
    TempDir dir;
    DbEnv env(tt.list, dir.dir.c_str());
    Error e;
    DbLockSet outer(&env);
    outer.GetDb(1, DbLockSet::WRITE);
    ASSERT_TRUE(outer.Lock(&e));
    {
        DbLockSet inner(&env);
        inner.GetDb(1, DbLockSet::READ);
        ASSERT_TRUE(inner.Lock(&e));
        EXPECT_FALSE(e.Test());
    }
    // The inner set's end leaves the outer lock in place.
    EXPECT_EQ(InChild([&] { return Probe(tt, dir.dir); }), 23);

    DbLockSet r1(&env);
    DbEnv env2(tt.list, dir.dir.c_str());
    DbLockSet a(&env2);
    a.GetDb(0, DbLockSet::READ);
    ASSERT_TRUE(a.Lock(&e));
    DbLockSet b(&env2);
    b.GetDb(0, DbLockSet::WRITE);
    EXPECT_FALSE(b.Lock(&e));
    StrBuf msg;
    e.Fmt(msg, Error::EF_PLAIN);
    EXPECT_EQ(std::string(msg.View()), "Locking failure: no upgrading db.mixed's lock!");
    e.Clear();

    outer.Release(1);
    EXPECT_EQ(InChild([&] { return Probe(tt, dir.dir); }), 20);

    DbEnv env3(tt.list, dir.dir.c_str());
    DbLockSet c(&env3);
    c.GetDb(1, DbLockSet::READ);
    ASSERT_TRUE(c.Lock(&e));
    c.GetDb(0, DbLockSet::READ);   // extended with a table before the one held
    EXPECT_FALSE(c.Lock(&e));
    msg.Clear();
    e.Fmt(msg, Error::EF_PLAIN);
    EXPECT_EQ(std::string(msg.View()), "Locking failure: db.mixed locked after db.plain!");
}

// The table order holds across the sets of one environment: while an
// outer set holds the second table, an inner set may not lock the first
// (another process taking both in order would deadlock with it), whatever
// the mode, but a lockless peek of it is fine, and so is a table after.
TEST(Lock, InnerSetKeepsTheOrderOfTablesHeldByOuterSets) {
    TestTables tt;
    TempDir dir;
    struct Case {
        int peeking;
        DbLockSet::Mode innerMode;
        bool refused;
    } cases[] = {
        {2, DbLockSet::READ, true},
        {2, DbLockSet::WRITE, true},
        {0, DbLockSet::PEEK, true},   // served as a read lock
        {2, DbLockSet::PEEK, false},
    };
    for (const Case &c : cases) {
        DbEnv env(tt.list, dir.dir.c_str());
        env.SetPeeking(c.peeking);
        Error e;
        DbLockSet outer(&env);
        outer.GetDb(1, DbLockSet::READ);
        ASSERT_TRUE(outer.Lock(&e));
        DbLockSet inner(&env);
        inner.GetDb(0, c.innerMode);
        EXPECT_EQ(inner.Lock(&e), c.refused ? 0 : 1) << c.peeking << " " << (int)c.innerMode;
        StrBuf msg;
        e.Fmt(msg, Error::EF_PLAIN);
        EXPECT_EQ(std::string(msg.View()), c.refused ? "Locking failure: db.mixed locked after db.plain!" : "");
        EXPECT_EQ(e.GetSeverity(), c.refused ? E_FATAL : E_EMPTY);
        // The refused set took nothing: another process may lock table 0.
        if (c.refused) {
            EXPECT_EQ(InChild([&] { return TryLockTable(tt, dir.dir, 0, DbLockSet::WRITE, 1); }), 11);
        }
    }
    // A table after the one held, in an inner set, is in order.
    DbEnv env(tt.list, dir.dir.c_str());
    Error e;
    DbLockSet outer(&env);
    outer.GetDb(0, DbLockSet::WRITE);
    ASSERT_TRUE(outer.Lock(&e));
    DbLockSet inner(&env);
    inner.GetDb(1, DbLockSet::WRITE);
    EXPECT_TRUE(inner.Lock(&e));
    EXPECT_FALSE(e.Test());
}

// how 0 waits its turn through the try rounds: it gets the locks once the
// holder lets go.
TEST(Lock, TryRoundsThenWait) {
    TestTables tt;
    TempDir dir;
    DbEnv env(tt.list, dir.dir.c_str());
    Error e;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t h = fork();
    if (h == 0) {
        DbEnv cenv(tt.list, dir.dir.c_str());
        DbLockSet ls(&cenv);
        ls.GetDb(1, DbLockSet::WRITE);
        Error ce;
        ls.Lock(&ce, 2);
        if (write(fds[1], "x", 1) != 1) _exit(2);
        usleep(500000);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    DbLockSet ls(&env);
    ls.GetDb(0, DbLockSet::WRITE);
    ls.GetDb(1, DbLockSet::WRITE);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(ls.Lock(&e, 0));
    EXPECT_FALSE(e.Test());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
    int st;
    waitpid(h, &st, 0);
    close(fds[0]);
    close(fds[1]);
}

// Two environments in one process exclude each other as two processes do
// (each thread of a threaded server has its own environment).
TEST(Lock, ThreadsWithTheirOwnEnvironments) {
    TestTables tt;
    TempDir dir;
    DbEnv env1(tt.list, dir.dir.c_str());
    DbLockSet w(&env1);
    w.GetDb(1, DbLockSet::WRITE);
    Error e;
    ASSERT_TRUE(w.Lock(&e));
    int got = -1;
    std::thread other([&] {
        DbEnv env2(tt.list, dir.dir.c_str());
        DbLockSet r(&env2);
        r.GetDb(1, DbLockSet::READ);
        Error te;
        got = r.Lock(&te, 1) + (te.Test() ? 10 : 0);
    });
    other.join();
    EXPECT_EQ(got, 0);
}

// A lock wait polls the caller's keep-alive, which can end it.
TEST(Lock, WaitEndsWhenTheCallerSaysStop) {
    TestTables tt;
    TempDir dir;
    TableHolder holder;
    ASSERT_TRUE(holder.Start(tt, dir.dir, 1, DbLockSet::WRITE));
    DbEnv env(tt.list, dir.dir.c_str());
    ExpectLockWaitStopped(env, 1);
    EXPECT_TRUE(holder.Release());
}

// Two writer processes taking turns on one table: each sees the other's
// commits (no stale cached pages), and the file stays whole.
TEST(Lock, WritersTakingTurns) {
    TestTables tt;
    TempDir dir;
    auto model = [](int who) {
        std::map<std::string, std::string> m;
        for (int set = 0; set < 150; set++)
            for (int i = 0; i < 6; i++) {
                std::string k = "w" + std::to_string(who) + "/" + std::to_string((set * 7 + i * 13) % 300);
                if (i == 5) m.erase(k);
                else m[k] = std::string(50 + (set * i) % 400, (char)('a' + who));
            }
        return m;
    };
    pid_t kids[2];
    for (int who = 0; who < 2; who++) {
        kids[who] = fork();
        if (kids[who] == 0) {
            DbEnv env(tt.list, dir.dir.c_str());
            for (int set = 0; set < 150; set++) {
                DbLockSet ls(&env);
                DbTable *t = ls.GetDb(1, DbLockSet::WRITE);
                Error e;
                if (!ls.Lock(&e, 2)) _exit(2);
                for (int i = 0; i < 6; i++) {
                    PlainRow r;
                    std::string k = "w" + std::to_string(who) + "/" + std::to_string((set * 7 + i * 13) % 300);
                    r.key.Set(k.c_str());
                    r.val.Set(std::string(50 + (set * i) % 400, (char)('a' + who)).c_str());
                    if (i == 5) t->Delete(&r, &e);
                    else t->Put(&r, &e);
                }
                if (e.Test()) _exit(3);
            }
            _exit(0);
        }
    }
    for (pid_t k : kids) {
        int st;
        waitpid(k, &st, 0);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0);
    }
    DbEnv env(tt.list, dir.dir.c_str());
    auto rows = ReadPlain(env, 1);
    auto want = model(0);
    auto m1 = model(1);
    want.insert(m1.begin(), m1.end());
    EXPECT_EQ(rows, want);
    DbLockSet ls(&env);
    DbTable *t = ls.GetDb(1, DbLockSet::READ);
    Error e;
    ASSERT_TRUE(ls.Lock(&e));
    StrBuf report;
    EXPECT_EQ(t->VerifyFile(report, &e), 0) << report.Text();
}
