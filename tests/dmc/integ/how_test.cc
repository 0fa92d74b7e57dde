// The how algebra: reverses, overlaps, combinations and chaining.
#include <gtest/gtest.h>

#include "dmc/integ/dmhow.h"

namespace {

DmrInteged Row(const char *t, const char *f, int sf, int ef, int st, int et, int how, int change = 0) {
    DmrInteged r;
    r.INtfile.Set(t);
    r.INffile.Set(f);
    r.INsfrev = sf;
    r.INefrev = ef;
    r.INstrev = st;
    r.INetrev = et;
    r.INhow = (uint8_t)how;
    r.INchange = change;
    return r;
}

TEST(HowAlgebra, ReverseIsAnInvolutionAndClassesPairUp) {
    for (int h = 0; h < DmHow::Count; h++) {
        EXPECT_EQ(DmHow::Reverse(DmHow::Reverse(h)), h) << h;
        EXPECT_NE(DmHow::Reverse(h), h) << h;
        EXPECT_FALSE(DmHow::IsInto(h) && DmHow::IsFrom(h)) << h;
    }
    struct {
        int how, reverse, cls;
    } table[] = {
        // clang-format off
        {0, 1, DmHow::Merge}, {2, 3, DmHow::Copy}, {4, 5, DmHow::Copy}, {6, 7, DmHow::Ignore},
        {8, 9, DmHow::Delete}, {10, 12, DmHow::None}, {11, 13, DmHow::None}, {12, 10, DmHow::Merge},
        {13, 11, DmHow::Merge}, {14, 15, DmHow::Merge}, {15, 14, DmHow::None}, {20, 21, DmHow::Copy},
        {21, 20, DmHow::None}, {22, 23, DmHow::Ignore}, {24, 25, DmHow::Merge}, {25, 24, DmHow::None},
        {1, 0, DmHow::MergedInto}, {9, 8, DmHow::Delete},
        // clang-format on
    };
    for (auto &c : table) {
        EXPECT_EQ(DmHow::Reverse(c.how), c.reverse) << c.how;
        EXPECT_EQ(DmHow::ClassOf(c.how), c.cls) << c.how;
    }
    EXPECT_FALSE(DmHow::IsInto(6) || DmHow::IsFrom(6) || DmHow::IsInto(22) || DmHow::IsFrom(22));
}

TEST(HowAlgebra, OverlapCodes) {
    struct {
        int a, b, c, d, code;
    } table[] = {
        {2, 5, 2, 5, 4}, {2, 5, 0, 5, 5}, {2, 5, 3, 5, 3}, {0, 8, 2, 5, 6}, {3, 8, 2, 5, 7},
        {0, 2, 2, 5, 0}, {0, 4, 2, 6, 1}, {3, 4, 2, 6, 2}, {5, 8, 2, 5, 0},
    };
    for (auto &c : table) {
        DmrInteged first = Row("t", "f", c.a, c.b, 0, 0, 0), second = Row("t", "f", 0, 0, c.c, c.d, 0);
        EXPECT_EQ(DmHow::OverlapCode(first, second), c.code) << c.a << "," << c.b << " vs " << c.c << "," << c.d;
    }
}

TEST(HowAlgebra, Combinations) {
    struct {
        int code, first, second, how, reverse;
    } table[] = {
        {4, 2, 0, 0, 0},                 // branch then merge: merge credit both ways
        {5, 0, 0, DmHow::NoCredit, 0},   // merge, wide shape: none forward, merge back
        {2, 2, 0, DmHow::NoCredit, 0},   // below 3: no forward credit
        // clang-format off
        {0, 2, 2, DmHow::NoCredit, DmHow::NoCredit},
        {3, 4, 4, 4, 4},
        {6, 8, 2, 8, DmHow::NoCredit},
        {4, 6, 0, 6, 6},
        // clang-format on
    };
    for (auto &c : table) {
        EXPECT_EQ(DmHow::CombineHow(c.code, c.first, c.second), c.how) << c.code << " " << c.first << " " << c.second;
        EXPECT_EQ(DmHow::CombineReverseHow(c.code, c.first, c.second), c.reverse)
            << c.code << " " << c.first << " " << c.second;
    }
    for (int classless : {10, 11, 15, 21, 25})
        for (int code = 0; code < 8; code++) {
            EXPECT_EQ(DmHow::CombineHow(code, classless, 0), DmHow::NoCredit);
            EXPECT_EQ(DmHow::CombineHow(code, 0, classless), DmHow::NoCredit);
        }
}

TEST(HowAlgebra, ChainBridgesTwoRecordsThroughTheirSharedTarget) {
    // //b received //a#1-#3 as b#1 (branch), and //c received //b#1 (branch into c).
    DmrInteged a = Row("//b", "//a", 0, 3, 0, 1, 3, 7);   // seen from b: b branched into... reverse view
    DmrInteged b = Row("//b", "//x", 0, 2, 0, 1, 2, 5);
    DmrInteged c, d;
    ASSERT_EQ(DmHow::ChainInteg(a, b, c, d), 1);
    EXPECT_STREQ(c.INtfile.Text(), "//a");
    EXPECT_STREQ(c.INffile.Text(), "//x");
    EXPECT_EQ(c.INsfrev, 0);
    EXPECT_EQ(c.INefrev, 2);
    EXPECT_EQ(c.INstrev, 0);
    EXPECT_EQ(c.INetrev, 3);
    EXPECT_EQ(c.INchange, 7);
    EXPECT_STREQ(d.INtfile.Text(), "//x");
    EXPECT_STREQ(d.INffile.Text(), "//a");
    EXPECT_EQ(d.INstrev, 0);
    EXPECT_EQ(d.INetrev, 2);
    // C's how is never an into how, D's never a from how.
    EXPECT_FALSE(DmHow::IsInto(c.INhow));
    EXPECT_FALSE(DmHow::IsFrom(d.INhow));
    // A's how 3 (branch into): copy credit becomes "branch from".
    EXPECT_EQ(c.INhow, 2);
    EXPECT_EQ(d.INhow, 3);
}

TEST(HowAlgebra, ChainOfDisjointRangesLeavesResultsAlone) {
    DmrInteged a = Row("//b", "//a", 0, 3, 0, 2, 0), b = Row("//b", "//x", 0, 1, 2, 5, 0);
    DmrInteged c = Row("keep", "keep", 9, 9, 9, 9, 9), d = c;
    EXPECT_EQ(DmHow::ChainInteg(a, b, c, d), 0);
    EXPECT_STREQ(c.INtfile.Text(), "keep");
    EXPECT_EQ(d.INhow, 9);
}

}   // namespace
