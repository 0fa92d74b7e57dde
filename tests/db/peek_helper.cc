// Lockless peek scans against a writer process (shared by the fast and
// slow suites).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>

#include "db/env.h"
#include "db/lockset.h"
#include "tests/db/bt_helper.h"

namespace {

// Zero padding makes byte order match numeric order and every key below 100,000 seven characters
// long: 42 gives "s/00042". PeekStress tells stable rows from the writer's longer keys by that
// length.
std::string StableKey(int i) {
    char b[32];
    snprintf(b, sizeof(b), "s/%05d", i);
    return b;
}

// Inserts and deletes `ops` rows between the stable ones, in lock sets of
// a few dozen changes, with values long enough to split and merge pages.
void Writer(const TestTables &tt, const std::string &root, int ops) {
    DbEnv env(tt.list, root.c_str());
    // The fixed seed gives the same sequence of changes on each run.
    std::mt19937 rng(11);
    std::vector<std::string> live;
    int done = 0;
    while (done < ops) {
        DbLockSet ls(&env);
        DbTable *t = ls.GetDb(1, DbLockSet::WRITE);
        Error e;
        // _exit ends the forked child without running the parent's exit handlers; codes 3 and 4
        // tell a failed lock from a failed change.
        if (!ls.Lock(&e, 2)) _exit(3);
        for (int i = 0; i < 100 && done < ops; i++, done++) {
            PlainRow r;
            // Until 2000 rows are live each change is an insert, afterwards about half are.
            // Deletes pick from live alone, so they never name a stable key.
            if (live.size() < 2000 || rng() % 2) {
                char b[40];
                snprintf(b, sizeof(b), "s/%05u/x%u", (unsigned)(rng() % 2000), (unsigned)rng());
                r.key.Set(b);
                r.val.Set(std::string(20 + rng() % 200, 'v').c_str());
                t->Put(&r, &e);
                live.push_back(b);
            } else {
                size_t k = rng() % live.size();
                r.key.Set(live[k].c_str());
                t->Delete(&r, &e);
                // Filling the gap with the last entry avoids shifting the vector; its order
                // doesn't matter.
                live[k] = live.back();
                live.pop_back();
            }
            if (e.Test()) _exit(4);
        }
    }
}

}   // namespace

void PeekStress(int ops) {
    TestTables tt;
    TempDir dir;
    const int stable = 2000;
    {
        // This environment and its lock set end with the block, before the fork, so the child
        // inherits neither.
        DbEnv env(tt.list, dir.dir.c_str());
        DbLockSet ls(&env);
        DbTable *t = ls.GetDb(1, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        for (int i = 0; i < stable; i++) {
            PlainRow r;
            r.key.Set(StableKey(i).c_str());
            r.val.Set("stable");
            t->Put(&r, &e);
        }
        ASSERT_FALSE(e.Test());
    }
    pid_t w = fork();
    if (w == 0) {
        Writer(tt, dir.dir, ops);
        _exit(0);
    }
    DbEnv env(tt.list, dir.dir.c_str());
    env.SetPeeking(2);
    int scans = 0;
    int st = 0;
    for (;;) {
        // Polled before the scan, so the pass that notices the exit still reads the tables after
        // the writer's last change.
        bool writerDone = waitpid(w, &st, WNOHANG) == w;
        DbLockSet ls(&env);
        DbTable *t = ls.GetDb(1, DbLockSet::PEEK);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        EXPECT_EQ(t->Tree().Locked(), 0);   // no file lock taken
        DbCursor c(t);
        c.Position(nullptr);
        PlainRow r;
        std::string last;
        int seen = 0;
        while (c.Next(&r, &e)) {
            std::string k(r.key.View());
            // Strict order rules out repeated rows as well as misplaced ones.
            ASSERT_TRUE(last.empty() || last < k) << last << " then " << k;
            // The writer's keys have at least ten characters, as in "s/00042/x7". seen doubles as
            // the next expected index, so a gap fails at once; the count after the loop catches a
            // missing tail.
            if (k.size() == 7) {
                ASSERT_EQ(k, StableKey(seen)) << "stable row missing";
                seen++;
            }
            last = k;
        }
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(seen, stable);
        // Lookups of stable rows never miss either.
        PlainRow g;
        g.key.Set(StableKey(scans % stable).c_str());
        EXPECT_EQ(t->Get(&g, &e), 1);
        scans++;
        if (writerDone && scans >= 2) break;
    }
    // A writer killed by a signal fails here, one that stopped with 3 or 4 on the next line.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}
