// passwd through the real q9d: the prompts and what each answer does, the
// new password working and the old one and the old ticket refused, the
// refusals, length limits, the options, a super user for another user, and
// the external path with auth-check and auth-set scripts.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "schema/vocabusers.h"
#include "support/mangle.h"
#include "tests/server/login_helper.h"

using namespace kit;

namespace {

const char User[] = "tester";
const char Old[] = "Secret123";
const char Secret[] = "0123456789ABCDEF0123456789ABCDEF";

// The client of a password change: the old password as a proof, the new
// ones scrambled under the prompt's challenge (and the old digest when the
// user changes its own existing password).
struct Passwd {
    std::string user = User, old = Old, first, second;
    bool keyedByOld = true;
    std::vector<WireMsg> prompts;
    std::vector<WireMsg> setPassword;

    void Attach(TestClient &c) {
        AnswerPrompts(
            c,
            [this](const WireMsg &m) -> std::optional<std::string> {
                std::string text = PromptText(m);
                if (text == "Enter old password: ") return PasswordAnswer(m, user, old);
                const std::string &pw = text == "Enter new password: " ? first : second;
                const std::string *mangle = m.Get("mangle");
                if (!mangle) return Md5Text(pw);
                std::string key = keyedByOld ? Md5Text(*mangle, user, Md5Text(old)) : Md5Text(*mangle, user);
                Mangle mg;
                StrBuf out;
                Error e;
                mg.ScrambleText(StrRef(pw.c_str()), StrRef(key.c_str()), out, &e);
                return std::string(out.Text());
            },
            &prompts);
        c.SetHandler("client-SetPassword", [this](TestClient &, const WireMsg &m) {
            setPassword.push_back(m);
            return true;
        });
    }
    std::vector<std::string> PromptTexts() const {
        std::vector<std::string> t;
        for (const auto &p : prompts) t.push_back(PromptText(p));
        return t;
    }
};

const std::vector<std::string> OldNewNew = {"Enter old password: ", "Enter new password: ", "Re-enter new password: "};
const std::vector<std::string> NewNew = {"Enter new password: ", "Re-enter new password: "};

std::string Stored(const std::string &user, const std::string &pw) { return GateServer::StoredPassword(user, pw); }

}   // namespace

// After a change the new password logs in; the old one and the old ticket
// are refused.
TEST(Passwd, ChangeOwnPassword) {
    AuthServer s;
    s.PutAuthUser(User, Old, 0, 0, Secret);
    auto c = s.TicketClient(User, Md5Text(Secret));
    Passwd p;
    p.first = p.second = "Brand9New";
    p.Attach(*c);
    RunResult r = c->Run("user-passwd");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Texts(r), std::vector<std::string>{"Password updated."}) << r.Describe();
    EXPECT_EQ(p.PromptTexts(), OldNewNew);
    ASSERT_EQ(p.setPassword.size(), 1u);
    EXPECT_EQ(*p.setPassword[0].Get("data"), Md5Text("Brand9New"));
    DmrUser u;
    ASSERT_TRUE(s.User(User, &u));
    EXPECT_EQ(std::string(u.USpassword.Text()), Stored(User, "Brand9New"));
    EXPECT_EQ(u.USstrength, 1);
    EXPECT_TRUE(u.USticket.IsEmpty()) << "a new password ends the ticket";

    auto oldTicket = s.TicketClient(User, Md5Text(Secret));
    EXPECT_EQ(oldTicket->Run("user-counters").WorstSeverity(), 3);
    auto oldPw = s.LoggedClient(User, Old);
    EXPECT_EQ(oldPw->Run("user-counters").WorstSeverity(), 3);
    auto newPw = s.LoggedClient(User, "Brand9New");
    RunResult n = newPw->Run("user-counters");
    EXPECT_LT(n.WorstSeverity(), 3) << n.Describe();

    // A login with the new password gives a ticket that works.
    auto l = s.Client(83);
    l->SetVar("user", User);
    std::vector<std::string> tickets;
    AnswerLogin(*l, User, "Brand9New", nullptr, &tickets);
    r = l->Run("user-login");
    ASSERT_EQ(tickets.size(), 1u) << r.Describe();
    EXPECT_LT(s.TicketClient(User, tickets[0])->Run("user-counters").WorstSeverity(), 3);
}

TEST(Passwd, Cases) {
    struct Case {
        const char *what;
        const char *oldStored;   // the user's password ("" none)
        std::string first, second;
        std::string answerOld = Old;
        std::vector<std::string> prompts;
        const char *message;
        const char *stored;   // afterwards; null: unchanged
        std::vector<std::string> args = {};
        const char *security = nullptr;
    } cases[] = {
        // clang-format off
        {"no password: no old prompt", "", "Fresh1234", "Fresh1234", Old, NewNew, "Password updated.", "Fresh1234"},
        {"a mismatch", Old, "Brand9New", "Brand9Nex", Old, OldNewNew, "Passwords don't match.", nullptr},
        {"the same again", Old, Old, Old, Old, OldNewNew, "Password not changed.", nullptr},
        {"an empty password deletes", Old, "", "", Old, OldNewNew, "Password deleted.", ""},
        {"a wrong old password", Old, "Brand9New", "Brand9New", "Wrong1234", {"Enter old password: "},
         // clang-format on
         "Password invalid.",
         nullptr},
        {"weak at security 1",
         Old,
         "abcdefgh",
         "abcdefgh",
         Old,
         {"Enter old password: ", "Enter new password: "},
         "Password should be mixed case or contain non alphabetic characters.",
         nullptr,
         {},
         "1"},
        {"1025 bytes through the prompts", Old, std::string(1025, 'x') + "1", std::string(1025, 'x') + "1", Old,
         OldNewNew, "Password should be no longer than 1024 bytes in length.", nullptr},
        {"-O alone",
         Old,
         "",
         "",
         Old,
         {},
         "Usage: passwd [ -O oldPasswd -P newPasswd ] [ username ]",
         nullptr,
         {"-O", Old}},
        {"-O and -P", Old, "", "", Old, {}, "Password updated.", "Opt12345", {"-O", Old, "-P", "Opt12345"}},
        {"-P of 1024 bytes",
         Old,
         "",
         "",
         Old,
         {},
         "Password updated.",
         nullptr,
         {"-O", Old, "-P", std::string(1024, 'y')}},
        {"-P of 1025 bytes",
         Old,
         "",
         "",
         Old,
         {},
         "Password should be no longer than 1024 bytes in length.",
         nullptr,
         {"-O", Old, "-P", std::string(1025, 'y')}},
        {"-O and -P at security 2",
         Old,
         "",
         "",
         Old,
         {},
         "This operation is not permitted at this server security level.",
         nullptr,
         {"-O", Old, "-P", "Opt12345"},
         "2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        AuthServer s;
        if (c.security) s.Set("security", c.security);
        s.PutAuthUser(User, c.oldStored, 0, 0, Secret);
        auto cl = s.TicketClient(User, Md5Text(Secret));
        Passwd p;
        p.first = c.first;
        p.second = c.second;
        p.old = c.answerOld;
        p.keyedByOld = *c.oldStored != 0;
        p.Attach(*cl);
        RunResult r = cl->Run("user-passwd", {}, c.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(c.message)) << r.Describe();
        EXPECT_EQ(p.PromptTexts(), c.prompts);
        DmrUser u;
        ASSERT_TRUE(s.User(User, &u));
        std::string expect =
            c.stored ? (*c.stored ? Stored(User, c.stored) : "") : (*c.oldStored ? Stored(User, c.oldStored) : "");
        if (std::string(c.what) == "-P of 1024 bytes") expect = Stored(User, std::string(1024, 'y'));
        EXPECT_EQ(std::string(u.USpassword.Text()), expect);
    }
}

// Clients from level 56 to 69 cut a typed password to 16 bytes when the
// server asks them to: an old password given with -O by such a client is
// cut the same way before it is compared, unless it is 32 hex digits (a
// digest) or the stored password is not one such a client made.
TEST(Passwd, OldPasswordOptionOfOlderClientsIsCutTo16Bytes) {
    const std::string stored = "0123456789ABCDEF";
    struct Case {
        int level;
        std::string given;
        int strength;
        const char *message;
    } cases[] = {
        {56, stored + "-typed-on", 1, "Password updated."},
        {69, stored + "-typed-on", 1, "Password updated."},
        {69, stored, 1, "Password updated."},
        {55, stored + "-typed-on", 1, "Password invalid."},
        {70, stored + "-typed-on", 1, "Password invalid."},
        {69, stored + "0123456789ABCDEF", 1, "Password invalid."},   // 32 hex digits stay whole
        {69, stored + "-typed-on", 0, "Password invalid."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + c.given + " strength " + std::to_string(c.strength));
        AuthServer s;
        s.PutAuthUser(User, stored, 0, 0, Secret);
        DmrUser u;
        ASSERT_TRUE(s.User(User, &u));
        u.USstrength = c.strength;
        s.PutUserRow(u);
        auto cl = s.TicketClient(User, Md5Text(Secret), c.level);
        RunResult r = cl->Run("user-passwd", {}, {"-O", c.given, "-P", "Opt12345"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(c.message)) << r.Describe();
        ASSERT_TRUE(s.User(User, &u));
        const bool updated = std::string(c.message) == "Password updated.";
        EXPECT_EQ(std::string(u.USpassword.Text()), Stored(User, updated ? "Opt12345" : stored));
    }
}

// The store step takes the password that was checked, whatever the client
// says the first answer was.
TEST(Passwd, TheStoredPasswordPassesTheRules) {
    AuthServer s;
    s.Set("security", "1");
    s.PutAuthUser(User, Old, 0, 0, Secret);
    auto c = s.TicketClient(User, Md5Text(Secret));
    Passwd p;
    p.first = "Strong123";
    p.Attach(*c);
    c->SetHandler("client-Prompt", [&](TestClient &cl, const WireMsg &m) {
        std::string text = PromptText(m);
        if (text == "Enter old password: ") return cl.Answer(m, true, {{"data", PasswordAnswer(m, User, Old)}});
        std::string key = Md5Text(*m.Get("mangle"), User, Md5Text(Old));
        auto scr = [&](const std::string &pw) {
            Mangle mg;
            StrBuf out;
            Error e;
            mg.ScrambleText(StrRef(pw.c_str()), StrRef(key.c_str()), out, &e);
            return std::string(out.Text());
        };
        if (text == "Enter new password: ") return cl.Answer(m, true, {{"data", scr("Strong123")}});
        // The re-entry claims a weak password twice.
        return cl.Answer(m, true, {{"data", scr("weakweak")}, {"data2", scr("weakweak")}});
    });
    RunResult r = c->Run("user-passwd");
    EXPECT_TRUE(r.HasMessage("Password should be mixed case or contain non alphabetic characters.")) << r.Describe();
    DmrUser u;
    ASSERT_TRUE(s.User(User, &u));
    EXPECT_EQ(std::string(u.USpassword.Text()), Stored(User, Old));
}

TEST(Passwd, SuperUserForAnother) {
    AuthServer s;
    const std::string adminSecret = "FEDCBA9876543210FEDCBA9876543210";
    s.PutAuthUser("admin", "Admin1234", 0, 0, adminSecret);
    s.PutAuthUser(User, Old);
    s.PutProtections({{"admin", "super", "//..."}, {User, "write", "//..."}});
    auto a = s.TicketClient("admin", Md5Text(adminSecret));
    Passwd p;
    p.first = p.second = "Given1234";
    p.keyedByOld = false;
    p.Attach(*a);
    RunResult r = a->Run("user-passwd", {{"user", "admin"}}, {User});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Password updated.")) << r.Describe();
    EXPECT_EQ(p.PromptTexts(), NewNew);
    EXPECT_TRUE(p.setPassword.empty()) << "the admin's client keeps nothing of another user's password";
    DmrUser u;
    ASSERT_TRUE(s.User(User, &u));
    EXPECT_EQ(std::string(u.USpassword.Text()), Stored(User, "Given1234"));

    // Without super it is refused.
    auto t = s.LoggedClient(User, "Given1234");
    r = t->Run("user-passwd", {}, {"admin"});
    EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.Describe();
}

// The external path: auth-check has the old password on its standard
// input, auth-set the old and the new one.
TEST(Passwd, ExternalTriggers) {
    AuthServer s;
    s.PutAuthUser(User, "", 0, 0, Secret);
    s.PutAuthUser("admin", "", 0, 0, "FEDCBA9876543210FEDCBA9876543210");
    std::string check = s.Script("check.sh", "cat > '" + s.root.Path("check-in") + "'\n");
    std::string set = s.Script("set.sh", "cat > '" + s.root.Path("set-in") + "'\n");
    s.PutTriggers({{"ac", 8, "auth", check}, {"as", 10, "auth", set}});
    auto c = s.TicketClient(User, Md5Text(Secret));
    Passwd p;
    p.first = p.second = "New Pass 1";
    p.keyedByOld = false;
    p.Attach(*c);
    c->SetHandler("client-Prompt", [&](TestClient &cl, const WireMsg &m) {
        p.prompts.push_back(m);
        std::string text = PromptText(m);
        const std::string &pw = text == "Enter old password: " ? p.old : p.first;
        return cl.Answer(m, true, {{"data", ScrambleForPrompt(pw, *m.Get("mangle"), User)}});
    });
    RunResult r = c->Run("user-passwd");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Password updated.")) << r.Describe();
    EXPECT_EQ(p.PromptTexts(), OldNewNew);
    EXPECT_EQ(s.root.Read("check-in"), std::string(Old) + "\n");
    EXPECT_EQ(s.root.Read("set-in"), std::string(Old) + "\nNew Pass 1\n");

    // Another user's password is not the server's to change here.
    s.PutProtections({{"admin", "super", "//..."}});
    auto a = s.TicketClient("admin", Md5Text("FEDCBA9876543210FEDCBA9876543210"));
    r = a->Run("user-passwd", {{"user", "admin"}}, {User});
    EXPECT_TRUE(r.HasMessage("Cannot change password for another user with external authentication.")) << r.Describe();
}
