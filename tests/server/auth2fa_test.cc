// The second factor through the real q9d, with /bin/sh trigger programs
// as the site's second-factor service: the interactive exchange of
// "login2", approval by "auth-pre-2fa", the external scheme's polling by
// "login2 -S check-auth" and by the command gate, persistence, the super
// user's override, and the JSON answers as the client meets them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/login_helper.h"

using namespace kit;

namespace {

const char User[] = "tester";
const char Password[] = "Secret123";
// Second-factor servers take no password proof: the user holds a ticket.
const char Secret[] = "0123456789ABCDEF0123456789ABCDEF";
const char TwoMethods[] = R"({"status":0,"methodlist":[["sms","Text message"],["mail","E-mail"]]})";

struct Site {
    AuthServer s;

    // pre answers with the JSON given; init writes the code 4711 to a file
    // and answers with the scheme (and what extra); check compares its
    // standard input with the file (or, for "external", answers what the
    // file "verdict" holds).
    void Triggers(const std::string &preJson, const std::string &scheme = "otp-requested",
                  const std::string &extra = "") {
        std::string pre =
            s.Script("pre.sh", "touch '" + s.root.Path("pre-ran") + "'\nprintf '%s\\n' '" + preJson + "'\n");
        std::string init = s.Script("init.sh", "echo 4711 > '" + s.root.Path("code") + "'\necho \"$1 $2\" > '" +
                                                   s.root.Path("init-args") + "'\nprintf '%s' '{\"status\":0," +
                                                   "\"scheme\":\"" + scheme + "\",\"token\":\"tok-1\"" + extra +
                                                   "}'\n");
        std::string check = s.Script(
            "check.sh", "read answer\necho \"$1\" > '" + s.root.Path("check-token") +
                            "'\nif [ -f '" + s.root.Path("verdict") + "' ]; then cat '" + s.root.Path("verdict") +
                            "'; exit 0; fi\nif [ \"$answer\" = \"$(cat '" + s.root.Path("code") +
                            "')\" ]; then echo '{\"status\":0,\"message\":\"welcome\"}'; else echo "
                            "'{\"status\":1,\"message\":\"wrong code\"}'; fi\n");
        s.PutTriggers({{"p2fa", 34, "auth", pre},
                       {"i2fa", 35, "auth", init + " %method% %user%"},
                       {"c2fa", 36, "auth", check + " %token%"}});
    }
    void Verdict(const std::string &json) { s.root.Write("verdict", json + "\n"); }

    // Answers the method list with "choice" and the code prompt with code.
    std::unique_ptr<TestClient> Client(std::vector<WireMsg> *prompts, const std::string &choice = "2",
                                       const std::string &code = "4711") {
        auto c = s.TicketClient(User, Md5Text(Secret));
        AnswerPrompts(
            *c,
            [=](const WireMsg &m) -> std::optional<std::string> {
                const std::string *mangle = m.Get("mangle");
                if (mangle) return ScrambleForPrompt(code, *mangle, User);
                return choice;
            },
            prompts);
        return c;
    }
    int State() { return s.OnlyTicket(User).UTstate; }
};

struct SecondFactor : ::testing::Test, Site {};

}  // namespace

TEST_F(SecondFactor, InteractiveExchangeValidatesTheHost) {
    s.PutAuthUser(User, Password, 0x10, 0, Secret);
    Triggers(TwoMethods);
    std::vector<WireMsg> prompts;
    auto c = Client(&prompts);

    // Before: the gate asks for the second factor.
    RunResult r = c->Run("user-counters");
    EXPECT_TRUE(r.HasMessage("Second factor authentication required! Run 'q9 login2'.")) << r.Describe();

    r = c->Run("user-login2");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    ASSERT_EQ(prompts.size(), 2u) << r.Describe();
    EXPECT_EQ(PromptText(prompts[0]), "Enter the number for the chosen method: ");
    EXPECT_EQ(*prompts[0].Get("state"), "9");
    EXPECT_EQ(PromptText(prompts[1]), "Enter OTP: ");
    EXPECT_EQ(*prompts[1].Get("state"), "41");
    ASSERT_TRUE(prompts[1].Get("noecho"));
    EXPECT_TRUE(r.HasMessage("Available second factor authentication methods: ")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("1: Text message")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("2: E-mail")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Second factor authentication approved.")) << r.Describe();
    EXPECT_EQ(s.root.Read("init-args"), "mail tester\n");
    EXPECT_EQ(s.root.Read("check-token"), "tok-1\n") << "init's token comes back to check";
    EXPECT_EQ(State(), 0x0102);

    // The same connection and a new one pass the gate now.
    r = c->Run("user-counters");
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    auto d = s.TicketClient(User, Md5Text(Secret));
    r = d->Run("user-counters");
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    r = d->Run("user-login2", {}, {"-s"});
    ASSERT_EQ(r.messages.size(), 1u) << r.Describe();
    EXPECT_NE(r.messages[0].Text().find(": validated"), std::string::npos) << r.Describe();
    EXPECT_EQ(r.messages[0].Text().rfind("User tester on host ", 0), 0u) << r.Describe();
}

TEST_F(SecondFactor, WrongCodeIsRejected) {
    s.PutAuthUser(User, Password, 0x10, 0, Secret);
    Triggers(R"({"status":0,"methodlist":[["sms","Text message"]]})");
    std::vector<WireMsg> prompts;
    auto c = Client(&prompts, "1", "1234");
    RunResult r = c->Run("user-login2");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Second factor authentication was rejected.")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("'c2fa' validation failed: wrong code")) << r.Describe();
    // One method: no list, straight to the code.
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_FALSE(r.HasMessage("Available second factor authentication methods: "));
    EXPECT_EQ(State() & 0x0100, 0);
}

// A method number outside the list chooses nothing: the list again.
TEST_F(SecondFactor, AChoiceOutsideTheListAsksAgain) {
    s.PutAuthUser(User, Password, 0x10, 0, Secret);
    Triggers(TwoMethods);
    std::vector<WireMsg> prompts;
    int turn = 0;
    auto c = s.TicketClient(User, Md5Text(Secret));
    AnswerPrompts(
        *c,
        [&](const WireMsg &m) -> std::optional<std::string> {
            if (const std::string *mangle = m.Get("mangle")) return ScrambleForPrompt("4711", *mangle, User);
            return ++turn == 1 ? "7" : "1";
        },
        &prompts);
    RunResult r = c->Run("user-login2");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(prompts.size(), 3u) << r.Describe();
    EXPECT_EQ(PromptText(prompts[1]), "Enter the number for the chosen method: ");
    EXPECT_EQ(s.root.Read("init-args"), "sms tester\n");
    EXPECT_EQ(State(), 0x0102);
}

// What pre-2fa and init-2fa answer, as the client meets it.
TEST(SecondFactorRuns, TriggerAnswers) {
    struct Case {
        const char *what;
        std::string pre;
        std::string scheme;
        std::string extra;
        const char *message;   // a message the run shows
        int state;             // of the row afterwards (-1: no row)
        const char *prompt = nullptr;
    } cases[] = {
        {"a string 2 approves in pre", R"({"status":"2"})", "otp-requested", "",
         "Second factor authentication approved.", 0x0900},
        {"a refusal", R"({"status":1,"message":"not today"})", "otp-requested", "",
         "'p2fa' validation failed: not today", 0x0000},
        {"empty pre output", "", "otp-requested", "", "JSON error: parse failed, bad syntax.", 0x0000},
        {"empty method list", R"({"status":0,"methodlist":[]})", "otp-requested", "",
         "No available second factor authentication methods for user!", 0x0000},
        {"an unknown scheme", R"({"status":0,"methodlist":[["a","b"]]})", "carrier-pigeon", "",
         "Unknown second factor authentication scheme: carrier-pigeon", 0x0000},
        {"a unicode escape reaches the prompt as UTF-8", R"({"status":0,"methodlist":[["a","b"]]})", "challenge",
         R"(,"challenge":"caf\u00e9")", "Second factor authentication approved.", 0x0103,
         "Enter OTP (caf\xc3\xa9): "},
    };
    for (const auto &c : cases) {
        Site site;
        SCOPED_TRACE(c.what);
        site.s.PutAuthUser(User, Password, 0x10, 0, Secret);
        site.Triggers(c.pre, c.scheme, c.extra);
        std::vector<WireMsg> prompts;
        auto cl = site.Client(&prompts, "1");
        RunResult r = cl->Run("user-login2");
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(c.message)) << r.Describe();
        std::vector<DmrTicket> rows = site.s.Tickets(User);
        int st = rows.empty() ? 0 : rows[0].UTstate;
        EXPECT_EQ(st, c.state) << r.Describe();
        if (c.prompt) {
            ASSERT_FALSE(prompts.empty());
            EXPECT_EQ(PromptText(prompts.back()), c.prompt);
        }
    }
}
