// A server with a central authorization server ("Q9AUTH"): the gate asks
// it about the user of each command and takes the protections, the user
// type and the proofs it answers with, not this server's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbschema.h"
#include "kit/scriptedserver.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/gate_helper.h"

using kit::RunResult;
using kit::ScriptedServer;

namespace {

// Turns a row into the text of its fields as the table's layout exports them, the form in which a
// protection travels in "protect0".
template <class Row>
std::string Words(const DbSchema &layout, const Row &row) {
    StrBuf w;
    layout.ExportFields(&row, w);
    return w.Text();
}

// bob may do anything, as the authorization server says.
WireVars Answer(const char *userType = "standard") {
    const DbSchemas &s = GetSchemas();
    DmrProtect p;
    p.PRuser.Set("bob");
    p.PRhost.Set("*");
    p.PRperm = 255;
    p.PRdfile.Set("//...");
    return {{"token0", ""},         {"token1", ""},      {"ticket1", ""},
            {"ticket2", ""},        {"ticketx", "0"},    {"strength", "1"},
            {"usertype", userType}, {"authMethod", "0"}, {"protect0", Words(*s.protect, p)}};
}

// The two sources of protections disagree on purpose: the local table admits only "nobody", while
// Answer() admits bob. A command that bob gets through must therefore have used the answer. The
// port has to be known before Q9AUTH is set.
struct AuthServerTest : ::testing::Test {
    GateServer s;
    ScriptedServer auth{{{"xfiles", "7"}, {"server", "3"}, {"server2", "44"}}};
    int port = 0;

    void SetUp() override {
        port = auth.Listen();
        ASSERT_GT(port, 0);
        s.PutUser("bob");
        // Here nobody but "nobody" has access.
        s.PutProtections({{"nobody", "super", "//..."}});
        s.Set("Q9AUTH", "127.0.0.1:" + std::to_string(port));
    }
    // Writes the peer's script, runs one command as bob and waits for the script to finish, so a
    // gate that skips or reorders a request fails in whichever test calls this. Only the variables
    // sent back as dmr-Auth differ between tests.
    RunResult Counters(const WireVars &answer) {
        auth.ExpectProtocol()
            .Expect("rmt-JournalWait")
            .Release()
            .Expect("rmt-Auth", {{"user", "bob"}, {"peer", "*"}, {"getFlag", "use"}, {"confirm", "dmr-Auth"}})
            .Send("dmr-Auth", answer)
            .Release()
            .Expect("release2");
        auth.Start();
        auto c = s.Client();
        RunResult r = c->Run("user-counters", {{"user", "bob"}});
        EXPECT_TRUE(auth.Wait()) << auth.Why() << s.Log();
        return r;
    }
};

TEST_F(AuthServerTest, ItsProtectionsDecide) {
    RunResult r = Counters(Answer());
    ASSERT_TRUE(r.Released()) << r.Describe();
    // A refusal has severity 3, as the last test shows, so anything lower means the command was
    // let through.
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe() << s.Log();
}

TEST_F(AuthServerTest, ItsUserTypeDecides) {
    // The protections are the same as in the test before, which leaves the user type as the only
    // reason for the refusal.
    RunResult r = Counters(Answer("service"));
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Command not allowed for a service user.")) << r.Describe();
}

TEST_F(AuthServerTest, AnAnswerThatDoesNotParseRefuses) {
    WireVars bad = Answer();
    // The rest of the answer is still good and would admit bob, yet one bad group row makes the
    // gate refuse the command instead of using the part it could read.
    bad.push_back({"group0", "@bob@"});
    RunResult r = Counters(bad);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Remote authorization server access failed.")) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
}

}   // namespace
