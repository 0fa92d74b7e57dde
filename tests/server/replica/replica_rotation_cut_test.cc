// A power cut on the master right after a rotation, with a pulling
// replica down and part-way into the journal rotated: the master's
// checkpoint or rotation runs in-process on its root over the fault
// doubles that keep only what was synced, names too, then the cut. The
// rotated journal keeps its closing note, so the replica, started again,
// passes it and catches up with what the master took after the rotation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>

#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "tests/server/replica_helper.h"
#include "tests/server/rotationcut_helper.h"
#include "tests/server/serviceuser_helper.h"

using kit::RunResult;

namespace {

struct RotationCutReplica : ReplicaPair, ::testing::WithParamInterface<const char *> {
    const char *Services() override { return "replica"; }
    // A failed cycle is tried again within a second.
    void Configure() override { SetReplica("startup.1", "pull -i 1 -b 1"); }
    void SetUp() override {
        ReplicaPair::SetUp();
        StartServers();
    }
};

TEST_P(RotationCutReplica, ReplicaBehindPassesTheRotationAfterThePowerCut) {
    WriteCounters("early", 5);
    ASSERT_TRUE(WaitsFor([&] {
        return replica.root.Read("state") == "0/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n";
    })) << Logs();
    replicaProc.KillWithWorkers();
    const std::string stopped = replica.root.Read("state");
    WriteCounters("inzero", 30);
    // The power goes on the master right after its rotation: every commit
    // it acknowledged was synced, the rotation's files only as it synced
    // them.
    masterProc.KillWithWorkers();
    RotationRun run = RunRotation(master.root.Dir(), {GetParam(), GetParam() + 6, false, false, false});
    ASSERT_EQ(run.status, 0) << run.error;
    const std::string zero = master.root.Read("journal.0");
    ASSERT_NE(zero.find("@inzero30@"), std::string::npos);
    ASSERT_LT(std::stoll(stopped.substr(2)), (long long)zero.size()) << stopped;

    ASSERT_TRUE(masterProc.Start(master.root.Dir(), {"-L", master.root.Path("log")}, masterEnv)) << masterProc.Why();
    WriteCounters("inone", 5);
    SetReplica("Q9TARGET", Target());
    WriteServiceTicket(replica.root.Dir(), "r1", "127.0.0.1:" + std::to_string(masterProc.Port()));
    ASSERT_TRUE(replicaProc.Start(replica.root.Dir(), {"-L", replica.root.Path("log")}, replicaEnv))
        << replicaProc.Why();
    ASSERT_TRUE(WaitsFor([&] {
        return replica.root.Read("state") == "1/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n" &&
               CounterIn(replica.root.Dir(), "inone5") == "1005";
    })) << replica.root.Read("state")
        << Logs();
    EXPECT_EQ(CounterIn(replica.root.Dir(), "inzero30"), "1030");
    EXPECT_EQ(Logs().find("not terminated correctly"), std::string::npos) << Logs();
    EXPECT_EQ(SharedDumpRecords(replica.root.Dir(), replica.root.Path("dump.r")),
              SharedDumpRecords(master.root.Dir(), master.root.Path("dump.m")));
}

// The parameter is the q9d option; its mode letter follows "-j".
INSTANTIATE_TEST_SUITE_P(Kinds, RotationCutReplica, ::testing::Values("q9d -jc", "q9d -jj"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                             return std::string(p.param[6] == 'c' ? "Checkpoint" : "Rotation");
                         });

}   // namespace
