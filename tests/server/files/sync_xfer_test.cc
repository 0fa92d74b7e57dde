// sync through a caching proxy while q9d is registered with a transfer
// master: a fault that offers the proxy's transfer function gets a token
// for a large archive instead of its content; smaller files, and faults
// that offer no transfer function, are streamed as usual.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/proxyrole.h"
#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/delivery_helper.h"
#include "tests/server/form_helper.h"

using kit::ProxyRole;
using kit::RunResult;
using kit::TestClient;

namespace {

constexpr const char *Secret = "x3-secret";

struct SyncXferTest : FormServer {
    ScratchDir ws1{"q9ws1"};
    ScratchDir ws3{"q9ws3"};
    FakeTransferService service;
    kit::ScriptedServer master;
    TestClient c3;
    ProxyRole proxy{c3};
    std::vector<WireMsg> xfers;   // the transfer function's calls

    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        MakeClient(c, ws1, "t-one");
        if (HasFatalFailure()) return;
        // Only the proxy's server registers: it starts after the settings.
        service.Start(2);
        const int masterPort = StartTransferMaster(master, service.port, Secret);
        Config("any", "net.x3.start", ("127.0.0.1:" + std::to_string(masterPort)).c_str());
        Config("any", "net.x3.cfg", "x3-listen");
        c3.SetHandler("px-xfer3", [this](TestClient &, const WireMsg &m) {
            xfers.push_back(m);
            return true;
        });
        ASSERT_TRUE(Spawn(c3));
        MakeClient(c3, ws3, "t-three");
        ASSERT_TRUE(master.Wait()) << master.Why();
    }

    void MakeClient(TestClient &tc, ScratchDir &dir, const std::string &name) {
        tc.SetWorkspace(dir.Dir());
        tc.SetVar("client", name);
        tc.QueueForm("Client: " + name + "\nRoot: " + dir.Dir() + "\nView:\n\t//depot/... //" + name + "/...\n");
        RunResult r = tc.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Client " + name + " saved.")) << r.AllText();
    }

    std::vector<DmrHave> Have() {
        std::vector<DmrHave> out;
        for (const DmrHave &h : Rows<DmrHave>(TBL_HAVE))
            if (std::string(h.HAcfile.Text()).rfind("//t-three/", 0) == 0) out.push_back(h);
        return out;
    }

    static int Sent(const RunResult &r, const std::string &func) {
        int n = 0;
        for (const WireMsg &m : r.sent) n += m.func == func;
        return n;
    }
};

// The service takes files larger than "net.x3.minsize": one of just that
// size is streamed.
TEST_F(SyncXferTest, OnlyFilesLargerThanTheMinimumGoThroughTheService) {
    std::string at;
    while (at.size() < 524288) at += std::string(63, 'a') + "\n";
    ASSERT_EQ(at.size(), 524288u);
    ws1.Write("at.txt", at);
    ws1.Write("above.txt", at + "b");
    ASSERT_LT(c.Run("user-add", {}, {"at.txt", "above.txt"}).WorstSeverity(), 2);
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "two sizes"}).HasMessage("submitted."));
    proxy.tamper = [](WireVars &fault) {
        TestClient::Put(fault, "3rd-xfer", "px-xfer3");
        return true;
    };
    RunResult r = c3.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    ASSERT_EQ(xfers.size(), 1u) << r.Describe();
    EXPECT_EQ(Val(xfers[0], "path"), ws3.Path("above.txt"));
    EXPECT_EQ(Val(xfers[0], "size"), "524289");
    EXPECT_EQ(ws3.Read("at.txt"), at);
    EXPECT_FALSE(PathExists(ws3.Path("above.txt")));
}

TEST_F(SyncXferTest, LargeFaultGoesThroughTheTransferService) {
    // Larger than "net.x3.minsize" (524288) and one well below it.
    std::string big;
    for (int i = 0; big.size() <= 600000; i++) big += "line " + std::to_string(i) + " of the large file\n";
    ws1.Write("big.txt", big);
    ws1.Write("small.txt", "a small file\n");
    ASSERT_LT(c.Run("user-add", {}, {"big.txt", "small.txt"}).WorstSeverity(), 2);
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "two"}).HasMessage("submitted."));

    proxy.tamper = [](WireVars &fault) {
        TestClient::Put(fault, "3rd-xfer", "px-xfer3");
        return true;
    };
    RunResult r = c3.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.unhandled.empty()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    ASSERT_EQ(proxy.faulted, 2) << r.Describe();

    // The large file: a token and its size, no content.
    ASSERT_EQ(xfers.size(), 1u) << r.Describe();
    const WireMsg &x = xfers[0];
    EXPECT_EQ(Val(x, "token"), "tok-1");
    EXPECT_EQ(Val(x, "size"), std::to_string(big.size()));
    EXPECT_EQ(Val(x, "path"), ws3.Path("big.txt"));
    EXPECT_EQ(Val(x, "lbrFile"), "//depot/big.txt");
    EXPECT_EQ(Val(x, "lbrRev"), "1.1");
    EXPECT_EQ(Val(x, "depotName"), "depot");
    std::vector<std::string> opened;
    for (int i = 0; r.Find("client-OpenFile", i); i++) opened.push_back(Val(*r.Find("client-OpenFile", i), "path"));
    EXPECT_EQ(opened, std::vector<std::string>{ws3.Path("small.txt")}) << r.Describe();
    EXPECT_EQ(ws3.Read("small.txt"), "a small file\n");
    EXPECT_FALSE(PathExists(ws3.Path("big.txt")));

    // One acknowledgement and one have row per file.
    EXPECT_EQ(Sent(r, "dm-TookFile"), 2) << r.Describe();
    EXPECT_EQ(proxy.dropped, 2);
    std::vector<DmrHave> have = Have();
    ASSERT_EQ(have.size(), 2u);
    EXPECT_EQ(std::string(have[0].HAdfile.Text()), "//depot/big.txt");
    EXPECT_EQ(have[0].HArev, 1);

    // Without the transfer function the large file is streamed.
    ASSERT_TRUE(c3.Run("user-sync", {}, {"#0"}).Released());
    proxy.tamper = nullptr;
    r = c3.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    EXPECT_EQ(xfers.size(), 1u);
    EXPECT_EQ(proxy.served, 1);   // the small file, from the cache
    EXPECT_EQ(ws3.Read("big.txt"), big);
    EXPECT_EQ(ws3.Read("small.txt"), "a small file\n");
    EXPECT_EQ(Sent(r, "dm-TookFile"), 2) << r.Describe();
    EXPECT_EQ(Have().size(), 2u);
    c3.End();
    EXPECT_EQ(c3.WaitChild(), 0);

    // The service got the listening configuration, then one signed token
    // request naming the archive file under the server root.
    std::vector<std::string> funcs;
    const WireMsg *token = nullptr;
    const std::vector<WireMsg> seen = service.Seen();
    for (const WireMsg &m : seen) {
        if (m.func == "protocol" || m.func == "release2") continue;
        funcs.push_back(m.func);
        if (m.func == "xfer-listen") {
            EXPECT_EQ(Val(m, "ports"), "x3-listen");
            EXPECT_EQ(Val(m, "func2"), XferSignature(Secret, "x3-listen"));
        }
        if (m.func == "xfer-token") token = &m;
    }
    EXPECT_EQ(funcs, (std::vector<std::string>{"xfer-listen", "xfer-token"}));
    ASSERT_NE(token, nullptr);
    const std::string file = root.Path("depot/big.txt") + ",v";
    EXPECT_EQ(Val(*token, "file"), file);
    EXPECT_EQ(Val(*token, "confirm"), "ret-token");
    EXPECT_EQ(Val(*token, "func2"), XferSignature(Secret, file));
}

}   // namespace
