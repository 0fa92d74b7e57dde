// A standby's end of its journal copy stops the copier its monitor row
// names and waits for it to end. A copier killed outright leaves its row;
// its process id may be a later process's by then, one that began after
// the row and is no copier: the end must not wait for it. Real q9d in
// "-i" mode; the copier a process of the test, killed, its id then taken
// by another.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "kit/testclient.h"
#include "kit/workers.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/rhmonitor.h"
#include "sys/process.h"
#include "tests/server/form_helper.h"

using kit::RunResult;

namespace {

struct DeadCopier : FormServer {
    void Configure() override {
        ServeAs("m1", "depot-standby");
        Config("any", "monitor", "1");
        root.Write("statejcopy", "4/12345\n");
    }
};

TEST_F(DeadCopier, EndJournalDoesNotWaitForTheProcessThatTookItsId) {
    const pid_t copier = fork();
    if (copier == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(copier, 0);
    DmrMonitor row;
    row.MOid = copier;
    row.MOuser.Set("svc");
    row.MOfunc.Set("journalcopy");
    row.MOargs.Set("-i 0");
    row.MOstart = (int32_t)time(nullptr);
    row.MOrunstate = RhMonitor::RS_BACKGROUND;
    PutRow(TBL_MONITOR, &row);
    ASSERT_EQ(kill(copier, SIGKILL), 0);
    ASSERT_EQ(waitpid(copier, nullptr, 0), copier);

    // The row's start is in whole seconds, and a process that began up to
    // the clock-step allowance after it still counts as its copier: the
    // taker begins later than both.
    while (time(nullptr) < (time_t)row.MOstart + 2 + Process::StepAllowance) usleep(50000);
    kit::workers::PidTaker taker(copier);
    if (taker.pid < 0) GTEST_SKIP() << "this test cannot choose a process id here";

    c.SetTimeout(60000);
    RunResult r = c.Run("user-cluster", {}, {"end-journal"});
    ASSERT_TRUE(r.Released()) << "end-journal waited on a dead copier's id: " << r.Describe();
    const WireMsg *info = r.Find("client-FstatInfo");
    ASSERT_NE(info, nullptr) << r.Describe();
    EXPECT_EQ(Val(*info, "journal"), "4");
    EXPECT_EQ(Val(*info, "offset"), "12345");
    // The process under the id was not signalled, and the server answers.
    EXPECT_TRUE(taker.Alive());
    EXPECT_TRUE(c.Run("user-counters", {}, {}).Released());
}

}   // namespace
