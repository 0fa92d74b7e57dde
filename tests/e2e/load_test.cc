// A few clients at once on one server, and the same with the server killed
// in the middle: the small form of the load the slow tests run.
#include <gtest/gtest.h>

#include "tests/e2e/load.h"

namespace {

TEST(Load, FewClientsShareOneServer) {
    e2e::LoadRun run;
    run.clients = 4;
    run.rounds = 4;
    run.lockFiles = 2;
    e2e::RunLoadAndCheck(run);
}

TEST(Load, KilledServerLosesNothingItReported) {
    e2e::LoadRun run;
    run.clients = 4;
    run.rounds = 5;
    run.lockFiles = 2;
    run.killAfter = 7;
    e2e::RunLoadAndCheck(run);
}

}   // namespace
