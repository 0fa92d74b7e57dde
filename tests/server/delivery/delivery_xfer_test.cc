// Large files through the transfer service, and the fault-file variables
// of deliveries through a caching proxy.
#include <gtest/gtest.h>

#include <string>

#include "kit/scriptedserver.h"
#include "kit/testclient.h"
#include "tests/server/delivery_helper.h"

namespace {

using kit::RunResult;
using kit::TestClient;

// Checks how a server hands large files to a transfer service, and which variables it sends for a
// proxy. In the first test a scripted master and a fake service are set up before the server,
// since its settings name the master's port; the client's messages and the requests the service
// saw are then compared. The proxy tests instead vary the proxy level and the stored revision row,
// and inspect a single "client-TestFault" message.
TEST(DeliveryXfer, LargeFilesGetATokenSmallerOnesAreStreamed) {
    FakeTransferService service;
    kit::ScriptedServer master;
    // The "k" given here is the signing key; the signature checks at the end of the test use the
    // same one.
    const int masterPort = StartTransferMaster(master, service.port, "k");
    service.Start(2);
    DeliveryServer server({{"net.x3.start", "127.0.0.1:" + std::to_string(masterPort)}, {"net.x3.cfg", "cfg-text"}});
    // The exchange with the master is over before any delivery begins, and a failed script is
    // reported with its reason.
    EXPECT_TRUE(master.Wait()) << master.Why();
    server.AddRevision("//depot/big", 1, 0x10001, std::string(600000, 'b'));
    server.AddRevision("//depot/small", 1, 0x10001, std::string(500000, 's'));

    TestClient c;
    server.Serve(c);
    // The "xfer" variable names the client function to be called for a file that goes through the
    // service.
    RunResult r = c.Run("user-testsend", {{"xfer", "client-TestXfer"}}, {"//depot/big#1", "//depot/small#1"});
    c.End();
    server.Finish();
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *x = r.Find("client-TestXfer");
    ASSERT_NE(x, nullptr) << r.Describe();
    // Only the larger file gets a token, so the size limit lies between 500000 and 600000 bytes
    // here.
    EXPECT_EQ(*x->Get("size"), "600000");
    EXPECT_EQ(x->Get("token")->substr(0, 4), "tok-");
    EXPECT_EQ(*x->Get("path"), "big");
    EXPECT_EQ(r.Count("client-TestXfer"), 1);
    EXPECT_EQ(c.Ws()->Get("small"), std::string(500000, 's'));
    // The token message carries no content, and this client does not fetch the file from the
    // service, so nothing appears in the workspace.
    EXPECT_FALSE(c.Ws()->Exists("big"));

    // The service saw the listening configuration and one signed request.
    int listens = 0, tokens = 0;
    for (const WireMsg &m : service.Seen()) {
        if (m.func == "xfer-listen") {
            listens++;
            EXPECT_EQ(*m.Get("ports"), "cfg-text");
            EXPECT_EQ(*m.Get("func2"), XferSignature("k", "cfg-text"));
        }
        if (m.func == "xfer-token") {
            tokens++;
            const std::string file = *m.Get("file");
            // The start of the path depends on the scratch directory, so only the last 10
            // characters are compared: the archive directory of the file and revision 1.1.
            EXPECT_EQ(file.substr(file.size() - 10), "/big,d/1.1") << file;
            EXPECT_EQ(file[0], '/');
            EXPECT_EQ(*m.Get("func2"), XferSignature("k", file));
        }
    }
    EXPECT_EQ(listens, 1);
    // Two files were delivered but a single token was requested; the streamed file never involved
    // the service.
    EXPECT_EQ(tokens, 1);
}

class FaultFileTest : public ::testing::Test {
protected:
    DeliveryServer server;

    // The result goes into the caller's r because the returned message is looked up in it, and r
    // must stay alive while the message is used. The proxy variables are set before the connection
    // is served.
    const WireMsg *Fault(RunResult &r, const char *file, const char *proxy, const char *fileSize = "1000000") {
        TestClient c;
        c.ProtocolVars().push_back({"proxy", proxy});
        c.ProtocolVars().push_back({"fileSize", fileSize});
        server.Serve(c);
        r = c.Run("user-testfault", {}, {file});
        c.End();
        server.Finish();
        return r.Find("client-TestFault");
    }
    // Rewrites the stored row with size -1, which stands for a size that is not known.
    void Unknown(const char *file, int type) {
        DmrRev rev = server.AddRevision(file, 1, type, "$Id$\n");
        rev.REsize = -1;
        Error e;
        server.Db().PutRev(rev, 0, 0, &e);
    }
};

// A size of 10 bytes is known and below the "fileSize" of 1000000, so it causes no fault, while an
// unknown size does at proxy level 2. The keyword file, also of unknown size, faults at level 2
// but not at level 1.
TEST_F(FaultFileTest, ProxyLevelAndSizeDecideTheFault) {
    server.AddChange(1, "alice");
    Unknown("//depot/unknown", 0x1);
    Unknown("//depot/kw", 0x21);
    server.AddRevision("//depot/tiny", 1, 0x1, "0123456789");
    struct Case {
        const char *file;
        const char *proxy;
        const char *fault;
    } cases[] = {
        // clang-format off
        {"//depot/unknown#1", "2", "1"},
        {"//depot/tiny#1", "2", "0"},
        {"//depot/kw#1", "1", "0"},
        {"//depot/kw#1", "2", "1"},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " proxy " + c.proxy);
        RunResult r;
        const WireMsg *m = Fault(r, c.file, c.proxy);
        ASSERT_NE(m, nullptr) << r.Describe();
        EXPECT_EQ(*m->Get("fault"), c.fault);
        EXPECT_NE(m->Get("revRec"), nullptr);
        EXPECT_NE(m->Get("func2"), nullptr);
        EXPECT_EQ(*m->Get("depotName"), "depot");
        const bool keywords = std::string(c.file) == "//depot/kw#1";
        // The archive file is named only at proxy level 1.
        EXPECT_EQ(m->Get("lbrFile") != nullptr, std::string(c.proxy) == "1");
        // Keyword values accompany the message only when both conditions hold: a type with the
        // 0x20 bit and proxy level 2. The plain files at level 2 show that the level alone is not
        // enough.
        EXPECT_EQ(m->Get("Author") != nullptr, keywords && std::string(c.proxy) == "2");
        if (keywords && std::string(c.proxy) == "2") {
            EXPECT_EQ(*m->Get("Author"), "alice");
            EXPECT_NE(m->Get("tzoffset"), nullptr);
        }
    }
}

}   // namespace
