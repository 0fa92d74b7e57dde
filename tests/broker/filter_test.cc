/*
 * Runs a real shell script as the broker's filter program and checks both the text it is sent and
 * the actions made from its answer. Filter owns the script and configuration; its Run stores the
 * chosen reply and then has ActionsFor start the program. Make builds the request from Facts,
 * while Want and ReplyCase say what a reply should lead to. Request and reply are files in one
 * scratch directory, so the reply must be written before the run and the request read after it.
 * The last test calls the reply parser directly, without a program.
 */
#include "broker/brokerpolicy.h"
#include "broker/msgbroker.h"
#include "kit/errortext.h"
#include "kit/scratch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// Formats the errors held in e one by one, in index order, so a test can check their number and
// sequence and not just one joined text.
std::vector<std::string> Messages(const Error &e) {
    std::vector<std::string> out;
    for (int i = 0; i < e.GetErrorCount(); i++) {
        StrBuf b;
        e.Fmt(i, b);
        out.emplace_back(b.View());
    }
    return out;
}

// A filter program: saves its standard input as "request" and answers
// with the bytes of "reply".
class Filter {
public:
    Filter() : dir("broker-filter") {
        // The script opens "reply" when it runs, not when it is written, so one script serves
        // whatever Run stores later. It reads its input to the end before it answers.
        script =
            dir.Write("filter.sh", "#!/bin/sh\ncat > '" + dir.Path("request") + "'\ncat '" + dir.Path("reply") + "'\n");
        // The script is started by its path, so it needs the execute bit; ProgramFailures shows
        // what happens without it.
        chmod(script.c_str(), 0755);
        handler.action = BA_FILTER;
        handler.execute.Set(StrRef(script));
        cfg.listen.Set("1667");
        cfg.target.Set("1666");
        // These two names are the known alternate servers; a redirect to another name without an
        // address is an error in Replies.
        cfg.altservers.Add(StrRef("replica"), StrRef("r:1666"));
        cfg.altservers.Add(StrRef("rep2"), StrRef("r:1667"));
    }

    // The reply must be on disk before ActionsFor starts the script. Without perms the handler's
    // checkauth has to stay off, as it does in Replies.
    std::vector<BrokerAction> Run(const std::string &reply, const BrokerRequest &r, Error *e,
                                  StrDict *perms = nullptr) {
        dir.Write("reply", reply);
        return cfg.ActionsFor(handler, r, perms, e);
    }
    // Has something to read only after a run that really started the script.
    std::string Request() const { return dir.Read("request"); }

    ScratchDir dir;
    std::string script;
    CommandHandler handler{StrRef("*")};
    BrokerConfig cfg;
};

// The defaults describe a direct client: equal addresses and zero levels add no proxyIp,
// proxyLevel or brokerLevel line to the request text.
struct Facts {
    std::vector<std::pair<std::string, std::string>> vars;
    std::vector<std::string> args;
    int proxyLevel = 0, brokerLevel = 0;
    std::string clientIp = "10.0.0.5", proxyIp = "10.0.0.5", port = "";
};

// Builds a "user-opened" request with protocol 80 and api 81; without a "version" variable the
// filter is therefore told "v80". msg is gone on return while callers go on using the request.
BrokerRequest Make(const Facts &f) {
    StrBufDict msg;
    msg.SetVar("func", StrRef("user-opened"));
    for (const auto &[k, v] : f.vars) msg.SetVar(k.c_str(), StrRef(v));
    std::vector<StrRef> args;
    for (const std::string &a : f.args) args.emplace_back(a);
    StrRef port(f.port);
    // An empty port is passed as a null pointer, which leaves the clientPort line out; "4711" adds
    // it.
    return BrokerRequest(msg, args, StrRef("10.0.0.5:999"), 80, 81, f.proxyLevel, f.brokerLevel, StrRef(f.clientIp),
                         StrRef(f.proxyIp), f.port.empty() ? nullptr : &port);
}

// Compares the whole request text, so a line that is added, lost or moved fails the test just as a
// wrong value does.
TEST(BrokerFilter, RequestLines) {
    struct {
        const char *what;
        Facts facts;
        bool checkauth;
        std::string request;
    } cases[] = {
        {"plain client",
         {{{"user", "bob"}, {"client", "ws"}, {"prog", "q9"}, {"version", "2026.1"}, {"host", "h"}, {"cwd", "/w"}},
          {"-a", "//depot/..."}},
         false,
         "brokerListenPort: 1667\nbrokerTargetPort: 1666\ncommand: opened\nclientProg: q9\n"
         "clientVersion: 2026.1\nclientProtocol: 80\napiProtocol: 81\nworkspace: ws\nuser: bob\n"
         "clientIp: 10.0.0.5\nclientHost: h\ncwd: /w\nargCount: 2\nArg0: -a\nArg1: //depot/...\n"},
        {"through a proxy and a broker, with limits, port and permission",
         {{{"user", "bob"}, {"maxlocktime", "30"}, {"maxResults", "9"}}, {}, 9, 2, "10.0.0.5", "10.0.0.9", "4711"},
         true,
         "brokerListenPort: 1667\nbrokerTargetPort: 1666\ncommand: opened\nclientProg: unknown\n"
         "clientVersion: v80\nclientProtocol: 80\napiProtocol: 81\nworkspace: unknown\nuser: bob\n"
         "clientIp: 10.0.0.5\nclientHost: \ncwd: \nmaxLockTime: 30\nmaxResults: 9\nproxyIp: 10.0.0.9\n"
         "proxyLevel: 9\nbrokerLevel: 2\nclientPort: 4711\nmaxPerm: admin\nargCount: 0\n"},
        {"another proxy address alone",
         {{}, {}, 0, 0, "10.0.0.5", "10.0.0.9"},
         false,
         "brokerListenPort: 1667\nbrokerTargetPort: 1666\ncommand: opened\nclientProg: unknown\n"
         "clientVersion: v80\nclientProtocol: 80\napiProtocol: 81\nworkspace: unknown\nuser: unknown\n"
         "clientIp: 10.0.0.5\nclientHost: \ncwd: \nproxyIp: 10.0.0.9\nargCount: 0\n"},
        // "%" too: a literal "%0A" must not read as an encoded newline.
        {"control bytes and percent signs in any client value are encoded",
         {{{"user", "bob\nmaxPerm: super"}, {"client", "w\rs"}, {"cwd", "/w\x01"}, {"host", "h\x7f"}},
          {"a\tb", "100%", "caf\xc3\xa9", "x%0Ay"}},
         false,
         "brokerListenPort: 1667\nbrokerTargetPort: 1666\ncommand: opened\nclientProg: unknown\n"
         "clientVersion: v80\nclientProtocol: 80\napiProtocol: 81\nworkspace: w%0Ds\nuser: bob%0AmaxPerm: super\n"
         "clientIp: 10.0.0.5\nclientHost: h%7F\ncwd: /w%01\nargCount: 4\nArg0: a%09b\nArg1: 100%25\n"
         "Arg2: caf\xc3\xa9\nArg3: x%250Ay\n"},
    };
    // A new Filter for each case gives it its own directory, so a request saved by an earlier case
    // can't be taken for this one's.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Filter f;
        f.handler.checkauth = c.checkauth;
        StrBufDict perms;
        // The permission is on offer in each case, yet maxPerm is expected just where checkauth is
        // set. This shows that the flag, not the presence of the value, adds the line.
        perms.SetVar("GotMaxPerm", StrRef("admin"));
        Error e;
        // The blank after PASS matters: as Replies shows, "PASS" directly followed by the newline
        // does not parse.
        std::vector<BrokerAction> acts = f.Run("PASS \n", Make(c.facts), &e, &perms);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(f.Request(), c.request);
        ASSERT_EQ(acts.size(), 1u);
        EXPECT_EQ(acts[0].code, BA_PASS);
    }
}

TEST(BrokerFilter, CheckauthWithoutAKnownPermissionRunsNothing) {
    // The permission may be present but empty, or not there at all; both must end in the same
    // failure.
    const char *known[] = {"", nullptr};
    for (const char *perm : known) {
        Filter f;
        f.handler.checkauth = 1;
        StrBufDict perms;
        if (perm) perms.SetVar("GotMaxPerm", StrRef(perm));
        Error e;
        std::vector<BrokerAction> acts = f.Run("PASS \n", Make({}), &e, &perms);
        EXPECT_TRUE(acts.empty());
        EXPECT_EQ(ErrorText(e), "Authentication at broker failed!");
        // The script's first command creates this file, so its absence proves that the program was
        // never started.
        EXPECT_FALSE(PathExists(f.dir.Path("request")));
    }
}

// An empty command stands for the request's own "user-opened". The args are compared for
// BA_REWRITE alone; other actions must carry the request's "x".
struct Want {
    int code = 0;
    std::string message = "", altserver = "", address = "", command = "";
    std::vector<std::string> args = {};
};

// A case with errors is a failing one, and its actions are then not looked at.
struct ReplyCase {
    const char *what;
    std::string reply;
    std::vector<Want> actions;         // when no error
    std::vector<std::string> errors;   // messages in order, when it fails
};

TEST(BrokerFilter, Replies) {
    // The loop puts the script path in place of %s and the raw reply in place of %r, so the
    // message must quote the reply unchanged, line ends included.
    const std::string bad = "Invalid response from broker trigger '%s':\n\n\t%r\n\nis not a valid response.";
    const std::string parse = MsgBroker::FilterParseError.fmt;
    // Syntax errors give two messages, the parser's and then the general one; a reply that parses
    // but makes no sense gives one. In the shorthand, "REDIRECT rep2   Moved for  now " yields the
    // server "rep2" and the message "Moved for  now ": blanks before the message go, later ones
    // stay. With no blank after the name, the newline becomes part of it, so "replica" is not
    // found.
    const ReplyCase cases[] = {
        {"two-line reject", "action: REJECT\nmessage: Not here\n", {{BA_REJECT, "Not here"}}, {}},
        {"reject shorthand", "REJECT Not allowed today\n", {{BA_REJECT, "Not allowed today"}}, {}},
        {"pass without separator", "PASS\n", {}, {parse, bad}},
        {"pass shorthand", "PASS \n", {{BA_PASS, ""}}, {}},
        {"pass with a colon", "PASS:\n", {{BA_PASS, ""}}, {}},
        {"redirect shorthand with the newline in the name",
         "REDIRECT replica\n",
         {},
         {"Request for redirection to alternate server 'replica\n' when no such server has been configured"}},
        {"redirect shorthand", "REDIRECT replica \n", {{BA_REDIRECT, "", "replica"}}, {}},
        {"redirect shorthand with a message",
         "REDIRECT rep2   Moved for  now \n",
         {{BA_REDIRECT, "Moved for  now ", "rep2"}},
         {}},
        {"empty line", "action: PASS\n\nmessage: x\n", {}, {parse, bad}},
        {"blank line at the end", "action: PASS\n\n", {}, {parse, bad}},
        {"carriage returns", "action: REJECT\r\nmessage: Not here\r\n", {{BA_REJECT, "Not here"}}, {}},
        {"quoted message over lines",
         "action: RESPOND\nmessage: \"line one\nline two\"\n",
         {{BA_RESPOND, "line one\nline two"}},
         {}},
        {"quoted value with a CRLF inside", "action: RESPOND\nmessage: \"a\r\nb\"\n", {{BA_RESPOND, "a\nb"}}, {}},
        {"ends inside quotes", "action: RESPOND\nmessage: \"open\n", {}, {parse, bad}},
        {"later line replaces", "action: REJECT\naction: RESPOND\nmessage: m\n", {{BA_RESPOND, "m"}}, {}},
        {"two-command rewrite",
         "action: REWRITE\ncommand: opened\narg: -a\ncommand: files\narg: //...\narg: -m1\n",
         {{BA_REWRITE, "", "", "", "user-opened", {"-a"}}, {BA_REWRITE, "", "", "", "user-files", {"//...", "-m1"}}},
         {}},
        {"rewrite without arguments",
         "action: REWRITE\ncommand: info\n",
         {{BA_REWRITE, "", "", "", "user-info", {}}},
         {}},
        {"rewrite without a command", "action: REWRITE\n", {}, {bad}},
        {"random altserver", "action: REDIRECT\naltserver: random\n", {{BA_REDIRECT, "", "random"}}, {}},
        {"address with an unknown altserver",
         "action: REDIRECT\naltserver: other\naddress: host:1666\n",
         {{BA_REDIRECT, "", "other", "host:1666"}},
         {}},
        {"unknown altserver",
         "action: REDIRECT\naltserver: other\n",
         {},
         {"Request for redirection to alternate server 'other' when no such server has been configured"}},
        {"reject without message", "action: REJECT\n", {}, {bad}},
        {"redirect without altserver", "action: REDIRECT\n", {}, {bad}},
        {"address without altserver", "action: PASS\naddress: h:1\n", {}, {bad}},
        {"no action", "message: hello\n", {}, {bad}},
        {"unknown action", "action: STOP\nmessage: x\n", {}, {"Invalid action 'STOP'."}},
        {"action names are exact", "action: pass\n", {}, {"Invalid action 'pass'."}},
        {"inner and trailing blanks kept", "action: PASS\nmessage:   a  b  \n", {{BA_PASS, "a  b  "}}, {}},
        {"key with a quote", "act\"ion: PASS\n", {}, {parse, bad}},
        {"empty reply", "", {}, {bad}},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.what);
        Filter f;
        Error e;
        // The single argument "x" makes it visible whether an action kept the request's arguments
        // or replaced them.
        std::vector<BrokerAction> acts = f.Run(c.reply, Make({{}, {"x"}}), &e);
        if (!c.errors.empty()) {
            EXPECT_TRUE(e.Test());
            std::vector<std::string> got = Messages(e);
            // Must stop here on a mismatch, since the loop below uses one index for both lists.
            ASSERT_EQ(got.size(), c.errors.size()) << ErrorText(e);
            for (size_t i = 0; i < got.size(); i++) {
                std::string want = c.errors[i];
                // Replaces the first %s only, which is enough as the general message has one;
                // texts without a placeholder are compared as they stand.
                if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, f.script);
                if (auto at = want.find("%r"); at != std::string::npos) want.replace(at, 2, c.reply);
                EXPECT_EQ(got[i], want);
            }
            continue;
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        ASSERT_EQ(acts.size(), c.actions.size());
        for (size_t i = 0; i < acts.size(); i++) {
            const Want &w = c.actions[i];
            EXPECT_EQ(acts[i].code, w.code);
            EXPECT_EQ(acts[i].message, StrRef(w.message));
            EXPECT_EQ(acts[i].altserver, StrRef(w.altserver));
            EXPECT_EQ(acts[i].address, StrRef(w.address));
            // Rewritten commands come back with the prefix: "command: files" in the reply becomes
            // "user-files".
            EXPECT_EQ(acts[i].command, StrRef(w.command.empty() ? "user-opened" : w.command));
            std::vector<std::string> args;
            for (const StrBuf &a : acts[i].args) args.emplace_back(a.View());
            // For the two-command rewrite the first action must have just "-a" and the second
            // "//..." and "-m1": an arg line belongs to the command line before it.
            EXPECT_EQ(args, w.code == BA_REWRITE ? w.args : std::vector<std::string>{"x"});
        }
    }
}

TEST(BrokerFilter, ProgramFailures) {
    // A silent exit 1: the reply is "no error message", which has no action.
    Filter f;
    // The program reads its input before it exits, so the failure comes from the exit status and
    // not from an unread request.
    f.handler.execute.Set(StrRef("sh -c \"cat >/dev/null; exit 1\""));
    Error e;
    std::vector<BrokerAction> acts = f.cfg.ActionsFor(f.handler, Make({}), nullptr, &e);
    EXPECT_TRUE(acts.empty());
    EXPECT_EQ(ErrorText(e),
              "Invalid response from broker trigger 'sh -c \"cat >/dev/null; exit 1\"':\n\n\tno error message\n\nis "
              "not a valid response.");

    // A program that cannot be executed.
    std::string plain = f.dir.Write("plain.sh", "#!/bin/sh\necho PASS \n");
    // Without an execute bit the file can't be started, although its content would be a valid
    // reply.
    chmod(plain.c_str(), 0644);
    f.handler.execute.Set(StrRef(plain));
    // A fresh Error keeps the messages of the first failure out of the count below.
    Error x;
    acts = f.cfg.ActionsFor(f.handler, Make({}), nullptr, &x);
    EXPECT_TRUE(acts.empty());
    std::vector<std::string> got = Messages(x);
    ASSERT_EQ(got.size(), 2u) << ErrorText(x);
    // Looks for the text at position 0 only, so this is a prefix test; what follows is the
    // system's reason, which is left open.
    EXPECT_EQ(got[0].rfind("Execution Failed: " + plain + ": ", 0), 0u) << got[0];
    EXPECT_EQ(got[1], "Broker error executing '" + plain + "'");
}

// The parser accepts keys it has no use for, such as "extra", and keeps them in the order of the
// lines. Tab and blank after a colon are skipped, so the server is "rep". Quotes are dropped and
// may end mid-value: "a:" followed by b gives a:b.
TEST(BrokerFilter, ReplyParserAlone) {
    TrapDict d;
    Error e;
    ASSERT_TRUE(ParseFilterReply(d, StrRef("action: REDIRECT\naltserver:\t rep\nmessage: \"a:\"b\nextra: 1"), &e));
    EXPECT_EQ(*d.GetVar("altserver"), "rep");
    EXPECT_EQ(*d.GetVar("message"), "a:b");
    EXPECT_EQ(*d.GetVar("extra"), "1");   // the last line needs no newline
    EXPECT_EQ(d.NameAt(0), "action");
}

}   // namespace
