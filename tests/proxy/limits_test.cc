// q9p holds a client to q9d's limits of a stranger until the server has
// accepted one of its commands: a deflate bomb is refused from its header
// with the client told and a bounded worker; sockets that say nothing or
// stop halfway free their workers after "net.gate.wait" while other
// clients are served; once a command passed, the limits are gone.
#include <gtest/gtest.h>

#include <dirent.h>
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
#include "tests/proxy/pxfixture.h"

using kit::RunResult;
using kit::TestClient;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The live processes whose parent is pid (the proxy's connection workers).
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

bool WaitWorkers(int pid, bool atLeast, size_t n, double limit) {
    Clock::time_point t0 = Clock::now();
    while (Since(t0) < limit) {
        size_t have = Children(pid).size();
        if (atLeast ? have >= n : have <= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

long PeakKb(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
    return 0;
}

int Count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

std::string Protocol() { return wire::Message("protocol", {{"client", "83"}, {"sndbuf", "4096"}, {"rcvbuf", "4096"}}); }

struct ProxyLimits : ::testing::Test {
    pxtest::Pair pair;

    void Start(const std::vector<std::string> &vars) {
        std::vector<std::string> args;
        for (const std::string &v : vars) args.insert(args.end(), {"-v", v});
        std::string why;
        ASSERT_TRUE(pair.Start(&why, args)) << why;
    }
    int Proxy() const { return pair.proxy.Pid(); }
    std::unique_ptr<WirePeer> Peer() {
        int fd = wire::ConnectLoopback(pair.proxy.Port());
        return fd < 0 ? nullptr : std::make_unique<WirePeer>(fd);
    }
    RunResult Served(TestClient &c) {
        c.SetTimeout(20000);
        if (!pair.ConnectProxy(c)) return RunResult();
        return c.Run("user-depots");
    }
};

}   // namespace

// After "compress1", a header announcing 500 MiB and deflated zeros: the
// worker refuses it from the header, stays small, tells the client why,
// logs it and goes.
TEST_F(ProxyLimits, DeflateBombBeforeLoginIsRefusedWithBoundedMemory) {
    Start({});
    std::unique_ptr<WirePeer> p = Peer();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->SendRaw(Protocol()));
    ASSERT_TRUE(WaitWorkers(Proxy(), true, 1, 10));
    const int worker = Children(Proxy()).at(0);
    const uint32_t total = 500u << 20;
    ASSERT_TRUE(p->StartCompression());
    std::string head = wire::Header(total);
    head += std::string("x\0", 2);
    const uint32_t valueLen = total - 2 - 4 - 1;
    for (int i = 0; i < 4; i++) head += (char)(valueLen >> (8 * i));
    ASSERT_TRUE(p->SendRaw(head));
    long peak = 0;
    const std::string zeros(1 << 20, '\0');
    WireMsg m;
    bool told = false;
    for (uint32_t sent = 0; sent < total && !told; sent += (uint32_t)zeros.size()) {
        peak = std::max(peak, PeakKb(worker));
        if (!p->SendRaw(zeros)) break;
        told = p->Poll(0) && p->WaitFor("client-Message", &m, 2000);
    }
    peak = std::max(peak, PeakKb(worker));
    if (!told) told = p->WaitFor("client-Message", &m, 10000);
    ASSERT_TRUE(told) << p->LastError() << "\n" << pxtest::ProxyLog(pair);
    const std::string *fmt = m.Get("fmt0");
    ASSERT_TRUE(fmt);
    EXPECT_NE(fmt->find("refused a message of"), std::string::npos) << *fmt;
    EXPECT_TRUE(p->WaitClosed(10000));
    EXPECT_GT(peak, 0);
#if defined(__SANITIZE_ADDRESS__)
    const long bound = 256 * 1024;
#else
    const long bound = 64 * 1024;
#endif
    EXPECT_LT(peak, bound) << "worker peak " << peak << " kB";
    EXPECT_TRUE(WaitWorkers(Proxy(), false, 0, 10));
    EXPECT_NE(pxtest::ProxyLog(pair).find("refused a message of 524288000 bytes"), std::string::npos)
        << pxtest::ProxyLog(pair);
}

// The limit is only for strangers: a 5 MiB message is refused before a
// command passed and relayed after.
TEST_F(ProxyLimits, LimitEndsWhenTheServerAcceptedACommand) {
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

// A command the server refuses at its gate does not lift the limits.
TEST_F(ProxyLimits, ARefusedCommandKeepsTheLimits) {
    Start({});
    TestClient admin;
    ASSERT_TRUE(pair.ConnectDirect(admin));
    admin.SetVar("user", "alice");
    admin.QueueForm("User: alice\nEmail: a@example.com\nFullName: A\nPassword: secret-1\n");
    ASSERT_LT(admin.Run("user-user", {}, {"-i", "-f"}).WorstSeverity(), 3);
    TestClient c;
    c.SetTimeout(20000);
    ASSERT_TRUE(pair.ConnectProxy(c));
    c.SetVar("user", "alice");
    RunResult r = c.Run("user-depots");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_GE(r.WorstSeverity(), 3) << r.Describe();
    ASSERT_TRUE(c.Send("echo", {{"confirm", "big-back"}, {"value", std::string(5 << 20, 'b')}}));
    WireMsg m;
    ASSERT_TRUE(c.Peer().WaitFor("client-Message", &m, 10000)) << c.Peer().LastError();
    EXPECT_NE(m.Get("fmt0")->find("refused a message of"), std::string::npos) << *m.Get("fmt0");
}

// Fifty sockets that say nothing, only "protocol", or stop in a header:
// a client connecting meanwhile is served, and every idle worker is gone
// within the wait and a margin, each with a line in the log.
TEST_F(ProxyLimits, IdleSocketsEndAfterTheWait) {
    Start({"net.gate.wait=3"});
    std::vector<std::unique_ptr<WirePeer>> idle;
    const std::string header = wire::Header(100);
    for (int i = 0; i < 50; i++) {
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
    ASSERT_TRUE(WaitWorkers(Proxy(), true, 40, 20));
    TestClient c;
    RunResult r = Served(c);
    EXPECT_TRUE(r.Released()) << r.Describe();
    c.End();
    ASSERT_TRUE(WaitWorkers(Proxy(), false, 0, 30)) << Children(Proxy()).size() << " workers left";
    EXPECT_LT(Since(t0), 3 + 15.0);
    for (auto &p : idle) EXPECT_TRUE(p->WaitClosed(1000));
    EXPECT_EQ(Count(pxtest::ProxyLog(pair), "within 3 seconds"), 50) << pxtest::ProxyLog(pair).substr(0, 3000);
}
