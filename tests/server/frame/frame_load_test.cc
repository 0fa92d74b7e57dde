// The accept loop under load: silent TLS clients hold no one else up, nor
// a worker past a stranger's wait, nor one each past the connection limit;
// many connections opened and dropped leave nothing behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
#include "net/netendpoint.h"

using namespace kit;

namespace {

using Clock = std::chrono::steady_clock;

std::string Q9d() { return Q9_BINARY_DIR "/q9d"; }

// Open descriptors of a process.
int CountFds(int pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// Children of a process, all or those in one state ('Z': zombies).
int CountChildren(int pid, char inState = 0) {
    DIR *d = opendir("/proc");
    if (!d) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        std::getline(f, stat);
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid &&
            (!inState || state == inState))
            n++;
    }
    closedir(d);
    return n;
}

// A TLS client speaking the wire format of kit/wirepeer.h over the
// project's TLS transport.
class TlsWire {
public:
    bool Connect(int port, std::string *why) {
        Error e;
        StrBuf addr("ssl:127.0.0.1:");
        addr.Append(StrNum(port));
        ep = NetEndPoint::Create(addr, &e);
        if (ep) t = ep->Connect(&e);
        if (t) t->DoHandshake(&e);
        if (e.Test() || !t) {
            StrBuf text;
            e.Fmt(text);
            *why = text.Text();
            return false;
        }
        return true;
    }
    bool Send(const std::string &bytes) {
        Error e;
        int n = t->Send(bytes.data(), (int)bytes.size(), &e);
        t->Flush(&e);
        return n == (int)bytes.size() && !e.Test();
    }
    bool Receive(WireMsg *m) {
        while (true) {
            if (buf.size() >= 5) {
                uint32_t len =
                    (uint8_t)buf[1] | (uint8_t)buf[2] << 8 | (uint8_t)buf[3] << 16 | (uint32_t)(uint8_t)buf[4] << 24;
                if (buf.size() >= 5 + len) {
                    std::string why;
                    bool ok = wire::DecodePayload(std::string_view(buf).substr(5, len), m, &why);
                    buf.erase(0, 5 + len);
                    return ok;
                }
            }
            char chunk[4096];
            Error e;
            int n = t->Receive(chunk, sizeof chunk, &e);
            if (n <= 0 || e.Test()) return false;
            buf.append(chunk, (size_t)n);
        }
    }
    // Reads until "release"; the functions received.
    std::vector<std::string> UntilRelease() {
        std::vector<std::string> funcs;
        WireMsg m;
        while (Receive(&m)) {
            if (m.func == "flush1") {
                WireVars back;
                if (auto f = m.Get("fseq")) back.push_back({"fseq", *f});
                if (auto r = m.Get("rseq")) back.push_back({"rseq", *r});
                Send(wire::Message("flush2", back));
                continue;
            }
            funcs.push_back(m.func);
            got.push_back(m);
            if (m.func == "release") break;
        }
        return funcs;
    }
    std::vector<WireMsg> got;

private:
    std::unique_ptr<NetEndPoint> ep;
    std::unique_ptr<NetTransport> t;
    std::string buf;
};

class SilentTls : public ::testing::Test {
protected:
    ScratchDir root{"frametls"};
    ServerProcess srv;
    int port = 0;

    void SetUp() override {
        std::string ssl = root.Path("ssl");
        mkdir(ssl.c_str(), 0700);
        std::string out;
        ASSERT_EQ(RunShell("Q9SSLDIR='" + ssl + "' '" + Q9d() + "' -r '" + root.Dir() + "' -Gc 2>&1", &out), 0) << out;
    }
    void Start(const std::vector<std::string> &extra) {
        std::vector<std::string> args = {"-L", "log"};
        args.insert(args.end(), extra.begin(), extra.end());
        srv.portPrefix = "ssl:";
        ASSERT_TRUE(srv.Start(root.Dir(), args, {"Q9SSLDIR=" + root.Path("ssl")})) << srv.Why() << root.Read("log");
        port = srv.Port();
    }
    // Connections that never say anything (not even a TLS hello).
    std::vector<int> Silent(int n) {
        std::vector<int> fds;
        for (int i = 0; i < n; i++) fds.push_back(wire::ConnectLoopback(port));
        // Let the accept loop take them all.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return fds;
    }
};

TEST_F(SilentTls, SilentClientsDoNotDelayAnother) {
    Start({});
    std::vector<int> silent = Silent(20);
    auto t0 = Clock::now();
    TlsWire c;
    std::string why;
    ASSERT_TRUE(c.Connect(port, &why)) << why;
    ASSERT_TRUE(c.Send(wire::Message("protocol", {{"client", "83"}}) + wire::Message("user-nosuch")));
    std::vector<std::string> funcs = c.UntilRelease();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_EQ(funcs, (std::vector<std::string>{"protocol", "client-Message", "release"}));
    EXPECT_LT(secs, 1.0) << "the 21st client waited behind the silent ones";
    for (int fd : silent) close(fd);
}

TEST_F(SilentTls, AtTheMaximumTheRefusalStillComesAtOnce) {
    Start({"-v", "server.maxcommands=20"});
    std::vector<int> silent = Silent(20);
    auto t0 = Clock::now();
    TlsWire c;
    std::string why;
    ASSERT_TRUE(c.Connect(port, &why)) << why;
    std::vector<std::string> funcs = c.UntilRelease();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_EQ(funcs, (std::vector<std::string>{"protocol", "client-Message", "release"}));
    ASSERT_NE(c.got[1].Get("maxCommands"), nullptr);
    EXPECT_EQ(*c.got[1].Get("maxCommands"), "20");
    EXPECT_LT(secs, 1.0);
    for (int fd : silent) close(fd);
}

// Handshakes never finished are a stranger's silence: held to
// "net.gate.wait" (3 s here), not to the handshake's own 30 s.
TEST_F(SilentTls, UnfinishedHandshakesEndAfterTheWait) {
    Start({"-v", "net.gate.wait=3"});
    kit::workers::UnfinishedHandshakesEndAfterTheWait(srv.Pid(), port, 30, [&] { return root.Read("log"); });
}

// Past "server.maxcommands" a TLS connection needs a worker for its
// handshake to be told why it is refused: as many such workers as the
// limit at most; the connections beyond are closed at once, without one.
TEST_F(SilentTls, RefusalsPastTheLimitTakeNoWorkers) {
    Start({"-v", "server.maxcommands=4"});
    std::vector<int> silent = Silent(30);
    std::vector<bool> ended(silent.size());
    int closed = 0;
    for (auto t0 = Clock::now(); closed < 30 - 8 && Clock::now() - t0 < std::chrono::seconds(10);) {
        for (size_t i = 0; i < silent.size(); i++) {
            struct pollfd p = {silent[i], POLLIN, 0};
            char c;
            if (!ended[i] && poll(&p, 1, 0) == 1 && recv(silent[i], &c, 1, MSG_DONTWAIT) == 0) {
                ended[i] = true;
                closed++;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(closed, 30 - 8);
    EXPECT_EQ(CountChildren(srv.Pid()), 8);
    for (int fd : silent) close(fd);
}

// A plain client at the TLS address is told why it is not served.
TEST_F(SilentTls, PlainClientIsToldToUseTls) {
    Start({});
    TestClient c;
    ASSERT_TRUE(c.Connect(port));
    RunResult r = c.Run("user-nosuch");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Failed client connect, server using SSL.")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Client must add SSL protocol prefix to Q9PORT.")) << r.Describe();
}

TEST(FrameSoak, ManyConnectionsLeaveNothingBehind) {
    ScratchDir root("framesoak");
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(root.Dir(), {"-L", "log"})) << srv.Why();
    {
        TestClient warm;
        ASSERT_TRUE(warm.Connect(srv.Port()));
        ASSERT_TRUE(warm.Run("user-nosuch").Released());
        warm.End();
    }
    // Counted once the warm-up's worker is collected: by then the server has
    // closed its end of that connection.
    auto idle = Clock::now() + std::chrono::seconds(30);
    while (CountChildren(srv.Pid()) != 0 && Clock::now() < idle)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(CountChildren(srv.Pid()), 0);
    int before = CountFds(srv.Pid());
    ASSERT_GT(before, 0);

    std::string full = wire::Message("protocol", {{"client", "83"}}) + wire::Message("user-nosuch");
    for (int i = 0; i < 200; i++) {
        int fd = wire::ConnectLoopback(srv.Port());
        ASSERT_GE(fd, 0) << "connection " << i;
        switch (i % 5) {
        case 0: {   // a whole exchange
            WirePeer p(fd);
            ASSERT_TRUE(p.SendRaw(full));
            ASSERT_TRUE(p.WaitFor("release")) << i << ": " << p.LastError();
            p.Send("release2");
            break;
        }
        case 1:   // connects and goes
            close(fd);
            break;
        case 2:   // drops in the middle of a message
            (void)!write(fd, full.data(), full.size() / 2 + 3);
            close(fd);
            break;
        case 3: {   // a header that promises more than ever comes
            std::string h = wire::Header(1000) + "abc";
            (void)!write(fd, h.data(), h.size());
            close(fd);
            break;
        }
        default: {   // a damaged header
            std::string bad = "\x55\x10\x00\x00\x00garbage";
            (void)!write(fd, bad.data(), bad.size());
            close(fd);
            break;
        }
        }
    }
    // Still answering, and the workers are all collected.
    {
        TestClient after;
        ASSERT_TRUE(after.Connect(srv.Port()));
        RunResult r = after.Run("user-nosuch");
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage("Unknown command.  Try 'q9 help' for info.")) << r.Describe();
        after.End();
    }
    auto deadline = Clock::now() + std::chrono::seconds(30);
    // Every worker gone and collected: a worker still ending when zombies
    // were last counted becomes one just after.
    while ((CountChildren(srv.Pid()) > 0 || CountFds(srv.Pid()) != before) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(CountChildren(srv.Pid(), 'Z'), 0);
    EXPECT_EQ(CountFds(srv.Pid()), before);
    EXPECT_TRUE(srv.Running());
    int st = srv.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}   // namespace
