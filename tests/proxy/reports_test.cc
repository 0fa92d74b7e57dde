// What the proxy itself says to a client: the form of its errors by the
// client's protocol level, fatal errors, and "user-proxy".
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/testclient.h"
#include "proxy/msgproxy.h"
#include "tests/proxy/pxfixture.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct FormCase {
    const char *name;
    int level;   // -1: no "client" at all
    const char *func;
    bool localized;
};

class ErrorForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(ErrorForms, FollowTheClientsLevel) {
    const FormCase &fc = GetParam();
    kit::ScriptedServer srv;
    int port = srv.Listen();
    srv.ExpectProtocol().ExpectClose();
    srv.Start();
    ScratchDir cache("q9pxcache");
    std::string why;
    if (fc.localized) {
        ASSERT_TRUE(pxtest::PutMessage(cache.Dir(), "fr", MsgProxy::NoRemoteAccess.code,
                                       "Le proxy ne sert pas les serveurs distants.", &why))
            << why;
    }
    if (fc.localized) { ASSERT_TRUE(PathExists(cache.Path("db.message"))) << ShellOutput("ls " + cache.Dir()); }
    kit::ServerProcess proxy;
    ASSERT_TRUE(pxtest::StartProxy(proxy, cache.Dir(), port, {"-c"})) << proxy.Why();
    TestClient c;
    if (fc.level < 0) TestClient::Remove(c.ProtocolVars(), "client");
    else c.SetLevel(fc.level);
    ASSERT_TRUE(c.Connect(proxy.Port()));
    RunResult r = c.Run("rmt-Auth", {{"language", "fr"}});
    EXPECT_TRUE(srv.Wait()) << srv.Why();
    const WireMsg *m = r.Find(fc.func);
    ASSERT_NE(m, nullptr) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Proxy Does not support caching remote server access.")) << r.Describe();
    if (std::string(fc.func) == "client-Message") {
        const std::string *lfmt = m->Get("lfmt0");
        EXPECT_EQ(lfmt != nullptr, fc.localized) << r.Describe();
        if (lfmt) { EXPECT_EQ(*lfmt, "Le proxy ne sert pas les serveurs distants."); }
    }
    EXPECT_EQ(m->Get("fatal"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, ErrorForms,
                         ::testing::Values(FormCase{"NoLevel", -1, "client-Message", false},
                                           FormCase{"Level54", 54, "client-Message", false},
                                           FormCase{"Level83Localized", 83, "client-Message", true},
                                           FormCase{"Level20", 20, "client-HandleError", false},
                                           FormCase{"Level5", 5, "client-OutputError", false}),
                         [](const ::testing::TestParamInfo<FormCase> &i) { return std::string(i.param.name); });

TEST(ErrorForms, AFatalErrorIsLoggedAndSaysSo) {
    kit::ScriptedServer srv;
    int port = srv.Listen();
    // An acknowledgement without its "confirm": the proxy cannot route it.
    srv.ExpectProtocol().Expect("user-sync").Send("client-Ack", {{"handle", "sync"}}).Expect("release2");
    srv.Start();
    ScratchDir cache("q9pxcache");
    kit::ServerProcess proxy;
    ASSERT_TRUE(pxtest::StartProxy(proxy, cache.Dir(), port, {"-c"})) << proxy.Why();
    TestClient c;
    ASSERT_TRUE(c.Connect(proxy.Port()));
    RunResult r = c.Run("user-sync");
    EXPECT_TRUE(srv.Wait()) << srv.Why();
    const WireMsg *m = r.Find("client-Message");
    ASSERT_NE(m, nullptr) << r.Describe();
    EXPECT_NE(m->Get("fatal"), nullptr);
    EXPECT_TRUE(r.HasMessage("Required parameter 'confirm' not set!")) << r.Describe();
    EXPECT_NE(r.Find("release2"), nullptr);
    std::string log;
    for (int i = 0; i < 100 && log.find("confirm") == std::string::npos; ++i) {
        log = ReadFileBytes(cache.Path("log"));
        if (log.find("confirm") == std::string::npos) usleep(20000);
    }
    EXPECT_NE(log.find("Required parameter 'confirm' not set!"), std::string::npos) << log;
}

TEST(UserProxy, ReportsTheConnectionAndTheProxy) {
    pxtest::Pair pair;
    std::string why;
    ASSERT_TRUE(pair.Start(&why)) << why;
    for (bool cwd : {true, false}) {
        TestClient c;
        if (!cwd) TestClient::Remove(c.CommandVars(), "cwd");
        ASSERT_TRUE(pair.ConnectProxy(c));
        RunResult r = c.Run("user-proxy", cwd ? WireVars{{"cwd", "/home/alice/ws"}} : WireVars{});
        ASSERT_TRUE(r.Released()) << r.Describe();
        std::vector<std::string> heads;
        for (const kit::ClientMessage &m : r.messages) heads.push_back(m.Text().substr(0, m.Text().find(':')));
        std::vector<std::string> want = {"Client address", "Proxy address", "Proxy version"};
        if (cwd) want.insert(want.begin(), "Current directory");
        EXPECT_EQ(heads, want) << r.AllText();
        if (cwd) { EXPECT_TRUE(r.HasMessage("Current directory: /home/alice/ws")); }
        EXPECT_TRUE(r.HasMessage("Client address: 127.0.0.1:")) << r.AllText();
    }
    TestClient c;
    ASSERT_TRUE(pair.ConnectProxy(c));
    RunResult bad = c.Run("user-proxy", {}, {"status"});
    EXPECT_TRUE(bad.HasMessage("Usage: proxy")) << bad.Describe();
}

}   // namespace
