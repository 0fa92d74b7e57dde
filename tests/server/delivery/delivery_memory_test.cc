// A delivered file streams from the archive: the handler's memory does not
// grow with the file.
#include <gtest/gtest.h>

#include <string>

#include "tests/server/delivery_helper.h"

// Repeats one memory measurement on two paths, the handler alone and a sync through q9d, each with
// a 40 MB file and a 16 MB limit.
TEST(DeliveryMemory, FortyMegabytesStreamInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer keeps freed memory: resident sizes say nothing here";
#endif
    std::string why;
    const long grown = DeliveryPeakGrowthKb(40ll << 20, &why);
    // Has to come before the limit, which a negative error result would satisfy.
    ASSERT_GE(grown, 0) << why;
    // Both sides are in kB: 16 * 1024 is 16 MB, well under half the file, so a copy of it held in
    // memory fails the test.
    EXPECT_LT(grown, 16 * 1024) << "the handler's peak rose by " << grown << " kB";
    RecordProperty("peakGrowthKb", (int)grown);
}

TEST(DeliveryMemory, FortyMegabytesSyncThroughQ9dInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer keeps freed memory: resident sizes say nothing here";
#endif
    std::string why;
    const long grown = SyncPeakGrowthKb(40ll << 20, &why);
    ASSERT_GE(grown, 0) << why;
    EXPECT_LT(grown, 16 * 1024) << "q9d's peak rose by " << grown << " kB";
    RecordProperty("syncPeakGrowthKb", (int)grown);
}
