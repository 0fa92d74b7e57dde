#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "db/btformat.h"
#include "db/btpagemap.h"
#include "db/btree.h"
#include "tests/db/bt_helper.h"

using namespace btfmt;

namespace {

std::string Key(int i) {
    char b[64];
    snprintf(b, sizeof(b), "//depot/main/dir%03d/file%06d.c", i % 97, i);
    return b;
}

const std::string Val(40, 'v');

// Rows 0..n-1 in random order in one change on a tree with a small cache.
void Fill(BTree &t, int n) {
    std::vector<int> order((size_t)n);
    for (int i = 0; i < n; i++) order[(size_t)i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    Error e;
    for (int i : order) t.Put(StrRef(Key(i)), StrRef(Val), &e);
    ASSERT_FALSE(e.Test());
}

// The cache's page map against std::map over random puts, re-puts and
// removals of few page numbers, so probe runs overlap and wrap around the
// table's end: every number is found exactly while it is in, never after
// its removal, and the walk sees each entry once.
TEST(BTreeCache, PageMapFindsWhatIsInAndNothingElse) {
    std::vector<BTNode *> nodes(400);
    for (size_t i = 0; i < nodes.size(); i++) nodes[i] = reinterpret_cast<BTNode *>(0x1000 + 16 * i);
    for (uint32_t range : {40u, 300u, 5000u}) {
        SCOPED_TRACE(range);
        std::mt19937 rng(range);
        BTPageMap m;
        std::map<uint32_t, BTNode *> want;
        for (int op = 0; op < 20000; op++) {
            uint32_t pg = rng() % range;
            if (rng() % 3 == 0) {
                BTNode *was = want.count(pg) ? want[pg] : nullptr;
                ASSERT_EQ(m.Take(pg), was) << "op " << op << " page " << pg;
                want.erase(pg);
            } else if (want.size() < 150) {
                BTNode *n = nodes[rng() % nodes.size()];
                m.Set(pg, n);
                want[pg] = n;
            }
            if (op % 97 == 0 || range == 40)
                for (uint32_t q = 0; q < std::min(range, 400u); q++) {
                    auto it = want.find(q);
                    ASSERT_EQ(m.Find(q), it == want.end() ? nullptr : it->second) << "op " << op << " page " << q;
                }
        }
        ASSERT_EQ(m.Size(), want.size());
        std::map<uint32_t, BTNode *> walked;
        m.ForEach([&](uint32_t pg, BTNode *n) { EXPECT_TRUE(walked.emplace(pg, n).second) << pg; });
        EXPECT_EQ(walked, want);
        for (auto &[pg, n] : want) EXPECT_EQ(m.Take(pg), n);
        EXPECT_EQ(m.Size(), 0u);
        for (uint32_t q = 0; q < std::min(range, 400u); q++) EXPECT_EQ(m.Find(q), nullptr);
    }
}

TEST(BTreeCache, ChangeLargerThanCacheWritesItsPagesAtCommit) {
    TempDir d;
    BTree t;
    Error e;
    t.Open(d.Path("t.db").c_str(), 0, 4096, 16, false, &e);
    ASSERT_TRUE(t.Lock(BTree::WRITE, true, &e));
    t.ClearCounters();
    Fill(t, 20000);   // hundreds of pages through a 16-page cache
    EXPECT_EQ(t.GetCounters().pagesOut, 0u);
    t.Commit(&e);
    ASSERT_FALSE(e.Test());
    uint64_t written = t.GetCounters().pagesOut;
    EXPECT_GT(written, 200u);
    t.Lock(BTree::UNLOCKED, true, &e);
    t.Close(&e);

    BTree r;
    r.Open(d.Path("t.db").c_str(), 1, 4096, 16, false, &e);
    ASSERT_TRUE(r.Lock(BTree::READ, true, &e));
    StrBuf report;
    EXPECT_EQ(r.Verify(report, &e), 0) << report.Text();
    EXPECT_EQ(r.RowCount(), 20000u);
    StrBuf v;
    for (int i = 0; i < 20000; i += 997) EXPECT_EQ(r.Get(StrRef(Key(i)), v, &e), 1) << i;
    ASSERT_FALSE(e.Test());
}

// The oldest dirty pages of a change too large to hold are written early;
// the change still commits whole, and one aborted leaves the file as it was.
TEST(BTreeCache, ChangeBeyondTheDirtyBound) {
    TempDir d;
    Error e;
    {
        BTree t;
        t.Open(d.Path("t.db").c_str(), 0, 512, 8, false, &e);
        ASSERT_TRUE(t.Lock(BTree::WRITE, true, &e));
        t.ClearCounters();
        Fill(t, 60000);   // more pages than the bound of a 512-byte-page file
        EXPECT_GT(t.GetCounters().pagesOut, 0u);
        t.Commit(&e);
        ASSERT_FALSE(e.Test());
        for (int i = 0; i < 60000; i++) t.Put(StrRef(Key(i)), StrRef("changed"), &e);
        t.Abort();
        ASSERT_FALSE(e.Test());
    }
    BTree r;
    r.Open(d.Path("t.db").c_str(), 1, 512, 8, false, &e);
    ASSERT_TRUE(r.Lock(BTree::READ, true, &e));
    StrBuf report;
    EXPECT_EQ(r.Verify(report, &e), 0) << report.Text();
    EXPECT_EQ(r.RowCount(), 60000u);
    StrBuf v;
    for (int i = 0; i < 60000; i += 1999) {
        ASSERT_EQ(r.Get(StrRef(Key(i)), v, &e), 1) << i;
        EXPECT_EQ(std::string(v.View()), Val);
    }
}

// Internal nodes outlive leaves in the cache: once they are in, a lookup
// of a key in an uncached leaf reads that leaf only.
TEST(BTreeCache, LookupReadsOnlyItsLeaf) {
    TempDir d;
    Error e;
    {
        BTree t;
        t.Open(d.Path("t.db").c_str(), 0, 4096, 64, false, &e);
        ASSERT_TRUE(t.Lock(BTree::WRITE, true, &e));
        Fill(t, 100000);
        t.Lock(BTree::UNLOCKED, true, &e);
    }
    BTree r;
    r.Open(d.Path("t.db").c_str(), 1, 4096, 64, false, &e);
    ASSERT_TRUE(r.Lock(BTree::READ, true, &e));
    std::mt19937 rng(9);
    StrBuf v;
    for (int i = 0; i < 5000; i++) r.Get(StrRef(Key((int)(rng() % 100000))), v, &e);
    r.ClearCounters();
    const int gets = 5000;
    for (int i = 0; i < gets; i++) ASSERT_EQ(r.Get(StrRef(Key((int)(rng() % 100000))), v, &e), 1);
    EXPECT_LE(r.GetCounters().pagesIn, (uint64_t)gets);
    EXPECT_GT(r.GetCounters().pagesIn, (uint64_t)gets / 2);   // the leaves do not fit
}

// A forked child that inherited a locked tree takes its own lock: it
// cannot share the parent's.
TEST(BTreeCache, ForkedChildDoesNotShareTheLock) {
    TempDir d;
    Error e;
    BTree t;
    t.Open(d.Path("t.db").c_str(), 0, 4096, 16, false, &e);
    ASSERT_TRUE(t.Lock(BTree::WRITE, true, &e));
    t.Put(StrRef("k"), StrRef("v"), &e);
    t.Commit(&e);
    ASSERT_FALSE(e.Test());
    pid_t k = fork();
    if (k == 0) {
        Error ce;
        StrBuf v;
        // Read without a lock (as a peek reader), then fail to lock.
        int got = t.Get(StrRef("k"), v, &ce);
        bool locked = t.Lock(BTree::READ, false, &ce);
        _exit(got == 1 && !locked && !ce.Test() ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(t.Locked(), BTree::WRITE);
    t.Put(StrRef("k2"), StrRef("v"), &e);
    t.Commit(&e);
    EXPECT_FALSE(e.Test());
}

// A child that inherited a tree read through the file's mapping reads
// through its own file after it reopens it.
TEST(BTreeCache, ForkedChildReadsThroughItsOwnFile) {
    TempDir d;
    Error e;
    BTree t;
    t.Open(d.Path("t.db").c_str(), 0, 4096, 16, false, &e);
    ASSERT_TRUE(t.Lock(BTree::WRITE, true, &e));
    Fill(t, 5000);
    t.Lock(BTree::UNLOCKED, true, &e);
    ASSERT_TRUE(t.Lock(BTree::READ, true, &e));
    StrBuf v;
    for (int i = 0; i < 5000; i++) ASSERT_EQ(t.Get(StrRef(Key(i)), v, &e), 1);
    t.Lock(BTree::UNLOCKED, true, &e);
    pid_t k = fork();
    if (k == 0) {
        Error ce;
        int got = 0;
        if (t.Lock(BTree::READ, true, &ce))
            for (int i = 0; i < 5000; i++) got += t.Get(StrRef(Key(i)), v, &ce);
        _exit(got == 5000 && !ce.Test() ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}   // namespace

// Each page's hash is checked once per committed state: after another
// writer's commit a page checked before is checked again, so damage done
// to it since is found.
TEST(BTreeCache, PagesAreCheckedAgainAfterAnotherWritersCommit) {
    TempDir d;
    const std::string file = d.Path("t.db");
    const int psize = 1024, rows = 2000;
    Error e;
    BTree w, r;
    w.Open(file.c_str(), 0, psize, 16, false, &e);
    ASSERT_TRUE(w.Lock(BTree::WRITE, true, &e));
    Fill(w, rows);
    w.Lock(BTree::UNLOCKED, true, &e);
    r.Open(file.c_str(), 1, psize, 16, false, &e);
    ASSERT_TRUE(r.Lock(BTree::READ, true, &e));
    StrBuf v;
    for (int i = 0; i < rows; i++) ASSERT_EQ(r.Get(StrRef(Key(i)), v, &e), 1);
    r.Lock(BTree::UNLOCKED, true, &e);

    // A row past every other: the leftmost leaf stays in the new state.
    ASSERT_TRUE(w.Lock(BTree::WRITE, true, &e));
    w.Put(StrRef("~last"), StrRef(Val), &e);
    w.Lock(BTree::UNLOCKED, true, &e);
    ASSERT_FALSE(e.Test());
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char m0[MetaBytes], m1[MetaBytes];
    ASSERT_EQ(pread(fd, m0, MetaBytes, 0), MetaBytes);
    ASSERT_EQ(pread(fd, m1, MetaBytes, psize), MetaBytes);
    uint32_t root = Get32((Get64(m1 + MetaGenAt) > Get64(m0 + MetaGenAt) ? m1 : m0) + MetaRootAt);
    std::string page((size_t)psize, '\0');
    uint32_t pg = root;
    // Down the leftmost children to the leaf.
    for (;;) {
        ASSERT_EQ(pread(fd, page.data(), page.size(), (off_t)pg * psize), psize);
        if (Get32(&page[NodeMagicAt]) == LeafMagic) break;
        pg = Get32(&page[NodeChild0At]);
    }
    page[(size_t)psize - 8] ^= 0x40;
    ASSERT_EQ(pwrite(fd, page.data(), page.size(), (off_t)pg * psize), psize);
    close(fd);

    ASSERT_TRUE(r.Lock(BTree::READ, true, &e));
    int errors = 0;
    for (int i = 0; i < rows; i++) {
        Error ge;
        r.Get(StrRef(Key(i)), v, &ge);
        errors += ge.CheckId(MsgBt::Damaged);
    }
    EXPECT_GT(errors, 0);
}

// A tree that holds the file mapped reads the state slots as the file
// has them at each lock: another writer's commits, one after another, and
// a newest slot damaged in place (the older state is read, never the
// damaged one, and the row of the damaged state is not seen).
TEST(BTreeCache, EachLockReadsTheSlotsTheFileHasNow) {
    TempDir d;
    const std::string file = d.Path("t.db");
    const int psize = 1024;
    Error e;
    BTree w, r;
    w.Open(file.c_str(), 0, psize, 16, false, &e);
    ASSERT_TRUE(w.Lock(BTree::WRITE, true, &e));
    Fill(w, 500);
    w.Lock(BTree::UNLOCKED, true, &e);
    r.Open(file.c_str(), 1, psize, 16, false, &e);
    StrBuf v;
    ASSERT_TRUE(r.Lock(BTree::READ, true, &e));
    ASSERT_EQ(r.Get(StrRef(Key(7)), v, &e), 1);   // maps the file
    r.Lock(BTree::UNLOCKED, true, &e);
    ASSERT_FALSE(e.Test());
    for (int i = 0; i < 6; i++) {
        const std::string k = "~new" + std::to_string(i);
        ASSERT_TRUE(w.Lock(BTree::WRITE, true, &e));
        w.Put(StrRef(k), StrRef(Val), &e);
        w.Lock(BTree::UNLOCKED, true, &e);
        ASSERT_TRUE(r.Lock(BTree::READ, true, &e));
        EXPECT_EQ(r.Get(StrRef(k), v, &e), 1) << k;
        EXPECT_EQ(r.RowCount(), 501u + (unsigned)i);
        r.Lock(BTree::UNLOCKED, true, &e);
        ASSERT_FALSE(e.Test());
    }
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char m[2][MetaBytes];
    ASSERT_EQ(pread(fd, m[0], MetaBytes, 0), MetaBytes);
    ASSERT_EQ(pread(fd, m[1], MetaBytes, psize), MetaBytes);
    int newest = Get64(m[1] + MetaGenAt) > Get64(m[0] + MetaGenAt) ? 1 : 0;
    m[newest][MetaRowsAt] ^= 1;
    ASSERT_EQ(pwrite(fd, m[newest], MetaBytes, newest ? psize : 0), MetaBytes);
    close(fd);
    ASSERT_TRUE(r.Lock(BTree::READ, true, &e));
    EXPECT_EQ(r.RowCount(), 505u);
    EXPECT_EQ(r.Get(StrRef("~new5"), v, &e), 0);
    EXPECT_EQ(r.Get(StrRef("~new4"), v, &e), 1);
    EXPECT_FALSE(e.Test());
}
