// Submit through transmit connections: the files of the change go to the
// server on the extra connections the client opens, each taking its own
// rows, and the commit takes them as received; a file a connection gave
// up on fails the submit and leaves the change pending.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/parallel_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct SubmitParallelTest : ParallelServer {
    ScratchDir ws1{"q9ws1"};
    TestClient c1;
    std::vector<std::string> names;

    void SetUp() override {
        ParallelServer::SetUp();
        if (HasFatalFailure()) return;
        Join(c1, ws1, "t-one");
        if (HasFatalFailure()) return;
        for (int i = 0; i < 5; i++) {
            std::string name = "f" + std::to_string(i) + ".txt";
            ws1.Write(name, "content of " + name + "\n" + std::string((size_t)i * 100, 'x') + "\n");
            names.push_back(name);
        }
        RunResult a = c1.Run("user-add", {}, names);
        ASSERT_TRUE(a.clientErrors.empty()) << a.Describe();
    }

    std::string Rcs(const std::string &name) { return root.Path("depot/" + name) + ",v"; }

    // The workspace paths the transmit runs were asked to send, each run's
    // own.
    std::vector<std::vector<std::string>> Sent() {
        std::vector<std::vector<std::string>> out;
        for (const RunResult &t : c1.Transmits()) {
            std::vector<std::string> paths;
            for (int i = 0; const WireMsg *m = t.Find("client-SendFile", i); i++) paths.push_back(Val(*m, "path"));
            out.push_back(paths);
        }
        return out;
    }
};

TEST_F(SubmitParallelTest, TransmitConnectionsCarryTheContent) {
    RunResult r = c1.Run("user-submit", {}, {"-d", "x", "--parallel", "threads=2,batch=2,min=2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(r.HasMessage("submitted.")) << r.Describe();
    ASSERT_EQ(r.Count("client-ReceiveFiles"), 1) << r.Describe();
    const WireMsg &rf = *r.Find("client-ReceiveFiles");
    EXPECT_EQ(Val(rf, "blockCount"), "2");
    EXPECT_EQ(Val(rf, "peer"), "2");
    EXPECT_NE(rf.Get("clientSend"), nullptr);
    EXPECT_EQ(rf.Get("scanSize"), nullptr);
    EXPECT_EQ(Val(rf, "confirm"), "dm-SubmitXferFail");
    EXPECT_EQ(r.Count("client-SendFile"), 0) << r.Describe();
    // No connection asked for a file another did.
    std::set<std::string> all;
    size_t total = 0;
    for (const auto &paths : Sent()) {
        total += paths.size();
        all.insert(paths.begin(), paths.end());
    }
    EXPECT_EQ(total, names.size());
    EXPECT_EQ(all.size(), names.size());
    for (const RunResult &t : c1.Transmits()) EXPECT_TRUE(t.Released()) << t.Describe();
    for (const std::string &n : names)
        EXPECT_EQ(ShellOutput("co -q -p1.1 " + Rcs(n) + " 2>/dev/null"), ws1.Read(n)) << n;
    EXPECT_TRUE(Rows<DmrSendQ>(TBL_SENDQ).empty());
    EXPECT_TRUE(c1.Run("user-opened").HasMessage("File(s) not opened on this client."));
}

TEST_F(SubmitParallelTest, AFileGivenUpFailsTheSubmit) {
    c1.transmitSetup = [](TestClient &t, int) {
        TestClient::Handler send = TestClient::DefaultHandler("client-SendFile");
        t.SetHandler("client-SendFile", [send](TestClient &self, const WireMsg &m) {
            if (Val(m, "path").find("/f2.txt") == std::string::npos) return send(self, m);
            // The archive is opened, then the client gives up.
            WireVars v = TestClient::Echo(m);
            TestClient::Put(v, "time", "0");
            TestClient::Put(v, "fileSize", "10");
            return self.Send(Val(m, "open"), v) && self.Answer(m, false);
        });
    };
    RunResult r = c1.Run("user-submit", {}, {"-d", "x", "--parallel", "threads=2,batch=2,min=2"});
    EXPECT_FALSE(r.HasMessage("submitted.")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Transfer of librarian file '//depot/f2.txt' failed.")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Submit aborted -- fix problems then use 'q9 submit -c")) << r.Describe();
    // The transmit that lost the file says so; the client told the submit.
    int said = 0;
    for (const RunResult &t : c1.Transmits())
        said += t.HasMessage("Some file(s) could not be transferred from client.");
    EXPECT_EQ(said, 1);
    bool told = false;
    for (const WireMsg &m : r.sent) told = told || m.func == "dm-SubmitXferFail";
    EXPECT_TRUE(told);
    RunResult o = c1.Run("user-opened");
    for (const std::string &n : names) EXPECT_TRUE(o.HasMessage("//depot/" + n)) << o.AllText();
    RunResult ch = c1.Run("user-changes", {}, {"-s", "pending"});
    EXPECT_TRUE(ch.HasMessage("*pending*")) << ch.AllText();
    EXPECT_TRUE(Rows<DmrSendQ>(TBL_SENDQ).empty());
}

}   // namespace
