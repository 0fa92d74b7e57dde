// login through the real q9d: the prompt each client level gets, the
// ticket the client recovers and proves on a second connection, wrong
// passwords and unknown users, the end dates of tickets, host-bound and
// all-host tickets, a super user's login of another user, status, single
// sign-on and external checks with /bin/sh triggers, and automatic login.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "server/auth/rhlogin.h"
#include "support/mangle.h"
#include "tests/server/login_helper.h"

using namespace kit;

namespace {

const char User[] = "tester";
const char Password[] = "Secret123";

bool IsHex32(const std::string &s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!isxdigit((unsigned char)c)) return false;
    return true;
}

// A login on a fresh connection; the ticket the client keeps.
std::string LogIn(AuthServer &s, const std::vector<std::string> &args = {}, int level = 83, RunResult *out = nullptr,
                  const std::string &password = Password) {
    auto c = s.Client(level);
    c->SetVar("user", User);
    std::vector<std::string> tickets;
    AnswerLogin(*c, User, password, nullptr, &tickets);
    RunResult r = c->Run("user-login", {}, args);
    EXPECT_TRUE(r.Released()) << r.Describe();
    if (out) *out = r;
    return tickets.empty() ? "" : tickets.back();
}

}   // namespace

// Each level's prompt, and the ticket it recovers works on a second
// connection at the same level.
TEST(Login, ClientLevels) {
    struct Case {
        int level;
        bool digestEmpty;
        bool truncate;
        bool enciphered;
    } cases[] = {{55, true, false, false}, {56, false, true, false}, {68, false, true, true}, {83, false, false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level));
        AuthServer s;
        s.PutAuthUser(User, Password);
        auto cl = s.Client(c.level);
        cl->SetVar("user", User);
        std::vector<WireMsg> prompts;
        std::vector<std::string> tickets;
        AnswerLogin(*cl, User, Password, &prompts, &tickets);
        RunResult r = cl->Run("user-login");
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
        ASSERT_EQ(prompts.size(), 1u) << r.Describe();
        const WireMsg &p = prompts[0];
        EXPECT_EQ(PromptText(p), "Enter password: ");
        ASSERT_TRUE(p.Get("digest"));
        EXPECT_EQ(p.Get("digest")->empty(), c.digestEmpty);
        if (!c.digestEmpty) { EXPECT_TRUE(IsHex32(*p.Get("digest"))); }
        EXPECT_EQ(p.Get("truncate") != nullptr, c.truncate);
        EXPECT_TRUE(p.Get("noecho"));
        EXPECT_EQ(*p.Get("confirm"), "dm-Login");
        EXPECT_EQ(*p.Get("state"), "24");
        EXPECT_FALSE(p.Get("mangle"));

        const WireMsg *sp = r.Find("client-SetPassword");
        ASSERT_TRUE(sp) << r.Describe();
        EXPECT_EQ(*sp->Get("data2"), "login");
        EXPECT_EQ(*sp->Get("user"), User);
        EXPECT_EQ(sp->Get("digest") != nullptr, c.enciphered);
        EXPECT_TRUE(r.HasMessage("User tester logged in.")) << r.Describe();
        ASSERT_EQ(tickets.size(), 1u);
        ASSERT_TRUE(IsHex32(tickets[0])) << tickets[0];
        if (c.enciphered) { EXPECT_NE(tickets[0], *sp->Get("data")) << "the wire never carries K itself"; }

        auto second = s.TicketClient(User, tickets[0], c.level);
        r = second->Run("user-counters");
        EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
        EXPECT_TRUE(r.Find("client-Crypto")) << "the ticket was asked for and proved";
        auto wrong = s.TicketClient(User, std::string(32, 'A'), c.level);
        r = wrong->Run("user-counters");
        EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
    }
}

// A wrong password and an unknown user are told the same; failures are
// counted and, past the threshold, slowed down.
TEST(Login, WrongPasswordsAndUnknownUsers) {
    AuthServer s;
    s.Set("serverlog.file.1", "auth.csv");
    s.PutAuthUser(User, Password);
    RunResult wrongPw, unknown;
    EXPECT_EQ(LogIn(s, {}, 83, &wrongPw, "NotIt123"), "");
    DmrUser u;
    ASSERT_TRUE(s.User(User, &u));
    EXPECT_EQ(u.USattempts, 1);
    EXPECT_TRUE(u.USticket.IsEmpty());

    auto c = s.Client(83);
    c->SetVar("user", "nobody");
    std::vector<WireMsg> prompts;
    AnswerLogin(*c, "nobody", "Whatever1", &prompts);
    unknown = c->Run("user-login");
    ASSERT_EQ(prompts.size(), 1u) << "an unknown user is prompted too: " << unknown.Describe();
    EXPECT_TRUE(IsHex32(*prompts[0].Get("digest")));
    EXPECT_EQ(Texts(wrongPw), Texts(unknown));
    EXPECT_EQ(Texts(unknown), std::vector<std::string>{"Password invalid."});
    EXPECT_FALSE(s.HasUser("nobody"));

    // Four failures with the threshold 3: the fifth attempt waits 2 seconds.
    u.USattempts = 4;
    s.PutUserRow(u);
    auto start = std::chrono::steady_clock::now();
    LogIn(s, {}, 83, &wrongPw, "NotIt123");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(2));
    ASSERT_TRUE(s.User(User, &u));
    EXPECT_EQ(u.USattempts, 5);
    // The right password resets the count.
    EXPECT_FALSE(LogIn(s).empty());
    ASSERT_TRUE(s.User(User, &u));
    EXPECT_EQ(u.USattempts, 0);

    // Each attempt is in the authentication log, the failures with why.
    std::string log = s.root.Read("auth.csv");
    std::vector<AuthEntry> auth = AuthEntries(log);
    ASSERT_EQ(auth.size(), 4u) << log;
    for (size_t i = 0; i < auth.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(auth[i].user, i == 1 ? "nobody" : User) << log;
        EXPECT_FALSE(auth[i].host.empty()) << log;
        EXPECT_EQ(auth[i].method, "passwd") << log;
        EXPECT_EQ(auth[i].result, i == 3 ? "success" : "fail") << log;
        EXPECT_EQ(auth[i].reason, i == 3 ? "" : "Password invalid.") << log;
    }
    EXPECT_EQ(log.find(Password), std::string::npos) << "no password in the log";
}

TEST(Login, EndDateArithmetic) {
    const int64_t now = 1800000000;
    struct Case {
        bool fresh;
        int64_t end, timeout, expect;
    } cases[] = {
        // clang-format off
        {true, 0, 43200, now + 43200},
        {false, now + 40000, 43200, now + 43200},
        {false, now + 10000, 43200, now + 24400},
        {false, now + 28799, 43200, now + 43199},
        {true, 0, 0, 0x7FFFFFFF},
        {false, now + 5, 0, 0x7FFFFFFF},
        {false, now + 10, 3, now + 3},
        // clang-format on
    };
    for (const auto &c : cases)
        EXPECT_EQ(TicketEndDate(c.fresh, c.end, now, c.timeout), c.expect) << c.end - now << " left of " << c.timeout;
}

// The end dates a login writes: a new ticket, an extension of a third,
// no end for an unlimited group.
TEST(Login, TicketEndDates) {
    const std::string secret = "00112233445566778899AABBCCDDEEFF";
    struct Case {
        const char *what;
        int64_t left;       // seconds left on the current ticket (0: none)
        int groupTimeout;   // 0: no group
        int64_t added;      // expected end - old end, or -1 for now + 43200, -2 no end
    } cases[] = {
        // clang-format off
        {"40000 s left: now + 43200", 40000, 0, -1},
        {"10000 s left: 14400 more", 10000, 0, 14400},
        {"no ticket: now + 43200", 0, 0, -1},
        {"unlimited group", 10000, -1, -2},
        // clang-format on
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        AuthServer s;
        s.PutAuthUser(User, Password, 0, 0, c.left ? secret : "");
        DmrUser u;
        ASSERT_TRUE(s.User(User, &u));
        if (c.left) {
            u.USenddate = (int32_t)(time(nullptr) + c.left);
            s.PutUserRow(u);
        }
        if (c.groupTimeout) s.PutGroupTimeout("forever", User, c.groupTimeout);
        const int64_t before = time(nullptr);
        std::string k = LogIn(s);
        const int64_t after = time(nullptr);
        ASSERT_FALSE(k.empty());
        DmrUser n;
        ASSERT_TRUE(s.User(User, &n));
        if (c.added == -1) {
            EXPECT_GE(n.USenddate, before + 43200);
            EXPECT_LE(n.USenddate, after + 43200);
        } else if (c.added == -2) {
            EXPECT_EQ(n.USenddate, 0x7FFFFFFF);
        } else {
            EXPECT_EQ(n.USenddate, u.USenddate + c.added);
        }
        // A valid ticket keeps its secret.
        if (c.left) { EXPECT_STREQ(n.USticket.Text(), u.USticket.Text()); }
    }
}

// -a: one ticket for every host; -h: one per host; a new user ticket ends
// the other hosts' tickets.
TEST(Login, HostsAndAllHosts) {
    AuthServer s;
    s.PutAuthUser(User, Password);
    std::string a1 = LogIn(s, {"-a"});
    std::string a2 = LogIn(s, {"-a"});
    EXPECT_EQ(a1, a2);
    std::string hA = LogIn(s, {"-h", "hostA"});
    std::string hB = LogIn(s, {"-h", "hostB"});
    EXPECT_NE(hA, hB);
    EXPECT_NE(hA, a1);
    EXPECT_EQ(s.Tickets(User).size(), 3u);   // the client's own address, A and B

    // After expiry the next login makes a new user ticket: the other
    // hosts' tickets end.
    DmrUser u;
    ASSERT_TRUE(s.User(User, &u));
    u.USenddate = (int32_t)time(nullptr) - 10;
    s.PutUserRow(u);
    std::string fresh = LogIn(s, {"-h", "hostA"});
    EXPECT_NE(fresh, hA);
    for (const DmrTicket &t : s.Tickets(User)) {
        if (std::string(t.UThost.Text()) == "hostA") {
            EXPECT_FALSE(t.UTticket.IsEmpty());
        } else EXPECT_TRUE(t.UTticket.IsEmpty()) << t.UThost.Text();
    }
}

TEST(Login, PrintAndOldClients) {
    AuthServer s;
    s.PutAuthUser(User, Password);
    RunResult r;
    LogIn(s, {"-p"}, 67, &r);
    EXPECT_FALSE(r.Find("client-SetPassword")) << r.Describe();
    ASSERT_EQ(r.messages.size(), 1u) << r.Describe();
    EXPECT_TRUE(IsHex32(r.messages[0].Text())) << r.Describe();
    LogIn(s, {"-p"}, 83, &r);
    const WireMsg *sp = r.Find("client-SetPassword");
    ASSERT_TRUE(sp) << r.Describe();
    EXPECT_TRUE(sp->Get("output"));
    EXPECT_FALSE(r.HasMessage("logged in."));
}

TEST(Login, Refusals) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *message;
        int type = 0;
        bool password = true;
        const char *security = nullptr;
    } cases[] = {
        // clang-format off
        {"-s with -p", {"-s", "-p"}, "Usage: login [ -s | -p ] [ -a | -h host ] [ -r remotespec ] [ username ]"},
        {"-a with -h", {"-a", "-h", "x"}, "Usage: login [ -s | -p ] [ -a | -h host ] [ -r remotespec ] [ username ]"},
        {"-r with a user", {"-r", "spec", "bob"}, "Usage: login -r remotespec [ -a ] [ -s | -p ]"},
        {"a service user for all hosts", {"-a"}, "Service user may not login to all hosts.", 1},
        {"no password", {}, "'login' not necessary, no password set for this user.", 0, false},
        {"no password at security 1", {}, "Password must be set before access can be granted.", 0, false, "1"},
        // clang-format on
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        AuthServer s;
        if (c.security) s.Set("security", c.security);
        s.PutAuthUser(User, c.password ? Password : "", 0, c.type);
        RunResult r;
        EXPECT_EQ(LogIn(s, c.args, 83, &r), "");
        EXPECT_TRUE(r.HasMessage(c.message)) << r.Describe();
    }
}

// A super user logs another user in without a prompt; others may not.
TEST(Login, SuperUserLogsInAnother) {
    AuthServer s;
    const std::string adminSecret = "FEDCBA9876543210FEDCBA9876543210";
    s.PutAuthUser("admin", "Admin1234", 0, 0, adminSecret);
    s.PutAuthUser(User, Password);
    s.PutAuthUser("other", "Other1234", 0, 0, "00112233445566778899AABBCCDDEEFF");
    s.PutProtections({{"admin", "super", "//..."}, {"other", "write", "//..."}, {User, "write", "//..."}});
    auto o = s.TicketClient("other", Md5Text("00112233445566778899AABBCCDDEEFF"));
    RunResult r = o->Run("user-login", {{"user", "other"}}, {User});
    EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.Describe();

    auto a = s.TicketClient("admin", Md5Text(adminSecret));
    std::vector<WireMsg> prompts;
    std::string k;
    a->SetHandler("client-SetPassword", [&](TestClient &, const WireMsg &m) {
        // Enciphered under what the admin's connection proved: its ticket.
        const std::string *data = m.Get("data");
        const std::string *digest = m.Get("digest");
        if (!data || !digest) return true;
        Mangle mg;
        StrBuf x, key(data->c_str());
        Error e;
        mg.DoIt(StrRef(digest->c_str()), StrRef(Md5Text(adminSecret).c_str()), x, 0, true, &e);
        Mangle::Xor(key, x, &e);
        k = key.Text();
        return true;
    });
    AnswerPrompts(
        *a, [](const WireMsg &) { return std::optional<std::string>(); }, &prompts);
    r = a->Run("user-login", {{"user", "admin"}}, {"-a", User});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(prompts.empty()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("User tester logged in.")) << r.Describe();
    ASSERT_FALSE(k.empty());
    auto t = s.TicketClient(User, k);
    r = t->Run("user-counters");
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
}

TEST(Login, Status) {
    AuthServer s;
    const std::string secret = "00112233445566778899AABBCCDDEEFF";
    s.PutAuthUser("admin", "Admin1234", 0, 0, "FEDCBA9876543210FEDCBA9876543210");
    s.PutAuthUser(User, Password, 0, 0, secret);
    s.PutProtections({{"admin", "super", "//..."}, {User, "write", "//..."}});
    DmrUser u;
    ASSERT_TRUE(s.User(User, &u));
    // 7530 s left reads 2 hours 5 minutes for the next minute.
    u.USenddate = (int32_t)(time(nullptr) + 7530);
    s.PutUserRow(u);
    DmrTicket unset;
    unset.UTuser.Set(User);
    unset.UThost.Set("elsewhere");
    s.PutTicketRow(unset);

    auto c = s.TicketClient(User, Md5Text(secret));
    RunResult r = c->Run("user-login", {}, {"-s"});
    EXPECT_EQ(Texts(r), std::vector<std::string>{"User tester ticket expires in 2 hours 5 minutes."}) << r.Describe();
    r = c->Run("user-login", {{"tag", ""}}, {"-s"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("AuthedBy"), "UnlockedTicket");
    int left = std::stoi(r.records[0].Value("TicketExpiration"));
    EXPECT_GT(left, 7400);
    EXPECT_LE(left, 7530);

    // Another user's status, as a super user sees it.
    auto a = s.TicketClient("admin", Md5Text("FEDCBA9876543210FEDCBA9876543210"));
    r = a->Run("user-login", {{"user", "admin"}}, {"-s", "-a", User});
    std::vector<std::string> t = Texts(r);
    ASSERT_EQ(t.size(), 2u) << r.Describe();
    EXPECT_EQ(t[0], "User tester ticket expires in 2 hours 5 minutes.");
    EXPECT_EQ(t[1], "User tester on host elsewhere: Ticket: Unset");
    r = a->Run("user-login", {{"user", "admin"}, {"tag", ""}}, {"-s", "-a", User});
    ASSERT_GE(r.records.size(), 2u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("TicketExpiration"), std::to_string(u.USenddate)) << "the stored end date";
    EXPECT_EQ(r.records[0].Value("Password"), "set");
    EXPECT_EQ(r.records[0].Value("PasswordStatus"), "valid");
    EXPECT_EQ(r.records[1].Value("Ticket"), "unset");

    u.USenddate = (int32_t)time(nullptr) - 5;
    s.PutUserRow(u);
    r = a->Run("user-login", {{"user", "admin"}}, {"-s", "-a", User});
    t = Texts(r);
    ASSERT_FALSE(t.empty()) << r.Describe();
    EXPECT_EQ(t[0], "User tester session has expired.");
}

// Single sign-on: the client's answer reaches auth-check-sso on its
// standard input; "unset" and "PASS" go on to the password prompt, which
// auth-check decides with the clear password on its standard input.
TEST(Login, SingleSignOnAndExternalChecks) {
    struct Case {
        const char *status;
        bool prompted;
    } cases[] = {{"pass", false}, {"unset", true}, {"PASS", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        AuthServer s;
        s.PutAuthUser(User, "");
        std::string sso = s.Script("sso.sh", "cat > '" + s.root.Path("sso-in") + "'\n");
        std::string check = s.Script("check.sh", "cat > '" + s.root.Path("check-in") + "'\n");
        std::string check2 = s.Script("check2.sh", "cat > '" + s.root.Path("check2-in") + "'\n");
        s.PutTriggers({{"sso", 9, "auth", sso}, {"ac", 8, "auth", check}, {"ac2", 8, "auth", check2}});
        auto cl = s.Client(83);
        cl->SetVar("user", User);
        std::vector<WireMsg> prompts;
        std::vector<std::string> tickets;
        AnswerLogin(*cl, User, "external pw", &prompts, &tickets);
        cl->SetHandler("client-SSO", [&](TestClient &t, const WireMsg &m) {
            return t.Answer(m, true, {{"status", c.status}, {"sso", "sso-token-42"}});
        });
        RunResult r = cl->Run("user-login");
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
        ASSERT_TRUE(r.Find("client-SSO")) << r.Describe();
        EXPECT_EQ(prompts.size(), c.prompted ? 1u : 0u) << r.Describe();
        ASSERT_EQ(tickets.size(), 1u) << r.Describe();
        if (c.prompted) {
            ASSERT_TRUE(prompts[0].Get("mangle"));
            EXPECT_FALSE(prompts[0].Get("digest"));
            EXPECT_EQ(s.root.Read("check-in"), "external pw\n");
            EXPECT_EQ(s.root.Read("check2-in"), "") << "only the first line reads the password";
            EXPECT_FALSE(PathExists(s.root.Path("sso-in")));
        } else {
            EXPECT_EQ(s.root.Read("sso-in"), "sso-token-42");
        }
        auto second = s.TicketClient(User, tickets[0]);
        r = second->Run("user-counters");
        EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    }
}

TEST(Login, ExternalCheckRefuses) {
    AuthServer s;
    s.Set("serverlog.file.1", "auth.csv");
    s.PutAuthUser(User, "");
    std::string check = s.Script("check.sh", "cat > /dev/null\necho 'not you'\nexit 1\n");
    s.PutTriggers({{"ac", 8, "auth", check}});
    RunResult r;
    EXPECT_EQ(LogIn(s, {}, 83, &r, "external pw"), "");
    EXPECT_TRUE(r.HasMessage("'ac' validation failed: not you")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Password invalid.")) << r.Describe();
    // The authentication log has the failed attempt.
    std::string log = s.root.Read("auth.csv");
    EXPECT_NE(log.find("tester"), std::string::npos) << log;
    EXPECT_NE(log.find("auth-check"), std::string::npos) << log;
    EXPECT_NE(log.find("fail"), std::string::npos) << log;
}

// Through an intermediary the log names the intermediary and, after a
// "/", the client it relays; with "log.originhost" 0 only the first.
TEST(Login, RelayedAttemptsNameTheOrigin) {
    for (const char *origin : {"1", "0"}) {
        SCOPED_TRACE(origin);
        AuthServer s;
        s.Set("serverlog.file.1", "all.csv");
        s.Set("log.originhost", origin);
        s.PutAuthUser(User, Password);
        auto c = s.Client(83);
        c->ProtocolVars().push_back({"ipaddr", "10.1.2.3"});
        c->SetVar("user", User);
        AnswerLogin(*c, User, "NotIt123");
        RunResult r = c->Run("user-login");
        EXPECT_TRUE(r.HasMessage("Password invalid.")) << r.Describe();
        std::string log = s.root.Read("all.csv");
        std::vector<AuthEntry> auth = AuthEntries(log);
        ASSERT_EQ(auth.size(), 1u) << log;
        const bool suffix = auth[0].host.size() > 9 && auth[0].host.substr(auth[0].host.size() - 9) == "/10.1.2.3";
        EXPECT_EQ(suffix, *origin == '1') << auth[0].host;
        // The command's own entries name the same.
        EXPECT_EQ(log.find(",user-login," + auth[0].host + ",") != std::string::npos, true) << log;
    }
}

// A command of a client without a ticket that asked for automatic login
// logs in within the command and goes on.
TEST(Login, AutoLogin) {
    AuthServer s;
    s.PutAuthUser(User, Password);
    auto c = s.Client(83);
    c->SetVar("user", User);
    c->SetVar("autoLogin", "");
    std::vector<WireMsg> prompts;
    std::vector<std::string> tickets;
    AnswerLogin(*c, User, Password, &prompts, &tickets);
    std::vector<std::string> keep;
    c->cryptoToken = [&](const WireMsg &m) {
        const std::string *token = m.Get("token");
        return tickets.empty() ? std::string("00") : TicketProof(token ? *token : "", tickets.back());
    };
    RunResult r = c->Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(prompts.size(), 1u) << r.Describe();
    EXPECT_EQ(tickets.size(), 1u);
    EXPECT_EQ(r.Count("client-Crypto"), 2) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 2) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Varnholt password (Q9PASSWD) invalid or unset.")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("upgrade = ")) << "the command ran: " << r.Describe();
    // Without asking for it the refusal stands.
    auto d = s.Client(83);
    d->SetVar("user", User);
    d->cryptoToken = [](const WireMsg &) { return std::string("00"); };
    r = d->Run("user-counters");
    EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
    EXPECT_FALSE(r.Find("client-Prompt"));
}
