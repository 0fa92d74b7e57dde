// Concurrent submits of one file: a short race in the fast suite (the long
// one is in the slow suite).
#include <gtest/gtest.h>

#include "tests/server/submitrace_helper.h"

TEST(SubmitRace, FourWorkspacesTwentyRounds) { RunSubmitRace(4, 20); }
