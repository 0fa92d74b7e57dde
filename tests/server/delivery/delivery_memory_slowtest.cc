// A 200 MB file delivered with the handler's peak resident size rising by
// less than 32 MB.
#include <gtest/gtest.h>

#include <string>

#include "tests/server/delivery_helper.h"

// Measures how far peak memory rises while 200 MB is delivered, once by the request handler and
// once by a sync through q9d.
TEST(DeliveryMemorySlow, TwoHundredMegabytesStreamInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer keeps freed memory: resident sizes say nothing here";
#endif
    std::string why;
    const long grown = DeliveryPeakGrowthKb(200ll << 20, &why);
    // A negative result means that nothing was measured, and it would pass the upper limit below.
    ASSERT_GE(grown, 0) << why;
    // The growth is in kB, so 32 * 1024 is 32 MB; holding the whole file in memory would exceed it
    // about six times.
    EXPECT_LT(grown, 32 * 1024) << "the handler's peak rose by " << grown << " kB";
}

TEST(DeliveryMemorySlow, TwoHundredMegabytesSyncThroughQ9dInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer keeps freed memory: resident sizes say nothing here";
#endif
    std::string why;
    const long grown = SyncPeakGrowthKb(200ll << 20, &why);
    // Stops here with the helper's reason when the sync gave no measurement.
    ASSERT_GE(grown, 0) << why;
    EXPECT_LT(grown, 32 * 1024) << "q9d's peak rose by " << grown << " kB";
    RecordProperty("syncPeakGrowthKb", (int)grown);
}
