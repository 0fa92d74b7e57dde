// integrate through a caching proxy (the kit's proxy role): a branched
// file goes to the proxy as "px-DeliverFile", the proxy's fault ends with
// the "dm-IntegFile" confirmation, and the rows that confirmation echoes
// must be the ones the server sent.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/proxyrole.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using kit::ProxyRole;
using kit::RunResult;
using kit::TestClient;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

struct ProxyIntegrateTest : FormServer {
    ScratchDir ws{"q9pxintegA"};
    ScratchDir ws2{"q9pxintegB"};
    TestClient behind;
    ProxyRole proxy{behind};

    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        MakeClient(c, ws, "t-one");
        ASSERT_TRUE(Spawn(behind));
        MakeClient(behind, ws2, "t-two");
        ws.Write("main/a", "alpha\n");
        ASSERT_LT(c.Run("user-add", {}, {ws.Path("main/a")}).WorstSeverity(), 2);
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "one"}).HasMessage("submitted."));
    }
    void MakeClient(TestClient &tc, ScratchDir &dir, const std::string &name) {
        ShellOutput("mkdir -p " + dir.Path("main"));
        tc.SetWorkspace(dir.Dir());
        tc.SetVar("client", name);
        tc.QueueForm("Client: " + name + "\nRoot: " + dir.Dir() + "\nView:\n\t//depot/... //" + name + "/...\n");
        RunResult r = tc.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.Released()) << r.Describe();
    }
    std::vector<DmrWorking> Opened(const std::string &client) {
        std::vector<DmrWorking> out;
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING))
            if (S(w.WOclient) == client) out.push_back(w);
        return out;
    }
};

TEST_F(ProxyIntegrateTest, TheProxysConfirmationIsRecorded) {
    RunResult r = behind.Run("user-integrate", {}, {"//depot/main/...", "//depot/rel/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.clientErrors.empty()) << r.Describe();
    ASSERT_EQ(proxy.deliveries.size(), 1u) << r.Describe();
    EXPECT_EQ(Val(proxy.deliveries[0], "confirm"), "dm-IntegFile");
    EXPECT_EQ(Val(proxy.deliveries[0], "handle"), "integ");
    EXPECT_EQ(proxy.faulted, 1);
    EXPECT_EQ(ws2.Read("rel/a"), "alpha\n");
    std::vector<DmrWorking> opened = Opened("t-two");
    std::string sent;
    for (const WireMsg &m : r.sent) sent += " " + m.func;
    ASSERT_EQ(opened.size(), 1u) << r.Describe() << "\nsent:" << sent;
    EXPECT_EQ(S(opened[0].WOdfile), "//depot/rel/a");
    EXPECT_EQ(opened[0].WOaction, 3);
}

TEST_F(ProxyIntegrateTest, AnEditedEchoIsRefusedAndWritesNothing) {
    struct Case {
        const char *what;
        std::function<void(WireVars &)> change;
    } cases[] = {
        {"another working row",
         [](WireVars &f) {
             for (auto &[name, value] : f)
                 if (name == "workRec") {
                     size_t at = value.find("//depot/rel/a");
                     ASSERT_NE(at, std::string::npos);
                     value.replace(at, 13, "//depot/rel/b");
                 }
         }},
        {"another resolve row",
         [](WireVars &f) {
             for (auto &[name, value] : f)
                 if (name == "integRec") {
                     size_t at = value.find("//depot/main/a");
                     ASSERT_NE(at, std::string::npos);
                     value.replace(at, 14, "//depot/main/z");
                 }
         }},
        {"no token", [](WireVars &f) { TestClient::Remove(f, "func2"); }},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.what);
        proxy.tamper = [&](WireVars &f) {
            one.change(f);
            return true;
        };
        RunResult r = behind.Run("user-integrate", {}, {"//depot/main/...", "//depot/rel/..."});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();
        EXPECT_TRUE(Opened("t-two").empty()) << r.Describe();
        EXPECT_TRUE(Rows<DmrResolve>(TBL_RESOLVE).empty());
    }
}

}   // namespace
