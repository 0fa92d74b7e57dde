// The revision pipe against a plain filter of the whole revision table:
// random fixture depots, arguments, limits, selection kinds and plans (the
// head, change-index, scan and probing plans, the index lookup giving up,
// lockless reads under a commit ceiling). A longer run is in
// pipe_model_slowtest.cc.
#include <gtest/gtest.h>

#include "tests/dm/pipemodel_helper.h"

TEST(RevPipeModel, EveryPlanGivesThePlainFiltersRows) {
    RevModelStats stats;
    for (unsigned seed = 1; seed <= 12; ++seed) RunRevModel(seed, 40, stats);
    EXPECT_EQ(stats.mismatches, 0);
    // The runs reach rows, not only empty answers.
    EXPECT_GT(stats.rows, stats.queries);
}
