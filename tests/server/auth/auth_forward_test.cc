// A server with an authentication server ("-a"): login commands go there
// as the client sent them, and login steps the gate starts go there as a
// fresh request; every answer comes back to the client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/scriptedserver.h"
#include "kit/serverproc.h"
#include "support/error.h"
#include "support/strdict.h"
#include "tests/server/login_helper.h"

namespace {

using kit::RunResult;
using kit::ScriptedServer;

// Passes the message through an Error and Marshall1 into a dictionary, then copies the pairs in
// order, so the scripted peer can send them as the variables of a client-Message.
WireVars Marshalled(int severity, const char *text) {
    Error e;
    e.Set(ErrorId{ErrorOf(6, 998, severity, 0, 0), text});
    StrBufDict d;
    e.Marshall1(d);
    WireVars v;
    for (int i = 0; i < d.GetCount(); ++i) v.emplace_back(d.NameAt(i).Text(), d.ValueAt(i).Text());
    return v;
}

// The peer has to listen before the server starts, since its port becomes part of the "-a"
// argument. SetUp leaves the peer's script empty and not started: each test lists its steps first
// and then calls Start().
struct AuthForwardTest : ::testing::Test {
    AuthServer front;
    ScriptedServer peer;
    kit::ServerProcess proc;
    void SetUp() override {
        const int port = peer.Listen();
        ASSERT_GT(port, 0);
        front.PutAuthUser("tester", "Secret123");
        ASSERT_TRUE(
            proc.Start(front.root.Dir(), {"-L", front.root.Path("log"), "-a", "127.0.0.1:" + std::to_string(port)}))
            << proc.Why();
    }
    // Connects to the server under test, not to the peer. The check is EXPECT_TRUE because gtest's
    // ASSERT macros return without a value and can't be used in a function that returns one.
    std::unique_ptr<kit::TestClient> Client() {
        auto c = std::make_unique<kit::TestClient>();
        EXPECT_TRUE(c->Connect(proc.Port()));
        c->SetVar("user", "tester");
        return c;
    }
};

// "login" goes to the authentication server unchanged; its prompt reaches
// the client and the client's answer reaches it.
TEST_F(AuthForwardTest, LoginGoesAsSent) {
    // The prompt names dm-Login as its confirm function, and that is the request the script
    // expects next, with the client's answer in "data".
    peer.ExpectProtocol({{"ipaddr", "127.0.0.1"}, {"client", "83"}})
        .Expect("user-login", {{"user", "tester"}, {"os", "*"}})
        .Send("client-Prompt", {{"digest", ""}, {"user", "tester"}, {"state", "24"}, {"confirm", "dm-Login"}})
        .Send("flush1", {{"himark", "0"}, {"fseq", "0"}, {"rseq", "0"}})
        .Expect("dm-Login", {{"user", "tester"}, {"data", "*"}})
        .Send("client-Message", Marshalled(1, "User tester logged in."))
        .Release()
        .Expect("release2");
    peer.Start();
    auto c = Client();
    std::vector<WireMsg> prompts;
    AnswerPrompts(
        *c, [](const WireMsg &m) -> std::optional<std::string> { return PasswordAnswer(m, "tester", "Secret123"); },
        &prompts);
    RunResult r = c->Run("user-login");
    ASSERT_TRUE(r.Released()) << r.Describe();
    // The peer sends one prompt; another one made by this server would raise the count to 2.
    EXPECT_EQ(prompts.size(), 1u);
    EXPECT_EQ(Texts(r), std::vector<std::string>{"User tester logged in."});
    EXPECT_TRUE(peer.Wait()) << peer.Why();
}

// "protects" takes this server's protections along, after the rows the
// client's request already numbered.
TEST_F(AuthForwardTest, ProtectsCarriesTheLocalProtections) {
    // The client's row is protect0 and this server has two rows, so they must arrive as protect1
    // and protect2, with no protect3.
    peer.ExpectProtocol()
        .Expect("user-protects", {{"protect0", "from the client"}})
        .Do([](ScriptedServer &s, std::string *why) {
            const WireMsg &m = s.Last();
            const std::string *a = m.Get("protect1"), *b = m.Get("protect2");
            // A missing variable comes back as a null pointer, so this check has to come before a
            // and b are dereferenced below.
            if (!a || !b || m.Get("protect3")) {
                *why = "not exactly two local rows after the client's";
                return false;
            }
            // Swapped rows fail here, as protect1 would then lack "alice".
            if (a->find("alice") == std::string::npos || a->find("//depot/...") == std::string::npos ||
                b->find("//secret/...") == std::string::npos) {
                *why = "rows out of order or incomplete: " + *a + " | " + *b;
                return false;
            }
            return true;
        })
        .Send("client-Message", Marshalled(1, "super user alice * //depot/..."))
        .Release()
        .Expect("release2");
    peer.Start();
    front.PutProtections({{"alice", "super", "//depot/..."}, {"group:devs", "write", "-//secret/..."}});
    auto c = Client();
    RunResult r = c->Run("user-protects", {{"protect0", "from the client"}});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // Only the peer's line comes back; the local row for the group isn't listed, so the answer was
    // not made from this server's own table.
    EXPECT_EQ(Texts(r), std::vector<std::string>{"super user alice * //depot/..."});
    c->End();
    EXPECT_TRUE(peer.Wait()) << peer.Why();
}

}   // namespace
