// The user form and the users listing through the real q9d: passwords
// stored as their scrambled digest (Python's hashlib is the oracle),
// Reviews lines as db.review rows, every mode and both callbacks,
// deletion with what belongs to the user, and the refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/mangle.h"
#include "tests/server/form_helper.h"
#include "tests/server/login_helper.h"

using namespace kit;

namespace {

// The digest Python computes, upper-case hex.
std::string PythonMd5(const std::string &text) {
    std::string cmd =
        "python3 -c 'import hashlib,sys; print(hashlib.md5(sys.argv[1].encode()).hexdigest().upper())' " + text;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return "";
    // An MD5 digest prints as 32 hex digits, so with the line end and the terminator it fits in
    // one read. If the command cannot start or prints nothing, the result is empty, and the
    // caller's check for 32 characters reports that before any comparison.
    char buf[64] = {};
    std::string out = fgets(buf, sizeof buf, p) ? buf : "";
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Runs the stored password back through Mangle together with the user's name, giving the digest
// that PythonMd5 is compared with. An error comes back as text starting with "bad: ", which can
// never equal a hex digest, so the failing comparison prints the cause.
std::string Unscramble(const std::string &stored, const std::string &user) {
    Mangle m;
    StrBuf out;
    Error e;
    m.DoIt(StrRef(stored.c_str()), StrRef(user.c_str()), out, 1, true, &e);
    return e.Test() ? "bad: " + ErrorText(e) : std::string(out.Text());
}

std::string Form(const std::string &user, const std::string &extra = "") {
    return "User: " + user + "\nEmail: " + user + "@example.com\nFullName: " + user + " Person\n" + extra;
}

struct UserQ9d : FormServer {
    // Reads the table afresh on each call, so a test sees what the last run stored and not an
    // earlier copy. The result is empty if no row has exactly this name.
    std::optional<DmrUser> User(const std::string &name) {
        for (const DmrUser &u : Rows<DmrUser>(TBL_USER))
            if (name == u.USuser.Text()) return u;
        return std::nullopt;
    }
    // The rows keep the order in which the table gives them; the test of the Reviews lines relies
    // on that when it compares RVseq with the index.
    std::vector<DmrReview> Reviews(const std::string &name) {
        std::vector<DmrReview> out;
        for (const DmrReview &r : Rows<DmrReview>(TBL_REVIEW))
            if (name == r.RVuser.Text()) out.push_back(r);
        return out;
    }
    // Sends one form as the given user. SetVar lasts beyond the run, so the name is put back to
    // tester before returning; otherwise all later runs of the test would act as the other user.
    // The form is queued even if the flags make the server refuse.
    RunResult Input(const std::string &form, std::vector<std::string> args = {"-i"}, const std::string &as = "tester") {
        c.SetVar("user", as);
        c.QueueForm(form);
        RunResult r = c.Run("user-user", {}, args);
        c.SetVar("user", "tester");
        return r;
    }
    // Writes the account straight into the table, so neither the form's checks nor the permissions
    // of the test user come into play. The address name@t-ws and the fixed access time are
    // repeated as literals in the listing test.
    void PutUser(const std::string &name, int type = 0) {
        DmrUser u;
        u.USuser.Set(name.c_str());
        u.USemail.Set((name + "@t-ws").c_str());
        u.USfullname.Set(name.c_str());
        u.USupdate = u.USaccess = 1700000000;
        u.UStype = type;
        PutRow(TBL_USER, &u);
    }
    // PutOpened("bob", "ws1", "a.c") makes a row with the client path //ws1/a.c and the depot path
    // //depot/a.c. The same file opened on two clients therefore gives two rows.
    void PutOpened(const std::string &user, const std::string &client, const std::string &file) {
        DmrWorking w = kit::WorkingRow(("//" + client + "/" + file).c_str(), ("//depot/" + file).c_str(),
                                       client.c_str(), user.c_str());
        PutRow(TBL_WORKING, &w);
    }
    // The user is a member by having a row here; a group with two members is made by calling this
    // twice with the same group name.
    void PutGroupRow(const std::string &group, const std::string &user, int type = 1) {
        DmrGroup g;
        g.GRuser.Set(user.c_str());
        g.GRgroup.Set(group.c_str());
        g.GRtype = type;
        PutRow(TBL_GROUP, &g);
    }
};

TEST_F(UserQ9d, PasswordIsStoredAsItsScrambledDigest) {
    RunResult r = Input(Form("tester", "Password: secret\n"));
    ASSERT_TRUE(r.HasMessage("User tester saved.")) << r.AllText();
    std::optional<DmrUser> u = User("tester");
    ASSERT_TRUE(u);
    const std::string stored = u->USpassword.Text();
    EXPECT_EQ(stored.size(), 32u);
    const std::string oracle = PythonMd5("secret");
    ASSERT_EQ(oracle.size(), 32u) << "python3 gave no digest";
    // Two checks belong together: the stored value is not the plain digest, yet it becomes the
    // digest once the scrambling is taken off with the user's name.
    EXPECT_NE(stored, oracle);
    EXPECT_EQ(Unscramble(stored, "tester"), oracle);
    // From now on the gate wants the password.
    c.cryptoToken = [](const WireMsg &m) {
        const std::string *token = m.Get("token");
        return GateServer::Proof(token ? *token : "", "tester", GateServer::StoredPassword("tester", "secret"));
    };

    // The form shows the mask; sent back it keeps the value.
    RunResult out = c.Run("user-user", {}, {"-o"});
    ASSERT_EQ(out.forms.size(), 1u) << out.Describe();
    EXPECT_NE(out.forms[0].find("\nPassword:\t******\n"), std::string::npos) << out.forms[0];
    // The scrambled value itself must not appear anywhere in the form, not only be missing from
    // the Password line.
    EXPECT_EQ(out.forms[0].find(stored), std::string::npos);
    // Six stars are the mask the form showed above. They must be taken as "keep the old value" and
    // not be stored as a new password, which is why the row is compared with the saved text
    // afterwards.
    r = Input(Form("tester", "Password: ******\n"));
    EXPECT_TRUE(r.HasMessage("User tester not changed.")) << r.AllText();
    EXPECT_EQ(std::string(User("tester")->USpassword.Text()), stored);

    // An empty value clears it.
    r = Input(Form("tester"));
    EXPECT_TRUE(r.HasMessage("User tester saved.")) << r.AllText();
    EXPECT_EQ(std::string(User("tester")->USpassword.Text()), "");
}

TEST_F(UserQ9d, ReviewsLinesAreReviewRows) {
    RunResult r = Input(Form("tester", "Reviews:\n\t//depot/a/...\n\t-//depot/a/x/...\n\t&//depot/b/*.c\n"));
    ASSERT_TRUE(r.HasMessage("User tester saved.")) << r.AllText();
    std::vector<DmrReview> rows = Reviews("tester");
    // An assertion and not an expectation, since the loop below indexes three rows.
    ASSERT_EQ(rows.size(), 3u);
    // The mark in front of the path becomes the flag and is not part of the stored path: none
    // gives 0, a minus gives 1 and an ampersand gives 5. The form output further down has to turn
    // the flags back into the same marks.
    const struct {
        int flag;
        const char *path;
    } want[] = {{0, "//depot/a/..."}, {1, "//depot/a/x/..."}, {5, "//depot/b/*.c"}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(rows[i].RVseq, i);
        EXPECT_EQ(rows[i].RVmapflag, want[i].flag) << i;
        EXPECT_EQ(std::string(rows[i].RVdfile.Text()), want[i].path) << i;
    }
    RunResult out = c.Run("user-user", {}, {"-o"});
    ASSERT_EQ(out.forms.size(), 1u);
    EXPECT_NE(out.forms[0].find("Reviews:\n\t//depot/a/...\n\t-//depot/a/x/...\n\t&//depot/b/*.c\n"), std::string::npos)
        << out.forms[0];
    // The reviews listing reads the same rows.
    r = c.Run("user-reviews", {}, {"//depot/a/f"});
    EXPECT_TRUE(r.HasMessage("tester <tester@example.com> (tester Person)")) << r.AllText();

    // The same form changes nothing; a shorter list drops the surplus.
    r = Input(Form("tester", "Reviews:\n\t//depot/a/...\n\t-//depot/a/x/...\n\t&//depot/b/*.c\n"));
    EXPECT_TRUE(r.HasMessage("User tester not changed.")) << r.AllText();
    // Three rows shrink to one. Row 0 gets the new path, and rows 1 and 2 must go, or the old
    // paths would still bring reviews.
    r = Input(Form("tester", "Reviews:\n\t//depot/c/...\n"));
    EXPECT_TRUE(r.HasMessage("User tester saved.")) << r.AllText();
    rows = Reviews("tester");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::string(rows[0].RVdfile.Text()), "//depot/c/...");
}

TEST_F(UserQ9d, OutputModes) {
    // Another user's missing account shows a new user's defaults.
    RunResult r = c.Run("user-user", {}, {"-o", "bob"});
    ASSERT_EQ(r.forms.size(), 1u) << r.Describe();
    const std::string &form = r.forms[0];
    EXPECT_NE(form.find("# A Varnholt User Specification."), std::string::npos) << form;
    EXPECT_NE(form.find("User:\tbob\n"), std::string::npos) << form;
    EXPECT_NE(form.find("Email:\tbob@t-ws\n"), std::string::npos) << form;
    EXPECT_NE(form.find("FullName:\tbob\n"), std::string::npos) << form;
    // The leading line break restricts the search to a field at the start of a line, so a mention
    // of the word within the form's comment text does not count.
    EXPECT_EQ(form.find("\nType:"), std::string::npos) << form;
    EXPECT_EQ(form.find("\nAuthMethod:"), std::string::npos) << form;

    // Tagged output still names the type and method.
    r = c.Run("user-user", {{"tag", ""}}, {"-o"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("User"), "tester");
    EXPECT_EQ(r.records[0].Value("Type"), "standard");
    EXPECT_EQ(r.records[0].Value("AuthMethod"), "varnholt");

    // --exists wants the account.
    r = c.Run("user-user", {}, {"-o", "--exists", "bob"});
    // The same name gave a form with defaults at the top of this test; with --exists it gives an
    // error and no form at all.
    EXPECT_TRUE(r.HasMessage("User bob doesn't exist.")) << r.AllText();
    EXPECT_TRUE(r.forms.empty());
}

TEST_F(UserQ9d, EditModeAndBothCallbacks) {
    // Own form: the plain callback.
    c.editor = [](const std::string &f) -> std::optional<std::string> {
        std::string g = f;
        size_t at = g.find("FullName:\ttester");
        // 16 is the length of the text searched for: 9 for "FullName:", 1 for the tab and 6 for
        // "tester". If the text is not found the form goes back unchanged, and the check for
        // "saved" fails.
        if (at != std::string::npos) g.replace(at, 16, "FullName:\tTess Ter");
        return g;
    };
    RunResult r = c.Run("user-user");
    EXPECT_TRUE(r.HasMessage("User tester saved.")) << r.AllText();
    EXPECT_EQ(Val(*r.Find("client-EditData"), "confirm"), "dm-UpdateUserSpec");
    EXPECT_EQ(std::string(User("tester")->USfullname.Text()), "Tess Ter");

    // Another user's form: shown without a way back, unless forced.
    PutUser("bob");
    // The first editor is still in place. It looks for tester's name, so it leaves bob's form as
    // it is.
    r = c.Run("user-user", {}, {"bob"});
    ASSERT_EQ(r.Count("client-EditData"), 1) << r.Describe();
    // With no function named in confirm the client has nothing to call back, so an edit cannot
    // reach the server.
    EXPECT_EQ(Val(*r.Find("client-EditData"), "confirm"), "");
    EXPECT_FALSE(r.HasMessage("saved"));
    c.editor = [](const std::string &f) -> std::optional<std::string> {
        std::string g = f;
        size_t at = g.find("FullName:\tbob");
        // Here the length is 13: 9 for "FullName:", 1 for the tab and 3 for "bob".
        if (at != std::string::npos) g.replace(at, 13, "FullName:\tRobert");
        return g;
    };
    r = c.Run("user-user", {}, {"-f", "bob"});
    // The forced form comes back through a function of its own, not the one used for the user's
    // own form.
    EXPECT_EQ(Val(*r.Find("client-EditData"), "confirm"), "dm-UpdateUserSpecF");
    EXPECT_TRUE(r.HasMessage("User bob saved.")) << r.AllText();
    EXPECT_EQ(std::string(User("bob")->USfullname.Text()), "Robert");
}

TEST_F(UserQ9d, DeleteTakesKeysReviewsAndTickets) {
    PutUser("bob");
    DmrReview rv;
    rv.RVuser.Set("bob");
    rv.RVdfile.Set("//depot/...");
    PutRow(TBL_REVIEW, &rv);
    DmrTicket t;
    t.UTuser.Set("bob");
    t.UThost.Set("h1");
    t.UTticket.Set("0123456789ABCDEF0123456789ABCDEF");
    PutRow(TBL_TICKET, &t);
    DmrPubKey k;
    k.PKuser.Set("bob");
    k.PKscope.Set("laptop");
    k.PKkey.Set("ssh-ed25519 AAAA");
    PutRow(TBL_PUBKEY, &k);
    PutUser("carol");
    // The row is reused with only the name changed, so carol's review has the same path as bob's.
    // If the deletion went by path, or emptied the table, the check on carol's single row would
    // catch it.
    rv.RVuser.Set("carol");
    PutRow(TBL_REVIEW, &rv);

    // The run is made by tester, so deleting bob needs -f; without it the request is refused, as
    // the refusals test shows.
    RunResult r = c.Run("user-user", {}, {"-d", "-f", "bob"});
    EXPECT_TRUE(r.HasMessage("User bob deleted.")) << r.AllText();
    EXPECT_FALSE(User("bob"));
    EXPECT_TRUE(Reviews("bob").empty());
    for (const DmrTicket &x : Rows<DmrTicket>(TBL_TICKET)) EXPECT_STRNE(x.UTuser.Text(), "bob");
    for (const DmrPubKey &x : Rows<DmrPubKey>(TBL_PUBKEY)) EXPECT_STRNE(x.PKuser.Text(), "bob");
    EXPECT_EQ(Reviews("carol").size(), 1u);

    // -F also takes the user's protections entries and group rows.
    PutUser("erin");
    PutGroupRow("pair", "erin");
    // A second member is needed: a user who is the last one in a group cannot be deleted even with
    // -F.
    PutGroupRow("pair", "frank");
    // The first line keeps tester a super user, so the forced deletion that follows is still
    // allowed once this table is in force. The last line is the entry that must vanish along with
    // erin.
    c.QueueForm("Protections:\n\tsuper user tester * //...\n\twrite user * * //...\n\tread user erin * //depot/...\n");
    ASSERT_TRUE(c.Run("user-protect", {}, {"-i"}).HasMessage("Protections saved."));
    r = c.Run("user-user", {}, {"-d", "-F", "erin"});
    EXPECT_TRUE(r.HasMessage("User erin deleted.")) << r.AllText();
    for (const DmrGroup &g : Rows<DmrGroup>(TBL_GROUP)) EXPECT_STRNE(g.GRuser.Text(), "erin");
    for (const DmrProtect &p : Rows<DmrProtect>(TBL_PROTECT)) EXPECT_STRNE(p.PRuser.Text(), "erin");

    // One's own account needs no -f.
    c.SetVar("user", "carol");
    r = c.Run("user-user", {}, {"-d", "carol"});
    c.SetVar("user", "tester");
    EXPECT_TRUE(r.HasMessage("User carol deleted.")) << r.AllText();
}

TEST_F(UserQ9d, RefusalsChangeNothing) {
    // The account has to exist first, because the cases below try to change the type and the
    // method of a stored user. A new user's form that names a type is treated differently, as a
    // later test shows.
    ASSERT_TRUE(Input(Form("tester")).HasMessage("User tester saved."));
    PutUser("bob");
    PutUser("dave");
    // Three opened files on two clients, so the "2 client(s)" in the expected message can only
    // come from counting clients, not files.
    PutOpened("bob", "ws1", "a.c");
    PutOpened("bob", "ws1", "b.c");
    PutOpened("bob", "ws2", "a.c");
    // Dave is alone in solo but shares pair with erin. The refusal must therefore name solo and
    // leave pair out of it.
    PutGroupRow("solo", "dave");
    PutGroupRow("pair", "dave");
    PutGroupRow("pair", "erin");
    struct Case {
        const char *what;
        std::string form;   // empty: no form
        std::vector<std::string> args;
        const char *message;
        // The default spares most cases this field; only those about the listing name another
        // function.
        const char *func = "user-user";
    } cases[] = {
        {"another user's form", Form("bob"), {"-i"}, "User name can't be changed from 'tester'."},
        {"a method change",
         Form("tester", "AuthMethod: ldap\n"),
         {"-i"},
         "User's authentication method can't be changed; use -f to force switch."},
        {"a type change", Form("tester", "Type: operator\n"), {"-i"}, "User type can't be changed."},
        {"a review outside the depots",
         Form("tester", "Reviews:\n\tdepot/x/...\n"),
         {"-i"},
         "Path 'depot/x/...' is not under '//...'."},
        // clang-format off
        {"a bad type", Form("tester", "Type: boss\n"), {"-i"}, "Invalid user type 'boss'."},
        {"another user's deletion", "", {"-d", "bob"}, "Not user 'bob'; use -f to force delete."},
        {"a user with opened files", "", {"-d", "-f", "bob"},
         // clang-format on
         "User bob has file(s) open on 2 client(s) and can't be deleted."},
        {"the last member of a group",
         "",
         {"-d", "-F", "dave"},
         "User dave is the last member of group solo and cannot be deleted.\n"
         "Delete the group via 'q9 group -d -F solo', then try again."},
        // clang-format off
        {"-F without -d", "", {"-F", "dave"}, "Usage: user -d [ -f | -F ] username"},
        {"-i with a name", "", {"-i", "bob"}, "Usage: user -i [ -f ]"},
        {"-o with two names", "", {"-o", "bob", "dave"}, "Usage: user -o username"},
        {"a deletion of a missing user", "", {"-d", "-f", "nobody"}, "User nobody doesn't exist."},
        // clang-format on
        {"users -c -r off a replica",
         "",
         {"-c", "-r"},
         "Users -c and -r only allowed on replica servers.",
         "user-users"},
        {"their long forms",
         "",
         {"--central-only", "--replica-only"},
         "Users -c and -r only allowed on replica servers.",
         "user-users"},
        {"--force-delete without --delete", "", {"--force-delete", "dave"}, "Usage: user -d [ -f | -F ] username"},
    };
    for (const Case &k : cases) {
        // An empty string marks a case that sends no form. Nothing is queued then, so no unused
        // form is left for the next case.
        if (!k.form.empty()) c.QueueForm(k.form);
        RunResult r = c.Run(k.func, {}, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.what << "\n" << r.AllText();
        EXPECT_FALSE(r.HasMessage("saved.")) << k.what;
    }
    // After all the refusals the tables are read directly: both users are still there, tester has
    // the type and method of the first save, and the refused Reviews line left no row.
    EXPECT_TRUE(User("bob"));
    EXPECT_TRUE(User("dave"));
    EXPECT_EQ(User("tester")->UStype, 0);
    EXPECT_EQ(User("tester")->USauth, 0);
    EXPECT_TRUE(Reviews("tester").empty());

    // An old client may not set a password.
    TestClient old;
    // The level is set before Spawn, on a client of its own, so that the server meets an old
    // client from the start.
    old.SetLevel(4);
    ASSERT_TRUE(Spawn(old));
    old.QueueForm(Form("tester", "Password: secret\n"));
    RunResult r = old.Run("user-user", {}, {"-i"});
    EXPECT_TRUE(r.HasMessage("You need a 98.2 or newer client to set a password.")) << r.AllText();
    EXPECT_EQ(std::string(User("tester")->USpassword.Text()), "");
}

TEST_F(UserQ9d, UsersListing) {
    PutUser("bob");
    PutUser("svc", 1);
    RunResult r = c.Run("user-users");
    EXPECT_TRUE(r.HasMessage("bob <bob@t-ws> (bob) accessed ")) << r.AllText();
    // The account of type 1 is left out of the plain listing and shows up only with -a, as the
    // next run does.
    EXPECT_FALSE(r.HasMessage("svc <")) << r.AllText();
    r = c.Run("user-users", {}, {"-a", "s*"});
    EXPECT_TRUE(r.HasMessage("svc <svc@t-ws> (svc)")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("bob <")) << r.AllText();
    r = c.Run("user-users", {}, {"-l", "bob"});
    // Both dates read "(never)" because PutUser sets neither a ticket expiry nor a password date.
    EXPECT_TRUE(r.HasMessage(" type standard ticket expires (never) password last changed (never)")) << r.AllText();

    // With -a every type qualifies, so the single record is due to -m 1 alone. It must be bob, who
    // comes before svc by name.
    r = c.Run("user-users", {{"tag", ""}}, {"-a", "-m", "1"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("User"), "bob");
    // Tagged output gives the access time as the stored number, where the plain listing prints it
    // after the word "accessed".
    EXPECT_EQ(r.records[0].Value("Access"), "1700000000");
    EXPECT_EQ(r.records[0].Value("Type"), "standard");

    r = c.Run("user-users", {}, {"x*"});
    EXPECT_TRUE(r.HasMessage("x* - no such user(s).")) << r.AllText();
}

// The faults mended in these forms, one case each: a change that the
// form as written let through.
struct UserNoAutoCreate : UserQ9d {
    // The gate leaves making a new account to the user's own form.
    void Configure() override { Config("any", "dm.user.noautocreate", "1"); }
};

TEST_F(UserNoAutoCreate, MendedFaults) {
    // Both accounts are written directly, as this server does not create them at the first
    // command.
    PutUser("tester");
    PutUser("bob");
    struct Case {
        const char *what;
        // The cases run in order against one server, so a protections table saved by one stays for
        // the next; each table saved here therefore keeps the line that makes tester super. An
        // assertion inside a check ends that check only, and the remaining cases still run.
        std::function<void()> check;
    } cases[] = {
        {"a new user's own form names operator",
         [&] {
             RunResult r = Input(Form("newbie", "Type: operator\n"), {"-i"}, "newbie");
             ASSERT_TRUE(r.HasMessage("User newbie saved.")) << r.AllText();
             ASSERT_TRUE(User("newbie"));
             // The form is accepted but the type it asks for is not: the account is stored with
             // type 0. For an account that already exists the same request is refused outright.
             EXPECT_EQ(User("newbie")->UStype, 0);
         }},
        {"a super user still makes a service user with -f",
         [&] {
             RunResult r = Input(Form("robot", "Type: service\n"), {"-i", "-f"});
             ASSERT_TRUE(r.HasMessage("User robot saved.")) << r.AllText();
             EXPECT_EQ(User("robot")->UStype, 1);
         }},
        {"an owner's form without its SubPath",
         [&] {
             c.QueueForm("Protections:\n\tsuper user tester * //...\n\towner user bob * //depot/a/...\n");
             ASSERT_TRUE(c.Run("user-protect", {}, {"-i"}).HasMessage("Protections saved."));
             c.SetVar("user", "bob");
             // Bob owns //depot/a/... and names that path as the argument both times. The first
             // form has no SubPath, the second names a different one, and neither may be saved.
             for (const char *form : {"Protections:\n\tsuper user bob * //...\n",
                                      "SubPath: //depot/b/...\nProtections:\n\tread user bob * //depot/b/...\n"}) {
                 c.QueueForm(form);
                 RunResult r = c.Run("user-protect", {}, {"-i", "//depot/a/..."});
                 EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << form << r.AllText();
             }
             // The name must be put back for the later cases. The loop above uses expectations
             // only, so a failed check cannot skip this.
             c.SetVar("user", "tester");
         }},
        {"an \"&\" entry saves back unchanged",
         [&] {
             c.QueueForm("Protections:\n\tsuper user tester * //...\n\tread user bob * &//depot/a/...\n");
             ASSERT_TRUE(c.Run("user-protect", {}, {"-i"}).HasMessage("Protections saved."));
             RunResult out = c.Run("user-protect", {}, {"-o"});
             ASSERT_EQ(out.forms.size(), 1u);
             EXPECT_NE(out.forms[0].find("\tread user bob * &//depot/a/...\n"), std::string::npos) << out.forms[0];
             // The server's own output is sent back as input. "Not changed" proves that writing
             // and reading agree on the ampersand; a mark lost either way would count as a change.
             c.QueueForm(out.forms[0]);
             EXPECT_TRUE(c.Run("user-protect", {}, {"-i"}).HasMessage("Protections not changed."));
         }},
        {"-m ranks write above review",
         [&] {
             // Bob gets both permissions on the same path, so only the ranking decides, and with
             // -m just the higher one may be listed.
             c.QueueForm(
                 "Protections:\n\tsuper user tester * //...\n\treview user bob * //depot/...\n"
                 "\twrite user bob * //depot/...\n");
             ASSERT_TRUE(c.Run("user-protect", {}, {"-i"}).HasMessage("Protections saved."));
             RunResult r = c.Run("user-protects", {}, {"-u", "bob", "-m"});
             EXPECT_TRUE(r.HasMessage("write")) << r.AllText();
             EXPECT_FALSE(r.HasMessage("review")) << r.AllText();
         }},
    };
    for (const Case &k : cases) {
        // Adds the name of the case to each failure reported inside the check, whose own messages
        // do not mention it.
        SCOPED_TRACE(k.what);
        k.check();
    }
}

// At security 2 passwords are set through "passwd" only.
TEST(UserPasswdOnly, FormNeitherShowsNorSetsPasswords) {
    AuthServer s;
    s.Set("security", "2");
    s.PutAuthUser("alice", "pw1");
    // Keeps a copy of the row as it was before any form is sent, to compare the password with at
    // the end.
    DmrUser before;
    ASSERT_TRUE(s.User("alice", &before));
    auto c = s.LoggedClient("alice", "pw1");
    RunResult r = c->Run("user-user", {}, {"-o"});
    ASSERT_EQ(r.forms.size(), 1u) << r.Describe();
    EXPECT_EQ(r.forms[0].find("\nPassword:"), std::string::npos) << r.forms[0];

    c->QueueForm(Form("alice", "Password: other\n"));
    r = c->Run("user-user", {}, {"-i"});
    EXPECT_TRUE(r.HasMessage("Passwords can only be set by 'q9 passwd' at this security level.")) << r.AllText();
    // At the default level a form without a Password line clears the password. Here the save goes
    // through, but the stored password has to stay exactly as it was.
    c->QueueForm(Form("alice"));
    r = c->Run("user-user", {}, {"-i"});
    EXPECT_TRUE(r.HasMessage("User alice saved.")) << r.AllText();
    DmrUser after;
    ASSERT_TRUE(s.User("alice", &after));
    EXPECT_STREQ(after.USpassword.Text(), before.USpassword.Text());
    EXPECT_EQ(after.USstrength, 1);
}

}   // namespace

namespace {

// Listing users needs no login; the long form (tickets, password dates)
// does.
TEST(UsersGate, OnlyTheLongFormWantsALogin) {
    AuthServer s;
    s.Set("security", "1");
    s.PutAuthUser("alice", "pw1");
    auto c = s.Client();
    // The client only says that it is alice and does not log in, although her account has a
    // password.
    c->SetVar("user", "alice");
    RunResult r = c->Run("user-users");
    EXPECT_TRUE(r.HasMessage("alice <alice@t-ws> (alice) accessed ")) << r.AllText();
    r = c->Run("user-users", {}, {"-l"});
    // Two checks are needed: the user's line must be absent, and the run must have failed, so an
    // empty but successful listing would not pass.
    EXPECT_FALSE(r.HasMessage("alice <alice@t-ws>")) << r.AllText();
    EXPECT_TRUE(r.WorstSeverity() >= E_FAILED) << r.AllText();
}

}   // namespace
