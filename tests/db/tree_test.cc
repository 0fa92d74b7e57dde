// DbRecordTree against std::map under random operations.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "db/dbarray.h"
#include "db/dbrecordtree.h"
#include "record_kinds_helper.h"

using namespace testkind;

namespace {

// Keeps each count it is handed and leaves the error alone, so it never stops a put.
struct CountingKeepAlive : DbKeepAlive {
    std::vector<int64_t> counts;
    void CheckLimit(int, int64_t count, Error *) override { counts.push_back(count); }
};

}   // namespace

// 50 numbers and 6 letters make 300 possible keys, so 20000 steps often meet a key that is already
// there. The seed is fixed, and a failure repeats.
TEST(TreeModel, AgreesWithMapUnderRandomOperations) {
    DbRecord layout;
    layout.PlaceField(Int(), "RTchange");
    layout.PlaceField(Text(), "RTname");
    layout.PlaceField(Int(), "RTval");
    // Rows are raw memory without a struct, so fields are reached by these offsets.
    const int ch = layout.Field(0).offset, nm = layout.Field(1).offset, val = layout.Field(2).offset;
    // Descending change, then name: the model's key compares the same.
    using Key = std::pair<int, std::string>;
    auto less = [](const Key &a, const Key &b) { return a.first != b.first ? a.first > b.first : a.second < b.second; };
    std::map<Key, int, decltype(less)> model(less);

    DbRecordTree t(layout);
    t.SetOrder("RTchange=d,RTname");
    std::mt19937 g(777);
    // One scratch row serves every step and is overwritten each time, so the tree must keep its
    // own copy of what it is given.
    void *row = layout.NewRecord();
    auto set = [&](const Key &k, int v) {
        I(row, ch) = k.first;
        S(row, nm) = k.second.c_str();
        I(row, val) = v;
    };
    auto keyOf = [&](void *r) { return Key(I(r, ch), std::string(S(r, nm).Text())); };
    Error e;
    for (int step = 0; step < 20000; ++step) {
        Key k((int)(g() % 50), std::string(1, (char)('a' + g() % 6)));
        // 0 to 4 put, 5 and 6 delete, 7 finds, 8 seeks. 9 pops, but only on steps divisible by 50,
        // else it does nothing; more pops would keep draining the front.
        int op = (int)(g() % 10);
        set(k, step);
        if (op < 5) {
            void *stored = t.Put(row, &e);
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(I(stored, val), step);
            model[k] = step;
        } else if (op < 7) {
            EXPECT_EQ(t.Delete(row), model.erase(k) > 0);
        } else if (op < 8) {
            void *f = t.Find(row);
            auto it = model.find(k);
            ASSERT_EQ(f != nullptr, it != model.end());
            if (f) { EXPECT_EQ(I(f, val), it->second); }
        } else if (op < 9) {
            // Seek: the equal node, else a neighbour of the key.
            DbRecordTree::Node *n = t.Seek(row);
            if (model.empty()) {
                EXPECT_EQ(n, nullptr);
                continue;
            }
            ASSERT_NE(n, nullptr);
            Key got = keyOf(n->row);
            if (model.count(k)) {
                EXPECT_EQ(got, k);
            } else {
                // With (9,"a") and (7,"c") stored and (8,"b") sought, lower_bound gives (7,"c")
                // and the key before it is (9,"a"); Seek may return either. At begin there is no
                // key before, hence the guard on std::prev.
                auto hi = model.lower_bound(k);
                bool succ = hi != model.end() && hi->first == got;
                bool pred = hi != model.begin() && std::prev(hi)->first == got;
                EXPECT_TRUE(succ || pred);
            }
        } else if (step % 50 == 0) {
            // PopFirst fills a record that the caller allocates and frees, also when the tree is
            // empty and it returns false.
            void *out = layout.NewRecord();
            bool popped = t.PopFirst(out);
            ASSERT_EQ(popped, !model.empty());
            if (popped) {
                EXPECT_EQ(keyOf(out), model.begin()->first);
                EXPECT_EQ(I(out, val), model.begin()->second);
                model.erase(model.begin());
            }
            layout.FreeRecord(out);
        }
        ASSERT_EQ(t.Count(), (int)model.size());
        // A full walk visits every row, so it runs only on multiples of 997.
        if (step % 997 == 0) {
            auto it = model.begin();
            for (auto *n = t.First(); n; n = t.NextNode(n), ++it) {
                ASSERT_NE(it, model.end());
                EXPECT_EQ(keyOf(n->row), it->first);
                EXPECT_EQ(I(n->row, val), it->second);
            }
            EXPECT_EQ(it, model.end());
        }
    }
    t.Clear();
    EXPECT_TRUE(t.Empty());
    EXPECT_EQ(t.First(), nullptr);
    layout.FreeRecord(row);
}

TEST(TreeChecks, KeepAliveEveryHundredRowsAndMemoryCheck) {
    DbRecord layout;
    layout.PlaceField(Int(), "RTn");
    CountingKeepAlive ka;
    DbRecordTree t(layout, &ka);
    t.SetOrder("RTn");
    void *row = layout.NewRecord();
    Error e;
    for (int i = 0; i < 250; ++i) {
        I(row, 0) = i;
        ASSERT_NE(t.Put(row, &e), nullptr);
    }
    // The count is taken before the new row is added: 250 puts report at 0, 100 and 200 rows held.
    EXPECT_EQ(ka.counts, (std::vector<int64_t>{0, 100, 200}));

    DbRecordTree m(layout);
    m.SetOrder("RTn");
    // The cast comes before the shift, which would overflow a plain int.
    m.SetMemoryCheck(10, (int64_t)1 << 50);
    int puts = 0;
    Error me;
    for (int i = 0; i < 100; ++i) {
        I(row, 0) = i;
        if (!m.Put(row, &me)) break;
        ++puts;
    }
    // Rows 0 to 9 go in; the eleventh put returns null, sets the error and ends the loop.
    EXPECT_EQ(puts, 10);
    EXPECT_TRUE(me.CheckId(MsgDbArray::TooLarge));
    layout.FreeRecord(row);
}
