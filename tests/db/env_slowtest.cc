/*
 * Runs the killed-writer check for 40 rounds, against 4 in the quick suite.
 */
#include <gtest/gtest.h>

#include "tests/db/bt_helper.h"

TEST(EnvSlow, KillNineManyTimes) { KillNineRounds(40, 777); }
