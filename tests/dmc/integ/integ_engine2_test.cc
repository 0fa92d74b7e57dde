// Integration engine 2 over histories written into the tables: what is
// credited, how a candidate is narrowed, the base it is given, and why
// nothing came.
#include <gtest/gtest.h>

#include <string>

#include "tests/dmc/integ_history_helper.h"

namespace {

constexpr DmIntegHow MergeFrom = HowMergeFrom, BranchFrom = HowBranchFrom;
const char kAll[] = "[%argc% - all|All] revision(s) already integrated.";
const char kPending[] = "[%argc% - all|All] revision(s) already integrated in pending changelist.";

using Candidate = IntegHistoryFixture::Candidate;

Candidate Cand(const char *target, const char *source, int sfrev, int efrev, int birthRev = 0,
               const char *debitFile = "") {
    Candidate c;
    c.target = target;
    c.source = source;
    c.sfrev = sfrev;
    c.efrev = efrev;
    c.birthRev = birthRev;
    c.debitFile = debitFile;
    return c;
}

TEST(IntegEngine2, FullyMergedRangeGivesNoRow) {
    IntegHistoryFixture f;
    f.Integ("//depot/T", "//depot/S", 0, 4, 1, 2, MergeFrom);
    auto r = f.Engine2(Cand("//depot/T", "//depot/S", 0, 4), 1, 1, 3);
    EXPECT_FALSE(r.returned);
    EXPECT_EQ(r.reason, kAll);
    EXPECT_EQ(r.trace, "start debit //depot/T //depot/S#1,#4\n");
    // One revision more is owed, and only that one.
    auto more = f.Engine2(Cand("//depot/T", "//depot/S", 0, 5), 1, 0);
    ASSERT_TRUE(more.returned);
    EXPECT_EQ(more.row.out.resolve.RSsfrev, 4);
    EXPECT_EQ(more.row.out.resolve.RSefrev, 5);
}

TEST(IntegEngine2, CreditOnlyFromAPendingResolve) {
    IntegHistoryFixture f;
    f.Pending("//ws/T", "//depot/S", 0, 4, MergeFrom);
    Candidate c = Cand("//depot/T", "//depot/S", 0, 4, 0, "//ws/T");
    auto r = f.Engine2(c, 1, 1);
    EXPECT_FALSE(r.returned);
    EXPECT_EQ(r.reason, kPending);
    // Without the pending records the range is owed.
    c.debitFile.clear();
    EXPECT_TRUE(f.Engine2(c, 1, 1).returned);
}

TEST(IntegEngine2, BranchedTargetNarrowsToTheRevisionsAfterTheBranch) {
    IntegHistoryFixture f;
    f.Integ("//depot/T", "//depot/S", 0, 5, 0, 1, BranchFrom);
    auto r = f.Engine2(Cand("//depot/T", "//depot/S", 0, 8), 1, 0);
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.row.out.resolve.RSsfrev, 5);
    EXPECT_EQ(r.row.out.resolve.RSefrev, 8);
    EXPECT_EQ(r.row.out.resolve.RSstrev, 1);
    EXPECT_EQ(r.row.out.resolve.RSetrev, 1);
}

TEST(IntegEngine2, CreditThroughAnIntermediateFileOnlyWhenIndirect) {
    IntegHistoryFixture f;
    f.Integ("//depot/M", "//depot/S", 0, 3, 1, 2, MergeFrom);
    f.Integ("//depot/T", "//depot/M", 0, 2, 1, 2, MergeFrom);
    Candidate c = Cand("//depot/T", "//depot/S", 0, 3);
    auto indirect = f.Engine2(c, 1, 1);
    EXPECT_FALSE(indirect.returned);
    EXPECT_EQ(indirect.reason, kAll);
    auto direct = f.Engine2(c, 0, 1);
    ASSERT_TRUE(direct.returned);
    EXPECT_EQ(direct.row.out.resolve.RSsfrev, 0);
    EXPECT_EQ(direct.row.out.resolve.RSefrev, 3);
}

TEST(IntegEngine2, BirthAboveTheNarrowedEndDropsTheRow) {
    struct Case {
        int birthRev;
        bool returned;
    } cases[] = {{9, false}, {8, true}, {0, true}};
    IntegHistoryFixture f;
    f.Integ("//depot/T", "//depot/S", 0, 5, 0, 1, BranchFrom);
    for (const Case &k : cases) {
        Candidate c = Cand("//depot/T", "//depot/S", 0, 8, k.birthRev);
        EXPECT_EQ(f.Engine2(c, 1, 0).returned, k.returned) << k.birthRev;
    }
}

TEST(IntegEngine2, BaseByTheChainThatReachesFurthest) {
    IntegHistoryFixture f;
    f.Integ("//depot/T", "//depot/S", 0, 2, 0, 1, BranchFrom);
    f.Integ("//depot/T", "//depot/S", 2, 4, 1, 2, MergeFrom);
    auto r = f.Engine2(Cand("//depot/T", "//depot/S", 0, 6), 1, 1, 3);
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.row.out.resolve.RSsfrev, 4);
    EXPECT_EQ(r.row.out.resolve.RSefrev, 6);
    EXPECT_STREQ(r.row.out.resolve.RSbfile.Text(), "//depot/S");
    EXPECT_EQ(r.row.out.resolve.RSbrev, 4);
    EXPECT_EQ(r.row.out.birthRev, 0);
    EXPECT_EQ(r.trace,
              "start debit //depot/T //depot/S#1,#6\n"
              "base 0 found //depot/S#4 reach 6 (#4;#2)\n");
}

TEST(IntegEngine2, BaseSearchKeepsTheEarlierLinkOnATie) {
    IntegHistoryFixture f;
    // Both records reach 6 (source end plus target end).
    f.Integ("//depot/T", "//depot/S", 0, 4, 1, 2, MergeFrom);
    f.Integ("//depot/T", "//depot/S", 0, 3, 2, 3, MergeFrom);
    auto r = f.Engine2(Cand("//depot/T", "//depot/S", 0, 6), 1, 1, 5);
    ASSERT_TRUE(r.returned);
    // The trace names both links with their reach (the one that does
    // not beat the best so far at level 5); the first one wins.
    EXPECT_NE(r.trace.find("base 0 search reach 6"), std::string::npos) << r.trace;
    EXPECT_NE(r.trace.find("base 1 search reach 6"), std::string::npos) << r.trace;
    EXPECT_NE(r.trace.find("base 0 found"), std::string::npos) << r.trace;
    EXPECT_EQ(r.trace.find("base 1 possible"), std::string::npos) << r.trace;
}

}   // namespace

namespace {

// The target cherry-picked the even revisions of the source one by one
// and got the odd ones, also one by one, through a second file. The walk
// meets the forty picks as forty disjoint ranges before the odd ones join
// them; a credit list that forgot ranges past its thirtieth offered
// revisions already integrated again.
TEST(IntegEngine2, FortyCherryPicksAreNotOfferedAgain) {
    IntegHistoryFixture f;
    int t = 0, m = 0;
    for (int k = 2; k <= 80; k += 2) {
        ++t;
        f.Integ("//depot/T", "//depot/S", k - 1, k, t - 1, t, MergeFrom, 100 + t);
    }
    for (int k = 1; k < 80; k += 2) {
        ++m;
        f.Integ("//depot/M", "//depot/S", k - 1, k, m - 1, m, MergeFrom, 200 + m);
    }
    ++t;
    f.Integ("//depot/T", "//depot/M", 0, m, t - 1, t, MergeFrom, 300);

    auto all = f.Engine2(Cand("//depot/T", "//depot/S", 0, 80), 1, 0);
    EXPECT_FALSE(all.returned);
    EXPECT_EQ(all.reason, kAll);
    // One revision more: only it is offered.
    auto one = f.Engine2(Cand("//depot/T", "//depot/S", 0, 81), 1, 1);
    ASSERT_TRUE(one.returned);
    EXPECT_EQ(one.row.out.resolve.RSsfrev, 80);
    EXPECT_EQ(one.row.out.resolve.RSefrev, 81);
}

}   // namespace
