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

// Builds the string from pointer and length, so the copy doesn't rely on a terminating NUL and can
// be compared or joined like any std::string.
std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// Two workspaces share one server: c puts main/a in the depot directly, while behind runs the
// integrates through the proxy. The proxy is built from behind, so it has to stay declared after
// it.
struct ProxyIntegrateTest : FormServer {
    ScratchDir ws{"q9pxintegA"};
    ScratchDir ws2{"q9pxintegB"};
    TestClient behind;
    ProxyRole proxy{behind};

    void SetUp() override {
        FormServer::SetUp();
        // A failed ASSERT returns only from the function it stands in, so a base SetUp that gave
        // up has to be noticed here before c is used.
        if (HasFatalFailure()) return;
        MakeClient(c, ws, "t-one");
        ASSERT_TRUE(Spawn(behind));
        MakeClient(behind, ws2, "t-two");
        ws.Write("main/a", "alpha\n");
        ASSERT_LT(c.Run("user-add", {}, {ws.Path("main/a")}).WorstSeverity(), 2);
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "one"}).HasMessage("submitted."));
    }
    // The form is queued before "user-client -i" runs, as that command takes its spec from it. The
    // view maps the whole depot below the root, so //depot/rel/a is rel/a on disk.
    void MakeClient(TestClient &tc, ScratchDir &dir, const std::string &name) {
        ShellOutput("mkdir -p " + dir.Path("main"));
        tc.SetWorkspace(dir.Dir());
        tc.SetVar("client", name);
        tc.QueueForm("Client: " + name + "\nRoot: " + dir.Dir() + "\nView:\n\t//depot/... //" + name + "/...\n");
        RunResult r = tc.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.Released()) << r.Describe();
    }
    // Reads the server's own table, so a test sees what was recorded and not just what the client
    // was told. The filter leaves out rows of other workspaces.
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
    // Nothing synced this workspace, so the content can only have come with the integrate.
    EXPECT_EQ(ws2.Read("rel/a"), "alpha\n");
    std::vector<DmrWorking> opened = Opened("t-two");
    // The function names the client sent are gathered only to explain a failure of the row count
    // below.
    std::string sent;
    for (const WireMsg &m : r.sent) sent += " " + m.func;
    // This has to be an ASSERT, because opened[0] is read next.
    ASSERT_EQ(opened.size(), 1u) << r.Describe() << "\nsent:" << sent;
    EXPECT_EQ(S(opened[0].WOdfile), "//depot/rel/a");
    EXPECT_EQ(opened[0].WOaction, 3);
}

// Each case changes one part of the confirmation and leaves the rest as it was. A refusal must
// leave neither a working row nor a resolve row, which also lets the next case start from the same
// state.
TEST_F(ProxyIntegrateTest, AnEditedEchoIsRefusedAndWritesNothing) {
    struct Case {
        const char *what;
        std::function<void(WireVars &)> change;
    } cases[] = {
        {"another working row",
         [](WireVars &f) {
             // Bound by reference, so the replace changes the field that is sent on. Old and new
             // path are both 13 characters, which keeps the value's length and changes only the
             // file named.
             for (auto &[name, value] : f)
                 if (name == "workRec") {
                     size_t at = value.find("//depot/rel/a");
                     // Inside the lambda a failed ASSERT ends only the lambda; the test is marked
                     // failed, but the run goes on.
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
        // Set before the run, since the delivery and its confirmation happen within it; each pass
        // replaces the hook of the one before.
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

namespace {

// A +l target one workspace integrated is refused to another; a commit
// server keeps the reservation in db.excl, a standalone server's lock row
// refuses the same.
struct ExclusiveIntegrateTest : FormServer, ::testing::WithParamInterface<bool> {
    ScratchDir ws1{"q9exclA"};
    ScratchDir ws2{"q9exclB"};
    TestClient c2;

    // The parameter picks the server: true makes it a commit server, false leaves the fixture's
    // default.
    void Configure() override {
        if (GetParam()) ServeAs("c1", "commit-server");
    }
    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        Make(c, ws1, "t-one");
        ASSERT_TRUE(Spawn(c2));
        Make(c2, ws2, "t-two");
        ShellOutput("mkdir -p " + ws1.Path("main"));
        ws1.Write("main/x", "one\n");
        ASSERT_LT(c.Run("user-add", {}, {"-t", "text+l", ws1.Path("main/x")}).WorstSeverity(), 2);
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "one"}).HasMessage("submitted."));
        // rel/x is branched from main/x#1, and the edit submitted next makes main/x#2. Without
        // that second revision the integrates in the tests would have nothing to bring to rel/x.
        ASSERT_LT(c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."}).WorstSeverity(), 2);
        ASSERT_LT(c.Run("user-edit", {}, {ws1.Path("main/x")}).WorstSeverity(), 2);
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "two"}).HasMessage("submitted."));
        ASSERT_LT(c.Run("user-sync").WorstSeverity(), 2);
        ASSERT_LT(c2.Run("user-sync").WorstSeverity(), 2);
    }
    void Make(TestClient &tc, ScratchDir &dir, const std::string &name) {
        tc.SetWorkspace(dir.Dir());
        tc.SetVar("client", name);
        tc.QueueForm("Client: " + name + "\nRoot: " + dir.Dir() + "\nView:\n\t//depot/... //" + name + "/...\n");
        ASSERT_TRUE(tc.Run("user-client", {}, {"-i"}).Released());
    }
};

TEST_P(ExclusiveIntegrateTest, ASecondWorkspaceIsRefused) {
    RunResult first = c.Run("user-integrate", {}, {"//depot/main/...", "//depot/rel/..."});
    ASSERT_LT(first.WorstSeverity(), 2) << first.Describe();
    if (GetParam()) {
        std::string holders;
        // One "file client" line for each row; the newline in the searched text keeps "t-one" from
        // matching a longer client name.
        for (const DmrExcl &x : Rows<DmrExcl>(TBL_EXCL)) holders += S(x.EXdfile) + " " + S(x.EXclient) + "\n";
        EXPECT_NE(holders.find("//depot/rel/x t-one\n"), std::string::npos) << holders;
    }
    RunResult second = c2.Run("user-integrate", {}, {"//depot/main/...", "//depot/rel/..."});
    ASSERT_TRUE(second.Released()) << second.Describe();
    EXPECT_TRUE(second.HasMessage("//depot/rel/x - can't integrate exclusive file already opened")) << second.AllText();
    int opened = 0;
    // The comparison adds 1 or 0. The first workspace's own row for rel/x is expected in this
    // table, so only t-two's are counted.
    for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING)) opened += S(w.WOclient) == "t-two";
    EXPECT_EQ(opened, 0);
}

// The client cannot write the file it is sent: it declines, nothing is
// opened, and the reservation made for it goes back.
TEST_P(ExclusiveIntegrateTest, ADeclinedFileKeepsNoReservation) {
    // Syncing to #0 takes rel/x out of the workspace, which frees its path for the directory made
    // next. That directory isn't empty, so the client can't put a file in its place.
    ASSERT_TRUE(c2.Run("user-sync", {}, {"//depot/rel/x#0"}).Released());
    ShellOutput("mkdir -p " + ws2.Path("rel/x/blocked"));
    RunResult r = c2.Run("user-integrate", {}, {"//depot/main/...", "//depot/rel/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // Shows that the server did send the file, so the refusal came from the client and not from an
    // earlier check.
    EXPECT_EQ(r.Count("client-OpenFile"), 1) << r.Describe();
    for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING)) EXPECT_NE(S(w.WOclient), "t-two") << S(w.WOdfile);
    for (const DmrExcl &x : Rows<DmrExcl>(TBL_EXCL))
        EXPECT_FALSE(S(x.EXdfile) == "//depot/rel/x" && S(x.EXclient) == "t-two");
}

// A submitted +l file's reservation goes with its opened row: another
// workspace may then open it.
TEST_P(ExclusiveIntegrateTest, SubmitEndsTheReservation) {
    // SetUp submitted main/x twice from t-one and left nothing open, so a row found here is a
    // reservation that outlived its submit.
    for (const DmrExcl &x : Rows<DmrExcl>(TBL_EXCL)) ADD_FAILURE() << S(x.EXdfile) << " " << S(x.EXclient);
    RunResult r = c2.Run("user-edit", {}, {ws2.Path("main/x")});
    EXPECT_TRUE(r.HasMessage("//depot/main/x#2 - opened for edit")) << r.AllText();
}

// Bool() yields false and true, so each test above runs once for either kind of server.
INSTANTIATE_TEST_SUITE_P(Servers, ExclusiveIntegrateTest, ::testing::Bool());

}   // namespace
