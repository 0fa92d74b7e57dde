// What a client sends the proxy cannot steer: the address the server's
// protections see, the debug levels of other connections (the place of
// files in the cache: trust_test).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "tests/proxy/pxfixture.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct Protected : ::testing::Test {
    pxtest::Pair pair;
    ScratchDir ws{"q9pxipws"};

    void SetUp() override {
        std::string out;
        // Idle rows stay in q9d's monitor while their connection lasts.
        ASSERT_EQ(
            RunShell(kit::DefaultServerProgram() + " -r '" + pair.root.Dir() + "' -c 'set any#monitor=2' 2>&1", &out),
            0)
            << out;
        std::string why;
        ASSERT_TRUE(pair.Start(&why)) << why;
        TestClient admin;
        ASSERT_TRUE(pair.ConnectDirect(admin));
        admin.SetVar("user", "alice");
        // Writes only from the host the server sees as proxied 10.9.9.9.
        admin.QueueForm("Protections:\n\tsuper user alice * //...\n\twrite user bob proxy-10.9.9.9 //...\n");
        RunResult r = admin.Run("user-protect", {}, {"-i"});
        ASSERT_TRUE(r.Released() && r.WorstSeverity() < 3) << r.Describe();
        ASSERT_TRUE(pxtest::MakeWorkspace(admin, "bobws", ws.Dir(), &why)) << why;
        ws.Write("new.txt", "new\n");
    }

    RunResult AddAs(const WireVars &protocol) {
        TestClient c;
        for (const auto &v : protocol) c.ProtocolVars().push_back(v);
        EXPECT_TRUE(pair.ConnectProxy(c));
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "bobws");
        c.SetVar("user", "bob");
        RunResult info = c.Run("user-info", {{"tag", ""}});
        EXPECT_EQ(info.records.size(), 1u) << info.Describe();
        if (!info.records.empty()) shownAddress = info.records[0].Value("clientAddress");
        RunResult add = c.Run("user-add", {}, {"new.txt"});
        // q9d's monitor row of this connection, seen from a direct one.
        TestClient admin;
        admin.ProtocolVars().emplace_back("tag", "");
        EXPECT_TRUE(pair.ConnectDirect(admin));
        admin.SetVar("user", "alice");
        RunResult mon = admin.Run("user-monitor", {}, {"show", "-a", "-e"});
        for (const kit::TaggedRecord &rec : mon.records)
            if (rec.Value("user") == "bob") monitorHost = rec.Value("host");
        EXPECT_FALSE(monitorHost.empty()) << mon.Describe();
        return add;
    }
    std::string shownAddress;
    std::string monitorHost;
};

TEST_F(Protected, AClientCannotNameItsOwnAddress) {
    RunResult r = AddAs({{"ipaddr", "10.9.9.9"}});
    EXPECT_EQ(shownAddress, "127.0.0.1");
    EXPECT_EQ(monitorHost, "127.0.0.1");
    EXPECT_FALSE(r.HasMessage("opened for add")) << r.AllText();
    EXPECT_EQ(r.WorstSeverity(), 3) << r.AllText();
}

TEST_F(Protected, ABrokerInFrontKeepsTheAddressItReports) {
    RunResult r = AddAs({{"broker", "1"}, {"ipaddr", "10.9.9.9"}});
    EXPECT_EQ(shownAddress, "10.9.9.9");
    EXPECT_EQ(monitorHost, "10.9.9.9");
    EXPECT_TRUE(r.HasMessage("//depot/new.txt#1 - opened for add")) << r.AllText();
}

// In the single-process model every connection runs in the accept loop's
// process: one client's "debug" must end with its connection.
TEST(Debug, AClientsDebugLevelsAreItsConnectionsOnly) {
    ScratchDir root("q9pxroot"), cache("q9pxcache");
    kit::ServerProcess server, proxy;
    ASSERT_TRUE(server.Start(root.Dir(), {"-L", "log"})) << server.Why();
    ASSERT_TRUE(pxtest::StartProxy(proxy, cache.Dir(), server.Port(), {"-f"})) << proxy.Why();
    {
        TestClient c;
        c.ProtocolVars().push_back({"debug", "rpc=5"});
        ASSERT_TRUE(c.Connect(proxy.Port()));
        ASSERT_TRUE(c.Run("user-info").Released());
        c.End();
    }
    // The next connection is accepted once the first has ended.
    std::string first;
    for (int i = 0; i < 100 && first.find("Out of dispatcher") == std::string::npos; ++i) {
        first = ReadFileBytes(cache.Path("log"));
        if (first.find("Out of dispatcher") == std::string::npos) usleep(50000);
    }
    ASSERT_NE(first.find("Dispatching Service"), std::string::npos) << "the client's debug took effect";
    TestClient c2;
    ASSERT_TRUE(c2.Connect(proxy.Port()));
    ASSERT_TRUE(c2.Run("user-info").Released());
    c2.End();
    TestClient c3;
    ASSERT_TRUE(c3.Connect(proxy.Port()));
    ASSERT_TRUE(c3.Run("user-info").Released());
    c3.End();
    std::string later = ReadFileBytes(cache.Path("log"));
    EXPECT_EQ(later.find("Dispatching", first.size()), std::string::npos) << later.substr(first.size());
}

}   // namespace
