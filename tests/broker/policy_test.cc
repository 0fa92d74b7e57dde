/*
 * Checks how broker rules are chosen and turned into actions, without any network. Make turns a
 * Req into a BrokerRequest and Handler turns a Cond into a CommandHandler; the table tests join
 * the two through Matches. Later tests go on to BrokerConfig, where Match collects the handlers
 * for a request and ActionsFor makes a handler's actions. One test changes the debug levels, which
 * are set through static calls, and clears them again before it ends.
 */
#include "broker/brokerpolicy.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "support/debug.h"
#include "support/tunables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The function name is given in full, prefix included; an empty one leaves "func" out of the
// message altogether.
struct Req {
    std::string func = "";
    std::vector<std::string> args = {};
    std::vector<std::pair<std::string, std::string>> vars = {};   // user, prog, client, version ...
};

// The fixed protocol 80 is what a missing version turns into, as "v80". Both addresses are the
// same and no port is passed.
BrokerRequest Make(const Req &q) {
    StrBufDict msg;
    if (!q.func.empty()) msg.SetVar("func", StrRef(q.func));
    for (const auto &[k, v] : q.vars) msg.SetVar(k.c_str(), StrRef(v));
    std::vector<StrRef> args;
    for (const std::string &a : q.args) args.emplace_back(a);
    return BrokerRequest(msg, args, StrRef("127.0.0.1:5000"), 80, 81, 0, 0, StrRef("127.0.0.1"), StrRef("127.0.0.1"));
}

// An empty member means that the rule doesn't have that condition. The tables fill the members by
// position, so a new one belongs at the end, or the existing cases shift.
struct Cond {
    std::string pattern = "";
    std::string flags = "";   // blank-separated
    std::string args = "", user = "", prog = "", version = "", workspace = "";
};

CommandHandler Handler(const Cond &c) {
    CommandHandler h{StrRef(c.pattern)};
    if (!c.flags.empty()) {
        // Set by hand next to AddFlag, and just for rules that do name flags.
        h.hasFlags = true;
        size_t at = 0;
        // Splits at single blanks: "-a -m" gives "-a" from 0 to 2, then "-m" from 3 to 5, and at
        // becomes 6, which ends the loop. Two blanks in a row would add an empty flag.
        while (at < c.flags.size()) {
            size_t sp = c.flags.find(' ', at);
            if (sp == std::string::npos) sp = c.flags.size();
            h.AddFlag(StrRef(c.flags.substr(at, sp - at)));
            at = sp + 1;
        }
    }
    h.args.Set(StrRef(c.args));
    h.user.Set(StrRef(c.user));
    h.prog.Set(StrRef(c.prog));
    h.version.Set(StrRef(c.version));
    h.workspace.Set(StrRef(c.workspace));
    return h;
}

// One rule, one request, and whether the rule applies to it.
struct MatchCase {
    const char *what;
    Cond cond;
    Req req;
    bool match;
};

TEST(BrokerPolicy, HandlerMatching) {
    // The pattern is searched in the name after "user-" is taken off, while "rmt-" and "push-"
    // names are tested whole and "dm-" names match nothing, not even "*". All conditions of a rule
    // must hold, and so must all of its flags. A value the client did not send counts as
    // "unknown", so "^$|unknown" matches a missing prog. A pattern that does not compile never
    // matches, not even a command spelt just like it.
    const MatchCase cases[] = {
        {"unanchored", {"opened"}, {"user-opened"}, true},
        {"unanchored hits a longer name", {"opened"}, {"user-reopened"}, true},
        {"anchored", {"^opened$"}, {"user-opened"}, true},
        {"anchored misses a longer name", {"^opened$"}, {"user-reopened"}, false},
        {"case ignored", {"OPENED"}, {"user-opened"}, true},
        {"star is everything", {"*"}, {"user-files"}, true},
        {"flag given", {"opened", "-a"}, {"user-opened", {"-a"}}, true},
        {"flag in a bundle", {"opened", "-a"}, {"user-opened", {"-am"}}, true},
        {"other flag", {"opened", "-a"}, {"user-opened", {"-m"}}, false},
        {"every flag required", {"opened", "-a -m"}, {"user-opened", {"-a", "//x"}}, false},
        {"every flag present", {"opened", "-a -m"}, {"user-opened", {"-m", "-a"}}, true},
        {"long flag with a value", {"files", "--max"}, {"user-files", {"--max=5"}}, true},
        {"single dash is no flag", {"files", "--"}, {"user-files", {"-"}}, false},
        {"args condition met by a later argument",
         {"files", "", "^//depot/"},
         {"user-files", {"-a", "//depot/x"}},
         true},
        {"args condition without arguments", {"files", "", "."}, {"user-files"}, false},
        {"user condition", {"*", "", "", "^super-"}, {"user-info", {}, {{"user", "super-ops"}}}, true},
        {"user condition ignores case", {"*", "", "", "^super-"}, {"user-info", {}, {{"user", "SUPER-x"}}}, true},
        {"user condition not met", {"*", "", "", "^super-"}, {"user-info", {}, {{"user", "ops-super"}}}, false},
        {"no prog sent is unknown", {"*", "", "", "", "^$|unknown"}, {"user-info"}, true},
        {"prog condition", {"*", "", "", "", "^q9v"}, {"user-info", {}, {{"prog", "q9tc"}}}, false},
        {"version defaults to the protocol", {"*", "", "", "", "", "^v80$"}, {"user-info"}, true},
        {"workspace condition", {"*", "", "", "", "", "", "^build-"}, {"user-sync", {}, {{"client", "build-7"}}}, true},
        {"workspace unknown", {"*", "", "", "", "", "", "^build-"}, {"user-sync"}, false},
        {"callbacks never match", {"*"}, {"dm-FaultFile"}, false},
        {"no function never matches", {"*"}, {""}, false},
        {"rmt- tested whole", {"^rmt-Journal$"}, {"rmt-Journal"}, true},
        {"rmt- not stripped", {"^Journal$"}, {"rmt-Journal"}, false},
        {"push- tested whole", {"^push-"}, {"push-Files"}, true},
        {"user- stripped", {"^user-"}, {"user-opened"}, false},
        {"word class keeps its meaning", {"*", "", "", "^ci\\w+$"}, {"user-sync", {}, {{"user", "CI_BUILD1"}}}, true},
        {"word class lower case", {"*", "", "", "^ci\\w+$"}, {"user-sync", {}, {{"user", "ci_build1"}}}, true},
        {"pattern that does not compile", {"open("}, {"user-open("}, false},
        {"condition that does not compile", {"*", "", "", "a(b"}, {"user-info", {}, {{"user", "a(b"}}}, false},
    };
    for (const MatchCase &c : cases) {
        SCOPED_TRACE(c.what);
        CommandHandler h = Handler(c.cond);
        // Matches answers with an int, and the test asks for exactly 1 or 0.
        EXPECT_EQ(h.Matches(Make(c.req)), c.match ? 1 : 0);
    }
}

// A flag rule sees the flags the server's parser takes from the
// arguments, however the client spelt them.
TEST(BrokerPolicy, FlagRulesSeeEverySpelling) {
    // The command pattern fits in each case, so a false result can come from the flags alone. The
    // rule -f is met by "-df" and "--force=yes", but not by "--forced", which is another name, nor
    // by "fix-f", which has no leading dash. What a long name stands for depends on the command:
    // "--human-1000" is -H for sizes.
    const MatchCase cases[] = {
        {"the flag alone", {"^counter$", "-f"}, {"user-counter", {"-f", "change"}}, true},
        {"last letter of a bundle", {"^counter$", "-f"}, {"user-counter", {"-df", "change"}}, true},
        {"first letter of a bundle", {"^counter$", "-f"}, {"user-counter", {"-fd", "change"}}, true},
        {"the long form", {"^counter$", "-f"}, {"user-counter", {"--force", "change", "7"}}, true},
        {"the long form with a value", {"^counter$", "-f"}, {"user-counter", {"--force=yes", "change"}}, true},
        {"another flag still passes", {"^counter$", "-f"}, {"user-counter", {"-d", "change"}}, false},
        {"a long name that is no flag of the rule", {"^counter$", "-f"}, {"user-counter", {"--forced"}}, false},
        {"a word that only contains the letter", {"^counter$", "-f"}, {"user-counter", {"fix-f"}}, false},
        {"a long rule meets the short letter", {"^counter$", "--force"}, {"user-counter", {"-df"}}, true},
        {"a long rule meets its own spelling", {"^counter$", "--force"}, {"user-counter", {"--force"}}, true},
        {"a long rule and another letter", {"^counter$", "--force"}, {"user-counter", {"-d"}}, false},
        // Long forms the server adds for its commands ("--change" is -c of
        // zip), and one name that stands for two letters.
        {"a command's long form", {"^zip$", "-c"}, {"user-zip", {"--change=12"}}, true},
        {"a name for two letters, first", {"^groups$", "-o"}, {"user-groups", {"--owner"}}, true},
        {"a name for two letters, second", {"^group$", "-a"}, {"user-group", {"--owner"}}, true},
        // The file reports': "--exists" is also a long-only option.
        {"files --exists is -e", {"^files$", "-e"}, {"user-files", {"--exists", "//x"}}, true},
        {"print --file is -o", {"^print$", "-o"}, {"user-print", {"--file=out", "//x"}}, true},
        {"sizes --human-1000 is -H", {"^sizes$", "-H"}, {"user-sizes", {"--human-1000", "//x"}}, true},
        {"sizes --human is not -H", {"^sizes$", "-H"}, {"user-sizes", {"--human", "//x"}}, false},
        {"du --omit-lazy is -z", {"^du$", "-z"}, {"user-du", {"--omit-lazy", "//x"}}, true},
        {"--ignore-case is -i", {"^print$", "-i"}, {"user-print", {"--ignore-case", "//x"}}, true},
    };
    for (const MatchCase &c : cases) {
        SCOPED_TRACE(c.what);
        CommandHandler h = Handler(c.cond);
        EXPECT_EQ(h.Matches(Make(c.req)), c.match ? 1 : 0);
    }
}

TEST(BrokerPolicy, CaselessMatchingAgreesWithGrep) {
    // GNU grep -Ei is the reference for the case-insensitive search.
    const char *users[] = {"ci_build1", "CI_BUILD1", "Ci-Build", "ci", "xci_a"};
    // The pattern with \W guards against ignoring case by changing the pattern's letters: lowered
    // to \w it would match "CI_BUILD1", where the underscore is a word character. "Ci-Build" does
    // match it, through the dash.
    const char *patterns[] = {"^ci\\w+$", "^CI\\W", "BUILD[0-9]$", "^c.*d$"};
    for (const char *p : patterns) {
        for (const char *u : users) {
            SCOPED_TRACE(std::string(p) + " " + u);
            // User and pattern go into single quotes for the shell, so a new entry must not
            // contain one. grep exits with 0 when it finds a match.
            int rc = RunShell(std::string("printf '%s\\n' '") + u + "' | grep -Eiq '" + p + "'");
            // Any status above 0 counts as "no match" below, grep's own errors too, so a new
            // pattern has to be valid for grep.
            ASSERT_GE(rc, 0);
            // The fourth member of Cond is the user condition.
            CommandHandler h = Handler({"*", "", "", p});
            EXPECT_EQ(h.Matches(Make({"user-sync", {}, {{"user", u}}})), rc == 0 ? 1 : 0);
        }
    }
}

// Covers the values taken from the message, the defaults for those it lacks, and the printed form.
TEST(BrokerPolicy, RequestFromTheMessage) {
    StrBufDict msg;
    msg.SetVar("func", StrRef("user-sync"));
    msg.SetVar("client", StrRef("ws"));
    msg.SetVar("host", StrRef("h"));
    msg.SetVar("cwd", StrRef("/w"));
    msg.SetVar("MAXRESULTS", StrRef("10"));   // limits: any case
    msg.SetVar("maxscanrows", StrRef("20"));
    // The empty second argument must survive: it counts in Argc and prints as a line with just a
    // tab.
    std::vector<StrRef> args = {StrRef("//a/..."), StrRef("")};
    StrRef port("7000");
    // Protocol 70 with no version in the message gives "v70".
    BrokerRequest r(msg, args, StrRef("10.0.0.1:4"), 70, 71, 9, 2, StrRef("10.0.0.2"), StrRef("10.0.0.3"), &port);
    // The stored command has lost its prefix, yet Print below shows "user-sync" again.
    EXPECT_EQ(r.command, "sync");
    EXPECT_EQ(r.workspace, "ws");
    EXPECT_EQ(r.user, "unknown");
    EXPECT_EQ(r.prog, "unknown");
    EXPECT_EQ(r.version, "v70");
    EXPECT_EQ(r.maxResults, "10");
    EXPECT_EQ(r.maxScanRows, "20");
    // A limit that was not sent stays empty and does not become "unknown" like user and prog.
    EXPECT_TRUE(r.maxLockTime.IsEmpty());
    EXPECT_EQ(r.clientPort, "7000");
    ASSERT_EQ(r.Argc(), 2);
    EXPECT_EQ(r.argv[1], "");
    StrBuf p;
    r.Print(p);
    EXPECT_EQ(p.View(),
              "Request\n-------\n\n"
              "Command:          user-sync\n"
              "User:             unknown\n"
              "Client Workspace: ws\n"
              "Client Program:   unknown\n"
              "Client Version:   v70\n"
              "Client Address:   10.0.0.1:4\n"
              "Arguments:\n\t//a/...\n\t\n\n");
    BrokerRequest none = Make({"user-info"});
    StrBuf q;
    none.Print(q);
    // No arguments print as "(none)", which keeps them apart from one empty argument.
    EXPECT_NE(q.View().find("Arguments:\n\t(none)\n\n"), std::string_view::npos);
}

// Match returns every handler that fits, not just the first, in the order of the list; what to do
// with several is left to its caller.
TEST(BrokerPolicy, MatchInFileOrderWithTheDefault) {
    BrokerConfig cfg;
    CommandHandler a{StrRef("opened")};
    a.action = BA_REJECT;
    a.message.Set("no");
    CommandHandler b{StrRef("^re")};
    b.action = BA_RESPOND;
    b.message.Set("hi");
    CommandHandler c{StrRef("open")};
    // In "reopened" all three hit: "opened" and "open" from the third letter on, "^re" at the
    // start.
    cfg.handlers = {a, b, c};

    std::vector<CommandHandler> m = cfg.Match(Make({"user-reopened"}));
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].pattern, "opened");
    EXPECT_EQ(m[1].pattern, "^re");
    EXPECT_EQ(m[2].pattern, "open");

    // With no handler fitting, Match supplies one of its own that passes the command on, so the
    // result isn't empty.
    m = cfg.Match(Make({"user-files"}));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].pattern, ".*");
    EXPECT_EQ(m[0].action, BA_PASS);
    EXPECT_TRUE(m[0].message.IsEmpty());
    // The same default is given for a callback name, which no pattern can match, and for a
    // configuration without handlers.
    EXPECT_EQ(BrokerConfig().Match(Make({"dm-FaultFile"}))[0].pattern, ".*");
}

// Output function for the debug log; user must be the std::string whose address went to SetOutput.
void Collect(void *user, const StrPtr &line) { static_cast<std::string *>(user)->append(line.View()); }

TEST(BrokerPolicy, MatchTraceAboveServerLevelTwo) {
    BrokerConfig cfg;
    CommandHandler a{StrRef("^opened$")};
    a.action = BA_REJECT;
    a.message.Set("no");
    // The second handler does not fit the request and so must not show up in the trace.
    cfg.handlers = {a, CommandHandler{StrRef("files")}};
    // Declared before dbg, so it still exists when dbg is destroyed.
    std::string out;
    Q9DebugConfig dbg;
    dbg.SetOutput(Collect, &out);
    dbg.Install();
    // Level 2 must print nothing; the same call at level 3 then gives the whole trace.
    Tunables::SetDebugLevels(StrRef("server=2"));
    cfg.Match(Make({"user-opened", {"-a"}, {{"user", "bob"}}}));
    EXPECT_EQ(out, "");
    Tunables::SetDebugLevels(StrRef("server=3"));
    cfg.Match(Make({"user-opened", {"-a"}, {{"user", "bob"}}}));
    // The levels outlive this test unless cleared, and would make later tests in the same program
    // trace as well.
    Tunables::ClearDebugLevels();
    EXPECT_EQ(out,
              "Request\n-------\n\n"
              "Command:          user-opened\n"
              "User:             bob\n"
              "Client Workspace: unknown\n"
              "Client Program:   unknown\n"
              "Client Version:   v80\n"
              "Client Address:   127.0.0.1:5000\n"
              "Arguments:\n\t-a\n\n"
              "Matching entry\n--------------\n\n"
              "Command: ^opened$\n"
              "\tMessage:        no\n"
              "\tAction:         1 (REJECT)\n\n");
}

// Covers the actions that need no filter program. BA_ROUTE becomes a plain pass, and BA_REWRITE
// and BA_CONTINUE give no action of their own, without being an error.
TEST(BrokerPolicy, ActionsOfAHandler) {
    struct {
        int action;
        int code;   // -1: no action
    } cases[] = {{BA_PASS, BA_PASS},  {BA_REJECT, BA_REJECT}, {BA_REDIRECT, BA_REDIRECT}, {BA_RESPOND, BA_RESPOND},
                 {BA_ROUTE, BA_PASS}, {BA_REWRITE, -1},       {BA_CONTINUE, -1}};
    BrokerConfig cfg;
    BrokerRequest r = Make({"user-opened", {"-a", "x"}});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.action);
        CommandHandler h{StrRef("opened")};
        h.action = c.action;
        h.message.Set("msg");
        // Set for each case, though the destination may reach altserver for a redirect alone.
        h.destination.Set("rep");
        Error e;
        std::vector<BrokerAction> acts = cfg.ActionsFor(h, r, nullptr, &e);
        EXPECT_FALSE(e.Test());
        if (c.code < 0) {
            EXPECT_TRUE(acts.empty());
            continue;
        }
        ASSERT_EQ(acts.size(), 1u);
        EXPECT_EQ(acts[0].code, c.code);
        EXPECT_EQ(acts[0].message, "msg");
        EXPECT_EQ(acts[0].altserver, c.code == BA_REDIRECT ? "rep" : "");
        // The action repeats the request's command and arguments, with the "user-" prefix in
        // place.
        EXPECT_EQ(acts[0].command, "user-opened");
        ASSERT_EQ(acts[0].Argc(), 2);
        EXPECT_EQ(acts[0].args[1], "x");
    }
}

TEST(BrokerPolicy, ActionNames) {
    BrokerRequest r = Make({"user-x"});
    // Takes each code to its name and back, so a name missing from or doubled in the table fails
    // here.
    for (int i = 0; i < BA_COUNT; i++) {
        Error e;
        BrokerAction a(StrRef(BrokerActionName(i)), r, &e);
        EXPECT_EQ(a.code, i);
        EXPECT_FALSE(e.Test());
    }
    Error e;
    BrokerAction bad(StrRef("pass"), r, &e);
    // An unknown name leaves the code at BA_PASS, so the code alone does not tell a failure from a
    // real pass; the Error has to be tested. Case counts: "pass" is not PASS.
    EXPECT_EQ(bad.code, BA_PASS);
    EXPECT_EQ(ErrorText(e), "Invalid action 'pass'.");
}

}   // namespace
