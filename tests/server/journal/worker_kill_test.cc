// Workers of real q9d daemons killed while their connections commit
// through the journal's group commit (workerkill_helper.h): a dozen single
// workers, and one of two daemons on one root killed twice; the long runs
// are worker_kill_slowtest.cc.
#include <gtest/gtest.h>

#include "tests/server/workerkill_helper.h"

TEST(WorkerKill, ADeadWorkerFreezesNoOneAndLosesNothingTold) { KillSingleWorkers(12); }

TEST(WorkerKill, OneOfTwoDaemonsOnARootKilledLeavesTheOtherServing) { KillOneOfTwoDaemons(2); }
