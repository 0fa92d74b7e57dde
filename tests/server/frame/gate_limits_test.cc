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
#include "tests/server/delivery_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The processes whose parent is pid (the server's workers).
std::vector<int> Children(int pid) {
    std::vector<int> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (dirent *ent = readdir(d)) {
        int child = atoi(ent->d_name);
        if (child <= 0) continue;
        std::ifstream f("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        // "pid (comm) state ppid ...": the name may hold spaces.
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid && state != 'Z')
            out.push_back(child);
    }
    closedir(d);
    return out;
}

// Waits until the server has at most n workers; the seconds it took, or
// -1 when it still had more after limit seconds.
double WaitWorkersAtMost(int pid, size_t n, double limit) {
    Clock::time_point t0 = Clock::now();
    while (Since(t0) < limit) {
        if (Children(pid).size() <= n) return Since(t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// Waits until the server has at least n workers.
bool WaitWorkersAtLeast(int pid, size_t n, double limit) {
    Clock::time_point t0 = Clock::now();
    while (Since(t0) < limit) {
        if (Children(pid).size() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int Count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

struct GateLimits : ::testing::Test {
    ScratchDir root{"q9limits"};
    kit::ServerProcess srv;

    void Start(const std::vector<std::string> &vars) {
        std::vector<std::string> args = {"-L", "log"};
        for (const std::string &v : vars) {
            args.push_back("-v");
            args.push_back(v);
        }
        ASSERT_TRUE(srv.Start(root.Dir(), args)) << srv.Why();
    }
    std::string Log() { return root.Read("log"); }

    std::unique_ptr<WirePeer> Peer() {
        int fd = wire::ConnectLoopback(srv.Port());
        return fd < 0 ? nullptr : std::make_unique<WirePeer>(fd);
    }
    // A command that passes the gate (no user has a password here).
    RunResult Served(TestClient &c) {
        c.SetTimeout(20000);
        if (!c.Connect(srv.Port())) return RunResult();
        return c.Run("user-depots");
    }
};

std::string Protocol() { return wire::Message("protocol", {{"client", "83"}, {"sndbuf", "4096"}, {"rcvbuf", "4096"}}); }

}   // namespace

// After "compress1", a header announcing 500 MiB and deflated zeros of
// one value: the worker refuses it from the header. Its peak resident size
// stays under 64 MiB (256 MiB under the address sanitizer; the message
// would need 500 MiB), the peer is told
// why, and the log says so.
TEST_F(GateLimits, DeflateBombBeforeLoginIsRefusedWithBoundedMemory) {
    Start({});
    std::unique_ptr<WirePeer> p = Peer();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->SendRaw(Protocol()));
    ASSERT_TRUE(WaitWorkersAtLeast(srv.Pid(), 1, 10));
    const int worker = Children(srv.Pid()).at(0);
    const uint32_t total = 500u << 20;
    ASSERT_TRUE(p->StartCompression());
    std::string head = wire::Header(total);
    // One variable "x" whose value fills the frame.
    head += std::string("x\0", 2);
    const uint32_t valueLen = total - 2 - 4 - 1;
    for (int i = 0; i < 4; i++) head += (char)(valueLen >> (8 * i));
    ASSERT_TRUE(p->SendRaw(head));
    long peak = 0;
    const std::string zeros(1 << 20, '\0');
    WireMsg m;
    bool told = false;
    for (uint32_t sent = 0; sent < total && !told; sent += (uint32_t)zeros.size()) {
        long now = ProcessPeakKb(worker);
        if (now > peak) peak = now;
        if (!p->SendRaw(zeros)) break;
        told = p->Poll(0) && p->WaitFor("client-Message", &m, 2000);
    }
    long last = ProcessPeakKb(worker);
    if (last > peak) peak = last;
    if (!told) told = p->WaitFor("client-Message", &m, 10000);
    ASSERT_TRUE(told) << p->LastError() << "\n" << Log();
    const std::string *fmt = m.Get("fmt0");
    ASSERT_TRUE(fmt);
    EXPECT_NE(fmt->find("refused a message of"), std::string::npos) << *fmt;
    EXPECT_TRUE(p->WaitClosed(10000));
    EXPECT_GT(peak, 0);
    // The address sanitizer's shadow and quarantine raise every peak; the
    // message itself would still need 500 MiB.
#if defined(__SANITIZE_ADDRESS__)
    const long bound = 256 * 1024;
#else
    const long bound = 64 * 1024;
#endif
    EXPECT_LT(peak, bound) << "worker peak " << peak << " kB";
    EXPECT_GE(WaitWorkersAtMost(srv.Pid(), 0, 10), 0);
    EXPECT_NE(Log().find("refused a message of 524288000 bytes"), std::string::npos) << Log();
}

// The same size after a command has passed the gate is the frame's own
// business: the limit is only for strangers. A 5 MiB message is refused
// before and taken after.
TEST_F(GateLimits, LimitEndsWhenACommandHasPassedTheGate) {
    Start({});
    const std::string big(5 << 20, 'a');
    {
        std::unique_ptr<WirePeer> p = Peer();
        ASSERT_TRUE(p);
        ASSERT_TRUE(p->SendRaw(Protocol()));
        ASSERT_TRUE(p->Send("echo", {{"confirm", "big-back"}, {"value", big}}));
        WireMsg m;
        ASSERT_TRUE(p->WaitFor("client-Message", &m, 10000)) << p->LastError();
        EXPECT_NE(m.Get("fmt0")->find("refused a message of"), std::string::npos);
    }
    TestClient c;
    RunResult r = Served(c);
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(c.Send("echo", {{"confirm", "big-back"}, {"value", big}}));
    WireMsg m;
    ASSERT_TRUE(c.Peer().WaitFor("big-back", &m, 20000)) << c.Peer().LastError();
    EXPECT_EQ(m.Get("value")->size(), big.size());
}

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
    Start({"net.gate.wait=3"});
    std::vector<std::unique_ptr<WirePeer>> idle;
    const std::string header = wire::Header(100);
    for (int i = 0; i < 200; i++) {
        std::unique_ptr<WirePeer> p = Peer();
        ASSERT_TRUE(p) << i;
        if (i % 3 == 1) {
            ASSERT_TRUE(p->SendRaw(Protocol()));
        } else if (i % 3 == 2) {
            ASSERT_TRUE(p->SendRaw(Protocol() + header.substr(0, 2)));
        }
        idle.push_back(std::move(p));
    }
    Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(WaitWorkersAtLeast(srv.Pid(), 150, 20));
    TestClient c;
    RunResult r = Served(c);
    EXPECT_TRUE(r.Released()) << r.Describe();
    c.End();
    const double gone = WaitWorkersAtMost(srv.Pid(), 0, 30);
    ASSERT_GE(gone, 0) << Children(srv.Pid()).size() << " workers left";
    EXPECT_LT(Since(t0), 3 + 15.0);
    for (auto &p : idle) EXPECT_TRUE(p->WaitClosed(1000));
    EXPECT_EQ(Count(Log(), "no complete message from the peer within 3 seconds"), 200) << Log().substr(0, 2000);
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
