#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "db/btnode.h"
#include "db/btree.h"
#include "kit/errortext.h"
#include "tests/db/bt_helper.h"

namespace {

std::vector<std::string> Lines(const StrBuf &s) {
    std::vector<std::string> out;
    std::istringstream in(std::string(s.View()));
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

std::string Key(int i) { return "//depot/f" + std::to_string(100000 + i); }

void Fill(const std::string &file, int rows, int psize = 1024) {
    BTree t;
    Error e;
    t.Open(file.c_str(), 0, psize, 16, false, &e);
    t.Lock(BTree::WRITE, true, &e);
    for (int i = 0; i < rows; i++) t.Put(StrRef(Key((i * 7919) % rows)), StrRef(std::string(40, 'd')), &e);
    t.Lock(BTree::UNLOCKED, true, &e);
    ASSERT_FALSE(e.Test());
}

}   // namespace

// The figures and histograms carry their labels in order; a full reorder
// leaves every leaf followed by its successor page.
TEST(BTreeReport, StatsFreeStatsAndReorder) {
    TempDir dir;
    std::string file = dir.Path("db.stats");
    Fill(file, 3000);
    BTree t;
    Error e;
    t.Open(file.c_str(), 1, 1024, 16, false, &e);
    t.Lock(BTree::WRITE, true, &e);
    for (int i = 0; i < 3000; i += 3) t.Delete(StrRef(Key(i)), &e);
    t.Commit(&e);
    StrBuf s;
    t.Stats(s, true, &e);
    auto l = Lines(s);
    const char *labels[] = {"internal+leaf ",  "page size ", "k ",           "end page ",       "generation ",
                            "levels ",         "fanout ",    "byteSwapped ", "BadUnlockCount ", "Checksum ",
                            "ordered leaves: "};
    ASSERT_EQ(l.size(), 11u + 9u) << s.Text();
    for (size_t i = 0; i < 11; i++) EXPECT_EQ(l[i].rfind(labels[i], 0), 0u) << l[i];
    EXPECT_EQ(l[10].substr(l[10].size() - 2), "%%");
    const char *buckets[] = {" .... : -1000", "-1000 :  -100", " -100 :   -10", "  -10 :    -1", "            1",
                             "    1 :    10", "   10 :   100", "  100 :  1000", " 1000 :  ...."};
    for (int b = 0; b < 9; b++) {
        EXPECT_EQ(l[11 + (size_t)b].substr(0, 14), std::string("\t") + buckets[b]);
        EXPECT_EQ(l[11 + (size_t)b].size(), 14u + 10u);
    }
    StrBuf f;
    t.FreeStats(f, true, &e);
    auto fl = Lines(f);
    ASSERT_EQ(fl.size(), 11u) << f.Text();
    EXPECT_NE(fl[0].find(" pages, "), std::string::npos);
    EXPECT_NE(fl[0].find(" free, "), std::string::npos);
    EXPECT_EQ(fl[0].substr(fl[0].size() - 10), "%% of file");
    EXPECT_EQ(fl[1].rfind("0%% through 10%% ", 0), 0u);
    EXPECT_EQ(fl[10].rfind("90%% through 100%% ", 0), 0u);
    EXPECT_EQ(fl[10].substr(fl[10].size() - 9), " pct free");

    // Internal pages copied and leaves moved are counted apart.
    t.ClearCounters();
    int moved = t.Reorder(2, 0, &e);
    EXPECT_GT(moved, 0);
    EXPECT_EQ(t.GetCounters().reorderLeaf, (uint64_t)moved);
    EXPECT_GE(t.GetCounters().reorderIntl, 1u);
    EXPECT_LT(t.GetCounters().reorderIntl, (uint64_t)moved);
    t.Commit(&e);
    StrBuf s2;
    t.Stats(s2, false, &e);
    EXPECT_EQ(Lines(s2).back(), "ordered leaves: 100%%");
    StrBuf report;
    EXPECT_EQ(t.Verify(report, &e), 0) << report.Text();
    ASSERT_FALSE(e.Test());

    // An empty table has no free pages to report.
    BTree n;
    n.Open(dir.Path("db.none").c_str(), 0, 1024, 16, false, &e);
    StrBuf nf;
    n.FreeStats(nf, false, &e);
    EXPECT_EQ(std::string(nf.View()), "2 pages, none free\n");
}

// A reorder is part of the change it is made in: rows put afterwards
// into the leaves it moved are committed with them, and the next change
// copies those leaves as it does any committed page.
TEST(BTreeReport, RowsPutIntoMovedLeavesAreCommitted) {
    TempDir dir;
    std::string file = dir.Path("db.moved");
    const int rows = 2000;
    Fill(file, rows);
    std::map<std::string, std::string> model;
    for (int i = 0; i < rows; i++) model[Key(i)] = std::string(40, 'd');
    BTree t;
    Error e;
    t.Open(file.c_str(), 1, 1024, 16, false, &e);
    ASSERT_TRUE(t.Lock(BTree::WRITE, true, &e));
    ASSERT_GT(t.Reorder(2, 0, &e), 0);
    // Every leaf moved; each gets new rows in the same change, and again
    // in the next one.
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < rows; i += 50) {
            std::string k = Key(i) + "/" + std::to_string(round), v(20, (char)('a' + round));
            t.Put(StrRef(k), StrRef(v), &e);
            t.Put(StrRef(Key(i)), StrRef(v), &e);
            model[k] = model[Key(i)] = v;
        }
        t.Commit(&e);
        ASSERT_FALSE(e.Test()) << "round " << round << ": " << ErrorText(e);
    }
    ASSERT_TRUE(t.Lock(BTree::UNLOCKED, true, &e));

    BTree check;
    check.Open(file.c_str(), 1, 1024, 16, false, &e);
    ASSERT_TRUE(check.Lock(BTree::READ, true, &e));
    StrBuf report;
    EXPECT_EQ(check.Verify(report, &e), 0) << report.Text();
    EXPECT_EQ(check.RowCount(), model.size());
    BTCursor c(&check);
    c.Position(nullptr);
    StrBuf k, d;
    auto it = model.begin();
    for (; c.Next(k, d, &e); ++it) {
        ASSERT_NE(it, model.end()) << "extra row " << k.Text();
        ASSERT_EQ(std::string(k.View()), it->first);
        ASSERT_EQ(std::string(d.View()), it->second) << it->first;
    }
    EXPECT_EQ(it, model.end());
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// Damaged pages give errors, never a crash or an endless loop; Verify
// finds them and Repair keeps every readable row.
TEST(BTreeReport, DamagedPages) {
    struct Case {
        const char *name;
        int what;   // 0 zero a leaf, 1 flip a byte, 2 old second half, 3 child points at itself, 4 both metas,
                    // 5 both metas of another format version
    } cases[] = {{"zeroed leaf", 0}, {"flipped byte", 1}, {"stale half", 2},
                 {"child cycle", 3}, {"no meta", 4},      {"unknown format", 5}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string file = dir.Path("db.bad");
        const int psize = 1024;
        Fill(file, 2000, psize);
        int fd = open(file.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        // The newer of the two meta slots names the root.
        char m0[MetaBytes], m1[MetaBytes];
        ASSERT_EQ(pread(fd, m0, MetaBytes, 0), MetaBytes);
        ASSERT_EQ(pread(fd, m1, MetaBytes, psize), MetaBytes);
        uint32_t root = Get32((Get64(m1 + MetaGenAt) > Get64(m0 + MetaGenAt) ? m1 : m0) + MetaRootAt);
        std::string page((size_t)psize, '\0');
        ASSERT_EQ(pread(fd, page.data(), (size_t)psize, (off_t)root * psize), psize);
        uint32_t leaf = Get32(&page[NodeChild0At]);   // leftmost child of the root
        std::string lp((size_t)psize, '\0');
        ASSERT_EQ(pread(fd, lp.data(), (size_t)psize, (off_t)leaf * psize), psize);
        if (c.what == 0) {
            std::string z((size_t)psize, '\0');
            ASSERT_EQ(pwrite(fd, z.data(), z.size(), (off_t)leaf * psize), psize);
        } else if (c.what == 1) {
            lp[300] ^= 0x20;
            ASSERT_EQ(pwrite(fd, lp.data(), lp.size(), (off_t)leaf * psize), psize);
        } else if (c.what == 2) {
            // The second half from another page.
            std::string other((size_t)psize, '\0');
            uint32_t second = Get32(&page[NodeHeader + CellChildAt]);   // the root's second child
            ASSERT_EQ(pread(fd, other.data(), other.size(), (off_t)second * psize), psize);
            memcpy(&lp[(size_t)psize / 2], &other[(size_t)psize / 2], (size_t)psize / 2);
            ASSERT_EQ(pwrite(fd, lp.data(), lp.size(), (off_t)leaf * psize), psize);
        } else if (c.what == 3) {
            Put32(&page[NodeChild0At], root);   // a well-formed page that points at itself
            Put64(&page[NodeHashAt], NodeHash(page.data(), page.size(), psize));
            ASSERT_EQ(pwrite(fd, page.data(), page.size(), (off_t)root * psize), psize);
        } else if (c.what == 4) {
            std::string z(MetaBytes, '\0');
            ASSERT_EQ(pwrite(fd, z.data(), z.size(), 0), MetaBytes);
            ASSERT_EQ(pwrite(fd, z.data(), z.size(), psize), MetaBytes);
        } else {
            // Whole, well-hashed slots of a version this code does not know.
            for (char *m : {m0, m1}) {
                Put32(m + MetaVersionAt, FormatVersion + 1);
                Put64(m + MetaHashAt, MetaHash(m));
            }
            ASSERT_EQ(pwrite(fd, m0, MetaBytes, 0), MetaBytes);
            ASSERT_EQ(pwrite(fd, m1, MetaBytes, psize), MetaBytes);
        }
        close(fd);
        BTree t;
        Error e;
        t.Open(file.c_str(), 1, psize, 16, false, &e);
        if (c.what == 4 || c.what == 5) {
            EXPECT_TRUE(e.CheckId(c.what == 4 ? MsgBt::NoMeta : MsgBt::UnknownFormat)) << ErrorText(e);
            EXPECT_FALSE(t.IsOpen());
            continue;
        }
        ASSERT_FALSE(e.Test());
        ASSERT_TRUE(t.Lock(BTree::WRITE, true, &e));
        int found = 0, errors = 0;
        for (int i = 0; i < 2000; i++) {
            StrBuf d;
            Error ge;
            found += t.Get(StrRef(Key(i)), d, &ge);
            errors += ge.Test();
        }
        EXPECT_GT(errors, 0);
        EXPECT_LT(found, 2000);
        Error se;
        BTCursor cur(&t);
        StrBuf k, d;
        int scanned = 0;
        while (cur.Next(k, d, &se)) scanned++;
        EXPECT_TRUE(se.Test());
        StrBuf stats;
        Error st;
        t.Stats(stats, true, &st);
        StrBuf report;
        EXPECT_GT(t.Verify(report, &e), 0);
        StrBuf rep;
        int64_t kept = t.Repair(rep, &e);
        ASSERT_FALSE(e.Test());
        EXPECT_GE(kept, (int64_t)found);
        StrBuf after;
        EXPECT_EQ(t.Verify(after, &e), 0) << after.Text();
        EXPECT_EQ(t.UnlockCount(), 0u);
        EXPECT_EQ(t.RowCount(), (uint64_t)kept);
    }
}

// Random damage, with the page hash made to match again so the structure
// checks are what stands: lookups, scans, reports and Verify end without a
// crash (the sanitizer build checks the reads).
TEST(BTreeReport, RandomDamageNeverCrashes) {
    TempDir dir;
    const int psize = 512;
    std::string good = dir.Path("db.good");
    Fill(good, 600, psize);
    std::string img;
    {
        int fd = open(good.c_str(), O_RDONLY);
        char b[65536];
        ssize_t n;
        while ((n = read(fd, b, sizeof(b))) > 0) img.append(b, (size_t)n);
        close(fd);
    }
    std::mt19937 rng(5);
    size_t pages = img.size() / psize;
    for (int round = 0; round < 150; round++) {
        std::string bad = img;
        int flips = 1 + (int)(rng() % 6);
        for (int f = 0; f < flips; f++) {
            size_t pg = 2 + rng() % (pages - 2);
            size_t at = pg * psize + 8 + rng() % (psize - 8);
            bad[at] = (char)rng();
            if (rng() % 4) {
                uint32_t np = Get32(&bad[pg * psize + NodeSpanAt]);
                size_t len = (np >= 1 && pg + np <= pages ? np : 1) * (size_t)psize;
                Put64(&bad[pg * psize + NodeHashAt], NodeHash(&bad[pg * psize], len, psize));
            }
        }
        std::string file = dir.Path("db.r" + std::to_string(round));
        int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0666);
        ASSERT_EQ(write(fd, bad.data(), bad.size()), (ssize_t)bad.size());
        close(fd);
        BTree t;
        Error e;
        t.Open(file.c_str(), 1, psize, 8, false, &e);
        if (!t.IsOpen()) continue;
        t.Lock(BTree::WRITE, true, &e);
        StrBuf d, k;
        for (int i = 0; i < 600; i += 37) {
            Error ge;
            t.Get(StrRef(Key(i)), d, &ge);
        }
        Error se;
        BTCursor c(&t);
        int n = 0;
        StrBuf last;
        while (c.Next(k, d, &se) && n < 10000) {
            ASSERT_TRUE(n == 0 || last.Compare(k) < 0) << "a scan went back";
            last.Set(k);
            n++;
        }
        EXPECT_LT(n, 10000);
        StrBuf out;
        Error re;
        t.Stats(out, true, &re);
        t.FreeStats(out, true, &re);
        t.Verify(out, &re);
        // Changes on a damaged file fail or succeed, but stay in bounds.
        Error pe;
        t.Put(StrRef(Key(3)), StrRef("new"), &pe);
        t.Delete(StrRef(Key(5)), &pe);
        t.Abort();
    }
}

// A file that is only its two slots, of a format version this code does
// not know, is refused as it is: never read, never made again as new.
TEST(BTreeReport, UnknownFormatOfAnEmptyFileIsLeftAlone) {
    TempDir dir;
    std::string file = dir.Path("db.newer");
    {
        BTree t;
        Error e;
        t.Open(file.c_str(), 0, 1024, 16, false, &e);
        ASSERT_FALSE(e.Test());
    }
    std::string before;
    {
        int fd = open(file.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        for (off_t at : {(off_t)0, (off_t)1024}) {
            char m[MetaBytes];
            ASSERT_EQ(pread(fd, m, MetaBytes, at), MetaBytes);
            Put32(m + MetaVersionAt, 7);
            Put64(m + MetaHashAt, MetaHash(m));
            ASSERT_EQ(pwrite(fd, m, MetaBytes, at), MetaBytes);
        }
        before.resize(2048);
        ASSERT_EQ(pread(fd, before.data(), before.size(), 0), 2048);
        close(fd);
    }
    for (int mode : {0, 1}) {
        BTree t;
        Error e;
        t.Open(file.c_str(), mode, 1024, 16, false, &e);
        EXPECT_TRUE(e.CheckId(MsgBt::UnknownFormat)) << ErrorText(e);
        EXPECT_NE(ErrorText(e).find("unknown format version 7"), std::string::npos) << ErrorText(e);
        EXPECT_FALSE(t.IsOpen());
    }
    int fd = open(file.c_str(), O_RDONLY);
    std::string after(2048, '\0');
    ASSERT_EQ(pread(fd, after.data(), after.size(), 0), 2048);
    close(fd);
    EXPECT_EQ(after, before);
}

// In debug builds a damage report says where the damage was found.
TEST(BTreeReport, DamageReportSaysWhereInDebugBuilds) {
    TempDir dir;
    std::string file = dir.Path("db.where");
    Fill(file, 500);
    {
        int fd = open(file.c_str(), O_RDWR);
        char z[64] = {};
        // Inside the first node page: its hash no longer holds.
        ASSERT_EQ(pwrite(fd, z, sizeof(z), 2 * 1024 + 100), (ssize_t)sizeof(z));
        close(fd);
    }
    BTree t;
    Error e;
    t.Open(file.c_str(), 1, 1024, 16, false, &e);
    ASSERT_TRUE(t.Lock(BTree::READ, true, &e));
    StrBuf k, d;
    BTCursor c(&t);
    c.Position(nullptr);
    int rows = 0;
    while (c.Next(k, d, &e)) rows++;
    ASSERT_TRUE(e.CheckId(MsgBt::Damaged)) << ErrorText(e);
#ifndef NDEBUG
    EXPECT_TRUE(e.CheckId(MsgBt::DetectedAt)) << ErrorText(e);
    EXPECT_NE(ErrorText(e).find("btree.cc:"), std::string::npos) << ErrorText(e);
#else
    EXPECT_FALSE(e.CheckId(MsgBt::DetectedAt)) << ErrorText(e);
#endif
}

#if BT_CHECKS
namespace {
// An order that turns round after a number of comparisons: the tree it
// builds is no longer ordered by it, which only a structure check sees.
class TurningOrder : public BTCompare {
public:
    int Compare(const StrPtr &a, const StrPtr &b) const override {
        int c = bytes.Compare(a, b);
        return ++calls > turnAt ? -c : c;
    }
    BTBytesCompare bytes;
    mutable long calls = 0;
    long turnAt = LONG_MAX;
};
}   // namespace

// Debug and sanitizer builds check the structure around each change:
// a tree that stops being ordered by its own order is reported at the
// next change, with where it was found.
TEST(BTreeReport, StructureCheckAfterEachChange) {
    TempDir dir;
    TurningOrder order;
    BTree t(&order);
    Error e;
    t.Open(dir.Path("db.turn").c_str(), 0, 512, 8, false, &e);
    ASSERT_TRUE(t.Lock(BTree::WRITE, true, &e));
    for (int i = 0; i < 300 && !e.Test(); i++) t.Put(StrRef(Key(i)), StrRef("value"), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    order.turnAt = order.calls;
    for (int i = 300; i < 310 && !e.Test(); i++) t.Put(StrRef(Key(i)), StrRef("value"), &e);
    EXPECT_TRUE(e.CheckId(MsgBt::Damaged)) << ErrorText(e);
    EXPECT_NE(ErrorText(e).find("structure check"), std::string::npos) << ErrorText(e);
    EXPECT_TRUE(e.CheckId(MsgBt::DetectedAt)) << ErrorText(e);
    t.Abort();
}
#endif
