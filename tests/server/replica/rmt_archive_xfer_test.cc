// Archive fetches offered the transfer service ("3rd-xfer"), through a real
// q9d registered with a scripted transfer master: an archive at least
// "net.x3.minsize" bytes (524288 by default) on disk is answered with a
// token and its size instead of its content; a smaller one, or one the
// service gives no token for, comes over the connection as usual.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/delivery_helper.h"
#include "tests/server/gate_helper.h"
#include "tests/server/serviceuser_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

constexpr int MinSize = 524288;

std::string Val(const WireMsg &m, const char *name) {
    const std::string *v = m.Get(name);
    return v ? *v : std::string();
}

struct RmtArchiveXferTest : ::testing::Test {
    GateServer srv;

    // A full-file archive of revision 1.1 with this many bytes.
    std::string Archive(const std::string &name, int size) {
        std::string text;
        for (int i = 0; (int)text.size() < size; i++) text += "line " + std::to_string(i) + "\n";
        text.resize((size_t)size);
        const std::string rel = "depot/open/" + name + ",d";
        EXPECT_EQ(RunShell("mkdir -p '" + srv.root.Path(rel) + "'"), 0);
        srv.root.Write(rel + "/1.1", text);
        return text;
    }

    void SetUp() override {
        Dm dm(GetTableList(), srv.root.Dir().c_str(), nullptr, nullptr);
        DmrDepot d;
        d.DPname.Set("depot");
        d.DPmap.Set("depot/...");
        Error e;
        dm.PutDepot(d, &e);
        ASSERT_FALSE(e.Test());
        PutServiceUser(srv.root.Dir(), "", "replica1", "replica");
        srv.PutProtections({{"admin", "super", "//..."}, {"svc-replica1", "read", "//depot/open/..."}});
    }

    static std::string Content(const RunResult &r) {
        std::string all;
        for (const WireMsg &m : r.received)
            if (m.func == "dmr-FileFetch") all += Val(m, "data");
        return all;
    }
};

TEST_F(RmtArchiveXferTest, LargeArchiveGetsATokenOthersComeAsData) {
    const std::string at = Archive("at.bin", MinSize);
    const std::string below = Archive("below.bin", MinSize - 1);
    struct Case {
        const char *name;
        const char *file;
        const std::string &text;
        bool serviceUp;
        bool noTokens;
        bool token;   // answered through the transfer function
    };
    const std::vector<Case> cases = {
        {"at the minimum size", "//depot/open/at.bin", at, true, false, true},
        {"one byte below", "//depot/open/below.bin", below, true, false, false},
        {"the service gives no token", "//depot/open/at.bin", at, true, true, false},
        {"the service cannot be reached", "//depot/open/at.bin", at, false, false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Each q9d registers once, at start-up: a master and service per run.
        FakeTransferService service;
        service.noTokens = k.noTokens;
        kit::ClosedPort closed;
        kit::ScriptedServer master;
        const int masterPort = StartTransferMaster(master, k.serviceUp ? service.port : closed.Port(), "k");
        if (k.serviceUp) service.Start(2);
        srv.Set("net.x3.start", "127.0.0.1:" + std::to_string(masterPort));
        srv.Set("net.x3.cfg", "cfg-text");

        std::unique_ptr<TestClient> c = srv.Client();
        CallAsServer(*c, "replica1");
        RunResult r = c->Run("rmt-FileFetch", {{"lbrFile", k.file},
                                               {"lbrRev", "1.1"},
                                               {"lbrType", "65537"},
                                               {"confirm", "dmr-FileFetch"},
                                               {"save", "dmr-FileSave"},
                                               {"3rd-xfer", "dmr-xfer3"},
                                               {"ports", "cfg-text"}});
        c->End();
        EXPECT_TRUE(master.Wait()) << master.Why();
        ASSERT_TRUE(r.Released()) << r.Describe() << srv.Log();
        EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();

        // A signed token request for the archive file under the root, only
        // for a large one.
        const std::string file = srv.root.Path("depot/open/at.bin,d/1.1");
        int tokens = 0;
        for (const WireMsg &m : service.Seen())
            if (m.func == "xfer-token") {
                tokens++;
                EXPECT_EQ(Val(m, "file"), file);
                EXPECT_EQ(Val(m, "func2"), XferSignature("k", file));
            }
        EXPECT_EQ(tokens, k.serviceUp && k.text.size() >= MinSize ? 1 : 0);

        const WireMsg *x = r.Find("dmr-xfer3");
        if (!k.token) {
            EXPECT_EQ(x, nullptr) << r.Describe();
            EXPECT_EQ(Content(r), k.text);
            const WireMsg *save = r.Find("dmr-FileSave");
            ASSERT_NE(save, nullptr) << r.Describe();
            EXPECT_NE(save->Get("commit"), nullptr);
            continue;
        }
        ASSERT_NE(x, nullptr) << r.Describe();
        EXPECT_EQ(r.Count("dmr-xfer3"), 1);
        EXPECT_EQ(Val(*x, "token"), "tok-1");
        EXPECT_EQ(Val(*x, "size"), std::to_string(k.text.size()));
        // The caller's own variables come back with it.
        EXPECT_EQ(Val(*x, "lbrFile"), k.file);
        EXPECT_EQ(Val(*x, "ports"), "cfg-text");
        EXPECT_EQ(x->Get("data"), nullptr);
        EXPECT_EQ(r.Count("dmr-FileFetch"), 0) << r.Describe();
        EXPECT_EQ(r.Count("dmr-FileSave"), 0) << r.Describe();
    }
}

}   // namespace
