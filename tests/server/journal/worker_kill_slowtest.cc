// The runs of worker_kill_test.cc many times over.
#include <gtest/gtest.h>

#include "tests/server/workerkill_helper.h"

TEST(WorkerKillLong, HundredsOfDeadWorkersFreezeNoOne) { KillSingleWorkers(300); }

TEST(WorkerKillLong, OneOfTwoDaemonsKilledByTurns) { KillOneOfTwoDaemons(16); }
