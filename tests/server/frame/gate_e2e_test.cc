// The command gate through the real q9d ("-i"): the user auto-created by
// the first command, protections, the password challenge with right and
// wrong proofs, the refusals, and the monitor rows of gated and ungated
// commands.
#include <gtest/gtest.h>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/gate_helper.h"

using namespace kit;

namespace {

const char NoPermission[] = "You don't have permission for this operation.";
const char BadPassword[] = "Varnholt password (Q9PASSWD) invalid or unset.";

bool MonitorRow(const std::string &root, int pid, DmrMonitor *row) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_MONITOR, DbLockSet::READ);
    Error e;
    if (!ls.Lock(&e)) return false;
    row->MOid = pid;
    return t->Get(row, &e) == 1;
}

// The token a client that knows the password answers with.
void AnswerWith(TestClient &c, const std::string &user, const std::string &password, int *challenges) {
    c.cryptoToken = [=](const WireMsg &m) {
        if (challenges) ++*challenges;
        const std::string *token = m.Get("token");
        return GateServer::Proof(token ? *token : "", user, GateServer::StoredPassword(user, password));
    };
}

}   // namespace

TEST(Gate, FirstCommandOnAFreshServerCreatesTheUser) {
    GateServer s;
    ASSERT_FALSE(s.HasUser("tester"));
    std::string before = s.Journal();
    auto c = s.Client();
    RunResult r = c->Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    EXPECT_FALSE(r.Find("client-Crypto")) << "no password, no challenge";
    EXPECT_TRUE(s.HasUser("tester"));
    EXPECT_NE(s.Journal().substr(before.size()).find("@db.user@"), std::string::npos) << s.Journal();
    // Every row in the list form.
    for (const auto &t : Texts(r)) EXPECT_NE(t.find(" = "), std::string::npos) << t;
}

// Which protections let a user list counters (the list right).
TEST(Gate, ProtectionsDecideTheListRight) {
    struct Case {
        const char *what;
        std::vector<ProtectLine> lines;
        bool allowed;
    } cases[] = {
        // clang-format off
        {"empty table", {}, true},
        {"list", {{"tester", "list", "//..."}}, true},
        {"=read only", {{"tester", "=read", "//..."}}, false},
        {"super for another user", {{"admin", "super", "//..."}}, false},
        {"through a group", {{"group:devs", "list", "//depot/..."}}, true},
        {"only an exclusion", {{"tester", "list", "-//..."}}, false},
        // clang-format on
    };
    for (const auto &c : cases) {
        GateServer s;
        s.PutUser("tester");
        s.PutUser("admin");
        s.PutGroup("devs", {"tester"});
        s.PutProtections(c.lines);
        auto cl = s.Client();
        RunResult r = cl->Run("user-counters");
        ASSERT_TRUE(r.Released()) << c.what << ": " << r.Describe();
        if (c.allowed) {
            EXPECT_LT(r.WorstSeverity(), 3) << c.what << ": " << r.Describe();
        } else {
            EXPECT_EQ(r.WorstSeverity(), 3) << c.what;
            EXPECT_TRUE(r.HasMessage(NoPermission) || r.HasMessage("has not been enabled"))
                << c.what << ": " << r.Describe();
        }
    }
}

TEST(Gate, ChallengeOncePerConnectionWithTheRightProof) {
    GateServer s;
    s.PutUser("tester", "Secret123");
    auto c = s.Client();
    int challenges = 0;
    const WireMsg *seen = nullptr;
    AnswerWith(*c, "tester", "Secret123", &challenges);
    RunResult r = c->Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    ASSERT_EQ(challenges, 1);
    seen = r.Find("client-Crypto");
    ASSERT_TRUE(seen);
    ASSERT_TRUE(seen->Get("confirm"));
    EXPECT_EQ(*seen->Get("confirm"), "crypto");
    ASSERT_TRUE(seen->Get("user"));
    EXPECT_EQ(*seen->Get("user"), "tester");
    ASSERT_TRUE(seen->Get("token"));
    EXPECT_FALSE(seen->Get("token")->empty());
    // The same user's next command is not challenged again.
    r = c->Run("user-counter", {}, {"upgrade"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(challenges, 1);
    EXPECT_FALSE(r.Find("client-Crypto"));
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
}

TEST(Gate, WrongProofIsRefusedAndAskedAgain) {
    GateServer s;
    s.PutUser("tester", "Secret123");
    auto c = s.Client();
    int challenges = 0;
    AnswerWith(*c, "tester", "NotThePassword1", &challenges);
    RunResult r = c->Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage(BadPassword)) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 3);
    EXPECT_FALSE(r.HasMessage("upgrade = ")) << "no output after a failed proof";
    // Nothing was proved, so the next command is challenged again; an
    // empty answer is no proof either.
    c->cryptoToken = [&](const WireMsg &) {
        ++challenges;
        return std::string();
    };
    r = c->Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(challenges, 2);
    EXPECT_TRUE(r.HasMessage(BadPassword)) << r.Describe();
}

// The proof of one challenge is worth nothing for the next connection.
TEST(Gate, AProofDoesNotCarryToAnotherConnection) {
    GateServer s;
    s.PutUser("tester", "Secret123");
    std::string used;
    {
        auto c = s.Client();
        c->cryptoToken = [&](const WireMsg &m) {
            used = GateServer::Proof(*m.Get("token"), "tester", GateServer::StoredPassword("tester", "Secret123"));
            return used;
        };
        RunResult r = c->Run("user-counters");
        ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
    }
    sleep(1);   // the challenge holds the time in seconds
    auto d = s.Client();
    d->cryptoToken = [&](const WireMsg &) { return used; };
    RunResult r = d->Run("user-counters");
    EXPECT_TRUE(r.HasMessage(BadPassword)) << r.Describe();
}

TEST(Gate, Refusals) {
    struct Case {
        const char *what;
        std::function<void(GateServer &)> prepare;
        const char *user;
        const char *func;
        const char *text;
        int severity;
        int level = 83;
    } cases[] = {
        {"remote user", [](GateServer &) {}, "remote", "user-counters",
         "User 'remote' is not allowed direct access to commands.", 3},
        {"remote user's info", [](GateServer &) {}, "remote", "user-info",
         "User 'remote' is not allowed direct access to commands.", 3},
        {"client too old",
         [](GateServer &s) {
             s.Set("minClient", "2017.1");
             s.Set("minClientMessage", "Upgrade first.");
         },
         "tester", "user-counters", "Client is too old to use this server.  Upgrade first.", 3, 81},
        {"service user", [](GateServer &s) { s.PutUser("svc", "", 1); }, "svc", "user-counters",
         "Command not allowed for a service user.", 3},
        {"operator on an operator command", [](GateServer &s) { s.PutUser("op", "", 2); }, "op", "user-counters",
         nullptr, 1},
        {"password required", [](GateServer &s) { s.Set("security", "1"); }, "tester", "user-counters",
         "Password must be set before access can be granted.", 3},
        {"bad user name", [](GateServer &) {}, "a...b", "user-counters",
         "Invalid user (Q9USER) or client (Q9CLIENT) name.", 3},
    };
    for (const auto &c : cases) {
        GateServer s;
        c.prepare(s);
        auto cl = s.Client(c.level);
        RunResult r = cl->Run(c.func, {{"user", c.user}});
        ASSERT_TRUE(r.Released()) << c.what << ": " << r.Describe();
        if (c.text) {
            EXPECT_TRUE(r.HasMessage(c.text)) << c.what << ": " << r.Describe();
            // A refused command tells nothing of the server.
            EXPECT_EQ(r.AllText().find(s.root.Dir()), std::string::npos) << c.what << ": " << r.Describe();
            EXPECT_EQ(r.WorstSeverity(), c.severity) << c.what << ": " << r.Describe();
        } else {
            EXPECT_LT(r.WorstSeverity(), 3) << c.what << ": " << r.Describe();
        }
    }
}

// A second command while one waits for the client is a protocol fault of
// the client: it fails, and so does every later command.
TEST(Gate, NestedCommandPoisonsTheConnection) {
    GateServer s;
    s.PutUser("tester", "Secret123");
    auto c = s.Client();
    c->SetHandler("client-Crypto", [](TestClient &cl, const WireMsg &m) {
        if (!cl.Send("user-counters", cl.CommandVars())) return false;
        std::string proof =
            GateServer::Proof(*m.Get("token"), "tester", GateServer::StoredPassword("tester", "Secret123"));
        return cl.Send("crypto", {{"token", proof}});
    });
    RunResult r = c->Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Command user-counters was unexpectedly interrupted by command user-counters"))
        << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 4);
    r = c->Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Texts(r), std::vector<std::string>{"Client side operation(s) failed.  Command aborted."}) << r.Describe();
}

// "crypto" before any command passed the gate is an unknown function.
TEST(Gate, CryptoBeforeTheGateIsUnknown) {
    GateServer s;
    auto c = s.Client();
    ASSERT_TRUE(c->SendProtocol());
    RunResult r = c->Run("crypto", {{"token", "00"}});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Unknown command.")) << r.Describe();
}

// Monitor rows: an ungated command's row is IDLE after its release at
// level 2 and gone at level 1; a command through the permission re-check
// (counters) writes none of its own.
TEST(Gate, MonitorRows) {
    for (int level : {1, 2}) {
        GateServer s;
        s.Set("monitor", std::to_string(level));
        s.PutUser("tester", "Secret123");
        auto c = s.Client();
        int pid = c->ChildPid();
        RunResult r = c->Run("user-info");
        ASSERT_TRUE(r.Released()) << r.Describe();
        DmrMonitor row;
        bool present = MonitorRow(s.root.Dir(), pid, &row);
        if (level == 1) {
            EXPECT_FALSE(present) << "level 1 drops the row at the release";
        } else {
            ASSERT_TRUE(present);
            EXPECT_STREQ(row.MOfunc.Text(), "IDLE");
            EXPECT_STREQ(row.MOargs.Text(), "none");
            EXPECT_STREQ(row.MOuser.Text(), "tester");
            EXPECT_STREQ(row.MOclient.Text(), "t-ws");
        }
        bool during = false;
        DmrMonitor whileRunning;
        c->cryptoToken = [&](const WireMsg &m) {
            during = MonitorRow(s.root.Dir(), pid, &whileRunning);
            return GateServer::Proof(*m.Get("token"), "tester", GateServer::StoredPassword("tester", "Secret123"));
        };
        r = c->Run("user-counters");
        ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
        if (level == 1) {
            EXPECT_FALSE(during);
        } else {
            EXPECT_TRUE(during && whileRunning.MOfunc == "IDLE") << whileRunning.MOfunc.Text();
        }
    }
}
