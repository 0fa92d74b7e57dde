// A replica's own rotation, the one it takes when it meets its master's in
// the pulled journal, whose process dies at one of its file operations: M,
// R1 pulling from M and journalling what it applies, R2 pulling from R1.
// R1 started again finishes its turn (the start, or its puller redoing the
// boundary); each of its journals holds each row once, and R2 reads R1's
// journal 0 as 0 and journal 1 as 1, all of it, waiting on nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/replica_helper.h"
#include "tests/server/rotationcut_helper.h"
#include "tests/server/rotationdeath_helper.h"
#include "tests/server/serviceuser_helper.h"

using kit::RunResult;
using rotdeath::Count;

namespace {

std::string StateOf(const AuthServer &s) { return s.root.Read("state"); }

struct ReplicaOwnRotationDeath : ReplicaPair, ::testing::WithParamInterface<int> {
    AuthServer second;
    kit::ServerProcess secondProc;
    const char *Services() override { return "replica"; }
    void Configure() override { SetReplica("startup.1", "pull -i 1"); }
    void SetUp() override {
        ReplicaPair::SetUp();
        StartServers();
        StartSecondHop(*this, second, secondProc);
    }
    std::string All() const { return Logs() + "--- r2:\n" + second.Log(); }
};

TEST_P(ReplicaOwnRotationDeath, EachJournalWholeOnceAndServedUnderItsNumber) {
    const int step = GetParam();
    WriteCounters("early", 5);
    ASSERT_TRUE(WaitsFor([&] {
        return StateOf(replica) == "0/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n" &&
               StateOf(second) == "0/" + std::to_string(FileSize(replica.root.Path("journal"))) + "\n";
    })) << StateOf(replica)
        << StateOf(second) << All();
    replicaProc.KillWithWorkers();
    secondProc.KillWithWorkers();

    // M turns to journal 1. R1, as it dies, has applied all of M's journal
    // 0 (its counter's move too, which it journals) and is inside its own
    // turn: the state still names journal 0's end.
    {
        auto m = ToMaster();
        RunResult r = m->Run("user-admin", {}, {"journal"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
    }
    ASSERT_EQ(CounterIn(master.root.Dir(), "journal"), "1");
    const std::string r1 = replica.root.Dir();
    {
        Dm dm(GetTableList(), r1.c_str(), nullptr, nullptr);
        Error e;
        dm.OpenJournal(replica.root.Path("journal").c_str(), &e);
        dm.SetCounter(StrRef("journal"), StrRef("1"), nullptr, 0, 1, 0, &e);
        dm.JournalFlush(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    replica.root.Write("state", "0/" + std::to_string(FileSize(master.root.Path("journal.0"))) + "\n");
    const std::string before = FileText(replica.root.Path("journal"));
    // Its file operations counted from the first that touches a journal
    // file (the next journal's opening, made before anything else).
    const std::string opening = replica.root.Path("journal.opening"), livePath = replica.root.Path("journal");
    const size_t size = before.size();
    int64_t first = 0;
    const bool died = rotdeath::DiesWhen(r1, {"coordinated", "j", false, false, true}, [&](int64_t t) {
        if (!first && (std::filesystem::exists(opening) || FileText(livePath).size() != size)) first = t;
        return first && t >= first + step;
    });
    if (!died) GTEST_SKIP() << "the rotation ends before its file operation " << step;
    std::string left;
    for (const auto &f : std::filesystem::directory_iterator(r1))
        if (f.path().filename().string().rfind("journal", 0) == 0) left += f.path().filename().string() + " ";
    SCOPED_TRACE("left by the death: " + left);
    WriteCounters("after", 5);

    ASSERT_TRUE(replicaProc.Start(r1, {"-L", replica.root.Path("log")}, replicaEnv)) << replicaProc.Why();
    // R1 listens on a new port.
    WriteServiceTicket(second.root.Dir(), "r2", "127.0.0.1:" + std::to_string(replicaProc.Port()));
    SetSecondHop(second, "Q9TARGET", "127.0.0.1:" + std::to_string(replicaProc.Port()));
    ASSERT_TRUE(secondProc.Start(second.root.Dir(), {"-L", second.root.Path("log")})) << secondProc.Why();
    ASSERT_TRUE(WaitsFor([&] {
        return StateOf(replica) == "1/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n" &&
               CounterIn(r1, "after5") == "1005" &&
               StateOf(second) == "1/" + std::to_string(FileSize(replica.root.Path("journal"))) + "\n" &&
               CounterIn(second.root.Dir(), "after5") == "1005";
    })) << "r1 "
        << StateOf(replica) << " r2 " << StateOf(second) << All();

    // R1: journal 0 whole under its name with its note, the live journal
    // opening as journal 1, each row once, no turn left pending.
    EXPECT_EQ(CounterIn(r1, "journal"), "1");
    EXPECT_FALSE(std::filesystem::exists(replica.root.Path("journal.opening")));
    EXPECT_FALSE(std::filesystem::exists(replica.root.Path("journal.1")));
    const std::string zero = FileText(replica.root.Path("journal.0")), live = FileText(replica.root.Path("journal"));
    EXPECT_EQ(zero.rfind(before, 0), 0u) << zero;
    EXPECT_TRUE(rotdeath::EndsWithItsNote(zero)) << zero;
    EXPECT_EQ(live.rfind("@nx@ 2 ", 0), 0u) << live;
    for (const char *row : {"@early1@", "@early5@"}) {
        EXPECT_EQ(Count(zero, row), 1u) << row;
        EXPECT_EQ(Count(live, row), 0u) << row;
    }
    for (const char *row : {"@after1@", "@after5@"}) {
        EXPECT_EQ(Count(zero, row), 0u) << row;
        EXPECT_EQ(Count(live, row), 1u) << row;
    }
    EXPECT_EQ(replica.Log().find("exists already"), std::string::npos) << replica.Log();

    // R2 read R1's journal 0 as 0 and journal 1 as 1: its own turn put
    // each in the journal of that number, once.
    const std::string r2zero = FileText(second.root.Path("journal.0")), r2live = FileText(second.root.Path("journal"));
    EXPECT_EQ(CounterIn(second.root.Dir(), "journal"), "1");
    EXPECT_EQ(Count(r2zero, "@early5@"), 1u) << r2zero;
    EXPECT_EQ(Count(r2zero + r2live, "@early5@"), 1u);
    EXPECT_EQ(Count(r2zero, "@after1@"), 0u) << r2zero;
    EXPECT_EQ(Count(r2live, "@after1@"), 1u) << r2live;
    EXPECT_EQ(Count(r2live, "@after5@"), 1u) << r2live;
    EXPECT_EQ(SharedDumpRecords(second.root.Dir(), second.root.Path("dump.r2")),
              SharedDumpRecords(master.root.Dir(), master.root.Path("dump.m")));
}

INSTANTIATE_TEST_SUITE_P(AtFileOperation, ReplicaOwnRotationDeath, ::testing::Range(0, 16));

}   // namespace
