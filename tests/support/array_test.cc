#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/strarray.h"
#include "support/vararray.h"

namespace {

// Owns ints; counts what it destroys so leaks and double frees show.
class IntArray : public VVarArray {
public:
    ~IntArray() override { Clear(); }
    void Add(int v) { Put(new int(v)); }
    int At(int i) const { return *(int *)Get(i); }
    std::vector<int> All() const {
        std::vector<int> v;
        for (int i = 0; i < Count(); ++i) v.push_back(At(i));
        return v;
    }
    int Compare(const void *a, const void *b) const override { return *(const int *)a - *(const int *)b; }
    void Destroy(void *e) const override {
        ++destroyed;
        delete (int *)e;
    }
    mutable int destroyed = 0;
};

}   // namespace

TEST(VarArray, GrowsAndKeepsElements) {
    VarArray a;
    int vals[500];
    for (int i = 0; i < 500; ++i) {
        vals[i] = i;
        a.Put(&vals[i]);
    }
    EXPECT_EQ(a.Count(), 500);
    EXPECT_EQ(a.Get(499), &vals[499]);
    EXPECT_EQ(a.Get(500), nullptr);
    EXPECT_EQ(a.Get(-1), nullptr);
    *a.New() = &vals[0];
    EXPECT_EQ(a.Get(500), &vals[0]);
}

TEST(VVarArray, SortSearchUniq) {
    IntArray a;
    std::mt19937 rng(7);
    std::vector<int> want;
    for (int i = 0; i < 2000; ++i) {
        int v = (int)(rng() % 300);
        a.Add(v);
        want.push_back(v);
    }
    a.Sort();
    std::sort(want.begin(), want.end());
    EXPECT_EQ(a.All(), want);
    int key = want[1234];
    int at = a.Search(&key);
    ASSERT_GE(at, 0);
    EXPECT_EQ(a.At(at), key);
    int missing = 1000;
    EXPECT_EQ(a.Search(&missing), -1);
    a.Uniq();
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(a.All(), want);
    EXPECT_EQ(a.destroyed, 2000 - (int)want.size());

    // Part of the array only.
    IntArray b;
    for (int v : {9, 5, 3, 1, 7}) b.Add(v);
    b.Sort(1, 3);
    EXPECT_EQ(b.All(), (std::vector<int>{9, 1, 3, 5, 7}));
}

TEST(VVarArray, SortSurvivesAnInconsistentCompare) {
    class Liar : public IntArray {
    public:
        int Compare(const void *, const void *) const override { return -1; }
    } a;
    for (int i = 0; i < 200; ++i) a.Add(i);
    a.Sort();
    EXPECT_EQ(a.Count(), 200);
}

TEST(StrArray, PutGetSortRemove) {
    StrArray a;
    for (const char *s : {"b", "A", "a", "B", "c"}) a.Put(StrRef(s));
    StrBuf *first = a.Get(0);
    a.Put()->Set("z");
    EXPECT_EQ(a.Get(0), first);   // texts keep their address
    EXPECT_EQ(a.Get(6), nullptr);
    a.Sort(false);
    std::vector<std::string> got;
    for (int i = 0; i < a.Count(); ++i) got.push_back(a.Get(i)->Text());
    EXPECT_EQ(got, (std::vector<std::string>{"A", "B", "a", "b", "c", "z"}));
    a.Sort(true);
    got.clear();
    for (int i = 0; i < a.Count(); ++i) got.push_back(a.Get(i)->Text());
    EXPECT_EQ(got, (std::vector<std::string>{"A", "a", "B", "b", "c", "z"}));
    a.Remove(1);
    EXPECT_STREQ(a.Get(1)->Text(), "B");
    EXPECT_EQ(a.Count(), 5);
    a.Clear();
    EXPECT_EQ(a.Count(), 0);

    StrVarArray v;
    v.Put(StrRef("y"));
    v.Put(StrRef("x"));
    v.Sort();
    EXPECT_STREQ(v.Get(0)->Text(), "x");
}
