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
// Stored with the user but not typed by any test; clients connect with a ticket made from Secret.
const char Password[] = "Secret123";
// Second-factor servers take no password proof: the user holds a ticket.
const char Secret[] = "0123456789ABCDEF0123456789ABCDEF";
// Each pair is a method's id and its description. The client sees the description and picks by
// position, counted from 1, while the init trigger receives the id: choosing 2 passes "mail".
const char TwoMethods[] = R"({"status":0,"methodlist":[["sms","Text message"],["mail","E-mail"]]})";

// Kept apart from the gtest fixture so that table-driven tests can build a fresh server for each
// case, while SecondFactor inherits one for a single test.
struct Site {
    AuthServer s;

    // pre answers with the JSON given; init writes the code 4711 to a file
    // and answers with the scheme (and what extra); check compares its
    // standard input with the file (or, for "external", answers what the
    // file "verdict" holds).
    void Triggers(const std::string &preJson, const std::string &scheme = "otp-requested",
                  const std::string &extra = "") {
        // The file "pre-ran" records that the trigger was started, which lets tests prove that a
        // path skipped it. The JSON sits inside single quotes in the shell script, so it must not
        // contain one itself.
        std::string pre =
            s.Script("pre.sh", "touch '" + s.root.Path("pre-ran") + "'\nprintf '%s\\n' '" + preJson + "'\n");
        std::string init =
            s.Script("init.sh", "echo 4711 > '" + s.root.Path("code") + "'\necho \"$1 $2\" > '" +
                                    s.root.Path("init-args") + "'\nprintf '%s' '{\"status\":0," + "\"scheme\":\"" +
                                    scheme + "\",\"token\":\"tok-1\"" + extra + "}'\n");
        // A "verdict" file takes precedence over the code: once it exists, the typed answer no
        // longer matters. A refusal is carried by the JSON status and not by the exit code, which
        // is 0 on these paths.
        std::string check =
            s.Script("check.sh", "read answer\necho \"$1\" > '" + s.root.Path("check-token") + "'\nif [ -f '" +
                                     s.root.Path("verdict") + "' ]; then cat '" + s.root.Path("verdict") +
                                     "'; exit 0; fi\nif [ \"$answer\" = \"$(cat '" + s.root.Path("code") +
                                     "')\" ]; then echo '{\"status\":0,\"message\":\"welcome\"}'; else echo "
                                     "'{\"status\":1,\"message\":\"wrong code\"}'; fi\n");
        // The arguments here become the scripts' positional parameters: init gets the method id as
        // $1 and the user as $2, check gets the token as $1. The names reach the client in failure
        // messages such as "'c2fa' validation failed".
        s.PutTriggers({{"p2fa", 34, "auth", pre},
                       {"i2fa", 35, "auth", init + " %method% %user%"},
                       {"c2fa", 36, "auth", check + " %token%"}});
    }
    // Replaces the previous verdict, so a test can change the service's answer between two polls.
    // Until the first call, check compares codes.
    void Verdict(const std::string &json) { s.root.Write("verdict", json + "\n"); }

    // Answers the method list with "choice" and the code prompt with code.
    std::unique_ptr<TestClient> Client(std::vector<WireMsg> *prompts, const std::string &choice = "2",
                                       const std::string &code = "4711") {
        auto c = s.TicketClient(User, Md5Text(Secret));
        // The callback runs after this function has returned, so it captures choice and code by
        // value; references to the parameters would dangle by then.
        AnswerPrompts(
            *c,
            [=](const WireMsg &m) -> std::optional<std::string> {
                // A prompt with a "mangle" value is the one for the code, and its answer must be
                // scrambled with that value. A prompt without it is taken to be the method list
                // and gets the choice in plain text.
                const std::string *mangle = m.Get("mangle");
                if (mangle) return ScrambleForPrompt(code, *mangle, User);
                return choice;
            },
            prompts);
        return c;
    }
    // The state combines bits with a low digit that follows the scheme. In the cases below
    // approvals set 0x0100 and persistence adds 0x0200, while otp-requested leaves 2 and external
    // leaves 4. So 0x0302 is a persistent approval through otp-requested.
    int State() { return s.OnlyTicket(User).UTstate; }
};

struct SecondFactor : ::testing::Test, Site {
    // Set before a test runs its first command, so that the approvals and rejections land in
    // auth.csv. Tests that build a Site directly do not have this log.
    void SetUp() override { s.Set("serverlog.file.1", "auth.csv"); }
};

}   // namespace

TEST_F(SecondFactor, InteractiveExchangeValidatesTheHost) {
    // The 0x10 makes this a second-factor user; a user stored with 0 is told by login2 that he
    // does not use one.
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
    // Two methods need two prompts, one for the choice and one for the code. With a single method
    // the first is left out.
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
    // The default choice "2" was turned into the id of the second pair, and %user% into the
    // ticket's user.
    EXPECT_EQ(s.root.Read("init-args"), "mail tester\n");
    EXPECT_EQ(s.root.Read("check-token"), "tok-1\n") << "init's token comes back to check";
    EXPECT_EQ(State(), 0x0102);
    std::vector<AuthEntry> auth = AuthEntries(s.root.Read("auth.csv"));
    // One entry for the whole exchange: neither the command stopped at the gate nor the method
    // prompt adds its own.
    ASSERT_EQ(auth.size(), 1u) << s.root.Read("auth.csv");
    EXPECT_EQ(auth[0].user, User);
    EXPECT_EQ(auth[0].method, "2fa");
    EXPECT_EQ(auth[0].result, "success");
    EXPECT_EQ(auth[0].reason, "Second factor authentication approved by auth-check-2fa trigger (otp prompt).");

    // The same connection and a new one pass the gate now.
    r = c->Run("user-counters");
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    // A second client with the same ticket passes without a new exchange, so the approval is kept
    // in the server's row and not in the connection.
    auto d = s.TicketClient(User, Md5Text(Secret));
    r = d->Run("user-counters");
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    r = d->Run("user-login2", {}, {"-s"});
    ASSERT_EQ(r.messages.size(), 1u) << r.Describe();
    EXPECT_NE(r.messages[0].Text().find(": validated"), std::string::npos) << r.Describe();
    // A search result of 0 means that the message starts with this text; the host name that
    // follows depends on the machine.
    EXPECT_EQ(r.messages[0].Text().rfind("User tester on host ", 0), 0u) << r.Describe();
}

TEST_F(SecondFactor, WrongCodeIsRejected) {
    s.PutAuthUser(User, Password, 0x10, 0, Secret);
    Triggers(R"({"status":0,"methodlist":[["sms","Text message"]]})");
    std::vector<WireMsg> prompts;
    // The code is 1234 while init stored 4711, so check takes its "wrong code" branch. The choice
    // "1" goes unused, since a single method brings no list.
    auto c = Client(&prompts, "1", "1234");
    RunResult r = c->Run("user-login2");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Second factor authentication was rejected.")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("'c2fa' validation failed: wrong code")) << r.Describe();
    // One method: no list, straight to the code.
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_FALSE(r.HasMessage("Available second factor authentication methods: "));
    // Tests the approval bit alone and leaves the rest of the state open.
    EXPECT_EQ(State() & 0x0100, 0);
    std::vector<AuthEntry> auth = AuthEntries(s.root.Read("auth.csv"));
    ASSERT_EQ(auth.size(), 1u) << s.root.Read("auth.csv");
    EXPECT_EQ(auth[0].method, "2fa");
    EXPECT_EQ(auth[0].result, "fail");
    EXPECT_EQ(auth[0].reason, "Second factor authentication rejected by auth-check-2fa trigger (otp prompt).");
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
            // The first list prompt is answered with 7, which is outside the two entries, and the
            // next one with 1. The counter is captured by reference and outlives the run. Code
            // prompts return earlier and do not advance it.
            return ++turn == 1 ? "7" : "1";
        },
        &prompts);
    RunResult r = c->Run("user-login2");
    ASSERT_TRUE(r.Released()) << r.Describe();
    // List, list again, then the code. That init recorded "sms" shows that the 7 was not passed on
    // as a method.
    ASSERT_EQ(prompts.size(), 3u) << r.Describe();
    EXPECT_EQ(PromptText(prompts[1]), "Enter the number for the chosen method: ");
    EXPECT_EQ(s.root.Read("init-args"), "sms tester\n");
    EXPECT_EQ(State(), 0x0102);
}

// What pre-2fa and init-2fa answer, as the client meets it.
TEST(SecondFactorRuns, TriggerAnswers) {
    // A status of 2 from pre, as a number or a string, approves before init runs, so those states
    // carry no scheme digit. The refusals and malformed answers must leave the state at zero,
    // without a half-started exchange.
    struct Case {
        const char *what;
        std::string pre;
        std::string scheme;
        std::string extra;
        const char *message;   // a message the run shows
        int state;             // of the row afterwards (-1: no row)
        const char *prompt = nullptr;
        bool persistent = false;   // login2 -p
    } cases[] = {
        {"a string 2 approves in pre", R"({"status":"2"})", "otp-requested", "",
         "Second factor authentication approved.", 0x0900},
        {"a 2 in pre approves persistently with -p", R"({"status":2})", "otp-requested", "",
         "Second factor authentication approved.", 0x0B00, nullptr, true},
        {"a refusal", R"({"status":1,"message":"not today"})", "otp-requested", "",
         "'p2fa' validation failed: not today", 0x0000},
        {"empty pre output", "", "otp-requested", "", "JSON error: parse failed, bad syntax.", 0x0000},
        {"empty method list", R"({"status":0,"methodlist":[]})", "otp-requested", "",
         "No available second factor authentication methods for user!", 0x0000},
        {"an unknown scheme", R"({"status":0,"methodlist":[["a","b"]]})", "carrier-pigeon", "",
         "Unknown second factor authentication scheme: carrier-pigeon", 0x0000},
        {"a unicode escape reaches the prompt as UTF-8", R"({"status":0,"methodlist":[["a","b"]]})", "challenge",
         R"(,"challenge":"caf\u00e9")", "Second factor authentication approved.", 0x0103, "Enter OTP (caf\xc3\xa9): "},
    };
    for (const auto &c : cases) {
        // A new server for each case, so no ticket row or trigger output from an earlier case can
        // influence the next.
        Site site;
        SCOPED_TRACE(c.what);
        site.s.PutAuthUser(User, Password, 0x10, 0, Secret);
        site.Triggers(c.pre, c.scheme, c.extra);
        std::vector<WireMsg> prompts;
        auto cl = site.Client(&prompts, "1");
        RunResult r =
            cl->Run("user-login2", {}, c.persistent ? std::vector<std::string>{"-p"} : std::vector<std::string>{});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(c.message)) << r.Describe();
        std::vector<DmrTicket> rows = site.s.Tickets(User);
        // A missing row reads as 0 here, so an expected 0x0000 covers both no row and a row
        // without any bits set.
        int st = rows.empty() ? 0 : rows[0].UTstate;
        EXPECT_EQ(st, c.state) << r.Describe();
        if (c.prompt) {
            ASSERT_FALSE(prompts.empty());
            EXPECT_EQ(PromptText(prompts.back()), c.prompt);
        }
    }
}

// The external scheme: init starts a wait (0x1004); check-auth polls while
// the service answers pending, then the approval or the rejection stays.
TEST_F(SecondFactor, ExternalApprovalIsPolled) {
    s.PutAuthUser(User, Password, 0x10, 0, Secret);
    Triggers(R"({"status":0,"methodlist":[["push","Phone"]]})", "external");
    std::vector<WireMsg> prompts;
    auto c = Client(&prompts);
    RunResult r = c->Run("user-login2");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(prompts.empty()) << "an external approval asks the client nothing";
    // The wait bit 0x1000 together with the external scheme's 4, and no approval bit yet.
    EXPECT_EQ(State(), 0x1004);

    // The turns share one row and build on each other, so the approval has to come last. Pending
    // answers leave 0x1004 as it is, with or without a message. The approval replaces the wait bit
    // with 0x0100 and keeps the 4, giving 0x0104.
    struct Turn {
        const char *verdict;
        const char *message;
        int state;
    } turns[] = {
        // clang-format off
        {R"({"status":2,"message":"still waiting"})", "Second factor authentication approval is pending.", 0x1004},
        {R"({"status":2})", "Second factor authentication approval is pending.", 0x1004},
        {R"({"status":0})", "Second factor authentication approved.", 0x0104},
        // clang-format on
    };
    for (const auto &t : turns) {
        // Must be written before the command, because the check script reads the file while the
        // command runs.
        Verdict(t.verdict);
        r = c->Run("user-login2", {}, {"-S", "check-auth"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(t.message)) << t.verdict << ": " << r.Describe();
        EXPECT_EQ(State(), t.state) << t.verdict;
    }
}

TEST_F(SecondFactor, ExternalRejectionAndTheGatesPoll) {
    s.PutAuthUser(User, Password, 0x10, 0, Secret);
    Triggers(R"({"status":0,"methodlist":[["push","Phone"]]})", "external");
    auto c = Client(nullptr);
    ASSERT_TRUE(c->Run("user-login2").Released());
    ASSERT_EQ(State(), 0x1004);

    // The gate polls a waiting row itself.
    Verdict(R"({"status":2})");
    // An ordinary command is enough to make the server ask the service again, without login2.
    // While the answer is pending, the user gets that message.
    RunResult r = c->Run("user-counters");
    EXPECT_TRUE(r.HasMessage("Second factor authentication approval is pending.")) << r.Describe();
    Verdict(R"({"status":0})");
    r = c->Run("user-counters");
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    // An approval found by the gate leaves 0x0100 alone, unlike the 0x0104 that check-auth leaves
    // for the same scheme.
    EXPECT_EQ(State(), 0x0100);

    // A rejection through check-auth.
    Verdict(R"({"status":1,"message":"denied"})");
    // Drops the approval just won and runs init again, which puts the row back to waiting. The
    // verdict already says "denied", but init does not read it, so the rejection appears at the
    // next poll.
    r = c->Run("user-login2", {}, {"-R"});
    ASSERT_EQ(State(), 0x1004) << r.Describe();
    r = c->Run("user-login2", {}, {"-S", "check-auth"});
    EXPECT_TRUE(r.HasMessage("Second factor authentication was rejected.")) << r.Describe();
    // The rejection bit 0x8000 is added to 0x1004 and the wait bit stays, which is why the gate
    // polls this row once more below.
    EXPECT_EQ(State(), 0x9004);
    // The gate asks once more and keeps the rejection alone.
    r = c->Run("user-counters");
    EXPECT_TRUE(r.HasMessage("Second factor authentication was rejected.")) << r.Describe();
    EXPECT_EQ(State(), 0x8000);
    // With the wait bit gone the gate stops polling and sends the user back to login2, although
    // the verdict file still holds the denial.
    r = c->Run("user-counters");
    EXPECT_TRUE(r.HasMessage("Second factor authentication required! Run 'q9 login2'.")) << r.Describe();
}

// "auth.2fa.persist" and -p; -R starts again; a row already approved
// needs nothing.
TEST(SecondFactorRuns, Persistence) {
    // Setting 1 leaves persistence to -p, 2 gives it without being asked, and 0 refuses -p before
    // the pre trigger runs, so that case expects no row and no "pre-ran" file.
    struct Case {
        const char *persist;
        std::vector<std::string> args;
        const char *message;
        int state;
        bool preRan;
    } cases[] = {
        // clang-format off
        {"1", {}, "Second factor authentication approved.", 0x0102, true},
        {"1", {"-p"}, "Second factor authentication approved.", 0x0302, true},
        {"0", {"-p"}, "Persistent second factor authentication has been disabled on this server.", -1, false},
        {"2", {}, "Second factor authentication approved.", 0x0302, true},
        // clang-format on
    };
    for (const auto &c : cases) {
        Site site;
        SCOPED_TRACE(std::string("persist ") + c.persist + (c.args.empty() ? "" : " -p"));
        site.s.Set("auth.2fa.persist", c.persist);
        site.s.PutAuthUser(User, Password, 0x10, 0, Secret);
        site.Triggers(R"({"status":0,"methodlist":[["sms","Text"]]})");
        auto cl = site.Client(nullptr);
        RunResult r = cl->Run("user-login2", {}, c.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(c.message)) << r.Describe();
        std::vector<DmrTicket> rows = site.s.Tickets(User);
        // Here -1 tells a missing row from one whose state is 0, so the refused case proves that
        // nothing was stored.
        EXPECT_EQ(rows.empty() ? -1 : rows[0].UTstate, c.state);
        EXPECT_EQ(PathExists(site.s.root.Path("pre-ran")), c.preRan);
    }
}

TEST_F(SecondFactor, ApprovedRowsAndRestart) {
    s.PutAuthUser(User, Password, 0x10, 0, Secret);
    Triggers(R"({"status":0,"methodlist":[["sms","Text"]]})");
    // Collects across all runs of this client, so the sizes below are running totals: 1 after the
    // first login, then 2 and 3.
    std::vector<WireMsg> prompts;
    auto c = Client(&prompts);
    ASSERT_TRUE(c->Run("user-login2").Released());
    ASSERT_EQ(State(), 0x0102);
    RunResult r = c->Run("user-login2");
    EXPECT_TRUE(r.HasMessage("Second factor authentication already approved.")) << r.Describe();
    // The repeated login2 asked nothing, so the total has not moved.
    EXPECT_EQ(prompts.size(), 1u);
    // Validated but not persistent: -p runs again to make it so.
    r = c->Run("user-login2", {}, {"-p"});
    EXPECT_EQ(State(), 0x0302) << r.Describe();
    EXPECT_EQ(prompts.size(), 2u);
    // -R forgets the approval first.
    r = c->Run("user-login2", {}, {"-R"});
    EXPECT_EQ(prompts.size(), 3u) << r.Describe();
    // Back to 0x0102 from 0x0302: -R forgets the persistence along with the approval, and without
    // -p it does not return.
    EXPECT_EQ(State(), 0x0102);
}

// A super user approves another user's second factor; others may not.
TEST_F(SecondFactor, SuperUserOverride) {
    s.PutAuthUser(User, Password, 0x10, 0, Secret);
    // Both helpers are stored with 0 instead of 0x10, so they need no second factor of their own
    // and differ in their protections, super against write.
    s.PutAuthUser("admin", "Admin1234", 0, 0, "FEDCBA9876543210FEDCBA9876543210");
    s.PutAuthUser("other", "Other1234", 0, 0, "00112233445566778899AABBCCDDEEFF");
    s.PutProtections({{"admin", "super", "//..."}, {"other", "write", "//..."}, {User, "write", "//..."}});
    Triggers(TwoMethods);
    auto o = s.TicketClient("other", Md5Text("00112233445566778899AABBCCDDEEFF"));
    // The "user" variable names the caller, and the argument names the user to be approved.
    RunResult r = o->Run("user-login2", {{"user", "other"}}, {User});
    EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.Describe();
    // The refused attempt must not leave even an empty row for the target.
    EXPECT_TRUE(s.Tickets(User).empty());

    auto a = s.TicketClient("admin", Md5Text("FEDCBA9876543210FEDCBA9876543210"));
    r = a->Run("user-login2", {{"user", "admin"}}, {User});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Second factor authentication approved for user tester.")) << r.Describe();
    // The approval bit plus 0x0400, which appears in this test alone, and no scheme digit, because
    // no method took part.
    EXPECT_EQ(State(), 0x0500);
    // The override does not consult the site's service: the pre trigger was not started.
    EXPECT_FALSE(PathExists(s.root.Path("pre-ran")));
}

// The scripted steps of -S report in tagged output.
TEST_F(SecondFactor, ScriptedSteps) {
    s.PutAuthUser(User, Password, 0x10, 0, Secret);
    Triggers(TwoMethods, "otp-generated", R"(,"challenge":"on your phone")");
    auto c = Client(nullptr);
    // The "tag" variable asks for tagged output, so the answers come as records. Methods are
    // numbered from 1 in the field names, and the second record names the step to run next.
    RunResult r = c->Run("user-login2", {{"tag", ""}}, {"-S", "list-methods"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), 2u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("methodName1"), "sms");
    EXPECT_EQ(r.records[0].Value("methodDesc2"), "E-mail");
    EXPECT_EQ(r.records[1].Value("persist"), "optional");
    EXPECT_EQ(r.records[1].Value("nextState"), "init-auth");

    // A script passes the method's id, "mail", where the interactive client types its number.
    r = c->Run("user-login2", {{"tag", ""}}, {"-S", "init-auth", "-m", "mail"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("nextState"), "check-auth");
    EXPECT_EQ(r.records[0].Value("responseMethod"), "prompt");
    EXPECT_EQ(r.records[0].Value("challenge"), "on your phone");
    // Init leaves the scheme digit alone; without 0x0100 the user is not approved until check-auth
    // succeeds.
    EXPECT_EQ(State(), 0x0001);

    struct Refusal {
        std::vector<std::string> args;
        const char *message;
    } refusals[] = {
        // clang-format off
        {{"-S", "init-auth", "-m", "pigeon"}, "Unknown method 'pigeon'!"},
        {{"-S", "init-auth"}, "Method required to init-auth"},
        {{"-S", "list-methods", "-m", "sms"}, "Method cannot be provided to list-methods!"},
        {{"-S", "dance"}, "Bad state! Must be: list-methods, init-auth or check-auth."},
        {{"-a"}, "Usage: login2 [ -s [ -a ] | -p -R -m method -S state ] [ -h host ] [ username ]"},
        // clang-format on
    };
    // These run without the tag variable, so each refusal is looked for as a message and not in a
    // record.
    for (const auto &f : refusals) {
        r = c->Run("user-login2", {}, f.args);
        EXPECT_TRUE(r.HasMessage(f.message)) << f.message << ": " << r.Describe();
    }
}

TEST_F(SecondFactor, CheckBeforeInitAndUsersWithout) {
    s.PutAuthUser(User, Password, 0x10, 0, Secret);
    s.PutAuthUser("plain", "Plain1234", 0, 0, "00112233445566778899AABBCCDDEEFF");
    Triggers(TwoMethods);
    auto c = Client(nullptr);
    // No init has run, so there is no token or scheme to check against, and the command refuses
    // instead of starting the trigger's exchange.
    RunResult r = c->Run("user-login2", {}, {"-S", "check-auth"});
    EXPECT_TRUE(r.HasMessage("Cannot check status! Must init-auth first!")) << r.Describe();
    r = c->Run("user-login2", {}, {"-s", "-a"});
    // The refused check above left no row behind, so even -a has nothing to list.
    EXPECT_TRUE(r.messages.empty()) << "no rows, nothing listed: " << r.Describe();
    auto p = s.TicketClient("plain", Md5Text("00112233445566778899AABBCCDDEEFF"));
    r = p->Run("user-login2", {{"user", "plain"}});
    EXPECT_TRUE(r.HasMessage("User plain does not use second factor authentication.")) << r.Describe();
    // Not using a second factor is reported as information and does not make the command fail.
    EXPECT_LT(r.WorstSeverity(), 3);
}
