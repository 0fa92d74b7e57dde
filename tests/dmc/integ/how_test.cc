// The how algebra: reverses, overlaps, combinations and chaining.
#include <gtest/gtest.h>

#include "dmc/integ/dmhow.h"

namespace {

// The code numbered how: the loops below walk every code by its number.
DmIntegHow H(int how) { return static_cast<DmIntegHow>(how); }

DmrInteged Row(const char *t, const char *f, int sf, int ef, int st, int et, DmIntegHow how, int change = 0) {
    DmrInteged r;
    r.INtfile.Set(t);
    r.INffile.Set(f);
    r.INsfrev = sf;
    r.INefrev = ef;
    r.INstrev = st;
    r.INetrev = et;
    r.INhow = how;
    r.INchange = change;
    return r;
}

TEST(HowAlgebra, ReverseIsAnInvolutionAndClassesPairUp) {
    for (int h = 0; h < DmIntegHowCount; h++) {
        EXPECT_EQ(DmIntegHowReverse(DmIntegHowReverse(H(h))), h) << h;
        EXPECT_NE(DmIntegHowReverse(H(h)), h) << h;
        EXPECT_FALSE(DmHow::IsInto(H(h)) && DmHow::IsFrom(H(h))) << h;
    }
    struct {
        DmIntegHow how, reverse;
        int cls;
    } table[] = {
        // clang-format off
        {HowMergeFrom,       HowMergeInto,       DmHow::Merge},
        {HowBranchFrom,      HowBranchInto,      DmHow::Copy},
        {HowCopyFrom,        HowCopyInto,        DmHow::Copy},
        {HowIgnored,         HowIgnoredBy,       DmHow::Ignore},
        {HowDeleteFrom,      HowDeleteInto,      DmHow::Delete},
        {HowEditInto,        HowEditFrom,        DmHow::None},
        {HowAddInto,         HowAddFrom,         DmHow::None},
        {HowEditFrom,        HowEditInto,        DmHow::Merge},
        {HowAddFrom,         HowAddInto,         DmHow::Merge},
        {HowMovedFrom,       HowMovedInto,       DmHow::Merge},
        {HowMovedInto,       HowMovedFrom,       DmHow::None},
        {HowBranchFrom2,     HowDeleteInto2,     DmHow::Copy},
        {HowDeleteInto2,     HowBranchFrom2,     DmHow::None},
        {HowUndid,           HowUndoneBy,        DmHow::Ignore},
        {HowMovedFromUndid,  HowMovedIntoUndone, DmHow::Merge},
        {HowMovedIntoUndone, HowMovedFromUndid,  DmHow::None},
        {HowMergeInto,       HowMergeFrom,       DmHow::MergedInto},
        {HowDeleteInto,      HowDeleteFrom,      DmHow::Delete},
        // clang-format on
    };
    for (auto &c : table) {
        EXPECT_EQ(DmIntegHowReverse(c.how), c.reverse) << +c.how;
        EXPECT_EQ(DmHow::ClassOf(c.how), c.cls) << +c.how;
    }
    EXPECT_FALSE(DmHow::IsInto(HowIgnored) || DmHow::IsFrom(HowIgnored) || DmHow::IsInto(HowUndid) ||
                 DmHow::IsFrom(HowUndid));
}

TEST(HowAlgebra, OverlapCodes) {
    struct {
        int a, b, c, d, code;
    } table[] = {
        {2, 5, 2, 5, 4}, {2, 5, 0, 5, 5}, {2, 5, 3, 5, 3}, {0, 8, 2, 5, 6}, {3, 8, 2, 5, 7},
        {0, 2, 2, 5, 0}, {0, 4, 2, 6, 1}, {3, 4, 2, 6, 2}, {5, 8, 2, 5, 0},
    };
    for (auto &c : table) {
        DmrInteged first = Row("t", "f", c.a, c.b, 0, 0, HowMergeFrom),
                   second = Row("t", "f", 0, 0, c.c, c.d, HowMergeFrom);
        EXPECT_EQ(DmHow::OverlapCode(first, second), c.code) << c.a << "," << c.b << " vs " << c.c << "," << c.d;
    }
}

// The combination table whole: every code, every pair of hows, forward
// and reverse, against the table of classes and the matrix as written
// down for the algebra (no credit is how 10).
TEST(HowAlgebra, CombinationTableWhole) {
    constexpr int N = DmHow::NoCredit, X = -1;
    // The class of each how 0-25: copy 0, merge 1, merged-into 2, ignore
    // 3, delete 4, none X.
    const int cls[26] = {1, 2, 0, 0, 0, 0, 3, 3, 4, 4, X, X, 1, 1, 1, X, 3, 3, 3, 3, 0, X, 3, 3, 1, X};
    // M[first class][shape][second class]; shapes 0, 1 and 3 share a row,
    // as do shapes 2 and 4.
    const int narrow[5][5] = {{4, 0, 1, 6, 8}, {0, 0, 1, 6, 8}, {1, 1, 1, 6, 8}, {6, 6, 6, 6, 8}, {8, 8, 8, 8, 8}};
    const int wide[5][5] = {{4, 0, 1, 6, 8}, {N, N, N, N, N}, {N, N, N, N, N}, {N, N, N, N, N}, {N, N, N, N, N}};
    auto M = [&](int first, int shape, int second) {
        return shape == 2 || shape == 4 ? wide[first][second] : narrow[first][second];
    };
    for (int h = 0; h < DmIntegHowCount; h++) EXPECT_EQ(DmHow::ClassOf(H(h)), cls[h] == X ? DmHow::None : cls[h]) << h;
    for (int code = 0; code < 8; code++)
        for (int a = 0; a < DmIntegHowCount; a++)
            for (int b = 0; b < DmIntegHowCount; b++) {
                const bool classes = cls[a] != X && cls[b] != X;
                const int how = classes && code >= 3 ? M(cls[a], code - 3, cls[b]) : N;
                const int reverse = classes && code >= 1 && code <= 5 ? M(cls[b], 5 - code, cls[a]) : N;
                ASSERT_EQ(DmHow::CombineHow(code, H(a), H(b)), how) << "code " << code << " hows " << a << ", " << b;
                ASSERT_EQ(DmHow::CombineReverseHow(code, H(a), H(b)), reverse)
                    << "code " << code << " hows " << a << ", " << b;
            }
    // The cases named with the algebra.
    EXPECT_EQ(DmHow::CombineHow(4, HowBranchFrom, HowMergeFrom), 0);   // branch, then merge: merge credit
    EXPECT_EQ(DmHow::CombineHow(5, HowMergeFrom, HowMergeFrom), N);    // merge then merge, shape 2
    for (int code = 0; code < 3; code++) EXPECT_EQ(DmHow::CombineHow(code, HowBranchFrom, HowMergeFrom), N);
}

TEST(HowAlgebra, ChainBridgesTwoRecordsThroughTheirSharedTarget) {
    // //b received //a#1-#3 as b#1 (branch), and //c received //b#1 (branch into c).
    DmrInteged a = Row("//b", "//a", 0, 3, 0, 1, HowBranchInto, 7);   // seen from b: b branched into... reverse view
    DmrInteged b = Row("//b", "//x", 0, 2, 0, 1, HowBranchFrom, 5);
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
    DmrInteged a = Row("//b", "//a", 0, 3, 0, 2, HowMergeFrom), b = Row("//b", "//x", 0, 1, 2, 5, HowMergeFrom);
    DmrInteged c = Row("keep", "keep", 9, 9, 9, 9, HowDeleteInto), d = c;
    EXPECT_EQ(DmHow::ChainInteg(a, b, c, d), 0);
    EXPECT_STREQ(c.INtfile.Text(), "keep");
    EXPECT_EQ(d.INhow, 9);
}

}   // namespace
