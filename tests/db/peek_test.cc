#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "db/env.h"
#include "db/lockset.h"
#include "tests/db/bt_helper.h"

// A writer process inserts and deletes while this process scans with peek
// locks: no error, keys strictly increasing in every scan, and every row
// present throughout is seen in every scan (100,000 changes in the slow
// suite).
TEST(Peek, ScannerSeesConsistentRowsWhileWriterRuns) { PeekStress(20000); }

// Pages a peek reader keeps between lookups belong to one committed state:
// every commit of another environment is seen by the next peek, on a page
// the reader had already read, whether the row changed, went or came.
TEST(Peek, KeptPagesNeverHideALaterCommit) {
    TestTables tt;
    TempDir dir;
    DbEnv writer(tt.list, dir.dir.c_str()), reader(tt.list, dir.dir.c_str());
    reader.SetPeeking(2);
    auto put = [&](int from, int to, const char *val) {
        DbLockSet ls(&writer);
        DbTable *t = ls.GetDb(1, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        for (int i = from; i < to; i++) {
            PlainRow r;
            char k[32];
            snprintf(k, sizeof(k), "k/%06d", i);
            r.key.Set(k);
            r.val.Set(val);
            if (*val) t->Put(&r, &e);
            else t->Delete(&r, &e);
        }
        ASSERT_FALSE(e.Test());
    };
    auto peek = [&](int i) {
        DbLockSet ls(&reader);
        DbTable *t = ls.GetDb(1, DbLockSet::PEEK);
        Error e;
        EXPECT_TRUE(ls.Lock(&e));
        PlainRow r;
        char k[32];
        snprintf(k, sizeof(k), "k/%06d", i);
        r.key.Set(k);
        const int got = t->Get(&r, &e);
        EXPECT_FALSE(e.Test());
        return got ? std::string(r.val.View()) : std::string("(none)");
    };
    // Enough rows for inner pages, and every lookup twice so each page is
    // kept before the next commit.
    put(0, 20000, "one");
    for (int i = 0; i < 20000; i += 97) ASSERT_EQ(peek(i), "one");
    put(5000, 5001, "two");
    EXPECT_EQ(peek(5000), "two");
    EXPECT_EQ(peek(4999), "one");
    put(5000, 5001, "");
    EXPECT_EQ(peek(5000), "(none)");
    // Many pages rewritten and freed pages reused under the kept ones.
    put(0, 20000, std::string(150, 'x').c_str());
    for (int i = 0; i < 20000; i += 97) ASSERT_EQ(peek(i), std::string(150, 'x')) << i;
    put(20000, 30000, "new");
    EXPECT_EQ(peek(29999), "new");
    EXPECT_EQ(peek(5000), std::string(150, 'x'));
}
