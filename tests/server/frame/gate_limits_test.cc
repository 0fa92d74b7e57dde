// What a peer that has not yet had a command accepted can make q9d hold:
// a deflate bomb is refused from its header with an error to the peer and
// a bounded worker; sockets that say nothing, or stop halfway, free their
// workers after the wait the tunables give, also under "server.maxcommands";
// a large submit after the gate still goes through.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "kit/wirepeer.h"
#include "kit/workers.h"
#include "tests/server/delivery_helper.h"

using kit::RunResult;
using kit::TestClient;
using namespace kit::workers;

namespace {

struct GateLimits : LimitsTest {
    ScratchDir root{"q9limits"};
    kit::ServerProcess srv;

    void Start(const std::vector<std::string> &vars) override {
        std::vector<std::string> args = {"-L", "log"};
        for (const std::string &v : vars) {
            args.push_back("-v");
            args.push_back(v);
        }
        ASSERT_TRUE(srv.Start(root.Dir(), args)) << srv.Why();
    }
    int Workers() override { return srv.Pid(); }
    int Port() override { return srv.Port(); }
    // A command that passes the gate (no user has a password here).
    RunResult Served(TestClient &c) override {
        c.SetTimeout(20000);
        if (!c.Connect(srv.Port())) return RunResult();
        return c.Run("user-depots");
    }
    std::string Log() override { return root.Read("log"); }
};

}   // namespace

// After "compress1", a header announcing 500 MiB and deflated zeros of
// one value: the worker refuses it from the header. Its peak resident size
// stays under 64 MiB (256 MiB under the address sanitizer; the message
// would need 500 MiB), the peer is told
// why, and the log says so.
TEST_F(GateLimits, DeflateBombBeforeLoginIsRefusedWithBoundedMemory) { DeflateBombIsRefusedWithBoundedMemory(); }

// The same size after a command has passed the gate is the frame's own
// business: the limit is only for strangers. A 5 MiB message is refused
// before and taken after.
TEST_F(GateLimits, LimitEndsWhenACommandHasPassedTheGate) { LimitEndsOnceACommandPassed(); }

// Each kind of silent or stopped peer: the worker ends after the wait of
// its kind (2 s in these tests) with the reason in the log.
TEST_F(GateLimits, SilentAndStoppedPeersEndAfterTheirWait) {
    Start({"net.gate.wait=2", "net.io.stall=2"});
    struct Case {
        const char *what;
        bool afterGate;
        std::string bytes;   // sent and then nothing more
        const char *logged;
    };
    const std::string header = wire::Header(100);
    const std::vector<Case> cases = {
        {"nothing at all", false, "", "no complete message from the peer within 2 seconds"},
        {"only protocol", false, Protocol(), "no complete message from the peer within 2 seconds"},
        {"half a header", false, Protocol() + header.substr(0, 2),
         "no complete message from the peer within 2 seconds"},
        {"half a message", false, Protocol() + header + "abc", "no complete message from the peer within 2 seconds"},
        {"half a header after a command", true, header.substr(0, 3), "stopped in the middle of a message for 2"},
        {"half a message after a command", true, header + "abc", "stopped in the middle of a message for 2"},
        {"nothing after a command", true, "", nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        root.Write("log", "");
        TestClient c;
        std::unique_ptr<WirePeer> p;
        WirePeer *peer;
        if (k.afterGate) {
            RunResult r = Served(c);
            ASSERT_TRUE(r.Released()) << r.Describe();
            peer = &c.Peer();
        } else {
            p = Peer();
            ASSERT_TRUE(p);
            peer = p.get();
        }
        ASSERT_TRUE(WaitWorkersAtLeast(srv.Pid(), 1, 10));
        if (!k.bytes.empty()) { ASSERT_TRUE(peer->SendRaw(k.bytes)); }
        Clock::time_point t0 = Clock::now();
        if (!k.logged) {
            // An accepted client may think as long as it likes.
            std::this_thread::sleep_for(std::chrono::seconds(4));
            EXPECT_EQ(Children(srv.Pid()).size(), 1u);
            continue;
        }
        EXPECT_TRUE(peer->WaitClosed(15000));
        EXPECT_GE(Since(t0), 1.5);
        EXPECT_GE(WaitWorkersAtMost(srv.Pid(), 0, 10), 0);
        EXPECT_NE(Log().find(k.logged), std::string::npos) << Log();
    }
}

// A peer that has a command accepted and then stops reading while the
// server answers: the blocked send gives up after the stall wait.
TEST_F(GateLimits, PeerThatStopsReadingFreesTheWorker) {
    Start({"net.io.stall=2"});
    TestClient c;
    RunResult r = Served(c);
    ASSERT_TRUE(r.Released()) << r.Describe();
    int small = 4096;
    ASSERT_EQ(setsockopt(c.Peer().Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    // Echoes of 12 MiB, more than the socket buffers hold, never read
    // (the server may give up while they are still going out).
    const std::string value(1 << 20, 'e');
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 12 && c.Send("echo", {{"confirm", "back"}, {"value", value}}); i++) {}
    EXPECT_GE(WaitWorkersAtMost(srv.Pid(), 0, 20), 0);
    EXPECT_GE(Since(t0), 1.5);
    EXPECT_NE(Log().find("timed out"), std::string::npos) << Log();
}

// 200 sockets that say nothing or stop halfway: a client connecting
// meanwhile is served, and every idle worker is gone within the wait and
// a margin; each left a line in the log.
TEST_F(GateLimits, TwoHundredIdleSocketsEndAfterTheWait) {
    IdleSocketsEndAfterTheWait(200, 150, "no complete message from the peer within 3 seconds", 2000);
}

// With "server.maxcommands" 5, ten idle sockets lock others out only
// until their wait is up: a client trying again is served within the wait
// and a margin.
TEST_F(GateLimits, IdleSocketsDoNotLockOthersOutBeyondTheWait) {
    // A wait long enough that a loaded machine still tries a client while
    // the idle sockets hold every worker.
    Start({"net.gate.wait=4", "server.maxcommands=5"});
    std::vector<std::unique_ptr<WirePeer>> idle;
    for (int i = 0; i < 10; i++) {
        idle.push_back(Peer());
        ASSERT_TRUE(idle.back());
    }
    ASSERT_TRUE(WaitWorkersAtLeast(srv.Pid(), 5, 10));
    Clock::time_point t0 = Clock::now();
    bool refused = false, served = false;
    while (!served && Since(t0) < 30) {
        TestClient c;
        RunResult r = Served(c);
        const bool refusal = r.HasMessage("Request refused");
        served = r.Released() && !refusal;
        refused = refused || refusal;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(refused);
    ASSERT_TRUE(served);
    // The wait, then a refused socket's last second of closing, and slack.
    EXPECT_LT(Since(t0), 4 + 1 + 5.0);
}
