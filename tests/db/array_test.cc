// DbArray against a model, its checks, and its fatal order mismatches.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "record_kinds_helper.h"

using namespace testkind;

namespace {

DbRecord Layout() {
    DbRecord r;
    r.PlaceField(Text(), "AKkey");
    r.PlaceField(Int(), "AKnum");
    r.PlaceField(Int(), "AKval");
    return r;
}

using Key = std::pair<std::string, int>;   // AKkey ascending, AKnum descending

// Must order exactly as "AKkey,AKnum=d" does, since the model containers stand for the sorted
// array: (a, 3) comes before (a, 1), and both before (ab, 3).
struct KeyLess {
    bool operator()(const Key &a, const Key &b) const {
        if (a.first != b.first) return a.first < b.first;
        return a.second > b.second;
    }
};

struct Fixture {
    DbRecord layout = Layout();
    DbRecord order;
    int k, n, v;
    Fixture() {
        order.SetOrder(layout, "AKkey,AKnum=d");
        k = layout.Field(0).offset;
        n = layout.Field(1).offset;
        v = layout.Field(2).offset;
    }
    void Set(void *row, const Key &key, int val) {
        S(row, k) = key.first.c_str();
        I(row, n) = key.second;
        I(row, v) = val;
    }
    Key KeyOf(void *row) { return {std::string(S(row, k).Text()), I(row, n)}; }
    std::vector<std::pair<Key, int>> Rows(DbArray &a) {
        std::vector<std::pair<Key, int>> out;
        for (int i = 0; i < a.Count(); ++i) out.push_back({KeyOf(a.Get(i)), I(a.Get(i), v)});
        return out;
    }
    // Draws from 8 words and the numbers -3 to 3, only 56 keys, so duplicates within a and keys
    // shared with b come up often. The braces also fix the order of the two draws, which keeps a
    // seeded run repeatable.
    Key RandomKey(std::mt19937 &g) {
        static const char *words[] = {"", "a", "ab", "b", "ba", "c", "d@", "e"};
        return {words[g() % 8], (int)(g() % 7) - 3};
    }
};

struct CountingKeepAlive : DbKeepAlive {
    std::vector<int64_t> counts;
    int64_t failAt = -1;
    void CheckLimit(int kind, int64_t count, Error *e) override {
        EXPECT_EQ(kind, DbKeepAlive::Results);
        counts.push_back(count);
        if (count == failAt) e->Set(E_FAILED, "limit reached");
    }
};

}   // namespace

TEST(ArrayModel, AgreesWithOrderedModelUnderRandomOperations) {
    Fixture f;
    std::mt19937 g(12345);
    for (int round = 0; round < 40; ++round) {
        DbArray a(f.layout), b(f.layout);
        std::multimap<Key, int, KeyLess> ma;
        std::map<Key, int, KeyLess> mb;
        // One buffer serves every row of the round: Put and New copy it, so it can be refilled at
        // once. It came from NewRecord and has to go back through FreeRecord.
        void *row = f.layout.NewRecord();
        Error e;
        int na = (int)(g() % 60), nb = (int)(g() % 40);
        for (int i = 0; i < na; ++i) {
            Key key = f.RandomKey(g);
            f.Set(row, key, i);
            ASSERT_NE(a.Put(row, &e), nullptr);
            ma.insert({key, i});
        }
        for (int i = 0; i < nb; ++i) {
            Key key = f.RandomKey(g);
            // Values from 1000 up mark the rows of b, as those of a stay below 60; the merge check
            // can then tell whose row won.
            f.Set(row, key, 1000 + i);
            // b must have unique keys, as the model mb keeps one value per key and b never goes
            // through Uniq.
            if (mb.count(key)) continue;
            b.New(row);
            mb[key] = 1000 + i;
        }
        a.Sort(f.order);
        b.Sort(f.order);

        // Sorted keys equal the model's (the values of equal keys may be
        // in any order: the sort does not keep the input order).
        std::vector<Key> want, got;
        for (auto &p : ma) want.push_back(p.first);
        for (auto &p : f.Rows(a)) got.push_back(p.first);
        ASSERT_EQ(got, want);

        // Search and Find for every possible key.
        for (int q = 0; q < 20; ++q) {
            Key key = f.RandomKey(g);
            f.Set(row, key, 0);
            int idx = a.Search(row, f.order);
            // The index of the first row not ordered before the key: the first of several equals,
            // or the place where an absent key would go, which is Count() when it sorts after
            // every row.
            int wantIdx = (int)std::distance(ma.begin(), ma.lower_bound(key));
            EXPECT_EQ(idx, wantIdx);
            EXPECT_EQ(a.Find(row, f.order) != nullptr, ma.count(key) > 0);
        }

        // Uniq keeps one row per key.
        a.Uniq(&f.order);
        // Which of several equal rows survives depends on the sort, so ua is read back from the
        // array and only its keys are checked.
        std::map<Key, int, KeyLess> ua;
        for (auto &p : f.Rows(a)) {
            EXPECT_EQ(ua.count(p.first), 0u);
            ua[p.first] = p.second;
        }
        std::set<Key, KeyLess> distinct(want.begin(), want.end());
        EXPECT_EQ(ua.size(), distinct.size());

        switch (round % 3) {
        case 0: {   // Merge: the other's row wins on equal keys.
            std::map<Key, int, KeyLess> m = ua;
            for (auto &p : mb) m[p.first] = p.second;
            // For a key held with value 7 in a and 1003 in b, the model and the merged array both
            // end with 1003, and b is left empty.
            ASSERT_TRUE(a.Merge(b, f.order, &e));
            EXPECT_EQ(b.Count(), 0);
            std::vector<std::pair<Key, int>> wm(m.begin(), m.end());
            EXPECT_EQ(f.Rows(a), wm);
            break;
        }
        case 1: {   // Intersect keeps the keys the other has.
            std::vector<std::pair<Key, int>> wi;
            for (auto &p : ua)
                if (mb.count(p.first)) wi.push_back(p);
            a.Intersect(b, f.order);
            EXPECT_EQ(f.Rows(a), wi);
            // Unlike the other two operations, Intersect leaves the rows of b alone.
            EXPECT_EQ((size_t)b.Count(), mb.size());
            break;
        }
        default: {   // RemoveCommon drops the shared keys from both.
            std::vector<std::pair<Key, int>> wa, wb;
            for (auto &p : ua)
                if (!mb.count(p.first)) wa.push_back(p);
            for (auto &p : mb)
                if (!ua.count(p.first)) wb.push_back(p);
            a.RemoveCommon(b, f.order);
            EXPECT_EQ(f.Rows(a), wa);
            EXPECT_EQ(f.Rows(b), wb);
            break;
        }
        }
        f.layout.FreeRecord(row);
    }
}

TEST(ArrayOps, ReshapingAndCopying) {
    Fixture f;
    DbArray a(f.layout);
    void *row = f.layout.NewRecord();
    for (int i = 0; i < 5; ++i) {
        f.Set(row, {"k", i}, i);
        a.New(row);
    }
    auto vals = [&](DbArray &x) {
        std::vector<int> out;
        for (int i = 0; i < x.Count(); ++i) out.push_back(I(x.Get(i), f.v));
        return out;
    };
    // Three neighbour swaps carry the value 1 to the end: 0,2,1,3,4, then 0,2,3,1,4, then
    // 0,2,3,4,1.
    for (int i = 1; i < 4; ++i) a.Swap(i, i + 1);
    EXPECT_EQ(vals(a), (std::vector<int>{0, 2, 3, 4, 1}));
    a.Swap(0, 4);
    EXPECT_EQ(vals(a), (std::vector<int>{1, 2, 3, 4, 0}));
    EXPECT_EQ(a.Get(5), nullptr);
    EXPECT_EQ(a.GetCopy(row, 5), 0);
    EXPECT_EQ(a.GetCopy(row, 2), 1);
    EXPECT_EQ(I(row, f.v), 3);
    a.Clear(3);
    EXPECT_EQ(vals(a), (std::vector<int>{1, 2, 3}));
    DbArray b(f.layout);
    b.CopyFrom(a);
    b.TakeAll(a);
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(vals(b), (std::vector<int>{1, 2, 3, 1, 2, 3}));
    a.RemoveLast();   // empty: nothing
    b.RemoveLast();
    EXPECT_EQ(b.Count(), 5);

    // The array's own layout may grow before rows are added.
    DbArray c(f.layout);
    // PlaceField returns the index of the new field, here 3. Its offset has to be looked up in c,
    // as the offsets kept in the fixture cover the first three fields only.
    int extra = c.PlaceField(Text(), "AKextra");
    EXPECT_EQ(c.Fields(), 4);
    void *r = c.New();
    S(r, c.Field(extra).offset) = "more";
    void *copy = c.New(r);
    EXPECT_EQ(S(copy, c.Field(extra).offset), "more");
    f.layout.FreeRecord(row);
}

TEST(ArrayChecks, KeepAliveEveryTenRowsAndMemoryCheck) {
    Fixture f;
    CountingKeepAlive ka;
    ka.failAt = 30;
    DbArray a(f.layout, &ka);
    Error e;
    int added = 0;
    while (a.NewChecked(&e)) ++added;
    // The keep-alive is asked before the insert whenever the count is a multiple of ten. At 30
    // rows it fails, so row 31 is not added and 30 remain.
    EXPECT_EQ(added, 30);
    EXPECT_EQ(ka.counts, (std::vector<int64_t>{0, 10, 20, 30}));
    EXPECT_TRUE(e.Test());
    // A failed error adds nothing, without asking the keep-alive.
    EXPECT_EQ(a.NewChecked(&e), nullptr);
    EXPECT_EQ(ka.counts.size(), 4u);

    // Memory check every putcheck rows: a reserve that cannot be had fails.
    DbArray m(f.layout);
    m.SetMemoryCheck(5, (int64_t)1 << 50);
    Error me;
    void *row = f.layout.NewRecord();
    int puts = 0;
    while (m.Put(row, &me)) ++puts;
    // The reserve asked for is 2 to the power 50. Five rows go in, then the check due at five rows
    // fails the sixth Put.
    EXPECT_EQ(puts, 5);
    EXPECT_TRUE(me.CheckId(MsgDbArray::TooLarge));
    EXPECT_TRUE(me.IsFatal());
    EXPECT_EQ(me.GetGeneric(), EV_TOOBIG);
    // A reserve that fits passes the check.
    DbArray ok(f.layout);
    ok.SetMemoryCheck(5, 1 << 20);
    Error oe;
    for (int i = 0; i < 20; ++i) ASSERT_NE(ok.Put(row, &oe), nullptr);
    f.layout.FreeRecord(row);
}

TEST(ArrayChecksDeath, MismatchedOrdersAreFatal) {
    Fixture f;
    DbArray a(f.layout), b(f.layout);
    void *row = f.layout.NewRecord();
    f.Set(row, {"x", 1}, 1);
    a.New(row);
    b.New(row);
    DbRecord other;
    other.SetOrder(f.layout, "AKkey");
    a.Sort(f.order);
    b.Sort(other);
    // EXPECT_EXIT runs its statement in a child process, so the arrays here survive each fatal
    // call and serve the next. a is sorted by key and number, but this search asks for the key
    // alone.
    EXPECT_EXIT(a.Search(row, other), testing::ExitedWithCode(255),
                "DbArray::Search\\(\\) called with mismatched sort order!");
    // f.order is the order a was sorted by, and the model test's two-argument Find accepts it; the
    // third argument is what makes this call a mismatch.
    EXPECT_EXIT(a.Find(row, f.order, 1), testing::ExitedWithCode(255),
                "DbArray::Find\\(\\) called with mismatched sort order!");
    Error e;
    EXPECT_EXIT(a.Merge(b, f.order, &e), testing::ExitedWithCode(255),
                "DbArray::Merge\\(\\) called with mismatched keys!");
    DbArray unsorted(f.layout);
    unsorted.New(row);
    // Never sorted, so no order matches, even though a single row is trivially in order.
    EXPECT_EXIT(unsorted.Search(row, f.order), testing::ExitedWithCode(255), "mismatched sort order");
    f.layout.FreeRecord(row);
}
