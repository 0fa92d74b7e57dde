// "login -r": two real servers; the client logs in through this one to the
// server a remote spec names, as the spec's remote user, answers that
// server's prompt and keeps the ticket it hands out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/serverproc.h"
#include "schema/schemas.h"
#include "tests/server/login_helper.h"

using namespace kit;

namespace {

const char *const FarPassword = "Secret12";

struct RemoteLogin : ::testing::Test {
    AuthServer local, far;
    ServerProcess localProc, farProc;
    ClosedPort gonePort;

    void SetUp() override {
        far.PutAuthUser("bob", FarPassword);
        far.PutAuthUser("carol", "Carol123");
        ASSERT_TRUE(farProc.Start(far.root.Dir(), {"-L", far.root.Path("log")})) << farProc.Why();
        local.PutUser("alice");
        Remote("far", "127.0.0.1:" + std::to_string(farProc.Port()), "bob");
        Remote("noaddr", "", "bob");
        Remote("gone", "127.0.0.1:" + std::to_string(gonePort.Port()), "bob");
        ASSERT_TRUE(localProc.Start(local.root.Dir(), {"-L", local.root.Path("log")})) << localProc.Why();
    }
    void Remote(const std::string &name, const std::string &address, const std::string &user) {
        Dm dm(GetTableList(), local.root.Dir().c_str(), nullptr, nullptr);
        DmrRemote r;
        r.RMid.Set(name.c_str());
        r.RMowner.Set("alice");
        r.RMaddress.Set(address.c_str());
        r.RMrmtuser.Set(user.c_str());
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_REMOTE, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
        t->Put(&r, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // Runs "login" on this server as alice, answering prompts for user
    // with password.
    RunResult Login(const std::vector<std::string> &args, const std::string &user, const std::string &password,
                    std::vector<WireMsg> *prompts = nullptr, std::vector<std::string> *tickets = nullptr) {
        TestClient c;
        EXPECT_TRUE(c.Connect(localProc.Port()));
        c.SetVar("user", "alice");
        AnswerLogin(c, user, password, prompts, tickets);
        return c.Run("user-login", {}, args);
    }
    std::string Logs() const { return local.Log() + localProc.Output() + far.Log() + farProc.Output(); }
};

TEST_F(RemoteLogin, TheRemoteServerIssuesTheTicketForTheRemoteUser) {
    std::vector<WireMsg> prompts;
    std::vector<std::string> tickets;
    RunResult r = Login({"-r", "far"}, "bob", FarPassword, &prompts, &tickets);
    ASSERT_TRUE(r.Released()) << r.Describe() << Logs();
    EXPECT_TRUE(r.HasMessage("User bob logged in.")) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    ASSERT_EQ(prompts.size(), 1u) << r.Describe();
    EXPECT_EQ(PromptText(prompts[0]), "Enter password: ");
    const WireMsg *sp = r.Find("client-SetPassword");
    ASSERT_TRUE(sp) << r.Describe();
    EXPECT_EQ(*sp->Get("user"), "bob");
    EXPECT_TRUE(sp->Get("userChanged")) << "bob is not the command's user";
    ASSERT_EQ(tickets.size(), 1u);
    // The ticket is the far server's: it passes its gate there.
    TestClient direct;
    ASSERT_TRUE(direct.Connect(farProc.Port()));
    direct.SetVar("user", "bob");
    const std::string ticket = tickets[0];
    direct.cryptoToken = [ticket](const WireMsg &m) {
        const std::string *token = m.Get("token");
        return TicketProof(token ? *token : "", ticket);
    };
    RunResult use = direct.Run("user-counters");
    EXPECT_LT(use.WorstSeverity(), 3) << use.Describe();
    // Nothing was logged in here.
    DmrUser alice;
    ASSERT_TRUE(local.User("alice", &alice));
    EXPECT_TRUE(alice.USticket.IsEmpty());
}

TEST_F(RemoteLogin, RemoteUserOptionAndForwardedFlags) {
    std::vector<std::string> tickets;
    RunResult r = Login({"-r", "far", "--remote-user=carol"}, "carol", "Carol123", nullptr, &tickets);
    ASSERT_TRUE(r.Released()) << r.Describe() << Logs();
    EXPECT_TRUE(r.HasMessage("User carol logged in.")) << r.Describe();
    EXPECT_EQ(tickets.size(), 1u);

    // -p goes along: the far server has the ticket shown, not stored.
    r = Login({"-r", "far", "-p"}, "bob", FarPassword);
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *sp = r.Find("client-SetPassword");
    ASSERT_TRUE(sp) << r.Describe();
    EXPECT_TRUE(sp->Get("output")) << r.Describe();
    EXPECT_FALSE(r.HasMessage("User bob logged in.")) << r.Describe();
}

TEST_F(RemoteLogin, Failures) {
    struct Case {
        std::vector<std::string> args;
        const char *password;
        const char *message;
    } cases[] = {
        // clang-format off
        {{"-r", "far"}, "NotIt123", "Password invalid."},
        {{"-r", "nosuch"}, FarPassword, "Remote 'nosuch' doesn't exist."},
        {{"-r", "noaddr"}, FarPassword, "Remote noaddr does not contain a valid address."},
        {{"-r", "far", "bob"}, FarPassword, "Usage: login -r remotespec [ -a ] [ -s | -p ]"},
        {{"-r", "far", "-h", "elsewhere"}, FarPassword, "Usage: login -r remotespec [ -a ] [ -s | -p ]"},
        {{"-r", "gone"}, FarPassword, "Connection refused"},
        // clang-format on
    };
    for (const Case &c : cases) {
        std::string what;
        for (const std::string &a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        RunResult r = Login(c.args, "bob", c.password);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(c.message)) << r.Describe();
        EXPECT_FALSE(r.Find("client-SetPassword"));
    }
}

}   // namespace
