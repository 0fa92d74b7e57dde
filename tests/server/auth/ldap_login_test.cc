// LDAP logins through the real q9d against a real slapd: users whose
// method is LDAP log in with their directory password, users are created
// at login under "auth.ldap.userautocreate", single sign-on is authorized
// by the directory, failures are counted and told alike, and every
// attempt is an "ldap" auth event. User names are values to the
// directory: "*)(uid=*" logs in as nobody.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm/ident/dmldap.h"
#include "dm/ident/dmusers.h"
#include "kit/serverproc.h"
#include "tests/server/ldap_helper.h"
#include "tests/server/login_helper.h"

using namespace kit;

namespace {

// A server whose logins go to the directory's configuration "dir".
void UseDirectory(AuthServer &s, const DmrLdap &conf) {
    PutLdapRow(s.root.Dir(), conf);
    s.Set("auth.ldap.order.1", conf.LDname.Text());
    s.Set("serverlog.file.1", "auth.csv");
}

struct Login {
    RunResult run;
    std::vector<WireMsg> prompts;
    std::string ticket;
};

Login LogIn(AuthServer &s, const std::string &user, const std::string &password,
            std::function<void(TestClient &)> setup = nullptr) {
    Login l;
    auto c = s.Client(83);
    c->SetVar("user", user);
    std::vector<std::string> tickets;
    AnswerLogin(*c, user, password, &l.prompts, &tickets);
    if (setup) setup(*c);
    l.run = c->Run("user-login");
    EXPECT_TRUE(l.run.Released()) << l.run.Describe();
    if (!tickets.empty()) l.ticket = tickets.back();
    return l;
}

}   // namespace

TEST(LdapLogin, DirectoryPasswordAndFailures) {
    START_SLAPD(d);
    AuthServer s;
    UseDirectory(s, d.Search("dir"));
    s.PutAuthUser("alice", "", UA_LDAP);
    s.PutAuthUser("bob", "", UA_LDAP);

    Login ok = LogIn(s, "alice", "alicepw");
    ASSERT_EQ(ok.prompts.size(), 1u) << ok.run.Describe();
    EXPECT_TRUE(ok.prompts[0].Get("mangle")) << "the directory needs the password itself";
    EXPECT_FALSE(ok.prompts[0].Get("digest"));
    EXPECT_TRUE(ok.run.HasMessage("User alice logged in.")) << ok.run.Describe();
    ASSERT_FALSE(ok.ticket.empty());
    auto second = s.TicketClient("alice", ok.ticket);
    RunResult r = second->Run("user-counters");
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();

    Login wrong = LogIn(s, "bob", "alicepw");
    EXPECT_EQ(Texts(wrong.run), std::vector<std::string>{"Authentication failed."}) << wrong.run.Describe();
    EXPECT_TRUE(wrong.ticket.empty());
    DmrUser u;
    ASSERT_TRUE(s.User("bob", &u));
    EXPECT_EQ(u.USattempts, 1);
    Login empty = LogIn(s, "bob", "");
    EXPECT_EQ(Texts(empty.run), Texts(wrong.run));
    ASSERT_TRUE(s.User("bob", &u));
    EXPECT_EQ(u.USattempts, 2);
    EXPECT_EQ(d.LogCount("BIND dn=\"uid=bob,ou=people,dc=example,dc=com\" method=128"), 1)
        << "the empty password never reached the directory: " << d.Log();

    // User names that are filter fragments log in as nobody: "*" is no
    // name at all, and the rest is a value to the directory (unescaped,
    // this filter would find alice and bind her with her password).
    Login star = LogIn(s, "*)(uid=*", "alicepw");
    EXPECT_TRUE(star.ticket.empty()) << star.run.Describe();
    const std::string injected = "nobody)(|(uid=alice";
    s.PutAuthUser(injected, "", UA_LDAP);
    Login evil = LogIn(s, injected, "alicepw");
    EXPECT_EQ(Texts(evil.run), std::vector<std::string>{"Authentication failed."}) << evil.run.Describe();
    EXPECT_TRUE(evil.ticket.empty());
    // A search's "nentries" line is logged after its answer.
    ASSERT_TRUE(d.Stop());
    EXPECT_EQ(d.LogCount("(uid=nobody\\29\\28|\\28uid=alice)"), 1) << d.Log();
    EXPECT_EQ(d.LogCount("nentries=1"), 2) << "only alice's and bob's searches found an entry: " << d.Log();

    std::vector<AuthEntry> auth = AuthEntries(s.root.Read("auth.csv"));
    std::vector<std::string> seen;
    for (const AuthEntry &a : auth) seen.push_back(a.user + " " + a.method + " " + a.result);
    EXPECT_EQ(seen, (std::vector<std::string>{"alice ldap success", "bob ldap fail", "bob ldap fail",
                                              "nobody)(|(uid=alice ldap fail"}))
        << s.root.Read("auth.csv");
    EXPECT_EQ(s.Log().find("alicepw"), std::string::npos);
}

// With LDAP as the default method and auto-creation on, a directory user
// unknown to the server is created at login, named and addressed from the
// directory; a user the directory refuses is not created.
TEST(LdapLogin, UsersCreatedAtLogin) {
    START_SLAPD(d);
    AuthServer s;
    DmrLdap conf = d.Search("dir");
    conf.LDoptions = LDO_GETATTRS | LDO_DOWNCASE;
    conf.LDattrname.Set("cn");
    conf.LDattremail.Set("mail");
    UseDirectory(s, conf);
    s.Set("auth.default.method", "ldap");
    s.Set("auth.ldap.userautocreate", "1");

    Login created = LogIn(s, "carol", "carolpw");
    EXPECT_FALSE(created.ticket.empty()) << created.run.Describe();
    DmrUser u;
    ASSERT_TRUE(s.User("carol", &u));
    EXPECT_EQ(u.USauth & UA_METHOD_MASK, UA_LDAP);
    EXPECT_STREQ(u.USfullname.Text(), "Carol King");
    EXPECT_STREQ(u.USemail.Text(), "carol@example.com");

    Login refused = LogIn(s, "zed", "zedpw");
    EXPECT_EQ(Texts(refused.run), std::vector<std::string>{"Authentication failed."}) << refused.run.Describe();
    EXPECT_FALSE(s.HasUser("zed"));

    // Without auto-creation an unknown user is refused like any other.
    s.Set("auth.ldap.userautocreate", "0");
    Login off = LogIn(s, "bob", "bobpw");
    EXPECT_TRUE(off.ticket.empty());
    EXPECT_FALSE(s.HasUser("bob"));
}

// Single sign-on accepted by the trigger is authorized by the directory
// (without a password); a user the directory does not know is refused.
TEST(LdapLogin, SingleSignOnAuthorizedByTheDirectory) {
    START_SLAPD(d);
    AuthServer s;
    UseDirectory(s, d.Search("dir"));
    s.PutAuthUser("alice", "", UA_LDAP);
    s.PutAuthUser("dave", "", UA_LDAP);
    std::string sso = s.Script("sso.sh", "cat > /dev/null\n");
    s.PutTriggers({{"sso", 9, "auth", sso}});
    auto sign = [&](TestClient &c) {
        c.SetHandler("client-SSO", [](TestClient &t, const WireMsg &m) {
            return t.Answer(m, true, {{"status", "pass"}, {"sso", "token"}});
        });
    };
    Login alice = LogIn(s, "alice", "unused", sign);
    EXPECT_TRUE(alice.prompts.empty()) << alice.run.Describe();
    EXPECT_FALSE(alice.ticket.empty()) << alice.run.Describe();
    Login dave = LogIn(s, "dave", "unused", sign);
    EXPECT_TRUE(dave.ticket.empty());
    EXPECT_TRUE(dave.run.HasMessage("Authentication failed.")) << dave.run.Describe();
    std::vector<AuthEntry> auth = AuthEntries(s.root.Read("auth.csv"));
    std::string methods;
    for (const AuthEntry &a : auth) methods += a.user + ":" + a.method + ":" + a.result + " ";
    EXPECT_NE(methods.find("alice:auth-check-sso-ldap-authorize:success"), std::string::npos) << methods;
    EXPECT_NE(methods.find("dave:auth-check-sso-ldap-authorize:fail"), std::string::npos) << methods;
}

// A login asks for a configuration in use first.
// Through an intermediary the event names it and, after a "/", the client
// it relays, as the local check's events do. An empty password is refused
// before any directory is asked, so none needs to run.
TEST(LdapLogin, RelayedAttemptNamesTheOrigin) {
    Slapd none;
    AuthServer s;
    UseDirectory(s, none.Search("dir"));
    s.Set("log.originhost", "1");
    s.PutAuthUser("bob", "", UA_LDAP);
    Login l = LogIn(s, "bob", "", [](TestClient &c) { c.ProtocolVars().push_back({"ipaddr", "10.1.2.3"}); });
    EXPECT_EQ(Texts(l.run), std::vector<std::string>{"Authentication failed."}) << l.run.Describe();
    std::vector<AuthEntry> auth = AuthEntries(s.root.Read("auth.csv"));
    ASSERT_EQ(auth.size(), 1u) << s.root.Read("auth.csv");
    EXPECT_EQ(auth[0].method, "ldap");
    const std::string &host = auth[0].host;
    EXPECT_TRUE(host.size() > 9 && host.compare(host.size() - 9, 9, "/10.1.2.3") == 0) << host;
}

TEST(LdapLogin, NeedsAConfigurationInUse) {
    AuthServer s;
    s.PutAuthUser("alice", "", UA_LDAP);
    s.Set("auth.ldap.order.1", "gone");
    Login l = LogIn(s, "alice", "x");
    EXPECT_EQ(Texts(l.run), std::vector<std::string>{"Cannot login until LDAP authentication is enabled."})
        << l.run.Describe();
}

// A running server counts its configurations at start-up; one removed
// since is not there when a login asks for it.
TEST(LdapLogin, ConfigurationRemovedFromARunningServer) {
    START_SLAPD(d);
    AuthServer s;
    UseDirectory(s, d.Search("dir"));
    s.PutAuthUser("admin", "Admin1234");
    s.PutAuthUser("alice", "", UA_LDAP);
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(s.root.Dir(), {"-L", s.root.Path("log")})) << srv.Why();
    auto connect = [&](const std::string &user) {
        auto c = std::make_unique<TestClient>();
        EXPECT_TRUE(c->Connect(srv.Port()));
        c->SetVar("user", user);
        return c;
    };
    auto in = connect("admin");
    std::vector<std::string> tickets;
    AnswerLogin(*in, "admin", "Admin1234", nullptr, &tickets);
    in->Run("user-login");
    ASSERT_EQ(tickets.size(), 1u);
    auto admin = connect("admin");
    const std::string ticket = tickets[0];
    admin->cryptoToken = [ticket](const WireMsg &m) {
        const std::string *token = m.Get("token");
        return TicketProof(token ? *token : "", ticket);
    };
    RunResult r = admin->Run("user-ldap", {}, {"-d", "dir"});
    EXPECT_TRUE(r.HasMessage("LDAP configuration dir deleted.")) << r.Describe();

    auto alice = connect("alice");
    AnswerLogin(*alice, "alice", "alicepw");
    r = alice->Run("user-login");
    EXPECT_EQ(Texts(r), std::vector<std::string>{"No LDAP configurations found."}) << r.Describe();
}

// Over StartTLS the server checks the directory's certificate by default:
// with the CA named by "auth.ldap.cafile" the login goes through, without
// it the directory is not trusted.
TEST(LdapLogin, StartTlsChecksTheCertificate) {
    START_SLAPD(d);
    AuthServer s;
    DmrLdap conf = d.Search("dir");
    conf.LDssl = 2;
    UseDirectory(s, conf);
    s.PutAuthUser("alice", "", UA_LDAP);
    Login untrusted = LogIn(s, "alice", "alicepw");
    EXPECT_TRUE(untrusted.ticket.empty()) << untrusted.run.Describe();
    s.Set("auth.ldap.cafile", d.CaFile());
    Login trusted = LogIn(s, "alice", "alicepw");
    EXPECT_FALSE(trusted.ticket.empty()) << trusted.run.Describe();
}
