// Concurrent submits of one file, long: 200 rounds of four workspaces.
#include <gtest/gtest.h>

#include "tests/server/submitrace_helper.h"

TEST(SubmitRaceLong, FourWorkspacesTwoHundredRounds) { RunSubmitRace(4, 200); }
