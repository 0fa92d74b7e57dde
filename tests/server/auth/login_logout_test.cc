// logout through the real q9d: this host's ticket, a named host, every
// host, and -2 for second-factor approvals.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/server/login_helper.h"

using namespace kit;

namespace {

const char User[] = "tester";
const char Password[] = "Secret123";
const char Secret[] = "0123456789ABCDEF0123456789ABCDEF";

DmrTicket Row(const std::string &host, bool ticket, int state) {
    DmrTicket t;
    t.UTuser.Set(User);
    t.UThost.Set(host.c_str());
    if (ticket) t.UTticket.Set(GateServer::StoredPassword(User, "00112233445566778899AABBCCDDEEFF").c_str());
    t.UTstate = state;
    t.UTupdate = 1700000000;
    return t;
}

// Logs in with the password: the ticket K, and the host this connection's
// tickets are kept under.
std::string LogIn(AuthServer &s, std::string *host) {
    auto c = s.Client(83);
    c->SetVar("user", User);
    std::vector<std::string> tickets;
    AnswerLogin(*c, User, Password, nullptr, &tickets);
    RunResult r = c->Run("user-login");
    EXPECT_EQ(tickets.size(), 1u) << r.Describe();
    std::vector<DmrTicket> rows = s.Tickets(User);
    EXPECT_EQ(rows.size(), 1u);
    if (host && !rows.empty()) *host = rows[0].UThost.Text();
    return tickets.empty() ? "" : tickets[0];
}

}   // namespace

TEST(Logout, Cases) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int auth;
        std::vector<std::string> messages;
        bool setPassword;
        bool ownCleared, elsewhereCleared, endCleared;
        int ownState, elsewhereState;   // afterwards
    } cases[] = {
        {"no options", {}, 0, {"User tester logged out."}, true, true, false, false, 0, 0x0102},
        {"-h with no row",
         {"-h", "nowhere"},
         0,
         {"No host specific tickets found for user tester and host nowhere.",
          "User tester logged out on host nowhere."},
         false,
         false,
         false,
         false,
         0x0102,
         0x0102},
        {"-h elsewhere",
         {"-h", "elsewhere"},
         0,
         {"User tester logged out on host elsewhere."},
         false,
         false,
         true,
         false,
         0x0102,
         0},
        {"-a", {"-a"}, 0, {"User tester logged out."}, true, false, false, true, 0x0102, 0x0102},
        {"-2 without second factor",
         {"-2"},
         0,
         {"User tester does not use second factor authentication.",
          "Second factor authentication has been reset for user tester."},
         false,
         false,
         false,
         false,
         0x0102,
         0x0102},
        {"-2",
         {"-2"},
         0x10,
         {"Second factor authentication has been reset for user tester."},
         false,
         false,
         false,
         false,
         0,
         0x0102},
        {"-a -2",
         {"-a", "-2"},
         0x10,
         {"Second factor authentication has been reset for user tester."},
         false,
         false,
         false,
         false,
         0,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        AuthServer s;
        s.PutAuthUser(User, Password);
        std::string own;
        std::string k = LogIn(s, &own);
        DmrTicket mine = s.OnlyTicket(User);
        mine.UTstate = 0x0102;
        s.PutTicketRow(mine);
        s.PutTicketRow(Row("elsewhere", true, 0x0102));
        DmrUser u;
        ASSERT_TRUE(s.User(User, &u));
        u.USauth = c.auth;
        s.PutUserRow(u);
        auto cl = s.TicketClient(User, k);
        RunResult r = cl->Run("user-logout", {}, c.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Texts(r), c.messages) << r.Describe();
        const WireMsg *sp = r.Find("client-SetPassword");
        EXPECT_EQ(sp != nullptr, c.setPassword);
        if (sp) {
            EXPECT_EQ(*sp->Get("data2"), "logout");
            EXPECT_EQ(*sp->Get("data"), "");
        }
        for (const DmrTicket &t : s.Tickets(User)) {
            bool isOwn = own == t.UThost.Text();
            EXPECT_EQ(t.UTticket.IsEmpty(), isOwn ? c.ownCleared : c.elsewhereCleared) << t.UThost.Text();
            EXPECT_EQ(t.UTstate, isOwn ? c.ownState : c.elsewhereState) << t.UThost.Text();
        }
        ASSERT_TRUE(s.User(User, &u));
        EXPECT_EQ(u.USenddate == 0, c.endCleared);
    }
}

// After logout the ticket no longer passes the gate.
TEST(Logout, EndsTheSession) {
    AuthServer s;
    s.PutAuthUser(User, Password);
    std::vector<std::string> tickets = {LogIn(s, nullptr)};
    auto d = s.TicketClient(User, tickets[0]);
    EXPECT_LT(d->Run("user-counters").WorstSeverity(), 3);
    RunResult r = d->Run("user-logout");
    EXPECT_TRUE(r.HasMessage("User tester logged out.")) << r.Describe();
    auto e = s.TicketClient(User, tickets[0]);
    r = e->Run("user-counters");
    EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
}

TEST(Logout, OtherUsersNeedSuper) {
    AuthServer s;
    s.PutAuthUser(User, Password, 0, 0, Secret);
    s.PutProtections({{User, "write", "//..."}});
    auto c = s.TicketClient(User, Md5Text(Secret));
    RunResult r = c->Run("user-logout", {}, {User});
    EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.Describe();
    r = c->Run("user-logout", {}, {"-a", "-h", "x", "y", "z"});
    EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
}
