// A master that checks every hop's service user: the replica vouches for
// its hop with the ticket its service user got from a login on the master,
// and a ticket the master never issued is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm/ident/dmusers.h"
#include "tests/server/replica_helper.h"

namespace {

using kit::RunResult;
using kit::TestClient;

const char User[] = "tester";
const char Password[] = "Secret123";
const char Service[] = "svc";
const char ServicePassword[] = "Service123";

struct HopTicketTest : ReplicaPair {
    void Configure() override {
        master.PutAuthUser(User, Password);
        master.PutAuthUser(Service, ServicePassword, 0, UT_SERVICE);
        replica.PutAuthUser(User, Password);
        SetReplica("serviceUser", Service);
        SetReplica("Q9TICKETS", replica.root.Write("tickets", ""));
    }

    std::string MasterAddr() { return "127.0.0.1:" + std::to_string(masterProc.Port()); }

    // The ticket a login on the master hands out.
    std::string LoginOnMaster(const std::string &user, const std::string &password,
                              const std::vector<std::string> &args = {}) {
        auto c = ToMaster();
        c->SetVar("user", user);
        std::vector<std::string> tickets;
        AnswerLogin(*c, user, password, nullptr, &tickets);
        RunResult r = c->Run("user-login", {}, args);
        EXPECT_LT(r.WorstSeverity(), 3) << r.Describe() << Logs();
        EXPECT_EQ(tickets.size(), 1u) << r.Describe();
        c->End();
        return tickets.empty() ? std::string() : tickets[0];
    }

    // A client of the replica that proves itself with its password, or to
    // the master with masterTicket when it has one; each proof bound to
    // the address it dialled, as a current client does.
    std::unique_ptr<TestClient> RelayClient(const std::string &masterTicket) {
        auto c = ToReplica();
        c->SetVar("user", User);
        const std::string dialled = "127.0.0.1:" + std::to_string(replicaProc.Port());
        const std::string masterAddr = MasterAddr();
        c->SetHandler("client-Crypto", [=](TestClient &t, const WireMsg &m) {
            const std::string *asking = m.Get("serverAddress");
            const std::string proof =
                !masterTicket.empty() && asking && *asking == masterAddr
                    ? TicketProof(*m.Get("token"), masterTicket)
                    : GateServer::Proof(*m.Get("token"), User, GateServer::StoredPassword(User, Password));
            return t.Send("crypto", {{"token", Md5Text(proof, dialled)}, {"daddr", dialled}});
        });
        return c;
    }

    // A relayed command with the master's var at value: the hop vouches
    // with the ticket its service user holds.
    void CheckHops(const char *var, const char *value) {
        master.Set(var, value);
        StartServers();
        if (HasFatalFailure()) return;
        // Strict passwords: the user proves itself to the master by ticket.
        const bool strictUser = std::string(var) == "security";
        const bool strictHop = std::string(value) == "5";
        const std::string userTicket = strictUser ? LoginOnMaster(User, Password) : std::string();
        enum Held { None, Issued, OtherHost, Forged };
        struct Case {
            const char *name;
            Held held;
            bool passes;
        } cases[] = {
            // clang-format off
            {"no ticket, none issued", None, !strictHop},
            {"ticket of another host", OtherHost, false},
            {"no ticket, one issued elsewhere", None, !strictHop},
            {"issued ticket", Issued, true},
            {"forged ticket", Forged, false},
            // clang-format on
        };
        int count = 0;
        for (const Case &c : cases) {
            std::string ticket;
            if (c.held == Issued) ticket = LoginOnMaster(Service, ServicePassword);
            if (c.held == OtherHost) ticket = LoginOnMaster(Service, ServicePassword, {"-h", "10.0.0.9"});
            if (c.held == Forged) ticket = std::string(32, 'A');
            if (c.held != None) { ASSERT_EQ(ticket.size(), 32u) << c.name; }
            replica.root.Write("tickets", c.held == None ? "" : MasterAddr() + "\t" + Service + "\t" + ticket + "\n");
            auto cl = RelayClient(userTicket);
            const std::string counter = std::to_string(++count);
            RunResult r = cl->Run("user-counter", {{"deferredWait", ""}}, {"mycount", counter});
            ASSERT_TRUE(r.Released()) << c.name << ": " << r.Describe() << Logs();
            if (c.passes) {
                EXPECT_LT(r.WorstSeverity(), 3) << c.name << ": " << r.Describe() << Logs();
                EXPECT_EQ(master.Counter("mycount"), counter) << c.name;
            } else {
                EXPECT_TRUE(r.HasMessage("Problem with TCP connections between client and server"))
                    << c.name << ": " << r.AllText();
                EXPECT_NE(master.Counter("mycount"), counter) << c.name;
            }
        }
    }
};

TEST_F(HopTicketTest, StrictRouteCheck) { CheckHops("net.mimcheck", "5"); }

TEST_F(HopTicketTest, StrictSecurityLevel) { CheckHops("security", "5"); }

// Below the checking levels a hop need not vouch, but one that does must
// prove a ticket the master issued.
TEST_F(HopTicketTest, DefaultRouteCheck) { CheckHops("net.mimcheck", "1"); }

}   // namespace
