// A forwarding replica in front of a real master: commands the replica
// cannot run go to the master, and what the master says reaches the client
// as it said it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dm/ident/dmldap.h"
#include "dm/ident/dmusers.h"
#include "kit/scriptedserver.h"
#include "rpc/rpccrypto.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/strdict.h"
#include "tests/server/ldap_helper.h"
#include "tests/server/replica_helper.h"

namespace {

using kit::RunResult;
using kit::ScriptedServer;

// What the client saw, in order: message texts, and "T:" and the data of
// text output.
std::vector<std::string> Seen(const RunResult &r) {
    std::vector<std::string> out;
    size_t next = 0;
    for (const WireMsg &m : r.received) {
        if (m.func == "client-Message" && next < r.messages.size()) out.push_back(r.messages[next++].Text());
        else if (m.func == "client-OutputText") out.push_back("T:" + *m.Get("data"));
    }
    return out;
}

// The replica's target is a scripted master.
struct ScriptedMasterTest : ReplicaPair {
    ScriptedServer peer;
    int port = 0;
    std::string Target() override { return "127.0.0.1:" + std::to_string(port); }
    void SetUp() override {
        port = peer.Listen();
        ASSERT_GT(port, 0);
        ReplicaPair::SetUp();
        if (HasFatalFailure()) return;
        StartServers();
    }
};

struct ForwardTest : ReplicaPair {
    void SetUp() override {
        ReplicaPair::SetUp();
        if (HasFatalFailure()) return;
        StartServers();
    }
};

// A counter change writes metadata: the master does it, the client hears
// the master, and the position of the master's journal comes back for a
// client that waits on its own.
TEST_F(ForwardTest, MetadataWriteRunsOnTheMaster) {
    auto c = ToReplica();
    RunResult r = c->Run("user-counter", {{"deferredWait", ""}}, {"mycount", "5"});
    ASSERT_TRUE(r.Released()) << r.Describe() << Logs();
    EXPECT_TRUE(r.HasMessage("Counter mycount set.")) << r.AllText();
    EXPECT_EQ(master.Counter("mycount"), "5");
    EXPECT_EQ(replica.Counter("mycount"), "0");
    const WireMsg *release = r.Find("release");
    ASSERT_NE(release, nullptr);
    const std::string *pos = release->Get("deferredWait");
    ASSERT_NE(pos, nullptr) << r.Describe();
    EXPECT_NE(pos->find('/'), std::string::npos) << *pos;

    // A read runs on the replica itself.
    RunResult list = c->Run("user-counters");
    ASSERT_TRUE(list.Released()) << list.Describe();
    EXPECT_FALSE(list.HasMessage("mycount")) << list.AllText();
}

}   // namespace

namespace {

struct Relayed {
    const char *func;   // "client-Message" or "client-OutputText"
    int severity;
    const char *text;
};

// The master's messages come to the client in the order the master sent
// them; a failure waits for the next message, so it is never overtaken by
// another message and comes before the end of the command.
TEST_F(ScriptedMasterTest, RelayedMessageOrder) {
    struct Case {
        const char *name;
        std::vector<Relayed> sent;
        std::vector<std::string> seen;
    };
    const std::vector<Case> cases = {
        {"info, failure, info",
         {{"client-Message", 1, "A"}, {"client-Message", 3, "B"}, {"client-Message", 1, "C"}},
         {"A", "B", "C"}},
        {"two failures", {{"client-Message", 3, "B"}, {"client-Message", 3, "D"}}, {"B", "D"}},
        {"warning, info", {{"client-Message", 2, "W"}, {"client-Message", 1, "A"}}, {"W", "A"}},
        // Other output passes at once; the held failure comes at the end.
        {"failure, then text", {{"client-Message", 3, "B"}, {"client-OutputText", 0, "T"}}, {"T:T", "B"}},
    };
    // One scripted connection serves every case: one forwarded command
    // each, then the replica lets the connection go.
    peer.ExpectProtocol({{"replica", "44"}, {"serverID", "r1"}});
    for (const Case &c : cases) {
        peer.Expect("user-counter", {{"user", "tester"}});
        for (const Relayed &m : c.sent) {
            if (std::string(m.func) == "client-Message") peer.Send(m.func, Marshalled(m.severity, m.text));
            else peer.Send(m.func, {{"data", m.text}});
        }
        peer.Release();
    }
    peer.Expect("release2");
    peer.Start();

    auto cl = ToReplica();
    cl->SetVar("user", "tester");
    for (const Case &c : cases) {
        RunResult r = cl->Run("user-counter", {}, {"mycount", "5"});
        ASSERT_TRUE(r.Released()) << c.name << ": " << r.Describe() << Logs();
        EXPECT_EQ(Seen(r), c.seen) << c.name << ": " << r.AllText();
    }
    cl->End();
    EXPECT_TRUE(peer.Wait()) << peer.Why();
    EXPECT_EQ(replica.Counter("mycount"), "0");
}

}   // namespace

namespace {

const char User[] = "tester";
const char Password[] = "Secret123";

// The user as the master made it and the journal brought it to the replica.
struct LoginForwardTest : ForwardTest {
    void Configure() override {
        master.PutAuthUser(User, Password);
        replica.PutAuthUser(User, Password);
    }
    // A client whose ticket answer is the one it holds for the address
    // that asks.
    std::unique_ptr<kit::TestClient> Holding(std::unique_ptr<kit::TestClient> c,
                                             const std::map<std::string, std::string> &tickets) {
        c->SetVar("user", User);
        c->cryptoToken = [tickets](const WireMsg &m) {
            const std::string *addr = m.Get("serverAddress");
            auto it = tickets.find(addr ? *addr : "");
            return TicketProof(*m.Get("token"), it == tickets.end() ? std::string(32, 'A') : it->second);
        };
        return c;
    }
};

// A login on the replica is a login there and on the master: the client
// keeps a ticket for each, each works where it was issued, and the
// master's one also for commands the replica relays.
TEST_F(LoginForwardTest, LoginGivesTicketsForReplicaAndMaster) {
    auto c = ToReplica();
    c->SetVar("user", User);
    std::vector<WireMsg> prompts;
    AnswerPrompts(
        *c, [](const WireMsg &m) -> std::optional<std::string> { return PasswordAnswer(m, User, Password); }, &prompts);
    std::map<std::string, std::string> tickets;
    std::vector<std::string> order;
    c->SetHandler("client-SetPassword", [&](kit::TestClient &, const WireMsg &m) {
        tickets[*m.Get("serverAddress")] = RecoverTicket(m, Password);
        order.push_back(*m.Get("serverAddress"));
        return true;
    });
    RunResult r = c->Run("user-login");
    ASSERT_TRUE(r.Released()) << r.Describe() << Logs();
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    const std::string replicaAddr = "127.0.0.1:" + std::to_string(replicaProc.Port());
    const std::string masterAddr = "127.0.0.1:" + std::to_string(masterProc.Port());
    ASSERT_EQ(order, (std::vector<std::string>{replicaAddr, masterAddr})) << r.Describe() << Logs();
    // The master's prompt reuses what the client typed for the replica.
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_FALSE(prompts[0].Get("noprompt"));
    EXPECT_TRUE(prompts[1].Get("noprompt"));
    EXPECT_EQ(Texts(r), std::vector<std::string>{"User tester logged in."});
    ASSERT_EQ(ReplicaTickets().size(), 1u);
    EXPECT_EQ(ReplicaUsers().size(), 1u);
    EXPECT_EQ(master.Tickets(User).size(), 1u);

    // The replica's ticket on the replica.
    auto local = Holding(ToReplica(), {{replicaAddr, tickets[replicaAddr]}});
    RunResult lr = local->Run("user-counters");
    EXPECT_LT(lr.WorstSeverity(), 3) << lr.Describe();
    EXPECT_TRUE(lr.Find("client-Crypto")) << lr.Describe();
    // Only the master's ticket: refused by the replica.
    auto masterOnly = Holding(ToReplica(), {{masterAddr, tickets[masterAddr]}});
    EXPECT_EQ(masterOnly->Run("user-counters").WorstSeverity(), 3);
    // Both: a relayed command is proved to the master.
    auto both = Holding(ToReplica(), tickets);
    RunResult fr = both->Run("user-counter", {{"deferredWait", ""}}, {"mycount", "7"});
    EXPECT_LT(fr.WorstSeverity(), 3) << fr.Describe() << Logs();
    EXPECT_EQ(master.Counter("mycount"), "7");
}

}   // namespace

namespace {

// A master on TLS whose key the replica does not trust is sent nothing:
// the client learns only that the target failed the trust check, the
// details go to the replica's log. Once trusted, the same command goes.
struct TlsMasterTest : ReplicaPair {
    std::string trust;
    void Configure() override {
        const std::string ssl = master.root.Path("ssl");
        mkdir(ssl.c_str(), 0700);
        std::string out;
        ASSERT_EQ(RunShell("Q9SSLDIR='" + ssl + "' '" + kit::DefaultServerProgram() + "' -r '" + master.root.Dir() +
                               "' -Gc 2>&1",
                           &out),
                  0)
            << out;
        masterEnv = {"Q9SSLDIR=" + ssl};
        masterProc.portPrefix = "ssl:";
        trust = replica.root.Write("trust", "");
        SetReplica("Q9TRUST", trust);
    }
    std::string Fingerprint() {
        std::string out;
        RunShell("Q9SSLDIR='" + master.root.Path("ssl") + "' '" + kit::DefaultServerProgram() + "' -r '" +
                     master.root.Dir() + "' -Gf 2>&1",
                 &out);
        const size_t at = out.find("Fingerprint: ");
        return at == std::string::npos ? "" : out.substr(at + 13, 59);
    }
};

TEST_F(TlsMasterTest, UntrustedMasterIsSentNothing) {
    StartServers();
    if (HasFatalFailure()) return;
    auto c = ToReplica();
    RunResult r = c->Run("user-counter", {{"deferredWait", ""}}, {"mycount", "5"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Texts(r), std::vector<std::string>{
                            "Replica (q9d) cannot forward your request; target failed SSL/trust verification."});
    EXPECT_EQ(master.Counter("mycount"), "0");
    EXPECT_EQ(master.Log().find("'user-counter'"), std::string::npos) << Logs();
    EXPECT_NE(replica.Log().find("is not in the trust file"), std::string::npos) << Logs();

    const std::string fp = Fingerprint();
    ASSERT_EQ(fp.size(), 59u) << fp;
    replica.root.Write("trust", "127.0.0.1:" + std::to_string(masterProc.Port()) + "\t" + fp + "\n");
    auto again = ToReplica();
    r = again->Run("user-counter", {{"deferredWait", ""}}, {"mycount", "5"});
    EXPECT_TRUE(r.HasMessage("Counter mycount set.")) << r.Describe() << Logs();
    EXPECT_EQ(master.Counter("mycount"), "5");
}

}   // namespace

namespace {

// The replica vouches for its hop with its service user's ticket for the
// master's address; a master that refuses it gets nothing more.
struct ServiceUserTest : ScriptedMasterTest {
    const std::string ticket = "0123456789ABCDEF0123456789ABCDEF";
    void Configure() override {
        SetReplica("serviceUser", "svc");
        SetReplica("Q9TICKETS",
                   replica.root.Write("tickets", "127.0.0.1:" + std::to_string(port) + "\tsvc\t" + ticket + "\n"));
    }
};

TEST_F(ServiceUserTest, RefusedHopIsAskedNothingFurther) {
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    peer.ExpectProtocol({{"replica", "44"}})
        .Expect("user-counter")
        .Send("client-Crypto", {{"token", "CHALLENGE1"}, {"serverAddress", addr}, {"confirm", "crypto"}})
        .Send("flush1", {{"himark", "0"}, {"fseq", "0"}, {"rseq", "0"}})   // as the gate waits for it
        .Expect("crypto", {{"svrname0", "svc"}, {"daddr0", addr}, {"caddr", "127.0.0.1"}})
        .Do([this, addr](ScriptedServer &s, std::string *why) {
            // What the hop proved: its user, its ticket's proof, the
            // challenge and where it connected.
            const WireMsg &m = s.Last();
            StrBuf proof, want;
            Error e;
            RpcCryptoInfo::TicketProof(StrRef(ticket.c_str()), StrRef("svc"), StrRef(""), proof, &e);
            MD5 md5;
            md5.Update(StrRef("svc"));
            md5.Update(proof);
            md5.Update(StrRef("CHALLENGE1"));
            md5.Update(StrRef(addr.c_str()));
            md5.Final(want);
            if (m.Get("dhash0") && *m.Get("dhash0") == want.Text()) return true;
            *why = "dhash0 is not the hop's proof";
            return false;
        })
        .Send("client-Message", Marshalled(3, "Service user authentication problem for intermediary."))
        .Release()
        .Expect("release2");
    peer.Start();

    auto c = ToReplica();
    c->cryptoToken = [](const WireMsg &) { return std::string("CLIENTPROOF"); };
    RunResult r = c->Run("user-counter", {}, {"mycount", "5"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.Find("client-Crypto"));
    EXPECT_EQ(Texts(r), std::vector<std::string>{"Service user authentication problem for intermediary."});
    c->End();
    EXPECT_TRUE(peer.Wait()) << peer.Why();
}

}   // namespace

namespace {

// The users a replica lists: the master's rows (db.user), its own rows
// (db.user.rp), or both with its own row of a user in place of the
// master's.
struct ReplicaUsersTest : ForwardTest {
    void Configure() override {
        for (AuthServer *s : {&master, &replica}) {
            s->PutUser("alice");
            s->PutUser("bob");
        }
        PutReplicaUser("bob", "Bob Here");
        PutReplicaUser("carol", "carol");
    }
};

std::vector<std::string> Listed(const RunResult &r) {
    std::vector<std::string> out;
    for (const auto &rec : r.records) out.push_back(rec.Value("User") + "/" + rec.Value("FullName"));
    return out;
}

TEST_F(ReplicaUsersTest, ListsMergeTheReplicasOwnRows) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> listed;
        const char *error;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {{}, {"alice/alice", "bob/Bob Here", "carol/carol"}, nullptr},
        {{"-c"}, {"alice/alice", "bob/bob"}, nullptr},
        {{"-r"}, {"bob/Bob Here", "carol/carol"}, nullptr},
        {{"-c", "-r"}, {}, "Users -c and -r may not be used together."},
        // clang-format on
    };
    for (const Case &c : cases) {
        auto cl = ToReplica();
        cl->SetVar("user", "alice");
        RunResult r = cl->Run("user-users", {{"tag", ""}}, c.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Listed(r), c.listed) << r.Describe();
        if (c.error) EXPECT_TRUE(r.HasMessage(c.error)) << r.AllText();
        else EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    }
    // The master has no rows of its own to tell apart.
    auto m = ToMaster();
    m->SetVar("user", "alice");
    RunResult r = m->Run("user-users", {{"tag", ""}}, {"-r"});
    EXPECT_TRUE(r.HasMessage("Users -c and -r only allowed on replica servers.")) << r.AllText();
}

}   // namespace

namespace {

// A replica that forwards logins: the gate's automatic login is asked of
// the master with a fresh request, and the master's refusal is the
// command's failure, told once.
struct LoginToMasterTest : ScriptedMasterTest {
    void Configure() override {
        SetReplica("rpl.forward.login", "1");
        replica.PutAuthUser("tester", "Secret123");
    }
};

TEST_F(LoginToMasterTest, AutomaticLoginRefusedThere) {
    peer.ExpectProtocol({{"ipaddr", "127.0.0.1"}, {"replica", "44"}, {"serverID", "r1"}})
        .Expect("user-login", {{"user", "tester"}, {"client", ""}, {"prog", "*"}, {"replicaMustPrompt", ""}})
        .Do([](ScriptedServer &s, std::string *why) {
            if (s.Last().Args().empty()) return true;
            *why = "the fresh request carries no arguments";
            return false;
        })
        .Send("client-Message", Marshalled(1, "Enter password: "))
        .Send("client-Message", Marshalled(3, "Password invalid."))
        .Release()
        .Expect("release2");
    peer.Start();
    auto c = ToReplica();
    c->SetVar("user", "tester");
    c->cryptoToken = [](const WireMsg &) { return std::string(32, 'A'); };
    RunResult r = c->Run("user-counters", {{"autoLogin", "yes"}});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
    int refusals = 0;
    for (const std::string &t : Texts(r)) refusals += t == "Password invalid.";
    EXPECT_EQ(refusals, 1) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Enter password: ")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Attempting login for user 'tester'")) << r.AllText();
    EXPECT_TRUE(peer.Wait()) << peer.Why();
}

}   // namespace

namespace {

// The master's journal position after a forwarded change: kept for a
// client that waits on its own, else this replica waits until its own
// journal got there (here it already has), or not at all when the master
// says so.
TEST_F(ScriptedMasterTest, JournalWaitOfTheMaster) {
    struct Case {
        const char *name;
        WireVars clientVars;
        WireVars wait;          // the master's "journalWait"; empty: none
        const char *deferred;   // "deferredWait" of the release, null: none
    };
    const std::vector<Case> cases = {
        // clang-format off
        {"deferred", {{"deferredWait", ""}}, {{"pos", "3/1200"}}, "3/1200"},
        {"deferred, the later position", {{"deferredWait", ""}}, {{"pos", "4/10"}}, "4/10"},
        {"reached already", {}, {{"pos", "0/0"}}, nullptr},
        {"not to be waited for", {}, {{"pos", "99/99"}, {"noWait", ""}}, nullptr},
        {"no position", {}, {{"other", "1"}}, nullptr},
        {"none", {}, {}, nullptr},
        // clang-format on
    };
    peer.ExpectProtocol();
    for (const Case &c : cases) {
        peer.Expect("user-counter");
        if (!c.wait.empty()) peer.Send("journalWait", c.wait);
        peer.Release();
    }
    peer.Expect("release2");
    peer.Start();
    auto cl = ToReplica();
    for (const Case &c : cases) {
        RunResult r = cl->Run("user-counter", c.clientVars, {"mycount", "5"});
        ASSERT_TRUE(r.Released()) << c.name << ": " << r.Describe();
        EXPECT_FALSE(r.Find("journalWait")) << c.name << ": the client is not told the master's position";
        const std::string *pos = r.Find("release")->Get("deferredWait");
        if (c.deferred) {
            ASSERT_TRUE(pos) << c.name;
            EXPECT_EQ(*pos, c.deferred) << c.name;
        } else {
            EXPECT_FALSE(pos) << c.name;
        }
    }
    cl->End();
    EXPECT_TRUE(peer.Wait()) << peer.Why();
}

}   // namespace

namespace {

// A directory user the replica does not know, on a server that creates
// such users at login.
void CreatesDirectoryUsers(ReplicaPair &p) {
    DmrLdap conf;
    conf.LDname.Set("dir");
    conf.LDhost.Set("127.0.0.1");
    conf.LDport = 1;   // never asked: the master decides
    conf.LDtype = LDB_SIMPLE;
    conf.LDscope = conf.LDgrpscope = 1;
    PutLdapRow(p.replica.root.Dir(), conf);
    p.SetReplica("auth.ldap.order.1", "dir");
    p.SetReplica("auth.default.method", "ldap");
    p.SetReplica("auth.ldap.userautocreate", "1");
}

struct NewUserTest : ScriptedMasterTest {
    void Configure() override { CreatesDirectoryUsers(*this); }
};

// The master logs the new user in first; once its row has come to the
// replica, the replica issues its own ticket and stays quiet about it.
TEST_F(NewUserTest, LoginOfANewUserGoesToTheMasterFirst) {
    peer.ExpectProtocol({{"replica", "44"}})
        .Expect("user-login", {{"user", "newbie"}, {"replicaMustPrompt", ""}})
        .Do([this](ScriptedServer &s, std::string *why) {
            if (!s.Last().Args().empty()) {
                *why = "a plain login has no arguments";
                return false;
            }
            // What the journal would bring: the master's new row.
            DmrUser u;
            u.USuser.Set("newbie");
            u.USemail.Set("newbie@example.com");
            u.USfullname.Set("New Bie");
            u.USauth = UA_LDAP;
            u.USupdate = u.USaccess = 1700000000;
            u.USticket.Set(GateServer::StoredPassword("newbie", "00112233445566778899AABBCCDDEEFF").c_str());
            u.USenddate = (int32_t)time(nullptr) + 3600;
            replica.PutUserRow(u);
            return true;
        })
        .Send("client-Message", Marshalled(1, "User newbie logged in."))
        .Release()
        .Expect("release2");
    peer.Start();
    auto c = ToReplica();
    c->SetVar("user", "newbie");
    int tickets = 0;
    c->SetHandler("client-SetPassword", [&](kit::TestClient &, const WireMsg &) {
        tickets++;
        return true;
    });
    RunResult r = c->Run("user-login");
    ASSERT_TRUE(r.Released()) << r.Describe() << Logs();
    EXPECT_EQ(Texts(r), std::vector<std::string>{"User newbie logged in."}) << r.Describe();
    EXPECT_FALSE(r.Find("client-Prompt")) << "the replica asks nothing itself";
    EXPECT_EQ(tickets, 1);
    ASSERT_EQ(ReplicaTickets().size(), 1u);
    EXPECT_EQ(std::string(ReplicaTickets()[0].UTuser.Text()), "newbie");
    c->End();
    EXPECT_TRUE(peer.Wait()) << peer.Why();
}

// A replica that does not forward makes no users.
struct PlainReplicaNewUserTest : ReplicaPair {
    const char *Services() override { return "replica"; }
    void Configure() override { CreatesDirectoryUsers(*this); }
};

TEST_F(PlainReplicaNewUserTest, LoginOfANewUserIsRefused) {
    StartServers();
    if (HasFatalFailure()) return;
    auto c = ToReplica();
    c->SetVar("user", "newbie");
    RunResult r = c->Run("user-login");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Texts(r), std::vector<std::string>{"Replica does not support this command."}) << r.Describe();
    EXPECT_TRUE(ReplicaUsers().empty());
    EXPECT_FALSE(master.HasUser("newbie"));
}

}   // namespace

namespace {

// A command on the replica of a client without a ticket that asked for
// automatic login: the login inside the command is the replica's and the
// master's, and the command then runs with the replica's ticket.
TEST_F(LoginForwardTest, AutomaticLoginInsideACommand) {
    auto c = ToReplica();
    c->SetVar("user", User);
    c->SetVar("autoLogin", "");
    std::vector<WireMsg> prompts;
    AnswerPrompts(
        *c, [](const WireMsg &m) -> std::optional<std::string> { return PasswordAnswer(m, User, Password); }, &prompts);
    std::map<std::string, std::string> tickets;
    c->SetHandler("client-SetPassword", [&](kit::TestClient &, const WireMsg &m) {
        tickets[*m.Get("serverAddress")] = RecoverTicket(m, Password);
        return true;
    });
    c->cryptoToken = [&](const WireMsg &m) {
        auto it = tickets.find(*m.Get("serverAddress"));
        return it == tickets.end() ? std::string("00") : TicketProof(*m.Get("token"), it->second);
    };
    RunResult r = c->Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe() << Logs();
    EXPECT_EQ(prompts.size(), 2u) << r.Describe();
    EXPECT_EQ(tickets.size(), 2u) << r.Describe();
    EXPECT_TRUE(r.HasMessage("upgrade = ")) << "the command ran: " << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 2) << r.Describe();
    EXPECT_EQ(master.Tickets(User).size(), 1u);
    EXPECT_EQ(ReplicaTickets().size(), 1u);
}

}   // namespace

namespace {

// Logging out on the replica logs out there and on the master: the client
// forgets both tickets, and neither server honours its ticket any more.
TEST_F(LoginForwardTest, LogoutEndsBothTickets) {
    auto c = ToReplica();
    c->SetVar("user", User);
    AnswerPrompts(*c, [](const WireMsg &m) -> std::optional<std::string> { return PasswordAnswer(m, User, Password); });
    std::map<std::string, std::string> tickets;
    std::vector<std::string> forgotten;
    c->SetHandler("client-SetPassword", [&](kit::TestClient &, const WireMsg &m) {
        if (*m.Get("data2") == "logout") forgotten.push_back(*m.Get("serverAddress"));
        else tickets[*m.Get("serverAddress")] = RecoverTicket(m, Password);
        return true;
    });
    c->cryptoToken = [&](const WireMsg &m) {
        auto it = tickets.find(*m.Get("serverAddress"));
        return it == tickets.end() ? std::string("00") : TicketProof(*m.Get("token"), it->second);
    };
    ASSERT_TRUE(c->Run("user-login").Released());
    ASSERT_EQ(tickets.size(), 2u);
    RunResult r = c->Run("user-logout");
    ASSERT_TRUE(r.Released()) << r.Describe() << Logs();
    const std::string replicaAddr = "127.0.0.1:" + std::to_string(replicaProc.Port());
    const std::string masterAddr = "127.0.0.1:" + std::to_string(masterProc.Port());
    EXPECT_EQ(forgotten, (std::vector<std::string>{replicaAddr, masterAddr})) << r.Describe();
    EXPECT_EQ(Texts(r), std::vector<std::string>{"User tester logged out."}) << r.Describe();
    for (const DmrTicket &t : ReplicaTickets()) EXPECT_TRUE(t.UTticket.IsEmpty());
    for (const DmrTicket &t : master.Tickets(User)) EXPECT_TRUE(t.UTticket.IsEmpty());

    auto after = Holding(ToReplica(), tickets);
    EXPECT_EQ(after->Run("user-counters").WorstSeverity(), 3);
}

}   // namespace

namespace {

// A submit through the replica is the master's; the files it carries are
// also kept in the replica's own archives, so the replica can serve them.
TEST_F(ForwardTest, SubmitThroughTheReplicaIsCachedThere) {
    ScratchDir ws("q9ws");
    auto m = ToMaster();
    m->SetWorkspace(ws.Dir());
    m->SetVar("client", "t-ws");
    m->QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
    ASSERT_TRUE(m->Run("user-client", {}, {"-i"}).HasMessage("Client t-ws saved."));

    auto c = ToReplica();
    c->SetWorkspace(ws.Dir());
    c->SetVar("client", "t-ws");
    ws.Write("a.txt", "line one\nline two\n");
    RunResult add = c->Run("user-add", {{"deferredWait", ""}}, {"a.txt"});
    ASSERT_LT(add.WorstSeverity(), 2) << add.Describe() << Logs();
    RunResult r = c->Run("user-submit", {{"deferredWait", ""}}, {"-d", "one"});
    ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.Describe() << Logs();
    EXPECT_TRUE(r.clientErrors.empty()) << r.Describe();

    for (const std::string &archive : {master.root.Path("depot/a.txt,v"), replica.root.Path("depot/a.txt,v")}) {
        std::string out;
        EXPECT_EQ(RunShell("co -q -p1.1 '" + archive + "' 2>&1", &out), 0) << archive << ": " << out;
        EXPECT_EQ(out, "line one\nline two\n") << archive;
    }

    // A client that names another archive in its answer caches nothing:
    // the replica keeps only what the master asked for.
    ws.Write("b.txt", "bee\n");
    ASSERT_LT(c->Run("user-add", {{"deferredWait", ""}}, {"b.txt"}).WorstSeverity(), 2);
    c->SetHandler("client-SendFile", [](kit::TestClient &cl, const WireMsg &msg) {
        WireMsg forged = msg;
        for (auto &v : forged.vars)
            if (v.first == "depotName") v.second = "depot/a.txt";
        return kit::TestClient::DefaultHandler("client-SendFile")(cl, forged);
    });
    r = c->Run("user-submit", {{"deferredWait", ""}}, {"-d", "two"});
    ASSERT_TRUE(r.HasMessage("Change 2 submitted.")) << r.Describe() << Logs();
    std::string out;
    EXPECT_EQ(RunShell("rlog '" + replica.root.Path("depot/a.txt,v") + "' 2>&1 | grep -c '^revision'", &out), 0);
    EXPECT_EQ(out, "1\n") << "the replica's a.txt archive is as it was";
    EXPECT_FALSE(PathExists(replica.root.Path("depot/b.txt,v")));
    EXPECT_TRUE(PathExists(master.root.Path("depot/b.txt,v")));
}

}   // namespace
