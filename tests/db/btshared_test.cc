// The shared page cache of the tables every environment of a process
// opens: coherent whoever writes the file, shared by environments and
// forked processes, and never a shared lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/env.h"
#include "db/lockset.h"
#include "tests/db/bt_helper.h"

namespace {

// The test tables with "plain" kept in a shared cache of `pages` pages.
struct SharedTables : TestTables {
    explicit SharedTables(int pages) { list[1].sharedPages = pages; }
};

std::string Pad(int n) { return std::string((size_t)n, 'x'); }

// Reads key's counter (0 when missing) and stores it plus one, padded so
// that the rows spread over many pages.
bool Bump(DbTable *t, const std::string &key, Error *e) {
    PlainRow r;
    r.key.Set(key.c_str());
    int n = 0;
    if (t->Get(&r, e)) n = atoi(r.val.Text());
    if (e->Test()) return false;
    r.val.Set((std::to_string(n + 1) + " " + Pad(300)).c_str());
    t->Put(&r, e);
    return !e->Test();
}

// Increments random counters under write locks; 0 when all went well.
int Incrementer(const TestTables &tt, const std::string &root, DbShared *shared, int rounds, unsigned seed) {
    DbEnv env(tt.list, root.c_str(), shared);
    std::mt19937 rng(seed);
    for (int i = 0; i < rounds; i++) {
        DbLockSet ls(&env);
        DbTable *t = ls.GetDb(1, DbLockSet::WRITE);
        Error e;
        if (!ls.Lock(&e, 2)) return 1;
        for (int k = 0; k < 3; k++)
            if (!Bump(t, "k" + std::to_string(rng() % 150), &e)) return 2;
        ls.UnlockAll();
        usleep(rng() % 500);   // let the others in
    }
    return 0;
}

int64_t Total(DbEnv &env) {
    int64_t sum = 0;
    for (auto &[k, v] : ReadPlain(env, 1)) sum += atoi(v.c_str());
    return sum;
}

}   // namespace

// Writers, most sharing the cache made first and one with none, take
// turns at read-modify-write on the same rows, as forked processes and as
// threads with their own environments. A stale shared page would lose an
// increment (or damage the file); the sum shows none was lost, and the
// writers did read pages from the cache.
TEST(SharedCache, WritersLoseNothing) {
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "threads" : "processes");
        SharedTables tt(16);
        TempDir dir;
        DbShared shared;
        DbEnv env(tt.list, dir.dir.c_str(), &shared);
        Error e;
        DbTable *t = env.GetTable(1, &e);
        ASSERT_FALSE(e.Test());
        BTSharedCache *cache = t->Tree().Shared();
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(cache->Pages(), 16);

        const int writers = 4, rounds = 30;
        auto run = [&](int p) {
            return Incrementer(tt, dir.dir, p == 0 ? nullptr : &shared, rounds, 77u + (unsigned)p);
        };
        if (threads) {
            std::vector<int> rc(writers, -1);
            std::vector<std::thread> ts;
            for (int p = 0; p < writers; p++) ts.emplace_back([&, p] { rc[(size_t)p] = run(p); });
            for (auto &th : ts) th.join();
            for (int r : rc) EXPECT_EQ(r, 0);
        } else {
            std::vector<pid_t> kids;
            for (int p = 0; p < writers; p++) {
                pid_t k = fork();
                if (k == 0) _exit(run(p));
                kids.push_back(k);
            }
            for (pid_t k : kids) {
                int st = 0;
                waitpid(k, &st, 0);
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
            }
        }
        EXPECT_EQ(Total(env), (int64_t)writers * rounds * 3);
        BTSharedCache::Stats st = cache->GetStats();
        EXPECT_GT(st.hits, 50u) << st.hits;
        // The writer without the cache made the others start over.
        EXPECT_GT(st.resets, 0u);

        DbLockSet ls(&env);
        DbTable *vt = ls.GetDb(1, DbLockSet::READ);
        ASSERT_TRUE(ls.Lock(&e, 2));
        StrBuf report;
        EXPECT_EQ(vt->VerifyFile(report, &e), 0) << report.Text();
        EXPECT_GT(vt->RowCount(), 100u);
    }
}

// Two environments of one process share the pages but not the lock: one
// holding the write lock keeps the other out, and the other then reads
// the rows from the shared pages without reading the file. A writer of
// either kind (sharing the cache or not) is seen by the next reader.
TEST(SharedCache, EnvironmentsShareThePagesNotTheLock) {
    SharedTables tt(64);
    TempDir dir;
    DbShared shared;
    DbEnv a(tt.list, dir.dir.c_str(), &shared);
    DbEnv b(tt.list, dir.dir.c_str(), &shared);
    Error e;
    {
        DbLockSet wa(&a);
        DbTable *t = wa.GetDb(1, DbLockSet::WRITE);
        ASSERT_TRUE(wa.Lock(&e, 2));
        for (int i = 0; i < 200; i++) ASSERT_TRUE(Bump(t, "k" + std::to_string(i), &e));
        DbLockSet rb(&b);
        rb.GetDb(1, DbLockSet::READ);
        EXPECT_EQ(rb.Lock(&e, 1), 0);
        EXPECT_FALSE(e.Test());
    }
    DbTable *tb = b.GetTable(1, &e);
    tb->ClearStats();
    EXPECT_EQ(Total(b), 200);
    EXPECT_EQ(tb->Tree().GetCounters().pagesIn, 0u);
    EXPECT_GT(tb->Tree().GetCounters().pagesCached, 0u);

    struct Case {
        const char *name;
        DbShared *shared;
    };
    const Case cases[] = {{"writer sharing the cache", &shared}, {"writer without it", nullptr}};
    int64_t want = 200;
    for (const Case &c : cases) {
        DbEnv w(tt.list, dir.dir.c_str(), c.shared);
        ASSERT_EQ(Incrementer(tt, dir.dir, c.shared, 5, 3), 0) << c.name;
        want += 15;
        EXPECT_EQ(Total(b), want) << c.name;
        EXPECT_EQ(Total(a), want) << c.name;
    }
}

// A file removed and made again reaches the same generation with other
// rows (and perhaps the same inode): the cached pages of the old file are
// not taken for the new one's.
TEST(SharedCache, NewFileOfTheSameName) {
    SharedTables tt(64);
    TempDir dir;
    DbShared shared;
    DbEnv a(tt.list, dir.dir.c_str(), &shared);
    auto fill = [&](DbEnv &env, const char *val) {
        DbLockSet ls(&env);
        DbTable *t = ls.GetDb(1, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e, 2));
        for (int i = 0; i < 100; i++) {
            PlainRow r;
            r.key.Set(("k" + std::to_string(i)).c_str());
            r.val.Set(val);
            t->Put(&r, &e);
        }
        ASSERT_FALSE(e.Test());
    };
    fill(a, "old");
    ASSERT_EQ(ReadPlain(a, 1).begin()->second, "old");
    uint64_t gen = a.GetTable(1, nullptr)->Generation();
    Error e;
    a.GetTable(1, &e)->Remove(&e);
    ASSERT_FALSE(e.Test());
    {
        DbEnv other(tt.list, dir.dir.c_str());
        fill(other, "new");
        ASSERT_EQ(other.GetTable(1, &e)->Generation(), gen);
    }
    auto rows = ReadPlain(a, 1);
    ASSERT_EQ(rows.size(), 100u);
    for (auto &[k, v] : rows) EXPECT_EQ(v, "new") << k;
}

// A process killed while it holds the cache's mutex, perhaps halfway
// through copying a page, neither blocks the others nor leaves them a
// half-copied page: the next user empties the cache.
TEST(SharedCache, HolderKilledMidCopy) {
    const int psize = 65536;
    Error e;
    auto cache = BTSharedCache::Make(8, psize, &e);
    ASSERT_NE(cache, nullptr);
    BTSharedCache::Ident id;
    id.fileId = 42;
    std::string page;
    std::mt19937 rng(5);
    for (int round = 0; round < 20; round++) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t k = fork();
        if (k == 0) {
            std::string fill((size_t)psize, 'a');
            if (write(ready[1], "r", 1) != 1) _exit(1);
            for (unsigned i = 0;; i++) {
                std::fill(fill.begin(), fill.end(), (char)('a' + i % 26));
                cache->Put(id, 1, 2 + i % 8, fill.data());
            }
        }
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        close(ready[1]);
        usleep(500 + rng() % 3000);
        kill(k, SIGKILL);
        waitpid(k, nullptr, 0);
        for (uint32_t p = 2; p < 10; p++) {
            if (!cache->Get(id, 1, p, page)) continue;
            ASSERT_EQ(page.size(), (size_t)psize);
            EXPECT_EQ(page.find_first_not_of(page[0]), std::string::npos) << "page " << p << " round " << round;
        }
    }
    EXPECT_GT(cache->GetStats().resets, 1u);
}
