// The revision-pipe model over many more depots and queries.
#include <gtest/gtest.h>

#include "tests/dm/pipemodel_helper.h"

TEST(RevPipeModelLong, EveryPlanGivesThePlainFiltersRows) {
    RevModelStats stats;
    for (unsigned seed = 1000; seed < 1300; ++seed) RunRevModel(seed, 120, stats);
    EXPECT_EQ(stats.mismatches, 0);
}
