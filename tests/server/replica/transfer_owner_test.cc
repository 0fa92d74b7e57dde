// The owner of an archive transfer on a replica is a process id in
// rdb.lbr: another pull leaves a transfer to its owner while it runs. A
// killed owner's id is given to a later process sooner or later (on a
// busy machine within minutes); that process did not write the row and
// must not keep the transfer from being done. Real master and replica on
// loopback; the owner an archive pull of the replica, held after it
// claimed the row and killed there, its id then taken by a process of
// the test.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "kit/testclient.h"
#include "kit/workers.h"
#include "sys/process.h"
#include "tests/server/replica_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct TransferOwnerTest : MasterWorkspacePair {
    TransferOwnerTest() : MasterWorkspacePair("q9xferown") {}
    std::string hold = ws.Path("claim-hold");
    void Configure() override {
        SetReplica("startup.1", "pull -i 1");
        replicaEnv.push_back("Q9_XFER_HOLD=" + hold);
    }
    static std::string Printed(const RunResult &r) {
        std::string all;
        for (const std::string &t : r.texts) all += t;
        return all;
    }
};

TEST_F(TransferOwnerTest, AKilledOwnersIdTakenByAnotherProcessHoldsNoTransfer) {
    ws.Write("a.txt", "alpha\n");
    ASSERT_LT(m->Run("user-add", {}, {"a.txt"}).WorstSeverity(), 2) << Logs();
    ASSERT_TRUE(m->Run("user-submit", {}, {"-d", "one"}).HasMessage("submitted.")) << Logs();
    ASSERT_TRUE(WaitsFor([&] { return TransferRowsIn(replica.root.Dir()).size() == 1; })) << Logs();

    // An archive pull claims the transfer and is held with it.
    std::atomic<bool> firstDone{false};
    RunResult firstPull;
    std::thread first([&] {
        auto r = ToReplica();
        firstPull = r->Run("user-pull", {}, {"-u"});
        firstDone = true;
    });
    struct Joined {
        std::thread &t;
        ~Joined() {
            if (t.joinable()) t.join();
        }
    } joined{first};
    ASSERT_TRUE(WaitsFor([&] { return firstDone || access((hold + ".held").c_str(), F_OK) == 0; })) << Logs();
    ASSERT_FALSE(firstDone) << "the pull was not held: " << firstPull.Describe() << Logs();
    std::vector<LbrStatusEntry> rows = TransferRowsIn(replica.root.Dir());
    ASSERT_EQ(rows.size(), 1u);
    const LbrStatusEntry owned = rows[0];
    ASSERT_EQ(owned.status, LS_ACTIVE);
    ASSERT_GT(owned.who, 0);
    ASSERT_NE(owned.who, replicaProc.Pid());

    // While it lives, another pull leaves the transfer to it.
    auto r = ToReplica();
    ASSERT_LT(r->Run("user-pull", {}, {"-u"}).WorstSeverity(), 2) << Logs();
    rows = TransferRowsIn(replica.root.Dir());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, LS_ACTIVE);
    EXPECT_EQ(rows[0].who, owned.who);
    EXPECT_FALSE(firstDone);
    EXPECT_EQ(FileSize(replica.root.Path("depot/a.txt,v")), -1);

    ASSERT_EQ(kill(owned.who, SIGKILL), 0);
    first.join();
    ASSERT_EQ(RunShell("touch '" + hold + "'"), 0);   // later claims go on
    ASSERT_TRUE(WaitsFor([&] { return kill(owned.who, 0) != 0 && errno == ESRCH; })) << "the worker is not reaped";
    // The row's time is in whole seconds, and a process that began up to
    // the clock-step allowance after it still counts as its writer: the
    // taker begins later than both.
    ASSERT_TRUE(WaitsFor([&] { return time(nullptr) >= (time_t)owned.when + 2 + Process::StepAllowance; }, 1600));
    kit::workers::PidTaker taker(owned.who);
    if (taker.pid < 0) GTEST_SKIP() << "this test cannot choose a process id here";

    // The owner's id is a process's that began after the row: the next
    // pull does the transfer.
    ASSERT_LT(r->Run("user-pull", {}, {"-u"}).WorstSeverity(), 2) << Logs();
    EXPECT_TRUE(TransferRowsIn(replica.root.Dir()).empty()) << "the transfer is left to a dead owner's id";
    EXPECT_EQ(ShellOutput("co -q -p1.1 '" + replica.root.Path("depot/a.txt,v") + "' 2>&1"), "alpha\n");
    RunResult printed = r->Run("user-print", {}, {"-q", "//depot/a.txt"});
    EXPECT_EQ(Printed(printed), "alpha\n") << printed.Describe();
    // The process that has the id now was left alone.
    EXPECT_TRUE(taker.Alive());
}

}   // namespace
