// Power loss at every write and sync of a run of small transactions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tuple>

#include "tests/db/bt_helper.h"
#include "tests/db/powerloss_helper.h"

class PowerLoss : public ::testing::TestWithParam<std::tuple<AfterCut, Writers>> {};

TEST_P(PowerLoss, EveryReturnedCommitSurvivesAndNoneIsHalfThere) {
    const unsigned seed = 4242;
    const int sets = 5;
    auto [cut, writers] = GetParam();
    int64_t ticks = PowerLossTicks(seed, sets, writers).ticks;
    ASSERT_GT(ticks, 3 * sets);
    for (int64_t at = 1; at <= ticks && !HasFatalFailure(); at++) PowerLossAt(seed, sets, at, cut, writers);
}

std::string CutName(const ::testing::TestParamInfo<std::tuple<AfterCut, Writers>> &i) {
    static const char *const cuts[] = {"Dropped", "TornOrKept", "Killed"};
    static const char *const writers[] = {"", "TwoWriters"};
    return std::string(cuts[(int)std::get<0>(i.param)]) + writers[(int)std::get<1>(i.param)];
}

INSTANTIATE_TEST_SUITE_P(UnsyncedWrites, PowerLoss,
                         ::testing::Combine(::testing::Values(AfterCut::Dropped, AfterCut::TornOrKept,
                                                              AfterCut::Killed),
                                            ::testing::Values(Writers::One, Writers::TwoSharingSyncs)),
                         CutName);

// Two workers committing to different tables: the second's journal fsync
// covers the first's blocks, so the first commits without one of its own.
TEST(PowerLoss, TwoCommittersShareTheJournalFsync) {
    const int sets = 4;
    int one = PowerLossTicks(7, sets, Writers::One).journalFsyncs;
    int two = PowerLossTicks(7, sets, Writers::TwoSharingSyncs).journalFsyncs;
    EXPECT_EQ(one, sets);
    // One fsync where the system tells a file's birth time, else one each.
    TempDir d;
    struct statx sx;
    bool born = statx(AT_FDCWD, d.dir.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME);
    EXPECT_EQ(two, born ? sets : 2 * sets);
}

// The journal is the write-ahead log: a lock set of two tables costs one
// device flush (the journal's); the table files are synced every so many
// commits, not per commit.
TEST(PowerLoss, ACommitCostsOneJournalFsyncAndNoTableSync) {
    PowerLossRun few = PowerLossTicks(11, 5), many = PowerLossTicks(11, 40);
    EXPECT_EQ(few.journalFsyncs, 5);
    EXPECT_EQ(many.journalFsyncs, 40);
    EXPECT_EQ(many.tableSyncs, few.tableSyncs);
}
