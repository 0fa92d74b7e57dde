// A replica that keeps itself current: master M and replica R, two real
// q9d on loopback, R running "pull -i 1" from its start. What M writes
// reaches R's tables, and R's state file names how far it applied M's
// journal.
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>
#include <algorithm>
#include <fstream>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/upgrade/dmckphist.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "tests/server/replica_helper.h"
#include "tests/server/serviceuser_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct PullingReplica : ReplicaPair {
    const char *Services() override { return "replica"; }
    void Configure() override { SetReplica("startup.1", "pull -i 1"); }
    void SetUp() override {
        ReplicaPair::SetUp();
        StartServers();
    }
    // Waits (bounded) until R applied M's whole journal. Long enough for a
    // cycle that failed (a master busy under a loaded run) and waits its
    // back-off of a minute before the next.
    bool CaughtUp() {
        for (int i = 0; i < 12000; i++) {
            const std::string want = "0/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n";
            if (replica.root.Read("state") == want) return true;
            usleep(10000);
        }
        return false;
    }
};

TEST_F(PullingReplica, MastersWritesReachTheReplica) {
    auto m = ToMaster();
    for (int i = 1; i <= 20; i++) {
        RunResult r = m->Run("user-counter", {}, {"c" + std::to_string(i % 4), std::to_string(i)});
        ASSERT_TRUE(r.Released()) << r.Describe();
    }
    ASSERT_TRUE(m->Run("user-key", {}, {"k", "v"}).Released());
    ASSERT_TRUE(CaughtUp()) << replica.root.Read("state") << Logs();
    for (const char *name : {"c0", "c1", "c2", "c3"})
        EXPECT_EQ(CounterIn(replica.root.Dir(), name), CounterIn(master.root.Dir(), name)) << name;
    EXPECT_EQ(CounterIn(replica.root.Dir(), "c0"), "20");

    // A later write comes the same way.
    ASSERT_TRUE(m->Run("user-counter", {}, {"c1", "99"}).Released());
    ASSERT_TRUE(CaughtUp()) << replica.root.Read("state") << Logs();
    EXPECT_EQ(CounterIn(replica.root.Dir(), "c1"), "99");
    // What R applied is in its own journal, for the servers that pull R.
    EXPECT_NE(replica.root.Read("journal").find("@db.counters@ @c1@ @99@"), std::string::npos);
}

// A second pull on the same server is refused while the first runs.
TEST_F(PullingReplica, OnePullPerServer) {
    auto m = ToMaster();
    ASSERT_TRUE(m->Run("user-counter", {}, {"one", "1"}).Released());
    ASSERT_TRUE(CaughtUp()) << Logs();
    auto r = ToReplica();
    RunResult second = r->Run("user-pull", {}, {"-i", "1"});
    EXPECT_TRUE(second.HasMessage("A pull command is already running in this server.")) << second.Describe();
}

// The replica's server killed outright (its workers left running): the
// background pull, a worker of its own, ends instead of pulling on.
TEST_F(PullingReplica, PullEndsWithItsServer) {
    auto m = ToMaster();
    ASSERT_TRUE(m->Run("user-counter", {}, {"one", "1"}).Released());
    ASSERT_TRUE(CaughtUp()) << Logs();
    const int pgid = replicaProc.Pid();
    kill(replicaProc.Pid(), SIGKILL);
    waitpid(replicaProc.Pid(), nullptr, 0);
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; i++) {
        gone = kill(-pgid, 0) != 0;
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone) << "a worker of the killed replica still runs" << Logs();
    if (!gone) kill(-pgid, SIGKILL);
}

}   // namespace

namespace {

// M, R1 pulling from M, and R2 pulling from R1: R1 serves the journal it
// applied, so M's writes reach R2 through it.
struct ChainedReplicas : PullingReplica {
    AuthServer second;
    kit::ServerProcess secondProc;
    void SetUp() override {
        PullingReplica::SetUp();
        StartSecondHop(*this, second, secondProc);
    }
    bool SecondCaughtUp() {
        for (int i = 0; i < 3000; i++) {
            const std::string want = "0/" + std::to_string(FileSize(replica.root.Path("journal"))) + "\n";
            if (second.root.Read("state") == want &&
                replica.root.Read("state") == "0/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n")
                return true;
            usleep(10000);
        }
        return false;
    }
};

TEST_F(ChainedReplicas, WritesReachTheSecondHop) {
    auto m = ToMaster();
    for (int i = 1; i <= 12; i++)
        ASSERT_TRUE(m->Run("user-counter", {}, {"h" + std::to_string(i % 3), std::to_string(i)}).Released());
    ASSERT_TRUE(SecondCaughtUp()) << second.root.Read("state") << Logs() << second.Log();
    for (const char *name : {"h0", "h1", "h2"}) {
        EXPECT_EQ(CounterIn(second.root.Dir(), name), CounterIn(master.root.Dir(), name)) << name;
        EXPECT_EQ(CounterIn(replica.root.Dir(), name), CounterIn(master.root.Dir(), name)) << name;
    }
    EXPECT_EQ(CounterIn(second.root.Dir(), "h0"), "12");
}

// R2 stopped while M turns its journal over twice: R1 follows each turn
// under M's numbers, and R2, started again inside R1's journal 0, goes
// through R1's journals 0 and 1 to its live one, taking each position and
// turn R1 sends as following its own.
TEST_F(ChainedReplicas, SecondHopBehindTwoTurnsCatchesUp) {
    auto m = ToMaster();
    for (int i = 1; i <= 3; i++)
        ASSERT_TRUE(m->Run("user-counter", {}, {"early" + std::to_string(i), std::to_string(i)}).Released());
    ASSERT_TRUE(SecondCaughtUp()) << second.root.Read("state") << Logs() << second.Log();
    secondProc.KillWithWorkers();
    for (const char *round : {"inzero", "inone", "intwo"}) {
        if (std::string(round) != "inzero") {
            std::string out;
            ASSERT_EQ(RunShell(kit::DefaultServerProgram() + " -r " + master.root.Dir() + " -jj 2>&1", &out), 0) << out;
        }
        for (int i = 1; i <= 5; i++)
            ASSERT_TRUE(m->Run("user-counter", {}, {round + std::to_string(i), std::to_string(i)}).Released());
    }
    ASSERT_TRUE(WaitsFor(
        [&] {
            return replica.root.Read("state") == "2/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n";
        },
        12000))
        << replica.root.Read("state") << Logs();
    ASSERT_TRUE(secondProc.Start(second.root.Dir(), {"-L", second.root.Path("log")})) << secondProc.Why();
    ASSERT_TRUE(WaitsFor(
        [&] {
            return second.root.Read("state") == "2/" + std::to_string(FileSize(replica.root.Path("journal"))) + "\n" &&
                   CounterIn(second.root.Dir(), "intwo5") == "5";
        },
        12000))
        << second.root.Read("state") << Logs() << second.Log();
    for (const char *name : {"inzero5", "inone5", "intwo5"}) EXPECT_EQ(CounterIn(second.root.Dir(), name), "5") << name;
    EXPECT_EQ(CounterIn(second.root.Dir(), "journal"), "2");
    EXPECT_EQ(second.Log().find("does not follow"), std::string::npos) << second.Log();
}

// After a load on M the three servers' tables are the same, apart from
// what each keeps apart and, in this fixture, each one's own server row and
// settings (written into its root, not through M).
TEST_F(ChainedReplicas, AllThreeDumpsAgree) {
    auto m = ToMaster();
    ScratchDir ws("q9chainws");
    m->SetVar("client", "w1");
    m->QueueForm("Client: w1\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //w1/...\n");
    ASSERT_TRUE(m->Run("user-client", {}, {"-i"}).Released());
    m->QueueForm("Label: rel1\nOwner: tester\nView:\n\t//depot/...\n");
    ASSERT_TRUE(m->Run("user-label", {}, {"-i"}).HasMessage("Label rel1 saved."));
    m->QueueForm("Job: new\nStatus: open\nUser: tester\nDescription:\n\tone\n");
    ASSERT_TRUE(m->Run("user-job", {}, {"-i"}).Released());
    for (int i = 1; i <= 10; i++)
        ASSERT_TRUE(m->Run("user-counter", {}, {"d" + std::to_string(i % 4), std::to_string(i)}).Released());
    ASSERT_TRUE(m->Run("user-key", {}, {"k", "v"}).Released());
    ASSERT_TRUE(SecondCaughtUp()) << second.root.Read("state") << Logs() << second.Log();
    const auto onM = SharedDumpRecords(master.root.Dir(), master.root.Path("dump.m"));
    EXPECT_GT(onM.size(), 20u);
    EXPECT_EQ(SharedDumpRecords(replica.root.Dir(), replica.root.Path("dump.r1")), onM);
    EXPECT_EQ(SharedDumpRecords(second.root.Dir(), second.root.Path("dump.r2")), onM);
}

}   // namespace

namespace {

// The replica killed outright while the master takes writes from two
// clients, then started again: it carries on from its state file, and in
// the end holds every counter the master holds. Its own journal is whole.
TEST_F(PullingReplica, KilledReplicaCatchesUp) {
    std::atomic<int> written{0};
    auto writer = [&](int id) {
        auto m = ToMaster();
        for (int i = 1; i <= 60; i++) {
            RunResult r =
                m->Run("user-counter", {}, {"w" + std::to_string(id) + "_" + std::to_string(i % 7), std::to_string(i)});
            EXPECT_TRUE(r.Released()) << r.Describe();
            written++;
        }
    };
    std::thread a(writer, 1), b(writer, 2);
    for (int kill = 1; kill <= 2; kill++) {
        while (written < kill * 40) usleep(2000);
        replicaProc.KillWithWorkers();
        ASSERT_TRUE(replicaProc.Start(replica.root.Dir(), {"-L", replica.root.Path("log")}, replicaEnv))
            << replicaProc.Why();
    }
    a.join();
    b.join();
    ASSERT_TRUE(CaughtUp()) << replica.root.Read("state") << Logs();
    for (int id = 1; id <= 2; id++)
        for (int k = 0; k < 7; k++) {
            const std::string name = "w" + std::to_string(id) + "_" + std::to_string(k);
            EXPECT_EQ(CounterIn(replica.root.Dir(), name.c_str()), CounterIn(master.root.Dir(), name.c_str())) << name;
        }
    // R's own journal is whole: replayed into an empty root it gives the
    // same counters.
    ScratchDir fresh("q9pullfresh");
    std::string out;
    ASSERT_EQ(
        RunShell(kit::DefaultServerProgram() + " -r " + fresh.Dir() + " -jr " + replica.root.Path("journal") + " 2>&1",
                 &out),
        0)
        << out;
    for (int k = 0; k < 7; k++) {
        const std::string name = "w1_" + std::to_string(k);
        EXPECT_EQ(CounterIn(fresh.Dir(), name.c_str()), CounterIn(master.root.Dir(), name.c_str())) << name;
    }
}

}   // namespace

namespace {

// The master's journal rotated: the replica reads it to its end, turns
// its own journal over with the same number and goes on with the next.
TEST_F(PullingReplica, RotationOnTheMasterRotatesTheReplica) {
    auto m = ToMaster();
    ASSERT_TRUE(m->Run("user-counter", {}, {"before", "1"}).Released());
    ASSERT_TRUE(CaughtUp()) << Logs();
    std::string out;
    ASSERT_EQ(RunShell(kit::DefaultServerProgram() + " -r " + master.root.Dir() + " -jj 2>&1", &out), 0) << out;
    ASSERT_TRUE(m->Run("user-counter", {}, {"after", "2"}).Released());
    bool moved = false;
    for (int i = 0; i < 3000 && !moved; i++) {
        const std::string want = "1/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n";
        moved = replica.root.Read("state") == want && CounterIn(replica.root.Dir(), "after") == "2";
        if (!moved) usleep(10000);
    }
    ASSERT_TRUE(moved) << replica.root.Read("state") << Logs();
    EXPECT_EQ(CounterIn(replica.root.Dir(), "journal"), "1");
    EXPECT_EQ(CounterIn(replica.root.Dir(), "before"), "1");
    // The replica's journal 0 is its rotated journal, closed by its note.
    const std::string rotated = replica.root.Read("journal.0");
    EXPECT_NE(rotated.find("@db.counters@ @before@ @1@"), std::string::npos) << rotated;
    EXPECT_NE(rotated.find("@nx@ 3 "), std::string::npos) << rotated;
    EXPECT_EQ(replica.root.Read("journal").find("@before@"), std::string::npos);
}

// The replica stopped with its position at the very end of the master's
// rotated journal (after the trailer note and its end marker, before it
// took the advance): started again, it moves on to the next journal.
TEST_F(PullingReplica, PositionAtTheEndOfARotatedJournal) {
    auto m = ToMaster();
    ASSERT_TRUE(m->Run("user-counter", {}, {"before", "1"}).Released());
    ASSERT_TRUE(CaughtUp()) << Logs();
    replicaProc.KillWithWorkers();
    std::string out;
    ASSERT_EQ(RunShell(kit::DefaultServerProgram() + " -r " + master.root.Dir() + " -jj 2>&1", &out), 0) << out;
    const std::string rotated = master.root.Read("journal.0");
    ASSERT_NE(rotated.find("@nx@ 3 "), std::string::npos) << rotated;
    replica.root.Write("state", "0/" + std::to_string(rotated.size()) + "\n");
    ASSERT_TRUE(m->Run("user-counter", {}, {"after", "2"}).Released());
    ASSERT_TRUE(replicaProc.Start(replica.root.Dir(), {"-L", replica.root.Path("log")}, replicaEnv))
        << replicaProc.Why();
    bool moved = false;
    for (int i = 0; i < 3000 && !moved; i++) {
        const std::string want = "1/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n";
        moved = replica.root.Read("state") == want && CounterIn(replica.root.Dir(), "after") == "2";
        if (!moved) usleep(10000);
    }
    ASSERT_TRUE(moved) << replica.root.Read("state") << Logs();
    EXPECT_EQ(Logs().find("was not terminated correctly"), std::string::npos) << Logs();
}

}   // namespace

namespace {

// The master rotated with "-z" twice while the replica was down, which
// leaves its rotated journals only as compressed copies: journal 0 the
// replica had read part of, journal 1 none of. Started again, the replica
// reads both from their copies and ends with the master's tables; each
// journal's text stays that journal's, in the replica's own journals too.
// With a journal prefix (its rotated files "P.jnl.N.gz"; relative, so each
// server's are in its own root) and without.
struct CompressedRotations : PullingReplica, ::testing::WithParamInterface<bool> {
    void Configure() override {
        // A failed cycle is tried again within a second.
        SetReplica("startup.1", "pull -i 1 -b 1");
        if (!GetParam()) return;
        std::string out;
        EXPECT_EQ(RunShell(kit::DefaultServerProgram() + " -r " + master.root.Dir() + " -c 'set journalPrefix=jp' 2>&1",
                           &out),
                  0)
            << out;
    }
    std::string RotatedName(int n) { return (GetParam() ? "jp.jnl." : "journal.") + std::to_string(n); }
    std::string Rotated(int n) { return master.root.Path(RotatedName(n)); }
    void Write(TestClient &m, const std::string &name, int count) {
        for (int i = 1; i <= count; i++) {
            RunResult r = m.Run("user-counter", {}, {name + std::to_string(i), std::to_string(1000 + i)});
            ASSERT_TRUE(r.Released()) << r.Describe();
        }
    }
    void RotateCompressed() {
        std::string out;
        ASSERT_EQ(RunShell(kit::DefaultServerProgram() + " -r " + master.root.Dir() + " -jj -z 2>&1", &out), 0) << out;
    }
};

TEST_P(CompressedRotations, ReplicaBehindCatchesUpThroughTheCopies) {
    auto m = ToMaster();
    Write(*m, "early", 5);
    ASSERT_TRUE(CaughtUp()) << replica.root.Read("state") << Logs();
    replicaProc.KillWithWorkers();
    const std::string stopped = replica.root.Read("state");
    Write(*m, "inzero", 30);
    RotateCompressed();
    Write(*m, "inone", 30);
    RotateCompressed();
    Write(*m, "intwo", 5);
    for (int n : {0, 1}) {
        EXPECT_FALSE(std::filesystem::exists(Rotated(n))) << Rotated(n);
        ASSERT_TRUE(std::filesystem::exists(Rotated(n) + ".gz")) << Rotated(n);
    }
    // The replica is part-way into journal 0.
    ASSERT_EQ(stopped.rfind("0/", 0), 0u) << stopped;
    ASSERT_LT(std::stoll(stopped.substr(2)),
              (long long)std::stoll(ShellOutput("gzip -dc " + Rotated(0) + ".gz | wc -c")));

    ASSERT_TRUE(replicaProc.Start(replica.root.Dir(), {"-L", replica.root.Path("log")}, replicaEnv))
        << replicaProc.Why();
    bool caught = false;
    for (int i = 0; i < 12000 && !caught; i++) {
        caught = replica.root.Read("state") == "2/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n" &&
                 CounterIn(replica.root.Dir(), "intwo5") == "1005";
        if (!caught) usleep(10000);
    }
    ASSERT_TRUE(caught) << replica.root.Read("state") << Logs();
    const auto onMaster = SharedDumpRecords(master.root.Dir(), master.root.Path("dump.m"));
    EXPECT_GT(onMaster.size(), 70u);
    EXPECT_EQ(SharedDumpRecords(replica.root.Dir(), replica.root.Path("dump.r")), onMaster);
    EXPECT_EQ(Logs().find("No such file"), std::string::npos) << Logs();
    EXPECT_EQ(Logs().find("not terminated correctly"), std::string::npos) << Logs();
    // The replica turned its journal over at each of the master's: what it
    // applied of each journal is in its journal of that number, closed by
    // its note, and nothing of the next one.
    const std::string zero = replica.root.Read(RotatedName(0)), one = replica.root.Read(RotatedName(1));
    const std::string live = replica.root.Read("journal");
    EXPECT_NE(zero.find("@inzero30@"), std::string::npos);
    EXPECT_EQ(zero.find("@inone"), std::string::npos) << "journal 1's text applied as journal 0's";
    EXPECT_NE(zero.find("@nx@ 3 "), std::string::npos);
    EXPECT_NE(one.find("@inone30@"), std::string::npos);
    EXPECT_EQ(one.find("@inzero"), std::string::npos) << "journal 0's text after its advance";
    EXPECT_EQ(one.find("@intwo"), std::string::npos) << "journal 2's text applied as journal 1's";
    EXPECT_NE(live.find("@intwo5@"), std::string::npos);
    EXPECT_EQ(live.find("@inone"), std::string::npos);
}

// A damaged copy of the journal the replica is in stops the pull with a
// clear error and leaves the replica as it was: no transaction of it
// applied, no position moved, no advance. Once the copy is whole again the
// replica goes on.
TEST_P(CompressedRotations, DamagedCopyLeavesTheReplicaWhereItWas) {
    auto m = ToMaster();
    Write(*m, "early", 3);
    ASSERT_TRUE(CaughtUp()) << replica.root.Read("state") << Logs();
    replicaProc.KillWithWorkers();
    const std::string stopped = replica.root.Read("state");
    Write(*m, "inzero", 60);
    RotateCompressed();
    Write(*m, "inone", 3);
    const std::string copy = Rotated(0) + ".gz";
    const std::string good = master.root.Read(copy.substr(master.root.Dir().size() + 1));
    std::string damaged = good;
    damaged[damaged.size() * 3 / 4] ^= 0x5a;
    master.root.Write(copy.substr(master.root.Dir().size() + 1), damaged);

    ASSERT_TRUE(replicaProc.Start(replica.root.Dir(), {"-L", replica.root.Path("log")}, replicaEnv))
        << replicaProc.Why();
    bool told = false;
    for (int i = 0; i < 3000 && !told; i++) {
        told = replica.root.Read("log").find("cannot be read to its end") != std::string::npos;
        if (!told) usleep(10000);
    }
    ASSERT_TRUE(told) << Logs();
    EXPECT_EQ(replica.root.Read("state"), stopped);
    for (const char *name : {"inzero1", "inzero60", "inone1"})
        EXPECT_EQ(CounterIn(replica.root.Dir(), name), "0") << name;
    EXPECT_EQ(CounterIn(replica.root.Dir(), "journal"), "0");

    master.root.Write(copy.substr(master.root.Dir().size() + 1), good);
    bool caught = false;
    for (int i = 0; i < 12000 && !caught; i++) {
        caught = CounterIn(replica.root.Dir(), "inone3") == "1003";
        if (!caught) usleep(10000);
    }
    EXPECT_TRUE(caught) << replica.root.Read("state") << Logs();
    EXPECT_EQ(CounterIn(replica.root.Dir(), "inzero60"), "1060");
}

// A standby copying the master's journal byte for byte, down across the
// same two compressed rotations: its copies of journals 0 and 1 are what
// gzip makes of the master's, and it applies them to the master's tables.
struct CompressedRotationsStandby : CompressedRotations {
    const char *Services() override { return "depot-standby"; }
    void Configure() override {
        CompressedRotations::Configure();
        SetReplica("startup.1", "journalcopy -i 0");
        SetReplica("startup.2", "pull -L -i 1");
        // Its copies under the same prefix from the start (the master's
        // setting reaches it only with the copy).
        if (GetParam()) SetReplica("journalPrefix", "jp");
    }
};

TEST_P(CompressedRotationsStandby, CopiesAreTheUncompressedJournals) {
    auto m = ToMaster();
    Write(*m, "early", 5);
    auto copied = [&](int n) {
        return replica.root.Read("statejcopy") ==
                   std::to_string(n) + "/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n" &&
               replica.root.Read("state") == replica.root.Read("statejcopy");
    };
    bool caught = false;
    for (int i = 0; i < 3000 && !caught; i++) {
        caught = copied(0);
        if (!caught) usleep(10000);
    }
    ASSERT_TRUE(caught) << replica.root.Read("statejcopy") << Logs();
    replicaProc.KillWithWorkers();
    Write(*m, "inzero", 30);
    RotateCompressed();
    Write(*m, "inone", 30);
    RotateCompressed();
    Write(*m, "intwo", 5);
    ASSERT_TRUE(replicaProc.Start(replica.root.Dir(), {"-L", replica.root.Path("log")}, replicaEnv))
        << replicaProc.Why();
    caught = false;
    for (int i = 0; i < 12000 && !caught; i++) {
        caught = copied(2) && CounterIn(replica.root.Dir(), "intwo5") == "1005";
        if (!caught) usleep(10000);
    }
    ASSERT_TRUE(caught) << replica.root.Read("statejcopy") << Logs();
    for (int n : {0, 1}) {
        std::string out;
        EXPECT_EQ(
            RunShell("gzip -dc " + Rotated(n) + ".gz | cmp - " + replica.root.Path(RotatedName(n)) + " 2>&1", &out), 0)
            << n << ": " << out;
    }
    const auto onMaster = SharedDumpRecords(master.root.Dir(), master.root.Path("dump.m"));
    EXPECT_GT(onMaster.size(), 70u);
    EXPECT_EQ(SharedDumpRecords(replica.root.Dir(), replica.root.Path("dump.r")), onMaster);
}

INSTANTIATE_TEST_SUITE_P(Names, CompressedRotationsStandby, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Prefixed" : "Plain"; });

INSTANTIATE_TEST_SUITE_P(Names, CompressedRotations, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Prefixed" : "Plain"; });

// A server that is not a replica pulls no journal.
TEST_F(PullingReplica, StandardServerRefusesAJournalPull) {
    auto m = ToMaster();
    RunResult r = m->Run("user-pull");
    EXPECT_TRUE(r.HasMessage("Pull only allowed on replica servers.")) << r.Describe();
    r = m->Run("user-pull", {}, {"-i", "1"});
    EXPECT_TRUE(r.HasMessage("Pull only allowed on replica servers.")) << r.Describe();
    // The transfer report is allowed anywhere.
    r = m->Run("user-pull", {}, {"-l"});
    EXPECT_FALSE(r.HasMessage("Pull only allowed on replica servers.")) << r.Describe();
}

// The request a replica's "admin checkpoint" schedules keeps the options
// as given, a long form as its letter; a long option it does not know is
// refused with the usage and schedules nothing.
TEST_F(PullingReplica, ScheduledCheckpointKeepsTheOptionsAsGiven) {
    ASSERT_TRUE(ToMaster()->Run("user-counter", {}, {"before", "1"}).Released());
    ASSERT_TRUE(CaughtUp()) << Logs();
    auto r = ToReplica();
    RunResult refused = r->Run("user-admin", {}, {"checkpoint", "rck", "--no-such"});
    EXPECT_TRUE(refused.HasMessage("admin checkpoint [ -z | -Z ] [ prefix ]")) << refused.Describe();
    EXPECT_FALSE(refused.HasMessage("Invalid option")) << refused.Describe();
    EXPECT_EQ(FileSize(replica.root.Path("stateCKP")), -1);
    RunResult asked = r->Run("user-admin", {}, {"checkpoint", "--compress", "rck"});
    ASSERT_TRUE(
        asked.HasMessage("command will perform the checkpoint at the next rotation of the journal on the master."))
        << asked.Describe() << Logs();
    const std::string request = replica.root.Read("stateCKP");
    EXPECT_NE(request.find("); opts: -z rck\n"), std::string::npos) << request;
}

// "admin checkpoint" on a replica waits for the master's next rotation:
// then the replica checkpoints with the prefix asked for instead of
// rotating its journal, and the request is gone.
TEST_F(PullingReplica, CheckpointAtTheMastersRotation) {
    auto m = ToMaster();
    ASSERT_TRUE(m->Run("user-counter", {}, {"before", "1"}).Released());
    ASSERT_TRUE(CaughtUp()) << Logs();
    auto r = ToReplica();
    RunResult refused = r->Run("user-admin", {}, {"checkpoint", "-b", "1"});
    EXPECT_TRUE(refused.HasMessage("admin checkpoint [ -z | -Z ] [ prefix ]")) << refused.Describe();
    EXPECT_EQ(replica.root.Read("stateCKP"), "");
    RunResult asked = r->Run("user-admin", {}, {"checkpoint", "rck"});
    ASSERT_TRUE(
        asked.HasMessage("command will perform the checkpoint at the next rotation of the journal on the master."))
        << asked.Describe() << Logs();
    const std::string request = replica.root.Read("stateCKP");
    EXPECT_EQ(request.rfind("Checkpoint scheduled at ", 0), 0u) << request;
    EXPECT_NE(request.find("); opts: rck\n"), std::string::npos) << request;

    ASSERT_TRUE(m->Run("user-admin", {}, {"journal"}).Released()) << Logs();
    ASSERT_TRUE(m->Run("user-counter", {}, {"after", "2"}).Released());
    bool taken = false;
    for (int i = 0; i < 3000 && !taken; i++) {
        taken = replica.root.Read("state") == "1/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n" &&
                FileSize(replica.root.Path("rck.ckp.1")) > 0 && CounterIn(replica.root.Dir(), "after") == "2";
        if (!taken) usleep(10000);
    }
    ASSERT_TRUE(taken) << replica.root.Read("state") << Logs();
    EXPECT_EQ(FileSize(replica.root.Path("stateCKP")), -1);
    EXPECT_NE(replica.root.Read("rck.ckp.1").find("@before@ @1@"), std::string::npos);
    // No plain rotation besides it.
    EXPECT_EQ(FileSize(replica.root.Path("journal.0")), -1);
    // The request is in the replica's checkpoint history.
    const StrBuf root(replica.root.Dir().c_str());
    CkpHistReader hist(&root);
    Error e;
    hist.Open(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    DmrCkpHist row;
    int schedules = 0;
    while (hist.Next(row, &e))
        if (row.CKtype == CKH_SCHEDULE) schedules++;
    EXPECT_EQ(schedules, 1);
}

}   // namespace

namespace {

// A replica whose depot directory is its master's, without saying that
// archives are shared: the pull stops at once, and its probe archive is
// left on neither side.
struct SharedDepotReplica : PullingReplica {
    void Configure() override {
        PullingReplica::Configure();
        for (const std::string &root : {master.root.Dir(), replica.root.Dir()}) {
            Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
            DmrDepot d;
            d.DPname.Set("depot");
            d.DPtype = 0;
            d.DPmap.Set("depot/...");
            Error e;
            dm.PutDepot(d, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        }
        ASSERT_EQ(mkdir(master.root.Path("depot").c_str(), 0777), 0);
        ASSERT_EQ(symlink(master.root.Path("depot").c_str(), replica.root.Path("depot").c_str()), 0);
    }
};

std::string FilesUnder(const std::string &dir) {
    std::string out;
    RunShell("find -L " + dir + " -type f 2>/dev/null", &out);
    return out;
}

TEST_F(SharedDepotReplica, PullStopsAndLeavesNoProbe) {
    bool told = false;
    for (int i = 0; i < 3000 && !told; i++) {
        told = Logs().find("Replica cannot run! This replica server appears to share archive storage") !=
               std::string::npos;
        if (!told) usleep(10000);
    }
    EXPECT_TRUE(told) << Logs();
    // No pull runs: a write on the master does not arrive.
    auto m = ToMaster();
    ASSERT_TRUE(m->Run("user-counter", {}, {"seen", "1"}).Released());
    usleep(1500000);
    EXPECT_EQ(CounterIn(replica.root.Dir(), "seen"), "0");
    EXPECT_EQ(FilesUnder(master.root.Path("depot")), "");
}

}   // namespace

namespace {

// A setting written on the master reaches the replica's db.config and the
// pull loads it within "rpl.pull.reload": here "rpl.pull.position", after
// which the pull notes its position in the replica's own journal.
struct ReloadingReplica : PullingReplica {
    void Configure() override {
        PullingReplica::Configure();
        SetReplica("rpl.pull.reload", "300");
    }
};

TEST_F(ReloadingReplica, SettingFromTheMasterIsLoaded) {
    auto m = ToMaster();
    ASSERT_TRUE(m->Run("user-counter", {}, {"first", "1"}).Released());
    ASSERT_TRUE(CaughtUp()) << Logs();
    EXPECT_EQ(replica.root.Read("journal").find("@nx@ 23 "), std::string::npos);
    RunResult set = m->Run("user-configure", {}, {"set", "r1#rpl.pull.position=200"});
    ASSERT_TRUE(set.Released()) << set.Describe();
    bool noted = false;
    for (int i = 0; i < 1000 && !noted; i++) {
        ASSERT_TRUE(m->Run("user-counter", {}, {"later", std::to_string(i)}).Released());
        const std::string j = replica.root.Read("journal");
        const size_t at = j.find("@nx@ 23 ");
        noted = at != std::string::npos && j.find("@r1@", at) != std::string::npos;
        if (!noted) usleep(20000);
    }
    EXPECT_TRUE(noted) << replica.root.Read("journal") << Logs();
}

}   // namespace

namespace {

// 50 mixed writes on the master (text and binary submits, a workspace, a
// label, a job, a fix, protections): the replica's tables end up equal to
// the master's.
struct MirroredReplica : PullingReplica {
    void Configure() override {
        PullingReplica::Configure();
        // And the replica's service user settings.
        for (const std::string &set :
             {"serviceUser=" + ServiceUserOf("r1"), "Q9TICKETS=" + replica.root.Dir() + "/service.tickets"}) {
            std::string out;
            EXPECT_EQ(
                RunShell(kit::DefaultServerProgram() + " -r " + master.root.Dir() + " -c 'set r1#" + set + "' 2>&1",
                         &out),
                0)
                << out;
        }
        // The replica's own settings and spec are the master's too, as an
        // administrator would write them there.
        Dm dm(GetTableList(), master.root.Dir().c_str(), nullptr, nullptr);
        DmrServer sv;
        sv.SVid.Set("r1");
        int64_t mask = 0;
        Error e;
        DmvParseServerServices(mask, StrRef("replica"), &e);
        sv.SVservices = mask;
        sv.SVuser.Set(ServiceUserOf("r1").c_str());
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_SERVER, DbLockSet::WRITE);
        ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
        t->Put(&sv, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
};

TEST_F(MirroredReplica, FiftyWritesLeaveEqualTables) {
    auto m = ToMaster();
    for (const char *setting : {"db.replication=readonly", "lbr.replication=readonly", "startup.1=pull -i 1"})
        ASSERT_TRUE(m->Run("user-configure", {}, {"set", std::string("r1#") + setting}).Released());
    ASSERT_TRUE(m->Run("user-configure", {}, {"set", "r1#Q9TARGET=" + Target()}).Released());
    ScratchDir ws("q9mirrorws");
    m->SetWorkspace(ws.Dir());
    m->SetVar("client", "w1");
    m->QueueForm("Client: w1\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //w1/...\n");
    ASSERT_TRUE(m->Run("user-client", {}, {"-i"}).Released());
    int writes = 5;
    auto submit = [&](const std::string &name, const std::string &content, bool binary, bool edit) {
        if (edit) {
            ASSERT_TRUE(m->Run("user-edit", {}, {name}).Released());
            chmod(ws.Path(name).c_str(), 0644);
        }
        ws.Write(name, content);
        if (!edit) {
            std::vector<std::string> args;
            if (binary) args = {"-t", "binary"};
            args.push_back(name);
            ASSERT_TRUE(m->Run("user-add", {}, args).Released());
        }
        RunResult r = m->Run("user-submit", {}, {"-d", "w " + name});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.Describe();
        writes++;
    };
    for (int i = 0; i < 30; i++)
        submit("t" + std::to_string(i) + ".txt", "text " + std::to_string(i) + "\n", false, false);
    for (int i = 0; i < 5; i++) submit("b" + std::to_string(i) + ".bin", std::string("bin\0\x01\xff", 7), true, false);
    for (int i = 0; i < 8; i++)
        submit("t" + std::to_string(i) + ".txt", "edited " + std::to_string(i) + "\n", false, true);
    m->QueueForm("Label: rel1\nOwner: tester\nView:\n\t//depot/...\n");
    ASSERT_TRUE(m->Run("user-label", {}, {"-i"}).HasMessage("Label rel1 saved."));
    m->QueueForm("Job: new\nStatus: open\nUser: tester\nDescription:\n\tone\n");
    ASSERT_TRUE(m->Run("user-job", {}, {"-i"}).Released());
    ASSERT_TRUE(m->Run("user-fix", {}, {"-c", "1", "job000001"}).Released());
    m->QueueForm("Protections:\n\tsuper user * * //...\n\tread user guest * //depot/t1.txt\n");
    RunResult prot = m->Run("user-protect", {}, {"-i"});
    ASSERT_TRUE(prot.Released()) << prot.Describe();
    writes += 4;
    EXPECT_GE(writes, 50);
    ASSERT_TRUE(CaughtUp()) << replica.root.Read("state") << Logs();
    const auto mine = ReplicaDumpRecords(master.root.Dir(), master.root.Path("dump.m"));
    const auto theirs = ReplicaDumpRecords(replica.root.Dir(), replica.root.Path("dump.r"));
    EXPECT_GT(mine.size(), 100u);
    std::vector<std::string> onlyM, onlyR;
    std::set_difference(mine.begin(), mine.end(), theirs.begin(), theirs.end(), std::back_inserter(onlyM));
    std::set_difference(theirs.begin(), theirs.end(), mine.begin(), mine.end(), std::back_inserter(onlyR));
    EXPECT_TRUE(onlyM.empty() && onlyR.empty()) << "only on M:\n"
                                                << ::testing::PrintToString(onlyM) << "\nonly on R:\n"
                                                << ::testing::PrintToString(onlyR);
    EXPECT_EQ(replica.root.Read("state"), "0/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n");
}

}   // namespace

namespace {

// A label whose view has 1,200 lines: one replay of that many db.view rows.
std::string BigLabel() {
    std::string form = "Label: big\nOwner: tester\nView:\n";
    for (int i = 0; i < 1200; i++) form += "\t//depot/d" + std::to_string(i) + "/...\n";
    return form;
}

// A replayed exchange heavy enough for the tracking thresholds (at level
// 2, a thousand rows written) is told in the replica's error log, with the
// pull's description.
struct TrackedPull : PullingReplica {
    void Configure() override {
        PullingReplica::Configure();
        SetReplica("track", "2");
    }
};

TEST_F(TrackedPull, HeavyReplayIsReportedInTheLog) {
    auto m = ToMaster();
    m->QueueForm(BigLabel());
    RunResult r = m->Run("user-label", {}, {"-i"});
    ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
    ASSERT_TRUE(CaughtUp()) << Logs();
    // One report, of the replay that wrote the label's view; a small
    // replay after it tells nothing.
    ASSERT_TRUE(m->Run("user-counter", {}, {"after", "1"}).Released());
    ASSERT_TRUE(CaughtUp()) << Logs();
    const std::string log = replica.root.Read("log");
    const size_t at = log.find("\tdb.view\n\t gets 0 puts 1200 ");
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("\tdb.view\n", at + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("db.counters"), std::string::npos) << log;
}

// Without tracking nothing is told.
struct UntrackedPull : PullingReplica {
    void Configure() override {
        PullingReplica::Configure();
        SetReplica("track", "0");
    }
};

TEST_F(UntrackedPull, HeavyReplayIsNotReported) {
    auto m = ToMaster();
    m->QueueForm(BigLabel());
    ASSERT_LT(m->Run("user-label", {}, {"-i"}).WorstSeverity(), 3);
    ASSERT_TRUE(CaughtUp()) << Logs();
    EXPECT_EQ(replica.root.Read("log").find("db.view"), std::string::npos) << Logs();
}

}   // namespace

namespace {

// A looping pull whose master stops admitting it: each failed cycle is
// logged and retried after the back-off, and the pull resumes once the
// master admits it again.
struct RefusedPull : PullingReplica {
    void Configure() override { SetReplica("startup.1", "pull -i 1 -b 1"); }
    bool Protect(TestClient &m, const std::string &lines) {
        m.QueueForm("Protections:\n" + lines);
        return m.Run("user-protect", {}, {"-i"}).WorstSeverity() < 2;
    }
};

TEST_F(RefusedPull, LogsEachFailedCycleAndResumes) {
    auto m = ToMaster();
    ASSERT_TRUE(m->Run("user-counter", {}, {"before", "1"}).Released());
    ASSERT_TRUE(CaughtUp()) << Logs();
    ASSERT_TRUE(Protect(*m, "\tsuper user tester * //...\n")) << Logs();
    ASSERT_TRUE(m->Run("user-counter", {}, {"refused", "2"}).Released());
    // Two failed cycles told in the replica's log, and nothing applied.
    auto failures = [&] {
        const std::string log = replica.root.Read("log");
        int n = 0;
        const std::string said =
            "'pull -i 1 -b 1'\n\tAccess for user '" + ServiceUserOf("r1") + "' has not been enabled by 'q9 protect'.";
        for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) n++;
        return n;
    };
    for (int i = 0; i < 1000 && failures() < 2; i++) usleep(10000);
    EXPECT_GE(failures(), 2) << Logs();
    EXPECT_EQ(CounterIn(replica.root.Dir(), "refused"), "0");
    ASSERT_TRUE(Protect(*m, "\tsuper user * * //...\n")) << Logs();
    ASSERT_TRUE(m->Run("user-counter", {}, {"after", "3"}).Released());
    ASSERT_TRUE(CaughtUp()) << Logs();
    EXPECT_EQ(CounterIn(replica.root.Dir(), "refused"), "2");
    EXPECT_EQ(CounterIn(replica.root.Dir(), "after"), "3");
}

}   // namespace
