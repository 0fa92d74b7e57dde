/*
 * Runs the shared peek stress once, with 100,000 writer changes.
 */
#include <gtest/gtest.h>

#include "tests/db/bt_helper.h"

TEST(PeekSlow, HundredThousandChanges) { PeekStress(100000); }
