// Power loss at every write and sync of longer runs, several seeds.
#include <gtest/gtest.h>

#include "tests/db/powerloss_helper.h"

TEST(PowerLossSlow, LongRunsEveryTick) {
    for (unsigned seed : {1u, 2u, 3u}) {
        const int sets = 25;
        int64_t ticks = PowerLossTicks(seed, sets).ticks;
        for (int64_t at = 1; at <= ticks && !HasFatalFailure(); at++) {
            PowerLossAt(seed, sets, at, AfterCut::Dropped);
            PowerLossAt(seed, sets, at, AfterCut::TornOrKept);
        }
    }
}
