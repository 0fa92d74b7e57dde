#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "db/btfile.h"
#include "db/btree.h"
#include "tests/db/bt_helper.h"
#include "tests/db/btfault_helper.h"

namespace {

std::string RandKey(std::mt19937 &rng) {
    static const char al[] = "abcdefghij/.";
    int len = 1 + (int)(rng() % 40);
    if (rng() % 200 == 0) len = 600 + (int)(rng() % 2500);   // longer than a page
    std::string k;
    for (int i = 0; i < len; i++) k += al[rng() % (sizeof(al) - 1)];
    return k;
}

std::string RandData(std::mt19937 &rng) {
    int len = (int)(rng() % 30);
    if (rng() % 100 == 0) len = 1000 + (int)(rng() % 3000);
    return std::string((size_t)len, (char)('A' + rng() % 26));
}

void ExpectSame(BTree &t, const std::map<std::string, std::string> &m) {
    Error e;
    BTCursor c(&t);
    c.Position(nullptr);
    StrBuf k, d;
    auto it = m.begin();
    while (c.Next(k, d, &e)) {
        ASSERT_NE(it, m.end()) << "extra row " << k.Text();
        ASSERT_EQ(std::string(k.View()), it->first);
        ASSERT_EQ(std::string(d.View()), it->second);
        ++it;
    }
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(it, m.end());
    ASSERT_EQ(t.RowCount(), m.size());
}

}   // namespace

class BTreeModel : public ::testing::TestWithParam<bool> {};

// Random puts, deletes, lookups and scans on small pages agree with an
// ordered map, across commits, aborts and reopens; Verify finds nothing.
// Also over page files that give every read in two or more pieces.
TEST_P(BTreeModel, AgreesWithOrderedMap) {
    TempDir dir;
    std::string file = dir.Path("db.model");
    std::mt19937 rng(7);
    std::map<std::string, std::string> m;
    BTFaultFiles shortReads;
    shortReads.shortReads = true;
    BTFiles *files = GetParam() ? &shortReads : BTFiles::Posix();
    for (int round = 0; round < 12; round++) {
        BTree t;
        t.SetFiles(files);
        Error e;
        t.Open(file.c_str(), 0, 512, 8, false, &e);
        ASSERT_FALSE(e.Test());
        ASSERT_TRUE(t.Lock(BTree::WRITE, true, &e));
        ExpectSame(t, m);
        for (int op = 0; op < 1500; op++) {
            int what = (int)(rng() % 10);
            std::string k = RandKey(rng);
            if (what < 8 && !m.empty() && rng() % 3 == 0) {
                // Often an existing key.
                auto it = m.lower_bound(k);
                k = it == m.end() ? m.begin()->first : it->first;
            }
            if (what < 5) {
                std::string d = RandData(rng);
                int rep = t.Put(StrRef(k), StrRef(d), &e);
                ASSERT_EQ(rep, (int)m.count(k));
                m[k] = d;
            } else if (what < 8) {
                ASSERT_EQ(t.Delete(StrRef(k), &e), (int)m.erase(k));
            } else if (what < 9) {
                StrBuf d;
                int f = t.Get(StrRef(k), d, &e);
                ASSERT_EQ(f, (int)m.count(k));
                if (f) { ASSERT_EQ(std::string(d.View()), m[k]); }
            } else {
                // A scan from a random point.
                BTCursor c(&t);
                StrRef from(k);
                c.Position(&from);
                auto it = m.lower_bound(k);
                StrBuf ck, cd;
                for (int n = 0; n < 20 && c.Next(ck, cd, &e); n++, ++it) {
                    ASSERT_NE(it, m.end());
                    ASSERT_EQ(std::string(ck.View()), it->first);
                }
            }
            ASSERT_FALSE(e.Test()) << op << " " << [&] {
                StrBuf msg;
                e.Fmt(msg, Error::EF_PLAIN);
                return std::string(msg.View());
            }();
            if (op % 400 == 399) {
                t.Commit(&e);
                ASSERT_FALSE(e.Test());
            }
        }
        ExpectSame(t, m);
        StrBuf report;
        ASSERT_EQ(t.Verify(report, &e), 0) << report.Text();
        ASSERT_TRUE(t.Lock(BTree::UNLOCKED, true, &e));
        ASSERT_FALSE(e.Test());
    }
    // Deleting everything leaves an empty tree.
    BTree t;
    t.SetFiles(files);
    Error e;
    t.Open(file.c_str(), 1, 512, 8, false, &e);
    t.Lock(BTree::WRITE, true, &e);
    for (auto &kv : m) ASSERT_EQ(t.Delete(StrRef(kv.first), &e), 1);
    m.clear();
    ExpectSame(t, m);
    t.Lock(BTree::UNLOCKED, true, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(t.Checksum(), 0u);
    if (GetParam()) { EXPECT_GT(shortReads.reads.load(), 0); }
}

INSTANTIATE_TEST_SUITE_P(Files, BTreeModel, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "ShortReads" : "System"; });

// An aborted change leaves the committed rows and the unlock count alone.
TEST(BTree, AbortKeepsCommittedState) {
    TempDir dir;
    std::string file = dir.Path("db.abort");
    BTree t;
    Error e;
    t.Open(file.c_str(), 0, 8192, 96, false, &e);
    t.Lock(BTree::WRITE, true, &e);
    t.Put(StrRef("a"), StrRef("1"), &e);
    t.Commit(&e);
    t.Put(StrRef("b"), StrRef("2"), &e);
    t.Delete(StrRef("a"), &e);
    t.Abort();
    StrBuf d;
    EXPECT_EQ(t.Get(StrRef("a"), d, &e), 1);
    EXPECT_EQ(t.Get(StrRef("b"), d, &e), 0);
    EXPECT_EQ(t.UnlockCount(), 0u);
    ASSERT_FALSE(e.Test());
}

// The free list goes into pages already free: small commits leave the
// file and the free list as they are, with large pages and with small
// pages whose free list spans several after a large delete.
TEST(BTree, SmallCommitsKeepFileAndFreeListSize) {
    struct Case {
        const char *name;
        int pageSize, rows, keepEvery;
    } cases[] = {{"8 KB pages", 8192, 300, 0}, {"1 KB pages after a large delete", 1024, 40000, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        BTree t;
        Error e;
        t.Open(dir.Path("db.free").c_str(), 0, c.pageSize, 96, false, &e);
        ASSERT_TRUE(t.Lock(BTree::WRITE, true, &e));
        auto key = [](int i) {
            char k[16];
            snprintf(k, sizeof(k), "k%07d", i);
            return std::string(k);
        };
        for (int i = 0; i < c.rows; i++) t.Put(StrRef(key(i)), StrRef("value of the row"), &e);
        t.Commit(&e);
        if (c.keepEvery) {
            for (int i = 0; i < c.rows; i++)
                if (i % c.keepEvery) t.Delete(StrRef(key(i)), &e);
            t.Commit(&e);
            EXPECT_GT(t.FreeCount() * 4u, 2u * (uint32_t)c.pageSize) << "the free list spans several pages";
        }
        ASSERT_FALSE(e.Test());
        auto small = [&](int n) {
            std::string v = "small change " + std::to_string(n);
            t.Put(StrRef(key(n % 50 * (c.keepEvery ? c.keepEvery : 1))), StrRef(v), &e);
            t.Commit(&e);
        };
        // The list's pages alternate between two runs from the third on.
        for (int n = 0; n < 3; n++) small(n);
        uint64_t size = t.FileSize();
        uint32_t free = t.FreeCount();
        for (int n = 3; n < 503; n++) {
            small(n);
            ASSERT_FALSE(e.Test());
            ASSERT_EQ(t.FileSize(), size) << "after " << n - 2 << " small commits";
            ASSERT_EQ(t.FreeCount(), free) << "after " << n - 2 << " small commits";
        }
        StrBuf report;
        EXPECT_EQ(t.Verify(report, &e), 0) << report.Text();
    }
}

// The checksum depends on the rows only; the change value moves with
// every committed change.
TEST(BTree, ChecksumFollowsContentNotHistory) {
    TempDir dir;
    Error e;
    BTree a, b;
    a.Open(dir.Path("db.a").c_str(), 0, 1024, 16, false, &e);
    b.Open(dir.Path("db.b").c_str(), 0, 1024, 16, false, &e);
    a.Lock(BTree::WRITE, true, &e);
    b.Lock(BTree::WRITE, true, &e);
    uint32_t change0 = a.ChangeValue();
    for (int i = 0; i < 500; i++) a.Put(StrRef(std::to_string(i)), StrRef("x"), &e);
    for (int i = 999; i >= 0; i--) b.Put(StrRef(std::to_string(i)), StrRef(i % 2 ? "y" : "x"), &e);
    for (int i = 500; i < 1000; i++) b.Delete(StrRef(std::to_string(i)), &e);
    for (int i = 0; i < 500; i++) b.Put(StrRef(std::to_string(i)), StrRef("x"), &e);
    a.Commit(&e);
    b.Commit(&e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(a.Checksum(), b.Checksum());
    EXPECT_NE(a.ChangeValue(), change0);
    b.Put(StrRef("7"), StrRef("z"), &e);
    b.Commit(&e);
    EXPECT_NE(a.Checksum(), b.Checksum());
}

TEST(BTree, KeyLimit) {
    TempDir dir;
    Error e;
    BTree t;
    t.Open(dir.Path("db.k").c_str(), 0, 8192, 96, false, &e);
    t.Lock(BTree::WRITE, true, &e);
    std::string two(2 * 4096 + 100, 'p');   // two long paths: fits
    t.Put(StrRef(two), StrRef("v"), &e);
    ASSERT_FALSE(e.Test());
    std::string big(BTree::MaxKey + 1, 'q');
    t.Put(StrRef(big), StrRef("v"), &e);
    ASSERT_TRUE(e.CheckId(MsgBt::KeyTooBig));
    EXPECT_EQ(e.GetSeverity(), E_FATAL);
    EXPECT_EQ(e.GetGeneric(), EV_FAULT);
    e.Clear();
    StrBuf d;
    EXPECT_EQ(t.Get(StrRef(two), d, &e), 1);
    EXPECT_EQ(t.RowCount(), 1u);
}

// A scan that deletes each row it passes and adds rows ahead of itself
// sees the added rows, never a deleted one, in increasing order.
TEST(BTree, ScanWhileChanging) {
    TempDir dir;
    BTree t;
    Error e;
    t.Open(dir.Path("db.scan").c_str(), 0, 512, 8, false, &e);
    t.Lock(BTree::WRITE, true, &e);
    for (int i = 0; i < 500; i += 2) t.Put(StrRef(std::to_string(1000 + i)), StrRef("x"), &e);
    BTCursor c(&t);
    c.Position(nullptr);
    StrBuf k, d, last;
    int seen = 0, added = 0;
    while (c.Next(k, d, &e)) {
        ASSERT_TRUE(last.IsEmpty() || last.Compare(k) < 0);
        last.Set(k);
        seen++;
        int v = atoi(k.Text());
        t.Delete(k, &e);
        if (v % 2 == 0 && v + 1 < 1500) {
            t.Put(StrRef(std::to_string(v + 1)), StrRef("y"), &e);   // just ahead
            added++;
        }
    }
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(seen, 250 + added);
    EXPECT_EQ(t.RowCount(), 0u);
}
