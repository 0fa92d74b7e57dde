// A master's rotation whose process dies part way, with a replica pulling
// part-way into the journal rotated: the master's rotation runs in a child
// on its root over the fault doubles and ends itself at a step; the master
// started again finishes it, and the replica, started again,
// reads each row of the rotated journal once (its own journal holds it
// once) and ends with the master's tables.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "tests/server/replica_helper.h"
#include "tests/server/rotationcut_helper.h"
#include "tests/server/rotationdeath_helper.h"
#include "tests/server/serviceuser_helper.h"

using kit::RunResult;
using rotdeath::Count;

namespace {

// The text of every journal of a root: the live one and the rotated ones,
// plain or compressed.
std::string AllJournals(const std::string &root) {
    std::string text = FileText(root + "/journal");
    for (int n = 0; n < 8; n++) {
        const std::string name = root + "/journal." + std::to_string(n);
        text += FileText(name);
        if (std::filesystem::exists(name + ".gz")) {
            std::string out;
            RunShell("zcat " + name + ".gz", &out);
            text += out;
        }
    }
    return text;
}

// Where the rotation dies: as the first file operation begins at which
// the root (the master's) shows the step.
struct Step {
    const char *name;
    bool gz;
    std::function<bool(const std::string &root)> reached;
};

const Step steps[] = {
    {"-z, the copy named, the journal not emptied", true,
     [](const std::string &root) { return std::filesystem::exists(root + "/journal.0.gz"); }},
    {"-z, inside the copy", true,
     [](const std::string &root) {
         std::error_code ec;
         return std::filesystem::file_size(root + "/journal.0.gz.part", ec) > 0 && !ec;
     }},
    {"between the renames", false,
     [](const std::string &root) { return std::filesystem::exists(root + "/journal.0"); }},
    {"the counter moved, no closing note", false,
     [](const std::string &root) {
         const std::string live = FileText(root + "/journal");
         return live.find("@db.counters@ @journal@ @1@") != std::string::npos;
     }},
};

struct RotationDeathReplica : ReplicaPair, ::testing::WithParamInterface<int> {
    const char *Services() override { return "replica"; }
    void Configure() override { SetReplica("startup.1", "pull -i 1 -b 1"); }
    void SetUp() override {
        ReplicaPair::SetUp();
        StartServers();
    }
};

TEST_P(RotationDeathReplica, ReplicaReadsEachRowOnceAcrossTheRecoveredTurn) {
    const Step &step = steps[GetParam()];
    WriteCounters("early", 5);
    ASSERT_TRUE(WaitsFor([&] {
        return replica.root.Read("state") == "0/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n";
    })) << Logs();
    replicaProc.KillWithWorkers();
    WriteCounters("inzero", 30);
    masterProc.KillWithWorkers();

    const std::string root = master.root.Dir();
    const pid_t child = fork();
    if (child == 0) {
        RunRotation(
            root, {"q9d -jj", "j", step.gz, false, false},
            [&](JournalFaults &, PowerClock &clock) {
                clock.atTick = [&](int64_t) {
                    if (step.reached(root)) _exit(99);
                };
            },
            false);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 99) << "the rotation did not reach the step: " << st;

    ASSERT_TRUE(masterProc.Start(root, {"-L", master.root.Path("log")}, masterEnv)) << masterProc.Why() << master.Log();
    WriteCounters("after", 5);
    const std::string counter = "1";
    EXPECT_EQ(CounterIn(root, "journal"), counter);
    EXPECT_NE(master.Log().find("was finished"), std::string::npos) << master.Log();
    SetReplica("Q9TARGET", Target());
    WriteServiceTicket(replica.root.Dir(), "r1", "127.0.0.1:" + std::to_string(masterProc.Port()));
    ASSERT_TRUE(replicaProc.Start(replica.root.Dir(), {"-L", replica.root.Path("log")}, replicaEnv))
        << replicaProc.Why();
    ASSERT_TRUE(WaitsFor([&] {
        return replica.root.Read("state") ==
                   counter + "/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n" &&
               CounterIn(replica.root.Dir(), "after5") == "1005";
    })) << replica.root.Read("state")
        << Logs();
    // Each row of journal 0 replayed once: the replica journals what it
    // replays.
    const std::string replayed = AllJournals(replica.root.Dir());
    EXPECT_EQ(Count(replayed, "@inzero30@"), 1u) << replayed;
    EXPECT_EQ(Count(replayed, "@early1@"), 1u) << replayed;
    EXPECT_EQ(SharedDumpRecords(replica.root.Dir(), replica.root.Path("dump.r")),
              SharedDumpRecords(root, master.root.Path("dump.m")));

    // A later rotation turns, and the replica passes it too.
    {
        auto m = ToMaster();
        std::vector<std::string> args = {"journal"};
        if (step.gz) args.push_back("-z");
        RunResult r = m->Run("user-admin", {}, args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    }
    WriteCounters("later", 1);
    const std::string next = std::to_string(std::stoi(counter) + 1);
    EXPECT_EQ(CounterIn(root, "journal"), next);
    ASSERT_TRUE(WaitsFor([&] { return CounterIn(replica.root.Dir(), "later1") == "1001"; })) << Logs();
    EXPECT_EQ(Count(AllJournals(replica.root.Dir()), "@inzero30@"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Steps, RotationDeathReplica, ::testing::Range(0, (int)(sizeof steps / sizeof *steps)),
                         [](const ::testing::TestParamInfo<int> &p) {
                             std::string name;
                             for (const char *c = steps[p.param].name; *c; c++)
                                 if (isalnum((unsigned char)*c)) name += *c;
                             return name;
                         });

}   // namespace
