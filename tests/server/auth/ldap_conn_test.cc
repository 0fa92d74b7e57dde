// The LDAP connection and authentication against a real slapd: the bind
// methods with slapd's log as the oracle, hard and soft failures, SASL
// realms, the TLS levels against ldapwhoami -ZZ, paged searches against
// ldapsearch's paging, escaping of user names, and the directory data.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "kit/errortext.h"
#include "kit/serverproc.h"
#include "server/auth/authldap.h"
#include "server/auth/ldapconn.h"
#include "server/frame/serversettings.h"
#include "tests/server/ldap_helper.h"

namespace {

LdapSettings Plain(int pageSize = 0) {
    LdapSettings s;
    s.tls.level = 2;
    s.timeout = 10;
    s.pageSize = pageSize;
    return s;
}

const std::string AliceDn = "uid=alice,ou=people,dc=example,dc=com";

int Check(AuthLdap &a, const DmrLdap &c, const std::string &user, const std::string *password, Error *e) {
    StrBuf pw(password ? StrRef(password->c_str()) : StrRef(""));
    return a.Check(c, StrRef(user.c_str()), password ? &pw : nullptr, e);
}

}   // namespace

// Each method's outcomes, with what slapd saw bound.
TEST(LdapAuth, BindTable) {
    START_SLAPD(d);
    struct Case {
        const char *what;
        DmrLdap conf;
        const char *user, *password;
        int result;
        const char *message;   // part of the error, or ""
    } cases[] = {
        {"simple", d.Simple(), "alice", "alicepw", AuthLdap::OK, ""},
        {"simple, wrong password: soft", d.Simple(), "alice", "nope", AuthLdap::SOFT,
         "Authentication as uid=alice,ou=people,dc=example,dc=com failed. Reason: Invalid credentials"},
        {"search", d.Search(), "bob", "bobpw", AuthLdap::OK, ""},
        {"search, wrong password: hard", d.Search(), "bob", "nope", AuthLdap::HARD, "Invalid credentials"},
        {"search, unknown user: soft", d.Search(), "zed", "zedpw", AuthLdap::SOFT,
         "User not found by LDAP search \"(&(objectClass=inetOrgPerson)(uid=zed))\" starting at "
         "ou=people,dc=example,dc=com"},
        {"sasl", d.Sasl(), "carol", "carolpw", AuthLdap::OK, ""},
        {"sasl, wrong password: soft", d.Sasl(), "carol", "nope", AuthLdap::SOFT,
         "Authentication as carol failed with realm example.com. Reason: Invalid credentials"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        AuthLdap a(Plain());
        Error e;
        std::string pw = c.password;
        EXPECT_EQ(Check(a, c.conf, c.user, &pw, &e), c.result) << ErrorText(e);
        if (*c.message) {
            EXPECT_NE(ErrorText(e).find(c.message), std::string::npos) << ErrorText(e);
        } else {
            EXPECT_FALSE(e.Test()) << ErrorText(e);
        }
    }
    // A SASL bind's success line is logged after its answer.
    ASSERT_TRUE(d.Stop());
    // Every bind sent ("method=128" is simple), and those that succeeded.
    EXPECT_EQ(d.LogCount("BIND dn=\"" + AliceDn + "\" method=128"), 2) << d.Log();
    EXPECT_EQ(d.LogCount("BIND dn=\"" + AliceDn + "\" mech=SIMPLE"), 1) << d.Log();
    // The search bound as the reader first, then as bob; not for zed.
    EXPECT_EQ(d.LogCount("BIND dn=\"cn=reader,dc=example,dc=com\" mech=SIMPLE"), 3) << d.Log();
    EXPECT_EQ(d.LogCount("BIND dn=\"uid=bob,ou=people,dc=example,dc=com\" method=128"), 2) << d.Log();
    EXPECT_EQ(d.LogCount("BIND dn=\"uid=bob,ou=people,dc=example,dc=com\" mech=SIMPLE"), 1) << d.Log();
    EXPECT_EQ(d.LogCount("BIND dn=\"uid=carol,ou=people,dc=example,dc=com\" mech=DIGEST-MD5"), 1) << d.Log();
}

// A hard failure ends the walk; a soft one goes on to the next
// configuration. Failures are told per configuration.
TEST(LdapAuth, CheckAllWalk) {
    START_SLAPD(d);
    DmrLdap simple = d.Simple("a"), search = d.Search("b"), sasl = d.Sasl("c");
    auto walk = [&](std::vector<DmrLdap> confs, const char *user, const char *password, std::string *failed) {
        DmLdapList list(std::move(confs));
        AuthLdap a(Plain());
        Error e;
        StrBuf pw(password);
        const DmrLdap *r = a.CheckAll(
            list, StrRef(user), &pw, [&](const DmrLdap &c, const Error &) { *failed += c.LDname.Text(); }, &e);
        return r ? std::string(r->LDname.Text()) : std::string("-");
    };
    std::string failed;
    EXPECT_EQ(walk({simple, search, sasl}, "carol", "carolpw", &failed), "a");
    EXPECT_EQ(failed, "");
    // bob's password is wrong for simple (soft); the search finds him and
    // refuses him (hard): sasl is never tried.
    EXPECT_EQ(walk({simple, search, sasl}, "bob", "carolpw", &failed), "-");
    EXPECT_EQ(failed, "ab");
    failed.clear();
    // An unknown user is soft for the search: on to sasl.
    EXPECT_EQ(walk({search, sasl}, "zed", "x", &failed), "-");
    EXPECT_EQ(failed, "bc");
}

// With realminusername the realm is taken out of the user name. (slapd
// offers one realm, example.com, and Cyrus's DIGEST-MD5 client then takes
// that one whatever realm is asked for.)
TEST(LdapAuth, SaslRealms) {
    START_SLAPD(d);
    struct Case {
        int options;
        const char *user, *password;
        int result;
        const char *message;
    } cases[] = {
        // clang-format off
        {0, "alice", "alicepw", AuthLdap::OK, ""},
        {LDO_REALM_IN_USER, "wrong.org\\alice", "alicepw", AuthLdap::OK, ""},
        {LDO_REALM_IN_USER, "alice@wrong.org", "alicepw", AuthLdap::OK, ""},
        {0, "example.com\\alice", "alicepw", AuthLdap::SOFT, ""},
        {0, "alice@example.com", "alicepw", AuthLdap::SOFT, ""},
        // clang-format on
        {LDO_REALM_IN_USER, "alice@wrong.org", "nope", AuthLdap::SOFT,
         "Authentication as alice failed with realm wrong.org. Reason: Invalid credentials"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        DmrLdap conf = d.Sasl();
        conf.LDoptions = c.options;
        AuthLdap a(Plain());
        Error e;
        std::string pw = c.password;
        EXPECT_EQ(Check(a, conf, c.user, &pw, &e), c.result) << ErrorText(e);
        if (*c.message) { EXPECT_EQ(ErrorText(e), c.message); }
    }
    // Without a realm the failure names the user alone.
    DmrLdap conf = d.Sasl();
    conf.LDrealm.Clear();
    AuthLdap a(Plain());
    Error e;
    std::string pw = "nope";
    EXPECT_EQ(Check(a, conf, "alice", &pw, &e), AuthLdap::SOFT);
    EXPECT_EQ(ErrorText(e), "Authentication as alice failed. Reason: Invalid credentials");
}

// A second check as the same identity binds again unless the password is
// the same one.
TEST(LdapAuth, RepeatedBindComparesPasswords) {
    START_SLAPD(d);
    for (const DmrLdap &conf : {d.Simple(), d.Sasl()}) {
        SCOPED_TRACE(conf.LDname.Text());
        AuthLdap a(Plain());
        Error e;
        std::string right = "alicepw", wrong = "guess";
        EXPECT_EQ(Check(a, conf, "alice", &right, &e), AuthLdap::OK) << ErrorText(e);
        LdapConn *first = a.Conn();
        EXPECT_EQ(Check(a, conf, "alice", &right, &e), AuthLdap::OK) << ErrorText(e);
        EXPECT_EQ(a.Conn(), first) << "the same settings reuse the connection";
        EXPECT_NE(Check(a, conf, "alice", &wrong, &e), AuthLdap::OK);
    }
    // The first right password bound, the second was no new bind, the
    // wrong one was sent and refused.
    ASSERT_TRUE(d.Stop());
    EXPECT_EQ(d.LogCount("BIND dn=\"" + AliceDn + "\" method=128"), 2) << d.Log();
    EXPECT_EQ(d.LogCount("err=49"), 2) << d.Log();
}

// User names are values: "*)(uid=*" matches no entry in a filter and
// names no entry in a DN; an empty password is never sent.
TEST(LdapAuth, UserNamesAreEscapedAndEmptyPasswordsRefused) {
    START_SLAPD(d);
    const std::string evil = "*)(uid=*";
    for (const DmrLdap &conf : {d.Simple(), d.Search()}) {
        SCOPED_TRACE(conf.LDname.Text());
        AuthLdap a(Plain());
        Error e;
        for (const char *pw : {"alicepw", "bobpw", "carolpw"}) {
            std::string p = pw;
            EXPECT_NE(Check(a, conf, evil, &p, &e), AuthLdap::OK) << ErrorText(e);
            e.Clear();
        }
        EXPECT_NE(Check(a, conf, evil, nullptr, &e), AuthLdap::OK);
        e.Clear();
        std::string empty;
        EXPECT_NE(Check(a, conf, "alice", &empty, &e), AuthLdap::OK);
        EXPECT_NE(ErrorText(e).find("Cannot attempt LDAP login with empty password."), std::string::npos)
            << ErrorText(e);
    }
    std::string out;
    d.Tool("ldapsearch", "-LLL -b ou=people,dc=example,dc=com '(uid=\\2a\\29\\28uid=\\2a)' dn", "", &out);
    EXPECT_EQ(out, "") << "the escaped filter matches nothing";
    ASSERT_TRUE(d.Stop());
    EXPECT_EQ(d.LogCount("SRCH base=\"ou=people,dc=example,dc=com\" scope=2 deref=0 "
                         "filter=\"(&(objectClass=inetOrgPerson)(uid=\\2A\\29\\28uid=\\2A))\""),
              4)
        << d.Log();
    EXPECT_EQ(d.LogCount("BIND dn=\"uid=alice"), 0) << "no bind with the empty password: " << d.Log();
    StrBuf escaped;
    LdapEscapeDn(StrRef(" #a,b+c\"d\\e<f>g;h=i "), escaped);
    EXPECT_EQ(std::string(escaped.Text()), "\\ #a\\,b\\+c\\\"d\\\\e\\<f\\>g\\;h\\=i\\ ");
    StrBuf f;
    LdapEscapeFilter(StrRef("a*(b)\\c", 7), f);
    EXPECT_EQ(std::string(f.Text()), "a\\2a\\28b\\29\\5cc");
}

// Authorization only (no password) finds the user; the group filter
// narrows who is accepted, after a password check as the user.
TEST(LdapAuth, AuthorizationAndGroups) {
    START_SLAPD(d);
    DmrLdap conf = d.Search();
    conf.LDgrpbasedn.Set("ou=groups,dc=example,dc=com");
    conf.LDgrpfilter.Set("(&(cn=devs)(memberUid=%user%))");
    struct Case {
        const char *user;
        const char *password;   // null: authorization only
        int result;
    } cases[] = {
        {"alice", nullptr, AuthLdap::OK}, {"carol", nullptr, AuthLdap::HARD},   {"zed", nullptr, AuthLdap::SOFT},
        {"bob", "bobpw", AuthLdap::OK},   {"carol", "carolpw", AuthLdap::HARD},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        AuthLdap a(Plain());
        Error e;
        std::string pw = c.password ? c.password : "";
        EXPECT_EQ(Check(a, conf, c.user, c.password ? &pw : nullptr, &e), c.result) << ErrorText(e);
        if (c.result == AuthLdap::HARD) {
            EXPECT_NE(ErrorText(e).find("No results were returned by the LDAP group search"), std::string::npos);
        }
    }
    DmrLdap none = d.Simple();
    AuthLdap a(Plain());
    Error e;
    EXPECT_EQ(Check(a, none, "alice", nullptr, &e), AuthLdap::SOFT);
    EXPECT_EQ(ErrorText(e), "User search details missing from LDAP configuration!");
}

// The three levels over ldaps:// and StartTLS, with ldapwhoami -ZZ as the
// reference: "localhost" is not the name the certificate gives.
TEST(LdapAuth, TlsLevels) {
    START_SLAPD(d);
    struct Case {
        int level;
        bool caFile;
        const char *host;
        bool ok;
        const char *reqcert;   // ldapwhoami's counterpart
    } cases[] = {
        // clang-format off
        {0, false, "localhost", true, "never"},   {1, false, "localhost", true, "allow"},
        {2, false, "127.0.0.1", false, "hard"},   {2, true, "localhost", false, "hard"},
        {2, true, "127.0.0.1", true, "hard"},     {1, true, "localhost", true, "allow"},
        // clang-format on
    };
    for (int enc : {LdapConn::SSL, LdapConn::TLS}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(enc == LdapConn::SSL ? "ldaps " : "starttls ") + std::to_string(c.level) + " " +
                         c.host + (c.caFile ? " with CA" : ""));
            LdapSettings s = Plain();
            s.tls.level = c.level;
            if (c.caFile) s.tls.caFile.Set(d.CaFile().c_str());
            DmrLdap conf = d.Simple();
            conf.LDhost.Set(c.host);
            conf.LDssl = enc;
            conf.LDport = enc == LdapConn::SSL ? d.SslPort() : d.Port();
            AuthLdap a(s);
            Error e;
            std::string pw = "alicepw";
            EXPECT_EQ(Check(a, conf, "alice", &pw, &e) == AuthLdap::OK, c.ok) << ErrorText(e);

            std::string env = std::string("LDAPTLS_REQCERT=") + c.reqcert +
                              (c.caFile ? " LDAPTLS_CACERT=" + d.CaFile() : std::string());
            std::string url = enc == LdapConn::SSL
                                  ? "ldaps://" + std::string(c.host) + ":" + std::to_string(d.SslPort())
                                  : "ldap://" + std::string(c.host) + ":" + std::to_string(d.Port());
            std::string out;
            const int rc = RunShell("LDAPCONF=/nonexistent " + env + " ldapwhoami -x " +
                                        (enc == LdapConn::TLS ? std::string("-ZZ ") : std::string()) + "-H " + url +
                                        " -D " + AliceDn + " -w alicepw 2>&1",
                                    &out);
            EXPECT_EQ(rc == 0, c.ok) << "ldapwhoami: " << out;
        }
    }
}

// With pages of one entry: three requests for three people, as slapd
// pages for ldapsearch; a DN is taken only when exactly one entry matches
// over all pages.
TEST(LdapAuth, PagedSearches) {
    START_SLAPD(d);
    std::string out;
    ASSERT_EQ(d.Tool("ldapsearch", "-E pr=1/noprompt -b ou=people,dc=example,dc=com '(objectClass=inetOrgPerson)' dn",
                     "", &out),
              0)
        << out;
    int pages = 0;
    for (size_t p = 0; (p = out.find("# with pagedResults control: size=1", p)) != std::string::npos; ++p) ++pages;
    EXPECT_EQ(pages, 3) << out;

    Error e;
    LdapSettings s = Plain(1);
    LdapConnSimple c(StrRef("127.0.0.1"), d.Port(), 0, 10, 1, s.tls, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(c.CountSearch(StrRef(Slapd::People), StrRef("(objectClass=inetOrgPerson)"), 2, &e), 3);
    EXPECT_EQ(c.Requests(), 3);
    StrBuf dn;
    EXPECT_FALSE(c.GetDN(StrRef(Slapd::People), StrRef("(|(uid=alice)(uid=bob))"), 2, dn, &e));
    EXPECT_TRUE(dn.IsEmpty()) << dn.Text();
    EXPECT_TRUE(c.GetDN(StrRef(Slapd::People), StrRef("(uid=bob)"), 2, dn, &e));
    EXPECT_STREQ(dn.Text(), "uid=bob,ou=people,dc=example,dc=com");
    EXPECT_FALSE(e.Test()) << ErrorText(e);

    // Synchronous: one request each, the same answers.
    LdapConnSimple one(StrRef("127.0.0.1"), d.Port(), 0, 10, 0, s.tls, &e);
    EXPECT_EQ(one.CountSearch(StrRef(Slapd::People), StrRef("(objectClass=inetOrgPerson)"), 2, &e), 3);
    EXPECT_FALSE(one.GetDN(StrRef(Slapd::People), StrRef("(|(uid=alice)(uid=bob))"), 2, dn, &e));
    EXPECT_EQ(one.Requests(), 2);
    // A bad filter is the library's failure, in the error.
    EXPECT_EQ(one.CountSearch(StrRef(Slapd::People), StrRef("(uid=alice"), 2, &e), 0);
    EXPECT_EQ(ErrorText(e), "LDAP search failed: Bad search filter");

    // A paged user check binds the one user found.
    AuthLdap a(s);
    e.Clear();
    std::string pw = "bobpw";
    EXPECT_EQ(Check(a, d.Search(), "bob", &pw, &e), AuthLdap::OK) << ErrorText(e);
}

// Ending one SASL connection leaves another one of the process working.
TEST(LdapAuth, SaslSurvivesAnotherConnectionsEnd) {
    START_SLAPD(d);
    Error e;
    LdapSettings s = Plain();
    auto first = std::make_unique<LdapConnSasl>(StrRef("127.0.0.1"), d.Port(), 0, 10, 0, s.tls, &e);
    LdapConnSasl second(StrRef("127.0.0.1"), d.Port(), 0, 10, 0, s.tls, &e);
    first->realm.Set("example.com");
    second.realm.Set("example.com");
    EXPECT_EQ(first->Bind(StrRef("alice"), StrRef("alicepw"), &e), 0) << ErrorText(e);
    first.reset();
    EXPECT_EQ(second.Bind(StrRef("bob"), StrRef("bobpw"), &e), 0) << ErrorText(e);
    LdapConnSasl third(StrRef("127.0.0.1"), d.Port(), 0, 10, 0, s.tls, &e);
    third.realm.Set("example.com");
    EXPECT_EQ(third.Bind(StrRef("carol"), StrRef("carolpw"), &e), 0) << ErrorText(e);
}

// Attribute templates, the attributes after a login, the users of a
// configuration and the members of a group.
TEST(LdapAuth, UserAndGroupData) {
    START_SLAPD(d);
    struct T {
        const char *in, *out, *names;
    } templates[] = {
        // clang-format off
        {"  cn ", "%cn%", "cn"},
        {"givenName sn", "%givenName% %sn%", "givenName,sn"},
        {"%givenName%-%%-%sn%", "%givenName%-%-%sn%", "givenName,sn"},
        {"", "", ""},
        // clang-format on
    };
    for (const auto &t : templates) {
        StrBuf tmpl(t.in);
        StrBufDict names;
        AuthLdap::ParseAttributeTemplate(tmpl, names);
        EXPECT_STREQ(tmpl.Text(), t.out);
        std::string got;
        for (int i = 0; i < names.GetCount(); i++) got += (i ? "," : "") + std::string(names.NameAt(i).Text());
        EXPECT_EQ(got, t.names);
    }

    DmrLdap conf = d.Search();
    conf.LDattrname.Set("givenName sn");
    conf.LDattremail.Set("Mail");
    conf.LDattruid.Set("uid");
    AuthLdap a(Plain());
    Error e;
    StrBuf name, email;
    EXPECT_EQ(a.GetUserAttributes(conf, StrRef("alice"), StrRef("alicepw"), name, email, &e), 0) << ErrorText(e);
    EXPECT_STREQ(name.Text(), "Alice Smith");
    EXPECT_STREQ(email.Text(), "alice@example.com");
    // bob has no mail and no given name.
    EXPECT_EQ(a.GetUserAttributes(conf, StrRef("bob"), StrRef("bobpw"), name, email, &e), 0) << ErrorText(e);
    EXPECT_STREQ(name.Text(), "Jones");
    EXPECT_STREQ(email.Text(), "");

    conf.LDattrname.Set("cn");
    conf.LDoptions = LDO_DOWNCASE;
    ASSERT_EQ(d.Add("dn: uid=DAVE,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\nuid: DAVE\ncn: Dave\n"
                    "sn: D\n\ndn: cn=nouid,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\ncn: nouid\n"
                    "sn: N\n"),
              0);
    StrBufDict users;
    const int n = a.GetUsers(conf, users, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // In the directory's order; the entry without a uid takes no number.
    std::set<std::string> listed;
    for (int i = 0; i < n; i++)
        listed.insert(std::string(users.GetVar("user", i)->Text()) + "/" + users.GetVar("name", i)->Text() + "/" +
                      (users.GetVar("email", i) ? users.GetVar("email", i)->Text() : "-"));
    EXPECT_EQ(n, 4);
    EXPECT_EQ(listed, (std::set<std::string>{"alice/Alice Smith/alice@example.com", "bob/Bob Jones/-",
                                             "carol/Carol King/carol@example.com", "dave/Dave/-"}));

    StrArray members;
    DmrLdap g = d.Search();
    g.LDgrpbasedn.Set("ou=groups,dc=example,dc=com");
    EXPECT_EQ(a.GroupMembers(g, members, StrRef("(cn=devs)"), StrRef("memberuid"), &e), 2) << ErrorText(e);
    EXPECT_STREQ(members.Get(0)->Text(), "alice");
    EXPECT_STREQ(members.Get(1)->Text(), "bob");
    StrBuf tmpl("cn");
    EXPECT_EQ(a.GetDNAttribute(g, StrRef("uid=carol,ou=people,dc=example,dc=com"), tmpl, &e), 0);
    EXPECT_STREQ(tmpl.Text(), "Carol King");
    StrBuf none("nosuchattr");
    EXPECT_EQ(a.GetDNAttribute(g, StrRef("uid=carol,ou=people,dc=example,dc=com"), none, &e), 1);
    EXPECT_EQ(ErrorText(e), "None of the specified attributes were found!");
}

// GnuTLS takes priority strings, OpenSSL cipher lists with the weak
// suites excluded.
TEST(LdapAuth, CipherStrings) {
    StrBuf out;
    LdapCipherString("OpenSSL", StrRef(""), out);
    EXPECT_STREQ(out.Text(), "DEFAULT:!MEDIUM:!LOW:!EXPORT:!SEED:!aNULL:!eNULL:!NULL:!RC4");
    LdapCipherString("OpenSSL", StrRef("HIGH"), out);
    EXPECT_STREQ(out.Text(), "HIGH:!MEDIUM:!LOW:!EXPORT:!SEED:!aNULL:!eNULL:!NULL:!RC4");
    LdapCipherString("GnuTLS", StrRef(""), out);
    EXPECT_STREQ(out.Text(), "NORMAL");
    LdapCipherString("GnuTLS", StrRef("SECURE256"), out);
    EXPECT_STREQ(out.Text(), "SECURE256");
    EXPECT_TRUE(!strcmp(LdapTlsPackage(), "GnuTLS") || !strcmp(LdapTlsPackage(), "OpenSSL")) << LdapTlsPackage();
}

// A configuration moved from an old file whose SearchPasswdCrypt holds
// the search password binds as the search identity.
TEST(LdapAuth, OldConfigurationFileBinds) {
    START_SLAPD(d);
    ScratchDir dir("q9ldapfile");
    StrBuf crypt;
    Error e;
    DmLdapScramblePassword(StrRef("corp"), StrRef(Slapd::ReaderPassword), crypt, &e);
    const std::string path =
        dir.Write("corp.q9s",
                  "Name:\tcorp\nHost:\t127.0.0.1\nPort:\t" + std::to_string(d.Port()) +
                      "\nEncryption:\tnone\nBindMethod:\tsearch\nSearchBaseDN:\tou=people,dc=example,dc=com\n"
                      "SearchFilter:\t(uid=%user%)\nSearchScope:\tsubtree\nSearchBindDN:\tcn=reader,dc=example,dc=com\n"
                      "SearchPasswdCrypt:\t" +
                      std::string(crypt.Text()) + "\n");
    DmrLdap conf;
    ASSERT_TRUE(DmLdapConfLoad(StrRef(path.c_str()), StrRef("corp"), conf, &e)) << ErrorText(e);
    AuthLdap a(Plain());
    std::string pw = "bobpw";
    EXPECT_EQ(Check(a, conf, "bob", &pw, &e), AuthLdap::OK) << ErrorText(e);
    ASSERT_TRUE(d.Stop());
    EXPECT_EQ(d.LogCount("BIND dn=\"cn=reader,dc=example,dc=com\" mech=SIMPLE"), 1) << d.Log();
}

// The certificate is checked unless a lower level is set; a timeout of 0
// means none; a server that does not answer is a bind failure, not a hang.
TEST(LdapAuth, SettingsAndUnreachableServers) {
    ServerSettings server;
    LdapSettings s(&server);
    EXPECT_EQ(s.tls.level, 2);
    EXPECT_EQ(s.timeout, 30);
    EXPECT_EQ(s.pageSize, 0);

    START_SLAPD(d);
    Error e;
    LdapConnSimple untimed(StrRef("127.0.0.1"), d.Port(), 0, 0, 0, Plain().tls, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(untimed.Bind(StrRef(AliceDn.c_str()), StrRef("alicepw"), &e), 0) << ErrorText(e);
    EXPECT_EQ(untimed.CountSearch(StrRef(Slapd::People), StrRef("(uid=*)"), 2, &e), 3) << ErrorText(e);

    DmrLdap gone = d.Simple();
    kit::ClosedPort closed;
    gone.LDport = closed.Port();
    AuthLdap a(Plain());
    std::string pw = "alicepw";
    EXPECT_EQ(Check(a, gone, "alice", &pw, &e), AuthLdap::SOFT);
    EXPECT_NE(ErrorText(e).find("Can't contact LDAP server"), std::string::npos) << ErrorText(e);
}
