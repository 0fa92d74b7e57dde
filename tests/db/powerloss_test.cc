// Power loss at every write and sync of a run of small transactions.
#include <gtest/gtest.h>

#include "tests/db/powerloss_helper.h"

class PowerLoss : public ::testing::TestWithParam<AfterCut> {};

TEST_P(PowerLoss, EveryReturnedCommitSurvivesAndNoneIsHalfThere) {
    const unsigned seed = 4242;
    const int sets = 5;
    int64_t ticks = PowerLossTicks(seed, sets);
    ASSERT_GT(ticks, 3 * sets);
    for (int64_t at = 1; at <= ticks && !HasFatalFailure(); at++) PowerLossAt(seed, sets, at, GetParam());
}

std::string CutName(const ::testing::TestParamInfo<AfterCut> &i) {
    static const char *const names[] = {"Dropped", "TornOrKept", "Killed"};
    return names[(int)i.param];
}

INSTANTIATE_TEST_SUITE_P(UnsyncedWrites, PowerLoss,
                         ::testing::Values(AfterCut::Dropped, AfterCut::TornOrKept, AfterCut::Killed), CutName);
