// Waits at the end of a command for the journal: on a cluster master
// until enough standbys have persisted it (durable commands, "durablewait"),
// and on a forwarding replica until it has applied what the master wrote
// for the forwarded command (unless "journalwait -i").
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"
#include "tests/server/replica_helper.h"
#include "tests/server/serviceuser_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

// Waits (bounded) until the journal holds text past size: the row a
// command writes, not any growth (the server's own notes at its start
// can come in late).
bool WritesPast(const std::string &path, int64_t size, const std::string &text) {
    for (int i = 0; i < 6000; i++) {
        std::ifstream in(path, std::ios::binary);
        in.seekg(size);
        std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (after.find(text) != std::string::npos) return true;
        usleep(5000);
    }
    return false;
}

// A cluster master; c plays its standby.
struct ClusterMaster : FormServer {
    void Configure() override {
        ServeAs("m1", "depot-master");
        Config("any", "rpl.journal.ack", "1");
        Config("any", "rpl.awaitjnl.interval", "5");
        // The standby has pulled before: its row is behind what comes.
        DmrJnlAck sb;
        sb.JAid.Set("sb1");
        sb.JAservices = 0x8945;
        sb.JAjcflags = 6;
        sb.JAalive = 1;
        PutRow(TBL_JNLACK, &sb);
        PutServiceUser(root.Dir(), "", "sb1", "standby");
    }
    // One listening server: its connections share one process.
    kit::ServerProcess proc;
    void SetUp() override {
        Configure();
        ASSERT_TRUE(proc.Start(root.Dir(), {"-L", root.Path("log")})) << proc.Why();
        ASSERT_TRUE(c.Connect(proc.Port()));
        auto &p = c.ProtocolVars();
        p.emplace_back("replica", "44");
        p.emplace_back("server2", "44");
        CallAsServer(c, "sb1");
    }
    std::string JournalPath() { return root.Path("journal"); }
    int JournalNumber() {
        int n = 0;
        WithDm([&](Dm &dm) {
            Error e;
            n = dm.GetCounterInt(StrRef("journal"), 0, &e);
        });
        return n;
    }
    bool Connect(TestClient &k) { return k.Connect(proc.Port()); }
    // The standby's pull reports the whole journal persisted.
    void StandbyCatchesUp() {
        RunResult r = c.Run("rmt-Journal", {{"confirm", "rpl-JournalXfer"},
                                            {"counter", std::to_string(JournalNumber())},
                                            {"sequence", std::to_string(FileSize(JournalPath()))},
                                            {"serverType", "standby"},
                                            {"journalcopyFlags", "6"}});
        ASSERT_TRUE(r.Released()) << r.Describe();
    }
    // Runs the command on a connection of its own; returns once it has
    // written its row (text of it given) to the journal, the command
    // still waiting or done.
    struct Pending {
        TestClient client;
        RunResult result;
        std::atomic<bool> done{false};
        std::thread runner;
        ~Pending() {
            if (runner.joinable()) runner.join();
        }
    };
    void Begin(Pending &p, const std::string &row, const char *func, std::vector<std::string> args,
               const std::vector<std::pair<const char *, std::vector<std::string>>> &before = {}) {
        ASSERT_TRUE(Connect(p.client));
        for (auto &[f, a] : before) ASSERT_TRUE(p.client.Run(f, {}, a).Released());
        const int64_t size = FileSize(JournalPath());
        p.runner = std::thread([&p, func, args] {
            p.result = p.client.Run(func, {}, args);
            p.done = true;
        });
        ASSERT_TRUE(WritesPast(JournalPath(), size, row)) << row;
    }
    // The standby pulls as standbys do, again and again, until the
    // command is done (bounded).
    void CatchUpUntil(Pending &p) {
        for (int i = 0; i < 2000 && !p.done; i++) {
            StandbyCatchesUp();
            usleep(5000);
        }
        p.runner.join();
    }
};

using DurableWaitTest = ClusterMaster;

TEST_F(DurableWaitTest, DurableCommandWaitsForTheStandby) {
    Pending key;
    Begin(key, "@db.nameval@ @x@", "user-key", {"x", "1"});
    EXPECT_FALSE(key.done) << "released before any standby persisted its journal";
    CatchUpUntil(key);
    ASSERT_TRUE(key.result.Released()) << key.result.Describe();
    EXPECT_LT(key.result.WorstSeverity(), 3) << key.result.Describe();
}

TEST_F(DurableWaitTest, PlainCommandWaitsOnlyAfterDurablewait) {
    TestClient k;
    ASSERT_TRUE(Connect(k));
    RunResult plain = k.Run("user-counter", {}, {"x", "1"});
    ASSERT_TRUE(plain.Released()) << plain.Describe();
    EXPECT_LT(plain.WorstSeverity(), 3) << plain.Describe();

    Pending after;
    Begin(after, "@db.counters@ @x@ @2@", "user-counter", {"x", "2"}, {{"user-durablewait", {}}});
    EXPECT_FALSE(after.done);
    CatchUpUntil(after);
    ASSERT_TRUE(after.result.Released()) << after.result.Describe();

    // "-i" turns it off again.
    TestClient off;
    ASSERT_TRUE(Connect(off));
    ASSERT_TRUE(off.Run("user-durablewait", {}, {"-i"}).Released());
    EXPECT_TRUE(off.Run("user-counter", {}, {"x", "3"}).Released());
    RunResult usage = off.Run("user-durablewait", {}, {"extra"});
    EXPECT_TRUE(usage.HasMessage("Usage: durablewait [ -i ]")) << usage.Describe();
}

// A submitted change reaches lockless readers (the committed-change
// counter) only once its journal counts as durable on the standby.
TEST_F(DurableWaitTest, SubmitShowsItsChangeOnceDurable) {
    ScratchDir ws("q9durablews");
    Pending submit;
    TestClient &k = submit.client;
    ASSERT_TRUE(Connect(k));
    k.SetWorkspace(ws.Dir());
    k.SetVar("client", "w1");
    k.QueueForm("Client: w1\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //w1/...\n");
    ASSERT_TRUE(k.Run("user-client", {}, {"-i"}).Released());
    auto maxCommit = [&] {
        int n = 0;
        WithDm([&](Dm &dm) {
            Error e;
            n = dm.GetCounterInt(StrRef("maxCommitChange"), 0, &e);
        });
        return n;
    };
    auto submitted = [&](int change) {
        for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE))
            if (ch.CHchange == change && (ch.CHstatus & 1)) return true;
        return false;
    };
    for (int change : {1, 2}) {
        const std::string name = "f" + std::to_string(change) + ".txt";
        ws.Write(name, "text\n");
        ASSERT_TRUE(k.Run("user-add", {}, {name}).Released());
        submit.done = false;
        submit.runner = std::thread([&] {
            submit.result = k.Run("user-submit", {}, {"-d", "d"});
            submit.done = true;
        });
        bool seen = false;
        for (int i = 0; i < 6000 && !(seen = submitted(change)); i++) usleep(5000);
        ASSERT_TRUE(seen) << change;
        EXPECT_FALSE(submit.done) << change;
        EXPECT_EQ(maxCommit(), change - 1) << "visible before the standby persisted change " << change;
        CatchUpUntil(submit);
        ASSERT_TRUE(submit.result.HasMessage("submitted.")) << submit.result.Describe();
        EXPECT_EQ(maxCommit(), change);
    }
}

// A client that goes away ends the wait; the server says why in its log.
TEST_F(DurableWaitTest, DroppedClientEndsTheWait) {
    Pending key;
    Begin(key, "@db.nameval@ @y@", "user-key", {"y", "1"});
    EXPECT_FALSE(key.done);
    // The connection goes down under the waiting command.
    shutdown(key.client.Peer().Fd(), SHUT_RDWR);
    key.runner.join();
    EXPECT_FALSE(key.result.Released()) << key.result.Describe();
    bool logged = false;
    for (int i = 0; i < 6000 && !logged; i++) {
        logged = root.Read("log").find("Command terminated because client disconnected.") != std::string::npos;
        if (!logged) usleep(5000);
    }
    EXPECT_TRUE(logged) << root.Read("log");
}

// A standby marked dead no longer holds durable commands back.
TEST_F(DurableWaitTest, DeadStandbyDoesNotCount) {
    DmrJnlAck behind;
    behind.JAid.Set("sb1");
    behind.JAservices = 0x8945;
    behind.JAjcflags = 6;
    behind.JAalive = 1;
    PutRow(TBL_JNLACK, &behind);
    Pending key;
    Begin(key, "@db.nameval@ @z@", "user-key", {"z", "1"});
    EXPECT_FALSE(key.done);
    behind.JAalive = 0;
    PutRow(TBL_JNLACK, &behind);
    key.runner.join();
    EXPECT_TRUE(key.result.Released()) << key.result.Describe();
}

// On a server that is not a cluster master nothing waits, whatever the
// settings.
struct PlainServer : FormServer {
    void Configure() override {
        Config("any", "rpl.journal.ack", "1");
        Config("any", "rpc.durablewait", "1");
    }
};

TEST_F(PlainServer, NoWaitOffACluster) {
    RunResult r = c.Run("user-key", {}, {"x", "1"});
    EXPECT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(c.Run("user-durablewait").Released());
    EXPECT_TRUE(c.Run("user-counter", {}, {"x", "2"}).Released());
}

// A forwarded command returns once this replica has applied the master's
// journal that far; with "journalwait -i" at once.
struct ForwardingWaits : ReplicaPair {
    void SetUp() override {
        ReplicaPair::SetUp();
        StartServers();
    }
    std::string StateFile() { return replica.root.Path("state"); }
};

TEST_F(ForwardingWaits, JournalwaitSkipsTheReplicaWait) {
    replica.root.Write("state", "0/0\n");
    auto quick = ToReplica();
    ASSERT_TRUE(quick->Run("user-journalwait", {}, {"-i"}).Released());
    RunResult r = quick->Run("user-counter", {}, {"fast", "1"});
    ASSERT_TRUE(r.Released()) << r.Describe() << Logs();
    EXPECT_EQ(master.Counter("fast"), "1");

    auto waits = ToReplica();
    std::atomic<bool> done{false};
    RunResult slow;
    std::thread t([&] {
        slow = waits->Run("user-counter", {}, {"slow", "1"});
        done = true;
    });
    for (int i = 0; i < 6000 && master.Counter("slow") != "1"; i++) usleep(5000);
    EXPECT_EQ(master.Counter("slow"), "1");
    EXPECT_FALSE(done) << "returned before the replica applied the master's journal";
    replica.root.Write("state", "999999/0\n");
    t.join();
    ASSERT_TRUE(slow.Released()) << slow.Describe();

    // Turned on again: the next forwarded command waits too.
    ASSERT_TRUE(quick->Run("user-journalwait").Released());
    replica.root.Write("state", "0/0\n");
    std::atomic<bool> again{false};
    std::thread t2([&] {
        quick->Run("user-counter", {}, {"fast", "2"});
        again = true;
    });
    for (int i = 0; i < 6000 && master.Counter("fast") != "2"; i++) usleep(5000);
    EXPECT_FALSE(again);
    replica.root.Write("state", "999999/0\n");
    t2.join();
}

// A client that is itself a replica is told this replica's own journal
// position once the wait is over.
TEST_F(ForwardingWaits, ReplicaClientGetsTheRetransmittedPosition) {
    replica.root.Write("state", "999999/0\n");
    auto c = ToReplica();
    c->ProtocolVars().emplace_back("replica", "44");
    RunResult r = c->Run("user-counter", {}, {"hop", "1"});
    ASSERT_TRUE(r.Released()) << r.Describe() << Logs();
    const WireMsg *w = r.Find("journalWait");
    ASSERT_NE(w, nullptr) << r.Describe();
    const std::string own = "0/" + std::to_string(FileSize(replica.root.Path("journal"))) + "\n";
    EXPECT_EQ(Val(*w, "pos"), own);
}

}   // namespace
