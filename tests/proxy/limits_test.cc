// q9p holds a client to q9d's limits of a stranger until the server has
// accepted one of its commands: a deflate bomb is refused from its header
// with the client told and a bounded worker; sockets that say nothing or
// stop halfway free their workers after "net.gate.wait" while other
// clients are served, and so do TLS handshakes never finished; once a
// command passed, the limits are gone.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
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
#include "tests/proxy/pxfixture.h"

using kit::RunResult;
using kit::TestClient;
using namespace kit::workers;

namespace {

struct ProxyLimits : LimitsTest {
    pxtest::Pair pair;

    void Start(const std::vector<std::string> &vars) override {
        std::vector<std::string> args;
        for (const std::string &v : vars) args.insert(args.end(), {"-v", v});
        std::string why;
        ASSERT_TRUE(pair.Start(&why, args)) << why;
    }
    int Workers() override { return pair.proxy.Pid(); }
    int Port() override { return pair.proxy.Port(); }
    RunResult Served(TestClient &c) override {
        c.SetTimeout(20000);
        if (!pair.ConnectProxy(c)) return RunResult();
        return c.Run("user-depots");
    }
    std::string Log() override { return pxtest::ProxyLog(pair); }
};

}   // namespace

// After "compress1", a header announcing 500 MiB and deflated zeros: the
// worker refuses it from the header, stays small, tells the client why,
// logs it and goes.
TEST_F(ProxyLimits, DeflateBombBeforeLoginIsRefusedWithBoundedMemory) { DeflateBombIsRefusedWithBoundedMemory(); }

// The limit is only for strangers: a 5 MiB message is refused before a
// command passed and relayed after.
TEST_F(ProxyLimits, LimitEndsWhenTheServerAcceptedACommand) { LimitEndsOnceACommandPassed(); }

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
TEST_F(ProxyLimits, IdleSocketsEndAfterTheWait) { IdleSocketsEndAfterTheWait(50, 40, "within 3 seconds", 3000); }

// Handshakes at a TLS address never finished are a stranger's silence:
// each worker goes after "net.gate.wait", as q9d's do.
TEST(ProxyTlsLimits, UnfinishedHandshakesEndAfterTheWait) {
    ScratchDir ssl("q9pxssl"), root("q9pxroot"), cache("q9pxcache");
    chmod(ssl.Dir().c_str(), 0700);
    std::string out;
    ASSERT_EQ(RunShell("cd / && Q9SSLDIR='" + ssl.Dir() + "' '" + pxtest::ProxyProgram() + "' -Gc 2>&1", &out), 0)
        << out;
    kit::ServerProcess server, proxy;
    ASSERT_TRUE(server.Start(root.Dir(), {"-L", "log"})) << server.Why();
    proxy.portPrefix = "ssl:";
    ASSERT_TRUE(
        pxtest::StartProxy(proxy, cache.Dir(), server.Port(), {"-v", "net.gate.wait=3"}, {"Q9SSLDIR=" + ssl.Dir()}))
        << proxy.Why();
    UnfinishedHandshakesEndAfterTheWait(proxy.Pid(), proxy.Port(), 30,
                                        [&] { return ReadFileBytes(cache.Path("log")); });
}
