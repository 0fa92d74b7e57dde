// Sync through transmit connections: the files queued by a parallel sync
// reach the workspace through the extra connections the client opens,
// each taking its own rows, and the workspace and have list end as after
// a serial sync. A transmit connection of another user that names the
// task takes nothing of it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/rhmonitor.h"
#include "tests/server/parallel_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct SyncParallelTest : ParallelServer {
    ScratchDir ws1{"q9ws1"}, ws2{"q9ws2"}, ws3{"q9ws3"};
    TestClient c1, c2, c3;
    std::vector<std::string> names;

    void SetUp() override {
        ParallelServer::SetUp();
        if (HasFatalFailure()) return;
        Join(c1, ws1, "t-one");
        Join(c2, ws2, "t-two");
        Join(c3, ws3, "t-three");
        if (HasFatalFailure()) return;
        // Large enough together for the planner's byte threshold.
        for (int i = 0; i < 50; i++) {
            std::string name = "f" + std::to_string(i) + ".txt";
            std::string text;
            while (text.size() < 12000) text += "line of " + name + " " + std::to_string(text.size()) + "\n";
            ws1.Write(name, text);
            names.push_back(name);
        }
        RunResult a = c1.Run("user-add", {}, names);
        ASSERT_TRUE(a.clientErrors.empty()) << a.Describe();
        RunResult s = c1.Run("user-submit", {}, {"-d", "fifty"});
        ASSERT_TRUE(s.HasMessage("submitted.")) << s.AllText();
    }

    size_t HaveCount(const std::string &client) {
        size_t n = 0;
        for (const DmrHave &h : Rows<DmrHave>(TBL_HAVE))
            n += std::string(h.HAcfile.Text()).rfind("//" + client + "/", 0) == 0;
        return n;
    }
};

TEST_F(SyncParallelTest, TransmitConnectionsDeliverWhatASerialSyncDoes) {
    RunResult r = c2.Run("user-sync", {}, {"--parallel=threads=2,batch=2,min=2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    ASSERT_EQ(r.Count("client-ReceiveFiles"), 1) << r.Describe();
    const WireMsg &rf = *r.Find("client-ReceiveFiles");
    const std::string log = ReadFileBytes(root.Path("log"));
    EXPECT_NE(log.find("Parallel transmission for task " + Val(rf, "token") + "\n"), std::string::npos) << log;
    EXPECT_NE(Val(rf, "token"), std::to_string(srv.Pid()));
    EXPECT_EQ(Val(rf, "blockCount"), "2");
    EXPECT_EQ(Val(rf, "peer"), "2");
    EXPECT_EQ(Val(rf, "scanSize"), "524288");
    EXPECT_EQ(rf.Get("clientSend"), nullptr);
    // Nothing of the files went on the sync's own connection.
    EXPECT_EQ(r.Count("client-OpenFile"), 0) << r.Describe();

    ASSERT_EQ(c2.Transmits().size(), 2u);
    std::set<std::string> all;
    size_t total = 0;
    for (const RunResult &t : c2.Transmits()) {
        ASSERT_TRUE(t.Released()) << t.Describe();
        EXPECT_LT(t.WorstSeverity(), 2) << t.AllText();
        std::vector<std::string> got = Opened(t);
        total += got.size();
        all.insert(got.begin(), got.end());
    }
    // Each row went to one connection only.
    EXPECT_EQ(total, names.size());
    EXPECT_EQ(all.size(), names.size());
    EXPECT_TRUE(Rows<DmrSendQ>(TBL_SENDQ).empty());
    EXPECT_EQ(HaveCount("t-two"), names.size());

    RunResult serial = c3.Run("user-sync");
    ASSERT_TRUE(serial.Released()) << serial.Describe();
    EXPECT_EQ(serial.Count("client-ReceiveFiles"), 0);
    EXPECT_EQ(serial.Count("client-OpenFile"), (int)names.size());
    EXPECT_EQ(DiffTrees(ws2.Dir(), ws3.Dir()), "");
    EXPECT_EQ(HaveCount("t-three"), names.size());

    // A second parallel sync has nothing to send.
    RunResult again = c2.Run("user-sync", {}, {"--parallel=threads=2,batch=2,min=2"});
    EXPECT_EQ(again.Count("client-ReceiveFiles"), 0) << again.Describe();
}

// Below the file threshold the files go one by one.
TEST_F(SyncParallelTest, TooFewFilesGoSerially) {
    RunResult r = c2.Run("user-sync", {}, {"--parallel=threads=2,min=60", "//depot/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.Count("client-ReceiveFiles"), 0);
    EXPECT_EQ(r.Count("client-OpenFile"), (int)names.size());
    EXPECT_EQ(HaveCount("t-two"), names.size());
}

// Another user's transmit connection naming the sync's task gets no row,
// and the sync's own connections still deliver every file.
TEST_F(SyncParallelTest, AnotherUsersTransmitTakesNothing) {
    ScratchDir ws4{"q9ws4"};
    TestClient intruder;
    Join(intruder, ws4, "t-mal", "mallory");
    if (HasFatalFailure()) return;
    RunResult stolen;
    TestClient::Handler own = TestClient::DefaultHandler("client-ReceiveFiles");
    c2.SetHandler("client-ReceiveFiles", [&](TestClient &self, const WireMsg &m) {
        stolen = intruder.Run("user-transmit", {}, {"-t", Val(m, "token"), "-b", "100"});
        return own(self, m);
    });
    RunResult r = c2.Run("user-sync", {}, {"--parallel=threads=2,batch=2,min=2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(stolen.Released()) << stolen.Describe();
    EXPECT_LT(stolen.WorstSeverity(), 2) << stolen.AllText();
    EXPECT_TRUE(Opened(stolen).empty()) << stolen.Describe();
    EXPECT_EQ(stolen.Count("client-Ack"), 0);
    size_t delivered = 0;
    for (const RunResult &t : c2.Transmits()) delivered += Opened(t).size();
    EXPECT_EQ(delivered, names.size());
    EXPECT_EQ(HaveCount("t-two"), names.size());
    EXPECT_TRUE(Rows<DmrSendQ>(TBL_SENDQ).empty());
    // A task of no rows at all ends at once.
    RunResult none = c2.Run("user-transmit", {}, {"-t", "1", "-b", "2"});
    EXPECT_TRUE(none.Released()) << none.Describe();
    EXPECT_LT(none.WorstSeverity(), 2) << none.AllText();
    EXPECT_TRUE(Opened(none).empty());
}

// The server's budget of transmit threads is shared by the transmit
// commands that run: the monitor row a killed one left behind (its
// process gone) takes none of it.
struct SyncParallelBudgetTest : SyncParallelTest {
    void Configure() override {
        Config("any", "monitor", "1");
        Config("any", "net.parallel.sync.svrthreads", "2");
    }
};

TEST_F(SyncParallelBudgetTest, ARowOfAKilledTransmitTakesNoThreads) {
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    WithDm([&](Dm &dm) {
        RhMonitor m(dm.Env(), 1, true);
        Error e;
        m.StartRow((int)gone, StrRef("tester"), StrRef("t-two"), StrRef("q9"), StrRef("127.0.0.1"),
                   StrRef("user-transmit"), StrRef("-t 1 -b 2"), (int64_t)time(nullptr), false, &e);
        ASSERT_FALSE(e.Test());
    });
    RunResult r = c2.Run("user-sync", {}, {"--parallel=threads=2,batch=2,min=2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const std::string log = ReadFileBytes(root.Path("log"));
    EXPECT_NE(log.find("Parallel: counted 0 other user-transmits.\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Parallel transmission cancelled"), std::string::npos) << log;
    EXPECT_EQ(r.Count("client-ReceiveFiles"), 1) << r.Describe();
    EXPECT_EQ(r.Count("client-OpenFile"), 0) << r.Describe();
    EXPECT_EQ(HaveCount("t-two"), names.size());
}

// A file the user may no longer read when its transmit connection comes
// to it is not delivered; the others are.
TEST_F(SyncParallelTest, TransmitNeedsTheReadRight) {
    const std::string grant = "Protections:\n\tsuper user tester * //...\n\twrite user bob * //...\n";
    c1.QueueForm(grant);
    ASSERT_TRUE(c1.Run("user-protect", {}, {"-i"}).HasMessage("Protections saved."));
    ScratchDir ws4{"q9ws4"};
    TestClient bob;
    Join(bob, ws4, "t-bob", "bob");
    if (HasFatalFailure()) return;
    TestClient::Handler own = TestClient::DefaultHandler("client-ReceiveFiles");
    bob.SetHandler("client-ReceiveFiles", [&](TestClient &self, const WireMsg &m) {
        c1.QueueForm(grant + "\twrite user bob * -//depot/f3.txt\n");
        EXPECT_TRUE(c1.Run("user-protect", {}, {"-i"}).HasMessage("Protections saved."));
        return own(self, m);
    });
    RunResult r = bob.Run("user-sync", {}, {"--parallel=threads=2,batch=2,min=2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.Count("client-ReceiveFiles"), 1) << r.Describe();
    size_t delivered = 0;
    int refused = 0;
    for (const RunResult &t : bob.Transmits()) {
        delivered += Opened(t).size();
        refused += t.HasMessage("//depot/f3.txt - no permission to read this file.");
    }
    EXPECT_EQ(delivered, names.size() - 1);
    EXPECT_EQ(refused, 1);
    EXPECT_FALSE(PathExists(ws4.Path("f3.txt")));
    EXPECT_EQ(HaveCount("t-bob"), names.size() - 1);
}

}   // namespace
