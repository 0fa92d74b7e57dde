#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "db/btfile.h"
#include "db/btnode.h"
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

// The system's page files, with the page numbers of every node write
// (a write of whole pages past the meta slots) noted.
class PageWriteFiles final : public BTFiles {
public:
    std::vector<uint32_t> written;
    int pageSize = 0;
    BTFile *Open(const char *path, bool create, bool &readOnly) override {
        BTFile *f = BTFiles::Posix()->Open(path, create, readOnly);
        return f ? new File(f, this) : nullptr;
    }
    int SyncDir(const char *dir) override { return BTFiles::Posix()->SyncDir(dir); }
    uint64_t Boot() override { return BTFiles::Posix()->Boot(); }

private:
    class File final : public BTFile {
    public:
        File(BTFile *f, PageWriteFiles *o) : in(f), owner(o) {}
        ssize_t Read(char *buf, size_t n, uint64_t off) override { return in->Read(buf, n, off); }
        ssize_t Write(const char *buf, size_t n, uint64_t off) override {
            const uint64_t ps = (uint64_t)owner->pageSize;
            if (ps && n % ps == 0 && off % ps == 0 && off >= 2 * ps)
                for (uint64_t p = off / ps; p < (off + n) / ps; p++) owner->written.push_back((uint32_t)p);
            return in->Write(buf, n, off);
        }
        int Sync() override { return in->Sync(); }
        int Truncate(uint64_t size) override { return in->Truncate(size); }
        int Lock(int op) override { return in->Lock(op); }
        bool Stat(Info &out) override { return in->Stat(out); }
        const char *Map(uint64_t n) override { return in->Map(n); }

    private:
        std::unique_ptr<BTFile> in;
        PageWriteFiles *owner;
    };
};

// A 32-bit field of the file's newest slot (0: no slot).
void NewestSlotField(int fd, int pageSize, int at, uint32_t &value) {
    uint64_t bestGen = 0;
    value = 0;
    for (int slot = 0; slot < 2; slot++) {
        char m[MetaBytes];
        ASSERT_EQ(pread(fd, m, sizeof(m), (off_t)slot * pageSize), (ssize_t)sizeof(m));
        if (Get64(m + MetaHashAt) != MetaHash(m) || Get64(m + MetaGenAt) < bestGen) continue;
        bestGen = Get64(m + MetaGenAt);
        value = Get32(m + at);
    }
}

// The free-list page the file's newest slot names (0: none).
void NewestFreePage(int fd, int pageSize, uint32_t &fp) { NewestSlotField(fd, pageSize, MetaFreePageAt, fp); }

// The free list the file's newest slot names, read as stored: its own
// pages and its entries.
void StoredFreeList(const std::string &path, int pageSize, std::vector<uint32_t> &own, std::vector<uint32_t> &listed) {
    own.clear();
    listed.clear();
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint32_t fp = 0;
    NewestFreePage(fd, pageSize, fp);
    if (fp) {
        std::string head((size_t)pageSize, '\0');
        ASSERT_EQ(pread(fd, head.data(), head.size(), (off_t)fp * pageSize), (ssize_t)head.size());
        uint32_t np = Get32(&head[NodeSpanAt]), cnt = Get32(&head[NodeCountAt]);
        std::string all((size_t)np * pageSize, '\0');
        ASSERT_EQ(pread(fd, all.data(), all.size(), (off_t)fp * pageSize), (ssize_t)all.size());
        ASSERT_EQ(Get64(&all[NodeHashAt]), NodeHash(all.data(), all.size(), pageSize));
        for (uint32_t i = 0; i < np; i++) own.push_back(fp + i);
        for (uint32_t i = 0; i < cnt; i++) listed.push_back(Get32(&all[NodeHeader + FreeEntry * (size_t)i]));
    }
    close(fd);
}

// The newest free list's entries shuffled in place, its hash made again:
// a list in an order this code never writes (another build's, say).
void ShuffleStoredFreeList(const std::string &path, int pageSize, std::mt19937 &rng) {
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t fp = 0;
    NewestFreePage(fd, pageSize, fp);
    ASSERT_NE(fp, 0u);
    std::string head((size_t)pageSize, '\0');
    ASSERT_EQ(pread(fd, head.data(), head.size(), (off_t)fp * pageSize), (ssize_t)head.size());
    const uint32_t np = Get32(&head[NodeSpanAt]), cnt = Get32(&head[NodeCountAt]);
    std::string all((size_t)np * pageSize, '\0');
    ASSERT_EQ(pread(fd, all.data(), all.size(), (off_t)fp * pageSize), (ssize_t)all.size());
    std::vector<uint32_t> v(cnt);
    memcpy(v.data(), &all[NodeHeader], (size_t)cnt * FreeEntry);
    std::shuffle(v.begin(), v.end(), rng);
    memcpy(&all[NodeHeader], v.data(), (size_t)cnt * FreeEntry);
    Put64(&all[NodeHashAt], NodeHash(all.data(), all.size(), pageSize));
    ASSERT_EQ(pwrite(fd, all.data(), all.size(), (off_t)fp * pageSize), (ssize_t)all.size());
    close(fd);
}

// A change takes the lowest free pages first, whatever order the stored
// list gives them in: after a large delete, small commits that each free
// their paths all over the file write their nodes to the lowest pages the
// list holds, and the file does not grow. The list reaches the change as
// this tree wrote it (kept from its last commit), with the pages a
// hardening gave back after those it kept in order, or read from the file
// in an order this code does not write.
TEST(BTree, ChangesTakeTheLowestFreePagesFirst) {
    constexpr int PageSize = 1024, Rows = 6000;
    struct Case {
        const char *name;
        bool shuffled;   // the stored list shuffled and read again before each commit
        bool harden;     // unsynced commits, each state synced before the next commit
    } cases[] = {{"kept from the last commit", false, false},
                 {"held pages given back by a hardening", false, true},
                 {"read from the file, shuffled", true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        PageWriteFiles files;
        files.pageSize = PageSize;
        const std::string path = dir.Path("db.low");
        auto t = std::make_unique<BTree>();
        t->SetFiles(&files);
        Error e;
        t->Open(path.c_str(), 0, PageSize, 96, false, &e);
        ASSERT_TRUE(t->Lock(BTree::WRITE, true, &e));
        t->SetDeferredSync(c.harden);
        auto key = [](int i) {
            char k[16];
            snprintf(k, sizeof(k), "k%07d", i);
            return std::string(k);
        };
        for (int i = 0; i < Rows; i++) t->Put(StrRef(key(i)), StrRef("value of the row"), &e);
        t->Commit(&e);
        for (int i = 0; i < Rows; i++)
            if (i % 5) t->Delete(StrRef(key(i)), &e);
        t->Commit(&e);
        ASSERT_FALSE(e.Test());
        std::mt19937 rng(5);
        const uint64_t size = t->FileSize();
        int unordered = 0;
        for (int n = 0; n < 40; n++) {
            // The pages the last commit freed of the synced state are
            // held until this: all the list's pages are free now.
            if (c.harden) t->Harden(&e);
            if (c.shuffled) {
                // A new tree: nothing of the last commit's list is kept.
                t->Close(&e);
                ShuffleStoredFreeList(path, PageSize, rng);
                t = std::make_unique<BTree>();
                t->SetFiles(&files);
                t->Open(path.c_str(), 1, PageSize, 96, false, &e);
                ASSERT_TRUE(t->Lock(BTree::WRITE, true, &e));
            }
            std::vector<uint32_t> own, listed;
            StoredFreeList(path, PageSize, own, listed);
            if (!std::is_sorted(listed.begin(), listed.end(), std::greater<uint32_t>())) unordered++;
            files.written.clear();
            // Values of the same size: no node splits or merges, so every
            // node written is a path page copied.
            for (int r = 0; r < 3; r++)
                t->Put(StrRef(key((int)(rng() % (Rows / 5)) * 5)), StrRef("value of a row!!"), &e);
            t->Commit(&e);
            ASSERT_FALSE(e.Test());
            std::vector<uint32_t> ownAfter, listedAfter;
            StoredFreeList(path, PageSize, ownAfter, listedAfter);
            std::vector<uint32_t> nodes;
            for (uint32_t p : files.written)
                if (std::find(ownAfter.begin(), ownAfter.end(), p) == ownAfter.end()) nodes.push_back(p);
            std::sort(nodes.begin(), nodes.end());
            std::sort(listed.begin(), listed.end());
            ASSERT_GE(listed.size(), nodes.size());
            std::vector<uint32_t> lowest(listed.begin(), listed.begin() + (long)nodes.size());
            ASSERT_EQ(nodes, lowest) << "commit " << n;
            ASSERT_EQ(t->FileSize(), size) << "commit " << n;
        }
        if (c.shuffled || c.harden) {
            EXPECT_GT(unordered, 30) << "the stored lists were in order: the case shows nothing";
        }
        StrBuf report;
        EXPECT_EQ(t->Verify(report, &e), 0) << report.Text();
        t->Lock(BTree::UNLOCKED, true, &e);
        t->Close(&e);
    }
}

// Unsynced commits of one tree never write a page of the synced state
// under them: a restart that finds them torn falls back to it. The pages
// the synced state's tree and list hold are noted once it is synced; a
// large delete then frees many of them (held, not reusable), and the
// small commits after it, each starting from the list the last one left,
// write none of them.
TEST(BTree, UnsyncedCommitsNeverWriteTheSyncedStatesPages) {
    constexpr int PageSize = 1024, Rows = 6000;
    TempDir dir;
    PageWriteFiles files;
    files.pageSize = PageSize;
    const std::string path = dir.Path("db.held");
    BTree t;
    t.SetFiles(&files);
    Error e;
    t.Open(path.c_str(), 0, PageSize, 96, false, &e);
    ASSERT_TRUE(t.Lock(BTree::WRITE, true, &e));
    t.SetDeferredSync(true);
    auto key = [](int i) {
        char k[16];
        snprintf(k, sizeof(k), "k%07d", i);
        return std::string(k);
    };
    for (int i = 0; i < Rows; i++) t.Put(StrRef(key(i)), StrRef("value of the row"), &e);
    t.Commit(&e);
    t.Harden(&e);
    ASSERT_FALSE(e.Test());
    std::vector<uint32_t> own, listed;
    StoredFreeList(path, PageSize, own, listed);
    // Pages past the state's end are the file's room ahead of the tree.
    uint32_t end = 0;
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    NewestSlotField(fd, PageSize, MetaEndPageAt, end);
    close(fd);
    std::vector<bool> synced(end, true);
    for (uint32_t p : listed)
        if (p < synced.size()) synced[p] = false;
    auto wroteSynced = [&]() {
        for (uint32_t p : files.written)
            if (p < synced.size() && synced[p]) return p;
        return 0u;
    };
    files.written.clear();
    for (int i = 0; i < Rows; i++)
        if (i % 5) t.Delete(StrRef(key(i)), &e);
    t.Commit(&e);
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(wroteSynced(), 0u) << "the delete";
    std::vector<uint32_t> ownAfter, listedAfter;
    StoredFreeList(path, PageSize, ownAfter, listedAfter);
    ASSERT_GT(listedAfter.size(), listed.size() + 100) << "the delete freed too little: the test shows nothing";
    std::mt19937 rng(7);
    for (int n = 0; n < 40; n++) {
        files.written.clear();
        for (int r = 0; r < 3; r++) t.Put(StrRef(key((int)(rng() % (Rows / 5)) * 5)), StrRef("value of a row!!"), &e);
        t.Commit(&e);
        ASSERT_FALSE(e.Test());
        ASSERT_EQ(wroteSynced(), 0u) << "commit " << n;
    }
    StrBuf report;
    EXPECT_EQ(t.Verify(report, &e), 0) << report.Text();
    t.Lock(BTree::UNLOCKED, true, &e);
    t.Close(&e);
}

// Two writers of one file take turns, each committing changes that free
// and reuse pages: each starts its change from the free list the file
// holds (the other's, or its own when nobody committed since), never
// from one it wrote before the other committed, so no page of a
// committed state is handed out twice.
TEST(BTree, WritersTakingTurnsStartFromTheFileFreeList) {
    TempDir dir;
    const std::string file = dir.Path("db.turns");
    BTree a, b;
    Error e;
    a.Open(file.c_str(), 0, 512, 8, false, &e);
    b.Open(file.c_str(), 0, 512, 8, false, &e);
    std::map<std::string, std::string> model;
    std::mt19937 rng(5);
    auto change = [&](BTree &t, int round, int commits) {
        ASSERT_TRUE(t.Lock(BTree::WRITE, true, &e));
        for (int c = 0; c < commits; c++) {
            for (int i = 0; i < 12; i++) {
                std::string k = "key" + std::to_string(rng() % 300);
                if (rng() % 4 == 0) {
                    t.Delete(StrRef(k), &e);
                    model.erase(k);
                } else {
                    std::string v = "round " + std::to_string(round) + std::string(rng() % 40, 'v');
                    t.Put(StrRef(k), StrRef(v), &e);
                    model[k] = v;
                }
            }
            t.Commit(&e);
        }
        ASSERT_TRUE(t.Lock(BTree::UNLOCKED, true, &e));
        ASSERT_FALSE(e.Test());
    };
    for (int round = 0; round < 40; round++) change(round % 2 ? b : a, round, 1 + round % 3);
    BTree check;
    check.Open(file.c_str(), 1, 512, 8, false, &e);
    ASSERT_TRUE(check.Lock(BTree::READ, true, &e));
    StrBuf report;
    EXPECT_EQ(check.Verify(report, &e), 0) << report.Text();
    ExpectSame(check, model);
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

namespace {

std::string CursorKey(int i) {
    char b[16];
    snprintf(b, sizeof(b), "k%06d", i);
    return b;
}

std::string ErrText(const Error &e) {
    StrBuf msg;
    e.Fmt(msg, Error::EF_PLAIN);
    return std::string(msg.View());
}

}   // namespace

// Scans step from leaf to leaf through the pages above; whatever happens
// between two rows (the lock dropped while another tree commits, or this
// tree's own changes and commits), the next row is the first one of the
// rows present then that lies past the last row given.
TEST(BTreeCursor, NextRowIsTheFirstPastTheLastAsTheTreeChanges) {
    struct Case {
        const char *name;
        bool seq;
        int lock;                   // BTree::READ, WRITE, or UNLOCKED (lockless peeks)
        bool otherTree;             // changes by another tree between batches (else by this one)
        bool peekBetween = false;   // instead of changes: rows read without the lock, then locked again
    };
    const Case cases[] = {
        {"read lock, cached leaves", false, BTree::READ, true},
        {"read lock, sequential", true, BTree::READ, true},
        {"lockless", false, BTree::UNLOCKED, true},
        {"own changes, cached leaves", false, BTree::WRITE, false},
        {"own changes, sequential", true, BTree::WRITE, false},
        {"read lock dropped for some rows", false, BTree::READ, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string file = dir.Path("db.step");
        std::mt19937 rng(11);
        std::map<std::string, std::string> m;
        BTFaultFiles files;   // syncs that do not reach the disk: many commits
        BTree w;
        w.SetFiles(&files);
        Error e;
        w.Open(file.c_str(), 0, 512, 8, false, &e);
        ASSERT_TRUE(w.Lock(BTree::WRITE, true, &e));
        for (int i = 0; i < 4000; i += 2) {
            std::string d((size_t)(rng() % 24), 'a');
            w.Put(StrRef(CursorKey(i)), StrRef(d), &e);
            m[CursorKey(i)] = d;
        }
        ASSERT_TRUE(w.Lock(BTree::UNLOCKED, true, &e));
        ASSERT_FALSE(e.Test()) << ErrText(e);

        BTree r;
        r.SetFiles(&files);
        r.Open(file.c_str(), 1, 512, 8, false, &e);   // a small cache: the pages above are read again
        BTree &changer = c.otherTree ? w : r;
        if (c.lock != BTree::UNLOCKED) { ASSERT_TRUE(r.Lock(c.lock, true, &e)); }
        // Changes near the scan, ahead of and behind it, a few commits each
        // so that pages of earlier states are reused. Another tree's changes
        // keep off the rows just ahead: the rest of the leaf a scan holds is
        // given as it was read.
        auto change = [&](int around) {
            if (c.otherTree) {
                if (c.lock == BTree::READ) { ASSERT_TRUE(r.Lock(BTree::UNLOCKED, true, &e)); }
                ASSERT_TRUE(w.Lock(BTree::WRITE, true, &e));
            }
            for (int commit = 0; commit < 3; commit++) {
                for (int op = 0; op < 15; op++) {
                    int i = std::max(0, around + (int)(rng() % 400) - 150);
                    if (c.otherTree && i >= around && i <= around + 150) i += 150;
                    std::string k = CursorKey(i);
                    if (rng() % 3 == 0) {
                        changer.Delete(StrRef(k), &e);
                        m.erase(k);
                    } else {
                        std::string d((size_t)(rng() % 40), 'b');
                        changer.Put(StrRef(k), StrRef(d), &e);
                        m[k] = d;
                    }
                }
                changer.Commit(&e);
            }
            if (c.otherTree) {
                ASSERT_TRUE(w.Lock(BTree::UNLOCKED, true, &e));
                if (c.lock == BTree::READ) { ASSERT_TRUE(r.Lock(BTree::READ, true, &e)); }
            }
        };
        for (int scan = 0; scan < 4; scan++) {
            BTCursor cur(&r, c.seq);
            std::string start = scan % 2 ? CursorKey((int)(rng() % 4000)) : std::string();
            StrRef from(start);
            cur.Position(scan % 2 ? &from : nullptr);
            auto want = m.lower_bound(start);
            StrBuf k, d;
            std::string last;
            int given = 0, unlocked = 0;
            while (cur.Next(k, d, &e)) {
                ASSERT_NE(want, m.end()) << "extra row " << k.Text();
                ASSERT_EQ(std::string(k.View()), want->first);
                ASSERT_EQ(std::string(d.View()), want->second) << want->first;
                last = want->first;
                if (unlocked && --unlocked == 0) {
                    ASSERT_TRUE(r.Lock(c.lock, true, &e));
                } else if (++given % (1 + (int)(rng() % 60)) == 0) {
                    if (c.peekBetween) {
                        ASSERT_TRUE(r.Lock(BTree::UNLOCKED, true, &e));
                        unlocked = 1 + (int)(rng() % 50);
                    } else {
                        change(atoi(last.c_str() + 1));
                    }
                    ASSERT_FALSE(e.Test()) << ErrText(e);
                }
                want = m.upper_bound(last);
            }
            if (unlocked) { ASSERT_TRUE(r.Lock(c.lock, true, &e)); }
            ASSERT_FALSE(e.Test()) << ErrText(e);
            ASSERT_EQ(want, m.end()) << "missed " << want->first;
            EXPECT_GT(given, 100);
        }
        if (c.lock != BTree::UNLOCKED) r.Lock(BTree::UNLOCKED, true, &e);
        ASSERT_FALSE(e.Test()) << ErrText(e);
        StrBuf report;
        ASSERT_TRUE(w.Lock(BTree::READ, true, &e));
        EXPECT_EQ(w.Verify(report, &e), 0) << report.Text();
    }
}

// A leaf whose keys are out of order (its hash made good again) ends a
// scan that reaches it with the damage error, after giving only rows of
// the leaves before it in order, never a row past the misplaced one; a
// scan that starts past that leaf is not troubled by it.
TEST(BTreeCursor, LeafOutOfOrderEndsTheScanThere) {
    TempDir dir;
    std::string file = dir.Path("db.order");
    const int psize = 512, rows = 2000;
    {
        BTree t;
        Error e;
        t.Open(file.c_str(), 0, psize, 16, false, &e);
        t.Lock(BTree::WRITE, true, &e);
        for (int i = 0; i < rows; i++) t.Put(StrRef(CursorKey(i)), StrRef("data"), &e);
        t.Lock(BTree::UNLOCKED, true, &e);
        ASSERT_FALSE(e.Test()) << ErrText(e);
    }
    // Down the middle children to a leaf; swap the keys of its cells 2
    // and 3 (same length) and hash the page again.
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char m0[MetaBytes], m1[MetaBytes];
    ASSERT_EQ(pread(fd, m0, MetaBytes, 0), MetaBytes);
    ASSERT_EQ(pread(fd, m1, MetaBytes, psize), MetaBytes);
    uint32_t pg = Get32((Get64(m1 + MetaGenAt) > Get64(m0 + MetaGenAt) ? m1 : m0) + MetaRootAt);
    std::string page((size_t)psize, '\0');
    std::vector<uint32_t> off;
    for (;;) {
        ASSERT_EQ(pread(fd, page.data(), page.size(), (off_t)pg * psize), psize);
        bool leaf = Get32(&page[NodeMagicAt]) == LeafMagic;
        off.clear();
        size_t at = NodeHeader;
        for (uint32_t i = 0; i < Get32(&page[NodeCountAt]); i++) {
            off.push_back((uint32_t)at);
            at += CellHeader + Get32(&page[at + CellKeyLenAt]) + (leaf ? Get32(&page[at + CellDataLenAt]) : 0);
        }
        if (leaf) break;
        pg = Get32(&page[off[off.size() / 2] + CellChildAt]);
    }
    ASSERT_GT(off.size(), 5u);
    auto keyAt = [&](int i) { return std::string(&page[off[(size_t)i] + CellHeader], CursorKey(0).size()); };
    int leafStart = atoi(keyAt(0).c_str() + 1), nextLeaf = atoi(keyAt((int)off.size() - 1).c_str() + 1) + 1;
    ASSERT_GT(leafStart, 0);
    std::string k2 = keyAt(2), k3 = keyAt(3);
    memcpy(&page[off[2] + CellHeader], k3.data(), k3.size());
    memcpy(&page[off[3] + CellHeader], k2.data(), k2.size());
    Put64(&page[NodeHashAt], NodeHash(page.data(), page.size(), psize));
    ASSERT_EQ(pwrite(fd, page.data(), page.size(), (off_t)pg * psize), psize);
    close(fd);

    struct Case {
        const char *name;
        bool seq;
        int lock;
    };
    const Case cases[] = {
        {"read lock", false, BTree::READ},
        {"read lock, sequential", true, BTree::READ},
        {"lockless", false, BTree::UNLOCKED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BTree t;
        Error e;
        t.Open(file.c_str(), 1, psize, 8, false, &e);
        if (c.lock) { ASSERT_TRUE(t.Lock(c.lock, true, &e)); }
        {
            BTCursor cur(&t, c.seq);
            cur.Position(nullptr);
            StrBuf k, d;
            std::string last;
            int given = 0;
            while (cur.Next(k, d, &e)) {
                std::string got(k.View());
                if (given < leafStart) { ASSERT_EQ(got, CursorKey(given)); }
                ASSERT_GT(got, last) << "a row out of order was given";
                last = got;
                given++;
            }
            ASSERT_TRUE(e.CheckId(MsgBt::Damaged)) << given << " rows, " << ErrText(e);
            EXPECT_NE(ErrText(e).find("keys out of order"), std::string::npos) << ErrText(e);
            EXPECT_GE(given, leafStart);
            EXPECT_LE(given, leafStart + 3);   // never past the misplaced key
            // The scan stays ended.
            Error again;
            EXPECT_EQ(cur.Next(k, d, &again), 0);
        }
        e.Clear();
        {
            BTCursor cur(&t, c.seq);
            std::string start = CursorKey(nextLeaf);
            StrRef from(start);
            cur.Position(&from);
            StrBuf k, d;
            int i = nextLeaf;
            while (cur.Next(k, d, &e)) ASSERT_EQ(std::string(k.View()), CursorKey(i++));
            ASSERT_FALSE(e.Test()) << ErrText(e);
            EXPECT_EQ(i, rows);
        }
        if (c.lock) t.Lock(BTree::UNLOCKED, true, &e);
    }
}
