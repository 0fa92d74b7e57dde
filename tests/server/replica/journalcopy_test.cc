// A standby's journal copy: master M and depot-standby S, two real q9d on
// loopback. S copies M's journal byte for byte ("journalcopy") and applies
// the copy ("pull -L"); the copy never keeps bytes beyond the copy
// position ("statejcopy") once a copier starts again, and M's
// acknowledgement row shows the request flags the options give.
#include <sys/stat.h>
#include <sys/wait.h>

#include <glob.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/login_helper.h"
#include "tests/server/replica_helper.h"
#include "tests/server/serviceuser_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

// The offset of a "N/offset" state line.
int64_t OffsetOf(const std::string &state) {
    const size_t slash = state.find('/');
    return slash == std::string::npos ? -1 : std::stoll(state.substr(slash + 1));
}

int JcFlagsOf(const std::string &root, const char *id) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_JNLACK, DbLockSet::READ);
    Error e;
    if (!ls.Lock(&e)) return -1;
    DmrJnlAck row;
    row.JAid.Set(id);
    return t->Get(&row, &e) ? row.JAjcflags : -1;
}

void PutTester(const std::string &root) {
    DmrUser u;
    u.USuser.Set("tester");
    u.USemail.Set("tester@t-ws");
    u.USfullname.Set("tester");
    u.USupdate = u.USaccess = 1700000000;
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    kit::PutRow(dm, TBL_USER, u);
}

struct StandbyPair : ReplicaPair {
    ScratchDir ws{"q9jcws"};
    const char *Services() override { return "depot-standby"; }
    // The start-up commands of S; none: tests run journalcopy themselves.
    virtual bool Background() { return true; }
    void Configure() override {
        if (!Background()) return;
        SetReplica("startup.1", "journalcopy -i 0");
        SetReplica("startup.2", "pull -L -i 1");
    }
    void SetUp() override {
        ReplicaPair::SetUp();
        if (HasFatalFailure()) return;
        StartServers();
    }
    // S's copy of M's journal n.
    std::string Copy(int n = 0) { return replica.root.Path("journal." + std::to_string(n)); }
    std::string CopyState() { return replica.root.Read("statejcopy"); }
    // Waits (bounded) until S copied (and applied) M's whole journal n.
    bool CaughtUp(int n = 0, bool applied = true) {
        for (int i = 0; i < 3000; i++) {
            const std::string want =
                std::to_string(n) + "/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n";
            if (CopyState() == want && (!applied || replica.root.Read("state") == want)) return true;
            usleep(10000);
        }
        return false;
    }
    void Submits(int n) {
        auto m = ToMaster();
        m->SetWorkspace(ws.Dir());
        m->SetVar("client", "jc-ws");
        m->QueueForm("Client: jc-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //jc-ws/...\n");
        ASSERT_TRUE(m->Run("user-client", {}, {"-i"}).Released());
        for (int i = 0; i < n; i++) {
            const std::string file = "f" + std::to_string(i) + ".txt";
            ws.Write(file, "content " + std::to_string(i) + "\n");
            ASSERT_LT(m->Run("user-add", {}, {file}).WorstSeverity(), 2) << Logs();
            ASSERT_TRUE(m->Run("user-submit", {}, {"-d", file}).HasMessage("submitted.")) << Logs();
        }
    }
    // The copy is M's journal up to the copy position, byte for byte.
    void ExpectCopyIsMasters() {
        const int64_t n = OffsetOf(CopyState());
        ASSERT_GT(n, 0) << CopyState();
        EXPECT_EQ(FileSize(Copy()), n);
        std::string out;
        EXPECT_EQ(
            RunShell("cmp -n " + std::to_string(n) + " " + Copy() + " " + master.root.Path("journal") + " 2>&1", &out),
            0)
            << out;
    }
    // S's tables are M's, apart from what each root keeps of its own.
    void ExpectSameDumps() {
        const auto m = SharedDumpRecords(master.root.Dir(), master.root.Path("dump"));
        const auto s = SharedDumpRecords(replica.root.Dir(), replica.root.Path("dump"));
        EXPECT_GT(m.size(), 20u);
        EXPECT_EQ(s, m);
    }
};

TEST_F(StandbyPair, CopyAndTablesFollowTheMaster) {
    ASSERT_NO_FATAL_FAILURE(Submits(100));
    ASSERT_TRUE(CaughtUp()) << CopyState() << Logs();
    ExpectCopyIsMasters();
    ExpectSameDumps();
    // Acknowledging, continuous wait.
    EXPECT_EQ(JcFlagsOf(master.root.Dir(), "r1"), 12);
}

// One journalcopy per server: the start-up one holds the lock.
TEST_F(StandbyPair, OneCopierPerServer) {
    ASSERT_NO_FATAL_FAILURE(Submits(1));
    ASSERT_TRUE(CaughtUp()) << Logs();
    auto s = ToReplica();
    RunResult second = s->Run("user-journalcopy", {}, {"-i", "1"});
    EXPECT_TRUE(second.HasMessage("A journalcopy command is already running in this server.")) << second.Describe();
}

// Bytes beyond the copy position (an exchange cut off before its position
// was written) are gone once the copier starts again, whether the standby
// was stopped or killed outright; the copy then goes on from the position.
TEST_F(StandbyPair, RestartCutsTheCopyBack) {
    ASSERT_NO_FATAL_FAILURE(Submits(3));
    ASSERT_TRUE(CaughtUp()) << Logs();
    for (const char *how : {"stopped", "killed"}) {
        SCOPED_TRACE(how);
        {
            std::ofstream junk(Copy(), std::ios::app | std::ios::binary);
            junk << "@pv@ 9 @db.counters@ @half";
        }
        if (std::string(how) == "stopped") replicaProc.Stop(SIGTERM);
        else replicaProc.KillWithWorkers();
        // M writes on while S is away.
        ASSERT_NO_FATAL_FAILURE(Submits(0));
        ASSERT_TRUE(replicaProc.Start(replica.root.Dir(), {"-L", replica.root.Path("log")}, replicaEnv))
            << replicaProc.Why();
        auto m = ToMaster();
        ASSERT_TRUE(m->Run("user-counter", {}, {std::string("after-") + how, "1"}).Released());
        ASSERT_TRUE(CaughtUp()) << CopyState() << Logs();
        ExpectCopyIsMasters();
    }
    ExpectSameDumps();
}

// A standby writes no journal of its own: a journal file found at its
// start (left there by an earlier role) is set aside whole, named by its
// modification time and a counter, and nothing is written in its place.
struct StandbyFindingAJournal : StandbyPair {
    const std::string old = "@nx@ 0 1700000000 @left@ @by an earlier role@ \n";
    void SetUp() override {
        ReplicaPair::SetUp();
        if (HasFatalFailure()) return;
        replica.root.Write("journal", old);
        StartServers();
    }
};

TEST_F(StandbyFindingAJournal, SetsItAsideAndWritesNone) {
    ASSERT_NO_FATAL_FAILURE(Submits(2));
    ASSERT_TRUE(CaughtUp()) << Logs();
    glob_t g;
    ASSERT_EQ(glob(replica.root.Path("journal.*.bak").c_str(), 0, nullptr, &g), 0);
    ASSERT_EQ(g.gl_pathc, 1u);
    const std::string aside = g.gl_pathv[0];
    globfree(&g);
    struct stat st;
    ASSERT_EQ(stat(aside.c_str(), &st), 0);
    struct tm t;
    localtime_r(&st.st_mtime, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, ".%Y-%m-%dT%H:%M:%S.", &t);
    EXPECT_EQ(aside, replica.root.Path(std::string("journal") + stamp + "0.bak"));
    EXPECT_EQ(ReadFileBytes(aside).substr(0, old.size()), old);
    EXPECT_LE(FileSize(replica.root.Path("journal")), 0);
    ExpectCopyIsMasters();
}

// What a client's journalcopy asks of M: the flags of its options; -l
// reports the copy position; a server without the service is refused.
struct ClientCopier : StandbyPair {
    bool Background() override { return false; }
    // Nothing replays M's users here: the caller's row is S's own.
    void Configure() override { PutTester(replica.root.Dir()); }
};

TEST_F(ClientCopier, OptionsGiveTheRequestFlags) {
    struct Case {
        std::vector<std::string> args;
        int flags;
    } cases[] = {
        {{}, 4},
        {{"--durable-only"}, 6},
        {{"--non-acknowledging"}, 0},
    };
    auto s = ToReplica();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.flags);
        RunResult r = s->Run("user-journalcopy", {}, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe() << Logs();
        EXPECT_EQ(JcFlagsOf(master.root.Dir(), "r1"), k.flags);
    }
    // One pass copies what M has, and no more.
    EXPECT_EQ(CopyState(), "0/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n");
    ExpectCopyIsMasters();

    RunResult status = s->Run("user-journalcopy", {}, {"-l"});
    EXPECT_TRUE(status.HasMessage("Current replica persisted journal state is:\tJournal 0,\tSequence " +
                                  std::to_string(OffsetOf(CopyState())) + "."))
        << status.Describe();
    EXPECT_TRUE(
        s->Run("user-journalcopy", {}, {"-x"})
            .HasMessage("Usage: journalcopy [ -i <N> ] [ -b <N> ] [ -l ] [ --durable-only ] [ --non-acknowledging ]"));
    auto m = ToMaster();
    EXPECT_TRUE(m->Run("user-journalcopy", {}, {"-l"}).HasMessage("This command must be used with a standby replica."));
}

}   // namespace

namespace {

void PutRowIn(const std::string &root, int table, const void *row) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    kit::PutRawRow(dm, table, row);
}

template <class Row>
std::vector<Row> RowsIn(const std::string &root, int table) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    return kit::TableRows<Row>(dm, table);
}

std::string Val(const WireMsg &m, const char *name) {
    const std::string *v = m.Get(name);
    return v ? *v : std::string();
}

std::string ConfigIn(const std::string &root, const char *server, const char *var) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    Error e;
    StrBuf v;
    if (!dm.GetConfig(StrRef(server), StrRef(var), v, 0, &e)) return "-";
    return v.Text();
}

int64_t ServicesIn(const std::string &root, const char *id) {
    for (const DmrServer &s : RowsIn<DmrServer>(root, TBL_SERVER))
        if (std::string(s.SVid.Text()) == id) return s.SVservices;
    return -1;
}

// Depot master m1 and its depot-standby r1, both specs on both servers;
// monitoring on at r1 (the takeover stops its copier and pulls through
// their rows).
struct Failover : StandbyPair {
    // Whether r1 applies its copy: a held-back pull leaves the counter
    // update unapplied.
    virtual bool Pulls() { return true; }
    void Configure() override {
        SetReplica("startup.1", "journalcopy -i 0 -b 1");
        if (Pulls()) SetReplica("startup.2", "pull -L -i 1 -b 1");
        SetReplica("monitor", "1");
        master.root.Write("server.id", "m1\n");
        for (const std::string &root : {master.root.Dir(), replica.root.Dir()}) {
            for (auto [id, mask] : {std::pair<const char *, int64_t>{"m1", 0x6f03}, {"r1", 0xc945}}) {
                DmrServer s;
                s.SVid.Set(id);
                s.SVservices = mask;
                // The standby's spec names its service user (the gate's).
                if (std::string(id) == "r1") s.SVuser.Set(ServiceUserOf("r1").c_str());
                PutRowIn(root, TBL_SERVER, &s);
            }
        }
        PutTester(replica.root.Dir());
    }
    // M's live journal is 1 (begun with a header, as every rotated
    // journal is), and S has all of it.
    void WritesThenMasterStops() {
        auto m = ToMaster();
        ASSERT_TRUE(m->Run("user-admin", {}, {"journal"}).Released()) << Logs();
        for (int i = 0; i < 10; i++)
            ASSERT_TRUE(m->Run("user-counter", {}, {"k" + std::to_string(i), std::to_string(i)}).Released());
        ASSERT_TRUE(CaughtUp(1, Pulls())) << CopyState() << Logs();
        // Killed, as a failed master is: a stopping one writes a stop note
        // to its journal, which the copier gets or not as the worker that
        // serves it ends sooner or later.
        masterProc.KillWithWorkers();
        masterSize = FileSize(master.root.Path("journal"));
        ownSize = FileSize(replica.root.Path("journal"));
    }
    int64_t ownSize = 0;
    int64_t masterSize = 0;
};

TEST_F(Failover, NewMasterTakesTheJournalOver) {
    ASSERT_NO_FATAL_FAILURE(WritesThenMasterStops());
    const int oldPid = replicaProc.Pid();
    {
        auto s = ToReplica();
        RunResult r = s->Run("user-cluster", {}, {"new-master", "m1", "7"});
        // The server restarts under the command: its release may not come.
        EXPECT_LT(r.WorstSeverity(), 3) << r.Describe() << Logs();
    }
    // The copied journal: M's bytes, then the counter update and a trailer.
    const std::string copy = ReadFileBytes(Copy(1));
    ASSERT_GT((int64_t)copy.size(), masterSize) << Logs();
    EXPECT_EQ(copy.compare(0, masterSize, ReadFileBytes(master.root.Path("journal")), 0, masterSize), 0);
    const std::string tail = copy.substr(masterSize);
    EXPECT_NE(tail.find("@rv@ "), std::string::npos) << tail;
    EXPECT_NE(tail.find("@db.counters@ @journal@ @2@"), std::string::npos) << tail;
    EXPECT_NE(tail.rfind("@nx@ 3 "), std::string::npos) << tail;
    EXPECT_LT(tail.find("@db.counters@ @journal@ @2@"), tail.rfind("@nx@ 3 ")) << tail;
    EXPECT_EQ(CopyState(), "1/" + std::to_string(copy.size()) + "\n");
    std::string out;
    EXPECT_EQ(RunShell(kit::DefaultServerProgram() + " -r " + replica.root.Dir() + " -jv " + Copy(1) + " 2>&1", &out),
              0)
        << out;
    // r1's own journal begins anew, and holds the takeover's note.
    const std::string own = ReadFileBytes(replica.root.Path("journal")).substr(ownSize);
    EXPECT_EQ(own.rfind("@nx@ 2 ", 0), 0u) << own;
    EXPECT_NE(own.find("@vv@ "), std::string::npos) << own;
    EXPECT_NE(own.find("@db.counters@ @journal@ @2@"), std::string::npos) << own;
    EXPECT_NE(own.find("@nx@ 20 "), std::string::npos) << own;
    // The types are swapped and m1 is set up as the standby.
    EXPECT_EQ(ServicesIn(replica.root.Dir(), "r1"), 0x6f03);
    EXPECT_EQ(ServicesIn(replica.root.Dir(), "m1"), 0xc945);
    EXPECT_EQ(ConfigIn(replica.root.Dir(), "m1", "startup.1"), "journalcopy -i 0 -b 1");
    EXPECT_EQ(ConfigIn(replica.root.Dir(), "m1", "startup.2"), "pull -L -i 1 -b 1");
    EXPECT_EQ(ConfigIn(replica.root.Dir(), "m1", "db.replication"), "readonly");
    EXPECT_EQ(ConfigIn(replica.root.Dir(), "m1", "lbr.replication"), "shared");
    for (const char *var : {"startup.1", "startup.2", "Q9TARGET", "db.replication", "lbr.replication"})
        EXPECT_EQ(ConfigIn(replica.root.Dir(), "r1", var), "-") << var;
    EXPECT_EQ(CounterIn(replica.root.Dir(), "masterGenNumber"), "7");
    // Restarted in its own process, r1 now takes writes.
    bool wrote = false;
    for (int i = 0; i < 300 && !wrote; i++) {
        TestClient s;
        s.SetLevel(83);
        if (s.Connect(replicaProc.Port())) wrote = s.Run("user-counter", {}, {"after", "1"}).Released();
        if (!wrote) usleep(50000);
    }
    EXPECT_TRUE(wrote) << Logs();
    EXPECT_EQ(replicaProc.Pid(), oldPid);
    EXPECT_NE(ReadFileBytes(replica.root.Path("journal")).find("@db.counters@ @after@ @1@"), std::string::npos);
}

// A pull asked to stop still applies what was copied after its monitor
// row is gone (the row goes as soon as it sees the request): the takeover
// waits for the pull to end, not for its row, before it reads the counter.
// Held between the two, the pull keeps the takeover waiting; let go, it
// applies the update and the takeover goes through.
struct StoppingPullFailover : Failover {
    std::string hold;
    void Configure() override {
        Failover::Configure();
        hold = replica.root.Path("pullhold");
        replicaEnv.push_back("Q9_PULL_STOP_HOLD=" + hold);
    }
    bool PullRowGone() {
        for (const DmrMonitor &m : RowsIn<DmrMonitor>(replica.root.Dir(), TBL_MONITOR))
            if (std::string(m.MOfunc.Text()) == "pull") return false;
        return true;
    }
};

TEST_F(StoppingPullFailover, TakeoverWaitsForThePullToEnd) {
    ASSERT_NO_FATAL_FAILURE(WritesThenMasterStops());
    // From here on the pull applies nothing until it is asked to stop.
    replica.root.Write("pullhold.arm", "");
    bool held = false;
    for (int i = 0; i < 3000 && !held; i++) {
        held = access((hold + ".held").c_str(), F_OK) == 0;
        if (!held) usleep(10000);
    }
    ASSERT_TRUE(held) << Logs();

    std::atomic<bool> over{false};
    RunResult r;
    std::thread takeover([&] {
        auto s = ToReplica();
        r = s->Run("user-cluster", {}, {"new-master", "m1", "7"});
        over = true;
    });
    // The copier stops, the update is written, the pull sees the request
    // and its row goes; the update is not applied yet.
    bool gone = false;
    for (int i = 0; i < 600 && !gone && !over; i++) {
        gone = PullRowGone();
        if (!gone) usleep(100000);
    }
    EXPECT_TRUE(gone) << Logs();
    EXPECT_EQ(CounterIn(replica.root.Dir(), "journal"), "1");
    // Its row is gone, but it still runs: a second pull must not start
    // beside it.
    {
        auto s = ToReplica();
        RunResult second = s->Run("user-pull", {}, {"-L"});
        EXPECT_TRUE(second.HasMessage("A pull command is already running in this server.")) << second.Describe();
        EXPECT_EQ(CounterIn(replica.root.Dir(), "journal"), "1");
    }
    // Ample time to read the counter: the takeover still waits.
    for (int i = 0; i < 30 && !over; i++) usleep(100000);
    EXPECT_FALSE(over) << r.Describe();
    replica.root.Write("pullhold", "");
    takeover.join();

    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe() << Logs();
    EXPECT_FALSE(r.HasMessage("Journal Counter Rotation Mismatch counter 1 should be 2")) << r.Describe();
    const std::string tail = ReadFileBytes(Copy(1)).substr(masterSize);
    EXPECT_NE(tail.find("@db.counters@ @journal@ @2@"), std::string::npos) << tail;
    EXPECT_NE(tail.rfind("@nx@ 3 "), std::string::npos) << tail;
    EXPECT_EQ(ServicesIn(replica.root.Dir(), "r1"), 0x6f03);
}

// A password set on the master reaches the standby with the journal (a
// standby gets the secret columns as they are): after the takeover the
// user logs in on the new master with it, and a wrong one is refused.
TEST_F(Failover, AReplicatedPasswordLogsInOnTheNewMaster) {
    const std::string user = "carol", password = "Carol-Pass-9";
    {
        auto m = ToMaster();
        m->QueueForm("User: carol\nEmail: carol@t-ws\nFullName: Carol\n");
        RunResult made = m->Run("user-user", {}, {"-f", "-i"});
        ASSERT_LT(made.WorstSeverity(), 3) << made.Describe();
        m->SetVar("user", user);
        AnswerLogin(*m, user, password);
        RunResult set = m->Run("user-passwd");
        ASSERT_TRUE(set.HasMessage("Password updated.")) << set.Describe() << Logs();
    }
    ASSERT_NO_FATAL_FAILURE(WritesThenMasterStops());
    auto storedIn = [&](const std::string &root) {
        for (const DmrUser &u : RowsIn<DmrUser>(root, TBL_USER))
            if (user == u.USuser.Text()) return std::string(u.USpassword.Text());
        return std::string("-");
    };
    const std::string stored = storedIn(master.root.Dir());
    ASSERT_FALSE(stored.empty() || stored == "-");
    EXPECT_EQ(storedIn(replica.root.Dir()), stored);
    {
        auto s = ToReplica();
        RunResult r = s->Run("user-cluster", {}, {"new-master", "m1", "7"});
        EXPECT_LT(r.WorstSeverity(), 3) << r.Describe() << Logs();
    }
    auto login = [&](const std::string &typed) {
        for (int i = 0; i < 300; i++) {
            TestClient c;
            c.SetLevel(83);
            if (!c.Connect(replicaProc.Port())) {
                usleep(50000);
                continue;
            }
            c.SetVar("user", user);
            AnswerLogin(c, user, typed);
            RunResult r = c.Run("user-login");
            if (r.Released()) return r;
            usleep(50000);
        }
        return RunResult();
    };
    RunResult wrong = login("Not-Carols-1");
    EXPECT_FALSE(wrong.HasMessage("logged in.")) << wrong.Describe();
    EXPECT_TRUE(wrong.HasMessage("Password invalid.")) << wrong.Describe() << Logs();
    RunResult in = login(password);
    EXPECT_TRUE(in.HasMessage("User carol logged in.")) << in.Describe() << Logs();
    EXPECT_EQ(ServicesIn(replica.root.Dir(), "r1"), 0x6f03);
}

// to-workspace: the depot master gives r1 a workspace server's services
// and configuration, then r1 restarts.
TEST_F(Failover, ToWorkspaceAsksTheMaster) {
    auto m = ToMaster();
    ASSERT_TRUE(m->Run("user-counter", {}, {"one", "1"}).Released());
    ASSERT_TRUE(CaughtUp()) << Logs();
    auto s = ToReplica();
    RunResult r = s->Run("user-cluster", {}, {"to-workspace"});
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe() << Logs();
    masterProc.Stop(SIGTERM);
    EXPECT_EQ(ServicesIn(master.root.Dir(), "r1"), 0x59ed);
    EXPECT_EQ(ConfigIn(master.root.Dir(), "r1", "startup.1"), "pull -i 0 -b 1");
    EXPECT_EQ(ConfigIn(master.root.Dir(), "r1", "startup.2"), "backup");
    EXPECT_EQ(ConfigIn(master.root.Dir(), "r1", "lbr.replication"), "shared");
    EXPECT_EQ(ConfigIn(master.root.Dir(), "r1", "db.replication"), "readonly");
    EXPECT_EQ(ConfigIn(master.root.Dir(), "r1", "Q9TARGET"), "-");
}

struct HeldBackFailover : Failover {
    bool Pulls() override { return false; }
};

// The copy was not applied up to the counter update: the takeover stops
// there, with the journals, the configuration and the server as they were
// (but for the copier, stopped first).
TEST_F(HeldBackFailover, CounterMismatchStopsTheTakeover) {
    ASSERT_NO_FATAL_FAILURE(WritesThenMasterStops());
    auto s = ToReplica();
    RunResult r = s->Run("user-cluster", {}, {"new-master", "m1", "7"});
    EXPECT_TRUE(r.HasMessage("Journal Counter Rotation Mismatch counter 0 should be 2")) << r.Describe() << Logs();
    EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
    const std::string tail = ReadFileBytes(Copy(1)).substr(masterSize);
    EXPECT_NE(tail.find("@db.counters@ @journal@ @2@"), std::string::npos) << tail;
    EXPECT_EQ(tail.find("@nx@ "), std::string::npos) << tail;
    const std::string own = ReadFileBytes(replica.root.Path("journal")).substr(ownSize);
    EXPECT_EQ(own.find("@nx@ 2 "), std::string::npos) << own;
    EXPECT_EQ(own.find("@nx@ 20 "), std::string::npos) << own;
    EXPECT_EQ(ConfigIn(replica.root.Dir(), "m1", "startup.1"), "-");
    EXPECT_EQ(ConfigIn(replica.root.Dir(), "r1", "startup.1"), "journalcopy -i 0 -b 1");
    EXPECT_EQ(ServicesIn(replica.root.Dir(), "r1"), 0xc945);
    // The copier was stopped before the update was written: left running,
    // its next retry would cut the copy back to the copy position.
    for (const DmrMonitor &m : RowsIn<DmrMonitor>(replica.root.Dir(), TBL_MONITOR))
        EXPECT_NE(std::string(m.MOfunc.Text()), "journalcopy");
    // No restart: the same connection goes on.
    EXPECT_TRUE(s->Run("user-counters", {}, {}).Released());
}

// end-journal stops the running copier through its monitor row and tells
// where the copy ends.
TEST_F(Failover, EndJournalStopsTheCopier) {
    ASSERT_NO_FATAL_FAILURE(WritesThenMasterStops());
    auto s = ToReplica();
    RunResult r = s->Run("user-cluster", {}, {"end-journal"});
    ASSERT_TRUE(r.Released()) << r.Describe() << Logs();
    const WireMsg *info = r.Find("client-FstatInfo");
    ASSERT_NE(info, nullptr) << r.Describe();
    EXPECT_EQ(Val(*info, "journal"), "1");
    EXPECT_EQ(Val(*info, "offset"), std::to_string(masterSize));
    // Stopped: a new copier may start.
    RunResult again = s->Run("user-journalcopy", {}, {"-l"});
    EXPECT_TRUE(again.Released()) << again.Describe();
    for (const DmrMonitor &m : RowsIn<DmrMonitor>(replica.root.Dir(), TBL_MONITOR))
        EXPECT_NE(std::string(m.MOfunc.Text()), "journalcopy");
}

}   // namespace
