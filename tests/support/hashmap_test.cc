#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/hashmap.h"

namespace {
using Key = std::string;   // 20 bytes
Key RandomKey(std::mt19937 &rng) {
    Key k(20, '\0');
    for (auto &c : k) c = (char)(rng() & 0xFF);
    return k;
}
const unsigned char *U(const Key &k) { return (const unsigned char *)k.data(); }
}   // namespace

TEST(HashMap, IteratesInAscendingOrderForEveryBucketCount) {
    for (int buckets : {256, 4096, 65536, 262144, 1048576}) {
        HashMap m(buckets);
        EXPECT_EQ(m.Buckets(), buckets);
        std::mt19937 rng((unsigned)buckets);
        std::set<Key> keys;
        int vals[3000];
        for (int i = 0; i < 3000; ++i) {
            Key k = RandomKey(rng);
            if (i % 10 == 0) k[0] = k[1] = 0;   // crowd a few buckets
            if (!keys.insert(k).second) continue;
            vals[i] = i;
            ASSERT_TRUE(m.Insert(U(k), &vals[i]));
        }
        EXPECT_EQ(m.Count(), (int)keys.size());
        HashMap::Iterator it(m);
        const unsigned char *key;
        void *value;
        auto want = keys.begin();
        int n = 0;
        while (it.Next(key, value)) {
            ASSERT_NE(want, keys.end());
            EXPECT_EQ(memcmp(key, want->data(), 20), 0) << "bucket count " << buckets;
            ++want;
            ++n;
        }
        EXPECT_EQ(n, (int)keys.size());
        EXPECT_FALSE(it.Next(key, value));
    }
}

TEST(HashMap, DuplicatesGetRemoveAndOddBucketCounts) {
    HashMap odd(1000);
    EXPECT_EQ(odd.Buckets(), 4096);
    HashMap m(256);
    Key a(20, 'a'), b(20, 'b');
    int va = 1, vb = 2, other = 3;
    EXPECT_TRUE(m.Insert(U(a), &va));
    EXPECT_FALSE(m.Insert(U(a), &other));   // refused, first value kept
    EXPECT_TRUE(m.Insert(U(b), &vb));
    EXPECT_EQ(m.Get(U(a)), &va);
    EXPECT_EQ(m.Find(U(b)), &vb);
    EXPECT_EQ(m.Count(), 2);
    EXPECT_EQ(m.Remove(U(a)), &va);
    EXPECT_EQ(m.Remove(U(a)), nullptr);
    EXPECT_EQ(m.Get(U(a)), nullptr);
    EXPECT_EQ(m.Count(), 1);
    EXPECT_TRUE(m.Insert(U(a), &other));
    EXPECT_EQ(m.Get(U(a)), &other);
}

// A map asked for few buckets grows as it fills: chains stay short, every
// key keeps its value, and order survives each move.
TEST(HashMap, GrowsAsItFillsAndKeepsEveryPair) {
    HashMap m(256);
    std::mt19937 rng(7);
    std::vector<Key> keys;
    std::vector<int> vals(300000);
    for (int i = 0; i < (int)vals.size(); ++i) {
        Key k = RandomKey(rng);
        if (!m.Insert(U(k), &vals[i])) continue;
        keys.push_back(k);
        vals[i] = i;
        ASSERT_LE(m.Count(), 2 * m.Buckets() + 1);
    }
    EXPECT_EQ(m.Buckets(), 262144);
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_NE(m.Get(U(keys[i])), nullptr) << i;
    HashMap::Iterator it(m);
    const unsigned char *key, *prev = nullptr;
    void *value;
    int n = 0;
    Key last;
    while (it.Next(key, value)) {
        if (prev) { ASSERT_LT(memcmp(last.data(), key, 20), 0); }
        last.assign((const char *)key, 20);
        prev = key;
        ++n;
    }
    EXPECT_EQ(n, (int)keys.size());
}
