// The full load: 32 clients at once, each with its own workspace, 50 rounds
// of add, edit, exclusive edit, submit and sync against one server in its
// default multi-process mode; once as it is, once with the server and its
// workers killed in the middle and started again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <string>

#include "tests/e2e/load.h"

namespace {

// Roots and workspaces in memory when the machine has a memory file
// system: every table commit syncs, and on a busy disk the syncs, not the
// server, would set the pace.
void InMemory() {
    struct stat st;
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
        setenv("TMPDIR", "/dev/shm", 1);
}

e2e::LoadRun Full() {
    InMemory();
    e2e::LoadRun run;
    run.clients = 32;
    run.rounds = 50;
    run.lockFiles = 16;
    // 32 workers and the listener.
    run.rssLimitKb = 33L * 64 * 1024;
    return run;
}

TEST(LoadFull, ThirtyTwoClientsFiftyRounds) { e2e::RunLoadAndCheck(Full()); }

TEST(LoadFull, KilledInTheMiddle) {
    e2e::LoadRun run = Full();
    run.killAfter = 32 * 25;
    e2e::RunLoadAndCheck(run);
}

}   // namespace
