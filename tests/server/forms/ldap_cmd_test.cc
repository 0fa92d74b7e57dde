// "ldap" and "ldaps" through the real q9d: the LDAP configuration form
// (its defaults, the masked search password, validation, deletion), the
// listing, the usage errors, and tests against a real slapd with the
// password prompt answered by "dm-LdapCheck".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm/ident/dmldap.h"
#include "kit/errortext.h"
#include "tests/server/ldap_helper.h"
#include "tests/server/login_helper.h"

using namespace kit;

namespace {

const char Admin[] = "admin";

// Each test gets its own server holding one super user. The password stored in SetUp is repeated
// as a literal wherever a test logs in, so all of those places must change together.
struct LdapCmd : ::testing::Test {
    AuthServer s;
    void SetUp() override { s.PutAuthUser(Admin, "Admin1234"); }

    // A command as the super user; prompts answered with the password.
    RunResult Run(const std::vector<std::string> &args, const char *func = "user-ldap",
                  const std::string &password = "", std::vector<WireMsg> *prompts = nullptr,
                  const std::string &form = "") {
        // A fresh client for every command keeps a queued form or a prompt handler from leaking
        // into the next one. It logs in with the password, so Run is usable only while no
        // auth.ldap.order variable is set.
        auto c = s.LoggedClient(Admin, "Admin1234");
        if (!form.empty()) c->QueueForm(form);
        AnswerPrompts(
            *c,
            [&](const WireMsg &m) -> std::optional<std::string> {
                // The answer is built from the prompt's own mangle and user values. Both are
                // dereferenced unchecked, so any prompt answered here must carry them.
                return ScrambleForPrompt(password, *m.Get("mangle"), *m.Get("user"));
            },
            prompts);
        RunResult r = c->Run(func, {}, args);
        // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a
        // function returning void.
        EXPECT_TRUE(r.Released()) << r.Describe();
        return r;
    }
    std::string Form(const std::string &name) {
        // With -o the server sends the form back without saving it, so asking for an unknown name
        // yields the defaults and leaves no row behind.
        RunResult r = Run({"-o", name});
        return r.forms.empty() ? "" : r.forms[0];
    }
};

// Returns the text after "name:" on the same line, without leading blanks. The newline in the
// search anchors the name to the start of a line, so "SearchScope" does not match inside
// "GroupSearchScope". For the same reason a field on the very first line of the form is not found.
std::string Field(const std::string &form, const std::string &name) {
    size_t p = form.find("\n" + name + ":");
    if (p == std::string::npos) return "<none>";
    // Skips the newline, the name and the colon: for "Host" that is 4 + 2 = 6 characters.
    p += name.size() + 2;
    size_t end = form.find('\n', p);
    // On a last line without a newline, end is npos and the length is huge; substr cuts it at the
    // end of the form.
    std::string v = form.substr(p, end - p);
    while (!v.empty() && (v[0] == '\t' || v[0] == ' ')) v.erase(0, 1);
    return v;
}

// A complete search configuration that saves as it stands. It ends in a newline so a test can
// append a SearchPasswd line, and it names downcase both ways to show which word counts.
const char BaseForm[] =
    "Name: corp\nHost: ldap.example.com\nPort: 636\nEncryption: ssl\nBindMethod: search\n"
    "Options: downcase nodowncase getattrs\nSearchBaseDN: ou=people,dc=example,dc=com\n"
    "SearchFilter: (uid=%user%)\nSearchScope: children\nSearchBindDN: cn=reader,dc=example,dc=com\n";

}   // namespace

// A new configuration's defaults, the masked password, and the rules of
// the password field.
TEST_F(LdapCmd, FormDefaultsAndPassword) {
    std::string f = Form("corp");
    EXPECT_EQ(Field(f, "Host"), "localhost");
    EXPECT_EQ(Field(f, "Port"), "389");
    EXPECT_EQ(Field(f, "Encryption"), "tls");
    EXPECT_EQ(Field(f, "BindMethod"), "simple");
    EXPECT_EQ(Field(f, "SearchScope"), "subtree");
    EXPECT_EQ(Field(f, "GroupSearchScope"), "subtree");
    EXPECT_EQ(Field(f, "Options"), "nodowncase nogetattrs norealminusername");
    EXPECT_EQ(Field(f, "SearchPasswd"), "<none>");
    EXPECT_NE(f.find("# A Varnholt Ldap Configuration Specification."), std::string::npos) << f;

    RunResult r = Run({"-i"}, "user-ldap", "", nullptr, std::string(BaseForm) + "SearchPasswd: \"s3cret\"\n");
    EXPECT_TRUE(r.HasMessage("LDAP configuration corp saved.")) << r.Describe();
    DmrLdap row;
    // The row is read straight from the database because the form would only show the mask.
    ASSERT_TRUE(GetLdapRow(s.root.Dir(), "corp", &row));
    StrBuf clear;
    EXPECT_TRUE(DmLdapUnscramblePassword(row.LDname, row.LDbindpass, clear));
    EXPECT_STREQ(clear.Text(), "s3cret") << "stored without its quotes";
    // "downcase nodowncase getattrs" leaves the downcase bit set. Comparing the whole value also
    // proves that no other option bit was switched on.
    EXPECT_EQ(row.LDoptions, LDO_DOWNCASE | LDO_GETATTRS) << "the first word of a bit wins";
    EXPECT_EQ(row.LDscope, 2);
    EXPECT_EQ(s.Journal().find("s3cret"), std::string::npos);

    f = Form("corp");
    EXPECT_EQ(Field(f, "SearchPasswd"), "******");
    EXPECT_EQ(Field(f, "Options"), "downcase getattrs norealminusername");
    // Sends the form back exactly as received, mask included. The server has to take the asterisks
    // as "keep the stored password"; otherwise every edit of another field would replace it with
    // the mask.
    r = Run({"-i"}, "user-ldap", "", nullptr, f);
    EXPECT_TRUE(r.HasMessage("LDAP configuration corp not changed.")) << r.Describe();
    DmrLdap again;
    ASSERT_TRUE(GetLdapRow(s.root.Dir(), "corp", &again));
    // Compares the stored text, not the clear password, so a row rewritten with the same password
    // in another scrambled form would also be noticed.
    EXPECT_EQ(again.LDbindpass, row.LDbindpass);

    // A password that only begins with a quote keeps it; no line clears it.
    r = Run({"-i"}, "user-ldap", "", nullptr, std::string(BaseForm) + "SearchPasswd: \"half\n");
    ASSERT_TRUE(GetLdapRow(s.root.Dir(), "corp", &row));
    EXPECT_TRUE(DmLdapUnscramblePassword(row.LDname, row.LDbindpass, clear));
    // Quotes come off only as a pair: "s3cret" in quotes lost both above, while this value has no
    // closing quote and keeps its first one.
    EXPECT_STREQ(clear.Text(), "\"half");
    // BaseForm has no SearchPasswd line, which differs from sending the mask: the mask keeps the
    // password, a missing line removes it.
    r = Run({"-i"}, "user-ldap", "", nullptr, BaseForm);
    ASSERT_TRUE(GetLdapRow(s.root.Dir(), "corp", &row));
    EXPECT_TRUE(row.LDbindpass.IsEmpty());
}

// Edited through "client-EditData" and "dm-UpdateLdapSpec".
TEST_F(LdapCmd, FormEdit) {
    auto c = s.LoggedClient(Admin, "Admin1234");
    // Stands in for the user's editor: it gets the form the server sent and returns the edited
    // text. The new form defaults to BindMethod simple, which is refused without a SimplePattern,
    // so this line is what makes the save possible.
    c->editor = [](const std::string &form) -> std::optional<std::string> {
        std::string f = form;
        // The leading newline guarantees that the field starts a line of its own, whatever the
        // form ends with.
        f += "\nSimplePattern:\tuid=%user%,dc=example,dc=com\n";
        return f;
    };
    RunResult r = c->Run("user-ldap", {}, {"edited"});
    EXPECT_TRUE(r.HasMessage("LDAP configuration edited saved.")) << r.Describe();
    EXPECT_TRUE(r.Find("client-EditData")) << r.Describe();
    DmrLdap row;
    ASSERT_TRUE(GetLdapRow(s.root.Dir(), "edited", &row));
    EXPECT_STREQ(row.LDpattern.Text(), "uid=%user%,dc=example,dc=com");
    // 2 is the stored value for the default "tls", which the edit left alone.
    EXPECT_EQ(row.LDssl, 2);
}

TEST_F(LdapCmd, FormValidationAndDelete) {
    // Each form breaks one rule. The cases not about the bind method use sasl, which needs neither
    // SimplePattern nor SearchBaseDN, so no other complaint gets in the way.
    struct Case {
        const char *form;
        const char *message;
    } cases[] = {
        {"Name: a\nHost: h\nPort: 389\nEncryption: none\nBindMethod: simple\n",
         "Bind type 'simple' requires SimplePattern to be set."},
        {"Name: a\nHost: h\nPort: 389\nEncryption: none\nBindMethod: search\n",
         "Bind type 'search' requires SearchBaseDN to be set."},
        {"Name: a\nHost: h\nPort: 389\nEncryption: none\nBindMethod: search\nSearchBaseDN: dc=x\n",
         "Bind type 'search' requires SearchFilter to be set."},
        {"Name: a\nHost: h\nPort: 389\nEncryption: none\nBindMethod: sasl\nGroupSearchFilter: (cn=x)\n",
         "GroupSearchFilter requires SearchBaseDN or GroupBaseDN to be set."},
        {"Name: a\nHost: h\nPort: 70000\nEncryption: none\nBindMethod: sasl\n",
         "Port numbers must be in the range 1 to 65535."},
        {"Name: a\nHost: h\nPort: 389\nEncryption: rot13\nBindMethod: sasl\n", "rot13"},
        {"Name: a\nHost: h\nPort: 389\nEncryption: none\nBindMethod: sasl\nOptions: upcase\n",
         "Invalid option 'upcase' in ldap option field."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        RunResult r = Run({"-i"}, "user-ldap", "", nullptr, c.form);
        EXPECT_TRUE(r.HasMessage(c.message)) << r.Describe();
        DmrLdap row;
        // All cases share the name "a", so a single refused form that was stored would show up
        // here.
        EXPECT_FALSE(GetLdapRow(s.root.Dir(), "a", &row));
    }
    // The same sasl form without a mistake is accepted, which shows that the refusals above came
    // from the one changed field.
    RunResult r =
        Run({"-i"}, "user-ldap", "", nullptr, "Name: a\nHost: h\nPort: 389\nEncryption: none\nBindMethod: sasl\n");
    EXPECT_TRUE(r.HasMessage("LDAP configuration a saved.")) << r.Describe();
    r = Run({"-d", "a"});
    EXPECT_TRUE(r.HasMessage("LDAP configuration a deleted.")) << r.Describe();
    r = Run({"-d", "a"});
    EXPECT_TRUE(r.HasMessage("LDAP configuration 'a' doesn't exist.")) << r.Describe();
    // Plain -o would answer an unknown name with a default form; --exists turns that into an
    // error.
    r = Run({"-o", "--exists", "a"});
    EXPECT_TRUE(r.HasMessage("LDAP configuration a does not exist.")) << r.Describe();
}

TEST_F(LdapCmd, UsageAndListing) {
    struct Case {
        const char *func;
        std::vector<std::string> args;
        const char *usage;
    } cases[] = {
        // clang-format off
        {"user-ldap", {"-i", "-o"}, "Usage: ldap -i"},
        {"user-ldap", {"-o"}, "Usage: ldap -o ldapname"},
        {"user-ldap", {"-d"}, "Usage: ldap -d ldapname"},
        {"user-ldap", {"-s", "corp"}, "Usage: ldap -t username [ -s ] ldapname"},
        {"user-ldap", {"-t", "alice"}, "Usage: ldap -t username [ -s ] ldapname"},
        {"user-ldap", {"a", "b"}, "Usage: ldap [ -i | -o | -d | -t username [ -s ] ] ldapname"},
        {"user-ldaps", {"-A", "corp"}, "Usage: ldaps -A"},
        {"user-ldaps", {"-s"}, "Usage: ldaps -t username [ -s ]"},
        {"user-ldaps", {"corp"}, "Usage: ldaps [ -A | -t username [ -s ] ]"},
        {"user-ldaps", {"-t", "alice", "corp"}, "Usage: ldaps -t username [ -s ]"},
        // clang-format on
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.usage);
        RunResult r = Run(c.args, c.func);
        EXPECT_TRUE(r.HasMessage(c.usage)) << r.Describe();
    }
    DmrLdap a, b;
    // No type or encryption is set on this row, so it also shows what the listing prints for the
    // row's defaults.
    a.LDname.Set("alpha");
    a.LDhost.Set("h1");
    a.LDport = 389;
    b.LDname.Set("beta");
    b.LDhost.Set("h2");
    b.LDport = 636;
    b.LDtype = LDB_SEARCH;
    b.LDssl = 1;
    // Put in unscrambled, as a marker: if the listing passed the column on as stored, the search
    // at the end of this test would find it.
    b.LDbindpass.Set("BINDSECRET");
    // Written directly to the database, past the form's checks: a simple configuration without a
    // SimplePattern could not be saved through the form.
    PutLdapRow(s.root.Dir(), a);
    PutLdapRow(s.root.Dir(), b);
    s.Set("auth.ldap.order.1", "beta");
    // With a configuration in use the server takes tickets only.
    auto login = s.Client();
    login->SetVar("user", Admin);
    std::vector<std::string> tickets;
    // The tickets vector is filled while user-login runs, so it can be checked only after that
    // call.
    AnswerLogin(*login, Admin, "Admin1234", nullptr, &tickets);
    RunResult in = login->Run("user-login");
    ASSERT_EQ(tickets.size(), 1u) << in.Describe();
    // One ticket serves many commands, each with a new client, replacing the password login that
    // Run would use.
    auto admin = [&] { return s.TicketClient(Admin, tickets[0]); };
    auto c = admin();
    RunResult r = c->Run("user-ldaps");
    // Without -A both rows appear, and the order variables decide only the status: beta is named
    // by order.1, alpha by none yet.
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"alpha h1:389 simple (disabled)", "beta h2:636 search (enabled)"}))
        << r.Describe();
    c = admin();
    r = c->Run("user-ldaps", {}, {"-A"});
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"beta h2:636 search (enabled)"})) << r.Describe();
    c = admin();
    // The tag variable, even with an empty value, makes the server answer with records instead of
    // text lines.
    r = c->Run("user-ldaps", {{"tag", ""}});
    ASSERT_EQ(r.records.size(), 2u) << r.Describe();
    EXPECT_EQ(r.records[1].Value("Encrytion"), "ssl");
    EXPECT_EQ(r.records[1].Value("Status"), "enabled");
    EXPECT_EQ(r.records[0].Value("Type"), "simple");
    EXPECT_EQ(r.records[0].Value("Port"), "389");

    // -A follows the order variables: a missing configuration is skipped,
    // one named twice is listed twice.
    s.Set("auth.ldap.order.2", "alpha");
    // The order is now beta, alpha, nosuch, beta, so three lines are expected, and alpha changes
    // from disabled to enabled.
    s.Set("auth.ldap.order.3", "nosuch");
    s.Set("auth.ldap.order.4", "beta");
    c = admin();
    r = c->Run("user-ldaps", {}, {"-A"});
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"beta h2:636 search (enabled)", "alpha h1:389 simple (enabled)",
                                                  "beta h2:636 search (enabled)"}))
        << r.Describe();
    // The bind password never leaves the server.
    for (const WireVars &vars : {WireVars{}, WireVars{{"tag", ""}}}) {
        // Covers the four combinations of text or tagged output, with and without -A.
        for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"-A"}}) {
            c = admin();
            r = c->Run("user-ldaps", vars, args);
            // Looks at every variable of every message received, not just the displayed text, so a
            // password sent but not shown would still fail the test.
            for (const WireMsg &m : r.received)
                for (const auto &[name, value] : m.vars) EXPECT_EQ(value.find("BINDSECRET"), std::string::npos) << name;
        }
    }
}

// "ldap -t" against slapd: authorization only, the prompt and its
// callback, the bind's own reason, the discovered attributes, and the
// empty password that never reaches the directory. Debug output at level
// 3 shows the steps but no password.
TEST_F(LdapCmd, TestAgainstSlapd) {
    START_SLAPD(d);
    DmrLdap corp = d.Search("corp");
    // Replaces the options rather than adding to them. LDO_GETATTRS is what the "Discovered" lines
    // below depend on.
    corp.LDoptions = LDO_GETATTRS;
    // Two attribute names make one full name: givenName "Alice" and sn "Smith" are joined with a
    // space.
    corp.LDattrname.Set("givenName sn");
    corp.LDattremail.Set("mail");
    PutLdapRow(s.root.Dir(), corp);

    // This and the following Run calls must come before the order variables are set, since Run
    // logs in with a password.
    RunResult r = Run({"--test", "alice", "-s", "corp"});
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"Testing authorization only against LDAP configuration corp.",
                                                  "Authentication successful."}))
        << r.Describe();
    EXPECT_EQ(r.Count("client-Prompt"), 0);

    std::vector<WireMsg> prompts;
    r = Run({"-t", "alice", "corp"}, "user-ldap", "alicepw", &prompts);
    ASSERT_EQ(prompts.size(), 1u) << r.Describe();
    EXPECT_EQ(*prompts[0].Get("confirm"), "dm-LdapCheck");
    EXPECT_EQ(*prompts[0].Get("state"), "2");
    EXPECT_EQ(*prompts[0].Get("ldap"), "corp");
    EXPECT_EQ(*prompts[0].Get("user"), "alice");
    EXPECT_TRUE(prompts[0].Get("noecho"));
    EXPECT_EQ(prompts[0].Get("mangle")->size(), 32u);
    EXPECT_EQ(PromptText(prompts[0]), "Enter password: ");
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"Authentication successful.", "Discovered Email: alice@example.com",
                                                  "Discovered FullName: Alice Smith"}))
        << r.Describe();

    // The message names the full DN that the search found for alice, not just the name typed.
    r = Run({"-t", "alice", "corp"}, "user-ldap", "wrong");
    EXPECT_EQ(Texts(r),
              (std::vector<std::string>{
                  "Authentication as uid=alice,ou=people,dc=example,dc=com failed. Reason: Invalid credentials"}))
        << r.Describe();

    // slapd logs a simple bind before answering it (only results and SASL
    // successes come after), so these counts of a running slapd are settled.
    const int binds = d.LogCount("BIND dn=\"uid=alice");
    // The prompt is still answered, but with an empty password, so the refusal comes from the
    // server and not from a missing reply.
    r = Run({"-t", "alice", "corp"}, "user-ldap", "");
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"Cannot attempt LDAP login with empty password."})) << r.Describe();
    // The earlier tests already logged binds for alice, so only an unchanged count, not zero,
    // proves that nothing was sent.
    EXPECT_EQ(d.LogCount("BIND dn=\"uid=alice"), binds) << "no bind was sent";

    r = Run({"-t", "alice", "nosuch"});
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"LDAP configuration nosuch does not exist."})) << r.Describe();

    // Every active configuration, in order, with its own line.
    PutLdapRow(s.root.Dir(), d.Simple("simple"));
    // The reverse of the order in which the rows were stored, so the output below must follow
    // these variables.
    s.Set("auth.ldap.order.1", "simple");
    s.Set("auth.ldap.order.2", "corp");
    s.Set("auth.ldap.ssllevel", "0");
    auto login = s.Client();
    login->SetVar("user", Admin);
    std::vector<std::string> tickets;
    AnswerLogin(*login, Admin, "Admin1234", nullptr, &tickets);
    login->Run("user-login");
    ASSERT_EQ(tickets.size(), 1u);
    // The debug level is needed for the log checks at the end, and Run cannot pass it, so this
    // client is set up by hand.
    auto debug = s.Client(83, {"-v", "ldap=3"});
    debug->SetVar("user", Admin);
    const std::string ticket = tickets[0];
    // Proves possession of the ticket for the token the server sends; a missing token is treated
    // as empty. The ticket is captured by value, so the callback owns its copy.
    debug->cryptoToken = [ticket](const WireMsg &m) {
        const std::string *token = m.Get("token");
        return TicketProof(token ? *token : "", ticket);
    };
    AnswerPrompts(*debug, [](const WireMsg &m) -> std::optional<std::string> {
        return ScrambleForPrompt("bobpw", *m.Get("mangle"), *m.Get("user"));
    });
    r = debug->Run("user-ldaps", {}, {"-t", "bob"});
    // Each configuration's lines follow its own heading. For bob corp reports just the name
    // "Jones" and no Email line, where alice got both.
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"Testing authentication against LDAP configuration simple.",
                                                  "Authentication successful.",
                                                  "Testing authentication against LDAP configuration corp.",
                                                  "Authentication successful.", "Discovered FullName: Jones"}))
        << r.Describe();
    // Finding the bind step first shows that debug output was really written; without it, the
    // searches for passwords below would pass on an empty log.
    EXPECT_NE(s.Log().find("AuthLdap::Bind success for 'bob'"), std::string::npos) << s.Log();
    EXPECT_EQ(s.Log().find("bobpw"), std::string::npos);
    // The password corp's search binds with must stay out of the log as well as the user's own.
    EXPECT_EQ(s.Log().find(Slapd::ReaderPassword), std::string::npos);
    EXPECT_EQ(s.Journal().find("bobpw"), std::string::npos);
}
