// Bit sets, shared bit keys and credit ranges of the integration engines.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dmc/integ/dmintegbits.h"

namespace {

TEST(RevBitSet, SizesAndSpareBits) {
    struct Case {
        int nbits, words;
    } cases[] = {{0, 1}, {5, 1}, {31, 1}, {32, 2}, {63, 2}, {64, 3}};
    for (const Case &c : cases) EXPECT_EQ(RevBitSet(c.nbits).Words(), c.words) << c.nbits;

    RevBitSet s(32);
    s.Set(31);
    s.Set(32);
    EXPECT_TRUE(s.Test(31));
    EXPECT_TRUE(s.Test(32));
    EXPECT_FALSE(s.Test(30));
    EXPECT_EQ(s.Count(), 2);

    RevBitSet five(5);
    EXPECT_FALSE(five.Any());
    five.Invert();
    EXPECT_EQ(five.Count(), 32);   // the spare bits count too

    RevBitSet three(64);
    three.Set(70);
    three.Reset(0);
    EXPECT_EQ(three.Words(), 3);
    EXPECT_FALSE(three.Any());
    three.Set(90);
    three.Reset(100);
    EXPECT_EQ(three.Words(), 4);
    EXPECT_FALSE(three.Any());
}

TEST(RevBitSet, WordOperations) {
    auto of = [](std::initializer_list<int> bits) {
        RevBitSet s(40);
        for (int b : bits) s.Set(b);
        return s;
    };
    auto bits = [](const RevBitSet &s) {
        std::vector<int> v;
        for (int i = 0; i < 64; i++)
            if (s.Test(i)) v.push_back(i);
        return v;
    };
    RevBitSet a = of({1, 2, 33}), b = of({2, 3, 40});
    EXPECT_EQ(bits(a | b), (std::vector<int>{1, 2, 3, 33, 40}));
    EXPECT_EQ(bits(a & b), (std::vector<int>{2}));
    EXPECT_EQ(bits(a - b), (std::vector<int>{1, 33}));
    RevBitSet x(a);
    x.Xor(b);
    EXPECT_EQ(bits(x), (std::vector<int>{1, 3, 33, 40}));
    EXPECT_EQ(bits(a), (std::vector<int>{1, 2, 33}));   // value forms leave a alone
    x.Minus(a);
    EXPECT_EQ(bits(x), (std::vector<int>{3, 40}));
    EXPECT_TRUE(x.Equal(of({3, 40})));
    EXPECT_TRUE(x.NotEqual(b));
    RevBitSet small(5);
    small.Assign(a);
    EXPECT_EQ(small.Words(), 2);
    EXPECT_TRUE(small.Equal(a));
    small.Assign(small);
    EXPECT_TRUE(small.Equal(a));
}

TEST(BitKeyPool, SharingTakingAndRecycling) {
    BitKeyPool pool;
    pool.Reset(40);
    auto make = [&](int bit) {
        RevBitSet *c = pool.NewSet(), *i = pool.NewSet(), *d = pool.NewSet();
        c->Reset(0);
        i->Reset(0);
        d->Reset(0);
        c->Set(bit);
        return pool.NewKey(c, i, d);
    };

    // The only handle: the key's own sets come back and it is retired.
    BitKeyRef *only = make(3);
    RevBitSet *ownContent = only->key->content;
    EXPECT_EQ(pool.Live(), 1);
    RevBitSet *c, *i, *d;
    pool.TakeSets(c, i, d, only);
    EXPECT_EQ(only, nullptr);
    EXPECT_EQ(c, ownContent);
    EXPECT_TRUE(c->Test(3));
    EXPECT_EQ(pool.Live(), 0);
    EXPECT_EQ(pool.Head(), nullptr);

    // A shared key: copies come back and the key stays live.
    BitKeyRef *first = pool.NewKey(c, i, d);
    BitKeyRef *second = pool.Share(first);
    EXPECT_EQ(first->key->refs, 2);
    RevBitSet *c2, *i2, *d2;
    pool.TakeSets(c2, i2, d2, second);
    EXPECT_NE(c2, c);
    EXPECT_TRUE(c2->Test(3));
    EXPECT_EQ(pool.Live(), 1);
    EXPECT_EQ(first->key->refs, 1);

    // Newest key heads the circular list.
    BitKeyRef *other = pool.NewKey(c2, i2, d2);
    EXPECT_EQ(pool.Head(), other->key);
    EXPECT_EQ(pool.Head()->next, first->key);
    EXPECT_EQ(pool.Head()->prev, first->key);

    other->key->NoteLow(7);
    other->key->NoteLow(9);
    other->key->NoteHigh(4);
    other->key->NoteHigh(2);
    EXPECT_EQ(other->key->lowMark, 7);
    EXPECT_EQ(other->key->highMark, 4);

    BitKeyRef *none = nullptr;
    pool.Release(none);
    EXPECT_EQ(pool.Live(), 2);

    pool.Release(first);
    pool.Release(other);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(pool.Live(), 0);
    EXPECT_EQ(pool.SpareSets(), 6);
    EXPECT_EQ(pool.SpareKeys(), 2);

    // A warm pool hands its spares out again; a new size frees the sets.
    const int keys = pool.SpareKeys();
    BitKeyRef *again = make(1);
    EXPECT_EQ(pool.SpareKeys(), keys - 1);
    EXPECT_EQ(pool.SpareSets(), 3);
    pool.Reset(40);   // retires the live key, keeps the sets
    EXPECT_EQ(pool.SpareSets(), 6);
    pool.Reset(80);
    EXPECT_EQ(pool.SpareSets(), 0);
    RevBitSet *fresh = pool.NewSet();
    EXPECT_EQ(fresh->Words(), 3);   // a fresh set of the new size
    pool.GiveSet(fresh);
    // Reset leaves the handles of retired keys with their holders.
    delete again;
}

TEST(CreditRanges, AddMergesAndReports) {
    struct Step {
        int lo, hi;
        int added, creditedThrough;
        const char *dump;
    } steps[] = {
        {0, 3, 1, 3, "#1,#3"}, {5, 8, 1, 3, "#1,#3;#6,#8"},    {3, 5, 1, 8, "#1,#8"},   // touching ranges merge
        {2, 3, 0, 8, "#1,#8"}, {9, 12, 1, 8, "#1,#8;#10,#12"}, {0, 0, 0, 8, "#1,#8;#10,#12"},
    };
    CreditRanges c;
    StrBuf t;
    c.Dump(t);
    EXPECT_STREQ(t.Text(), "none");
    for (const Step &s : steps) {
        EXPECT_EQ(c.Add(s.lo, s.hi), s.added) << s.lo << "," << s.hi;
        EXPECT_EQ(c.CreditedThrough(), s.creditedThrough) << s.lo << "," << s.hi;
        c.Dump(t);
        EXPECT_STREQ(t.Text(), s.dump) << s.lo << "," << s.hi;
    }
    CreditRanges one;
    one.Add(0, 1);
    one.Dump(t);
    EXPECT_STREQ(t.Text(), "#1");

    CreditRanges r;
    r.Add(0, 3);
    r.Add(5, 8);
    EXPECT_EQ(r.RangeStart(6), 5);
    EXPECT_EQ(r.RangeStart(4), 4);
    EXPECT_EQ(r.RangeStart(3), 0);
    EXPECT_EQ(r.RangeStart(5), 5);
}

// Disjoint ranges past the fixed slots are kept, answered and merged;
// the common case never leaves the fixed slots.
TEST(CreditRanges, RangesPastTheFixedSlotsAreKept) {
    CreditRanges c;
    for (int k = 0; k < 40; k++) EXPECT_EQ(c.Add(3 * k + 1, 3 * k + 2), 1) << k;
    EXPECT_EQ(c.Count(), 40);
    EXPECT_TRUE(c.Overflowed());
    for (int k = 0; k < 40; k++) {
        EXPECT_EQ(c.Add(3 * k + 1, 3 * k + 2), 0) << k;   // already there
        EXPECT_EQ(c.RangeStart(3 * k + 2), 3 * k + 1) << k;
    }
    // Filling the gaps from the bottom collapses everything into one range.
    EXPECT_EQ(c.Add(0, 1), 1);
    for (int k = 0; k < 40; k++) c.Add(3 * k + 2, 3 * k + 4);
    EXPECT_EQ(c.Count(), 1);
    EXPECT_EQ(c.CreditedThrough(), 121);
    EXPECT_EQ(c.RangeStart(121), 0);

    CreditRanges few;
    for (int k = 0; k < CreditRanges::Fixed; k++) few.Add(3 * k + 1, 3 * k + 2);
    EXPECT_FALSE(few.Overflowed());
}

}   // namespace
