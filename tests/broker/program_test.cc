// q9broker in front of a real q9d on loopback ports.

#include "broker/brokerconfig.h"
#include "broker/routetable.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "kit/wirepeer.h"
#include "kit/workers.h"
#include "support/error.h"

#include <gtest/gtest.h>

#include "tests/broker/broker_helper.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace {

// The direct run supplies the expected answer, so the test does not depend on what the server says
// to this command; the brokered run must give the same texts and the same sequence of functions.
TEST(BrokerProgram, RelaysACommandAsTheServerAnswersIt) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("")) << s.broker.Why();

    kit::TestClient direct;
    ASSERT_TRUE(direct.Connect(s.server.Port()));
    kit::RunResult d = direct.Run("user-counters");
    ASSERT_TRUE(d.Released()) << d.Describe();

    kit::TestClient via;
    ASSERT_TRUE(via.Connect(s.listen));
    kit::RunResult b = via.Run("user-counters");
    ASSERT_TRUE(b.Released()) << b.Describe();
    EXPECT_EQ(Texts(b), Texts(d));
    // Called without an argument, Funcs() leaves flow control out of the list (FuncsWithFlow
    // further down passes true to get it), so the two runs may differ in how the data was paced
    // but not in what was called.
    EXPECT_EQ(b.Funcs(), d.Funcs());
    // The client sees the server's protocol, with the broker's level.
    ASSERT_NE(via.ServerVar("broker"), nullptr);
    EXPECT_EQ(*via.ServerVar("broker"), "2");
    EXPECT_EQ(*via.ServerVar("server2"), *direct.ServerVar("server2"));

    // A second command on the same connection goes the same way.
    kit::RunResult again = via.Run("user-counters");
    ASSERT_TRUE(again.Released()) << again.Describe();
    EXPECT_EQ(Texts(again), Texts(d));
}

TEST(BrokerProgram, InfoShowsTheBrokerLinesOnce) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("")) << s.broker.Why();
    kit::TestClient via;
    ASSERT_TRUE(via.Connect(s.listen));
    kit::RunResult r = via.Run("user-info");
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string all = r.AllText();
    std::string addr = "Broker address: ";
    size_t at = all.find(addr);
    ASSERT_NE(at, std::string::npos) << all;
    // Starting one past the first hit finds a second address line if there is one. A count of at
    // least one would also accept a chain in which server and broker both print it.
    EXPECT_EQ(all.find(addr, at + 1), std::string::npos) << all;
    EXPECT_NE(all.find("Broker version: Q9BROKER/"), std::string::npos) << all;
    EXPECT_NE(all.find("Server version: "), std::string::npos) << all;
}

// Both handlers answer from the configuration alone and differ in severity: reject reaches the
// client as severity 3, respond as severity 1. The patterns are matched against the command
// without its "user-" prefix, so ^counters$ catches "user-counters".
TEST(BrokerProgram, RejectAndRespondAnswerWithoutTheServer) {
    BrokerSetup s;
    ASSERT_TRUE(
        s.Start("command: ^counters$ { action = reject; message = \"Not today.\"; }\n"
                "command: ^depots$ { action = respond; message = \"Ask the admins.\"; }\n"))
        << s.broker.Why();
    kit::TestClient via;
    ASSERT_TRUE(via.Connect(s.listen));
    kit::RunResult r = via.Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Texts(r), std::vector<std::string>{"Not today."});
    EXPECT_EQ(r.WorstSeverity(), 3);
    // The broker's own protocol went first: no server protocol.
    EXPECT_EQ(*via.ServerVar("server2"), "99");
    kit::RunResult q = via.Run("user-depots");
    ASSERT_TRUE(q.Released()) << q.Describe();
    EXPECT_EQ(Texts(q), std::vector<std::string>{"Ask the admins."});
    EXPECT_EQ(q.WorstSeverity(), 1);
}

// A client at level 20 cannot be sent the structured message, so the rejection arrives as plain
// text in client-OutputError, indented by a tab. The zero count of client-Message shows that the
// text replaces the structured form and does not accompany it.
TEST(BrokerProgram, OldClientsGetTextOutput) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("command: ^counters$ { action = reject; message = \"Not today.\"; }\n")) << s.broker.Why();
    kit::TestClient via;
    via.SetLevel(20);
    ASSERT_TRUE(via.Connect(s.listen));
    kit::RunResult r = via.Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *m = r.Find("client-OutputError");
    ASSERT_NE(m, nullptr) << r.Describe();
    EXPECT_EQ(*m->Get("data"), "\tNot today.");
    EXPECT_EQ(r.Count("client-Message"), 0);
}

TEST(BrokerProgram, CommandLog) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("debug-level = server=1;\ncommand: ^depots$ { action = reject; message = \"no\"; }\n"))
        << s.broker.Why();
    kit::TestClient via;
    ASSERT_TRUE(via.Connect(s.listen));
    // Two arguments of 300 characters exceed what the log line holds in full, while "user-depots"
    // below has no arguments and shows the short form of the line.
    std::string long1(300, 'a'), long2(300, 'b');
    ASSERT_TRUE(via.Run("user-counters", {}, {long1, long2}).Released());
    ASSERT_TRUE(via.Run("user-depots").Released());
    via.End();
    std::string log = s.Log();
    std::string target = "127.0.0.1:" + std::to_string(s.server.Port());
    // The two long arguments, each cut to its share of 512.
    std::string joined = std::string(126, 'a') + "..." + std::string(126, 'a') + " " + long2;
    // The time and pid vary from run to run, so they are matched by shape. These pieces are
    // spliced into one regular expression, which is why literal dots and square brackets in them
    // carry a backslash.
    const std::string when = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d pid \d+ )";
    std::string who = "tester@[^ ]+ 127\\.0\\.0\\.1 \\[[^/]+/[^\\]]+\\] ";
    // Each entry is searched for on its own as a complete record: header line, tab, time and pid,
    // text, newline. The order of the records is not checked. The rejected command is expected to
    // name the target as well, although it is answered by the broker.
    for (const std::string &line : {
             who + "'user-counters " + joined + "' Config: \\[PASS\\] \\[" + target + "\\] ",
             who + "'user-counters " + joined + "' Action: \\[PASS\\] \\[" + target + "\\] ",
             std::string("completed\\."),
             who + "'user-depots' Config: \\[REJECT\\] \\[" + target + "\\] ",
             who + "'user-depots' Action: \\[REJECT\\] \\[" + target + "\\] ",
         }) {
        EXPECT_TRUE(std::regex_search(log, std::regex("Varnholt Broker info:\n\t" + when + line + "\n")))
            << line << "\n"
            << log;
    }
}

// A client's "debug" protocol variable raises the levels of its own
// connection only: the connections served after it (by the same threads)
// write no traces.
TEST(BrokerProgram, ClientDebugLevelsEndWithTheirConnection) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("command: ^counters$ { action = pass; }\n")) << s.broker.Why();
    {
        // The inner block closes alice's connection before bob's begin. Were both open at once,
        // the test could not tell a level that outlived its connection from one still in force.
        kit::TestClient a;
        a.ProtocolVars().push_back({"debug", "server=3"});
        a.SetVar("user", "alice");
        ASSERT_TRUE(a.Connect(s.listen));
        ASSERT_TRUE(a.Run("user-counters").Released());
    }
    // Several connections in a row make it likely that a thread which served alice serves bob too;
    // a single one might land on a thread that never had the raised level.
    for (int i = 0; i < 4; i++) {
        kit::TestClient b;
        b.SetVar("user", "bob");
        ASSERT_TRUE(b.Connect(s.listen));
        ASSERT_TRUE(b.Run("user-counters").Released());
    }
    std::string log = s.Log();
    // Finding alice proves that level 3 does write these traces. Without it, the absence of bob in
    // the next check would also hold for a broker that traces nothing.
    EXPECT_NE(log.find("User:             alice"), std::string::npos) << log;
    EXPECT_EQ(log.find("User:             bob"), std::string::npos) << log;
}

// The log stays open across lines and connections; a log renamed away
// (as a rotation does) is made anew under its name by the next line, and
// the renamed one gets nothing more.
TEST(BrokerProgram, CommandLogFollowsARename) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("debug-level = server=1;\n")) << s.broker.Why();
    kit::TestClient via;
    ASSERT_TRUE(via.Connect(s.listen));
    ASSERT_TRUE(via.Run("user-counters", {}, {"first"}).Released());
    // The rename happens while the client is still connected and after a first line was logged, so
    // the broker already has the file open. A descriptor follows the file and not its name, hence
    // writing on without a check would fill broker.log.1.
    ASSERT_EQ(rename(s.dir.Path("home/broker.log").c_str(), s.dir.Path("home/broker.log.1").c_str()), 0);
    ASSERT_TRUE(via.Run("user-counters", {}, {"second"}).Released());
    kit::TestClient other;
    ASSERT_TRUE(other.Connect(s.listen));
    ASSERT_TRUE(other.Run("user-counters", {}, {"third"}).Released());
    std::string old = ReadFileBytes(s.dir.Path("home/broker.log.1")), now = s.Log();
    EXPECT_NE(old.find("'user-counters first' Action: [PASS]"), std::string::npos) << old;
    // "second" comes over the connection that was open during the rename and "third" over a new
    // one; both must be in the new file and neither in the old.
    for (const char *later : {"'user-counters second' Action: [PASS]", "'user-counters third' Action: [PASS]"}) {
        EXPECT_EQ(old.find(later), std::string::npos) << old;
        EXPECT_NE(now.find(later), std::string::npos) << now;
    }
}

// A counter's value read directly from a server.
std::string Counter(int port, const std::string &name) {
    // A connection of its own, straight to the given port, keeps the broker out of the reading. A
    // counter that was never set reads as "0", which the tests use to show that a command did not
    // reach a server.
    kit::TestClient c;
    // A failed connection yields a text that equals no counter value, so the caller's comparison
    // fails and prints the reason.
    if (!c.Connect(port)) return "no server";
    kit::RunResult r = c.Run("user-counter", {}, {name});
    return r.messages.empty() ? "" : r.messages[0].Text();
}

// The two modes differ only once the connection has a server. Counter "one" goes to the altserver
// in both. After a passed command, counter "two" goes to the main server under "selective" and to
// the altserver under "pedantic".
TEST(BrokerProgram, RedirectsToTheAltserver) {
    for (const char *mode : {"selective", "pedantic"}) {
        SCOPED_TRACE(mode);
        BrokerSetup s;
        ScratchDir altDir("broker-alt");
        kit::ServerProcess alt;
        // The altserver has to run before the broker starts, because its port is written into the
        // broker's configuration below.
        ASSERT_TRUE(alt.Start(altDir.Dir(), {"-L", "log"})) << alt.Why();
        // The anchors matter here: ^counter$ redirects "user-counter" but leaves "user-counters"
        // alone, and that second command is the one used later to bind the connection to the main
        // server.
        ASSERT_TRUE(s.Start("redirection = " + std::string(mode) +
                            ";\naltserver: other { target = 127.0.0.1:" + std::to_string(alt.Port()) +
                            "; }\ncommand: ^counter$ { action = redirect; destination = other; "
                            "message = \"Moved to the other server.\"; }\n"))
            << s.broker.Why();
        kit::TestClient via;
        ASSERT_TRUE(via.Connect(s.listen));
        kit::RunResult r = via.Run("user-counter", {}, {"one", "1"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Texts(r), (std::vector<std::string>{"Moved to the other server.", "Counter one set."}));
        EXPECT_EQ(Counter(alt.Port(), "one"), "1");
        EXPECT_EQ(Counter(s.server.Port(), "one"), "0");

        // A passed command moves the connection to the target, whose
        // protocol is relayed then ...
        kit::RunResult moved = via.Run("user-counters");
        ASSERT_TRUE(moved.Released());
        EXPECT_EQ(moved.Count("protocol"), 1) << moved.Describe();
        // ... after which selective redirection passes the redirect too.
        r = via.Run("user-counter", {}, {"two", "2"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        // For "pedantic" the second redirect changes servers again, so the message is shown and
        // one more protocol is relayed. For "selective" the command stays on the server already in
        // use: no message, and a protocol count of 0.
        bool pedantic = std::string(mode) == "pedantic";
        EXPECT_EQ(Counter(alt.Port(), "two"), pedantic ? "2" : "0");
        EXPECT_EQ(Counter(s.server.Port(), "two"), pedantic ? "0" : "2");
        EXPECT_EQ(r.HasMessage("Moved to the other server."), pedantic);
        EXPECT_EQ(r.Count("protocol"), pedantic ? 1 : 0) << r.Describe();
    }
}

TEST(BrokerProgram, RedirectToAnUnknownAltserverNamesTheAdministrator) {
    BrokerSetup s;
    // Valid at start-up: the filter names the altserver.
    std::string script = s.dir.Write("f.sh", "#!/bin/sh\ncat >/dev/null\necho 'REDIRECT nowhere '\n");
    // The file must be executable, since the handler's execute setting names the script itself and
    // its first line picks the shell. The script reads its input to the end before it answers, so
    // whoever writes the request does not meet a closed pipe.
    chmod(script.c_str(), 0755);
    ASSERT_TRUE(s.Start("command: ^counters$ { action = filter; execute = " + script + "; }\n")) << s.broker.Why();
    kit::TestClient via;
    ASSERT_TRUE(via.Connect(s.listen));
    kit::RunResult r = via.Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Texts(r), (std::vector<std::string>{
                            "Request for redirection to alternate server 'nowhere' when no such server has been "
                            "configured"}));
}

// A router without altservers has nowhere to send "random", even when the
// filter gives an address with it.
TEST(BrokerProgram, RandomRedirectOfARouterWithoutAltservers) {
    BrokerSetup s;
    // The doubled backslashes leave \n for the shell's printf to expand, so the reply has three
    // lines. The address in it is the bait: the broker must not use it when there is no altserver
    // to choose from.
    std::string script = s.dir.Write(
        "f.sh", "#!/bin/sh\ncat >/dev/null\nprintf 'action: REDIRECT\\naltserver: random\\naddress: 127.0.0.1:1\\n'\n");
    chmod(script.c_str(), 0755);
    ASSERT_TRUE(s.Start("router;\ncommand: ^counters$ { action = filter; execute = " + script + "; }\n"))
        << s.broker.Why();
    kit::TestClient via;
    via.SetVar("client", "W");
    ASSERT_TRUE(via.Connect(s.listen));
    kit::RunResult r = via.Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    // The two checks separate two outcomes. "random" must be understood as a choice among no
    // servers, not looked up as an altserver's name, which would give the "Request for
    // redirection" text of the test before.
    EXPECT_TRUE(r.HasMessage("There are no workspace servers in the cluster to service this command.")) << r.Describe();
    EXPECT_FALSE(r.HasMessage("Request for redirection")) << r.Describe();
}

// A filter that answers CONTINUE hands the command to the next handler
// that matches it; any other answer is the last word.
TEST(BrokerProgram, ContinueGoesOnToTheNextHandler) {
    // Both handlers match the same command, and each has its own message. With CONTINUE the second
    // one rejects and "second" is heard; with REJECT the filter's own "first" is heard and the
    // second handler is not reached.
    struct Case {
        const char *reply, *heard, *notHeard;
    } cases[] = {
        {"action: CONTINUE\\n", "second", "first"},
        {"action: REJECT\\nmessage: first\\n", "first", "second"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.reply);
        BrokerSetup s;
        // The reply is pasted into a single-quoted printf format, so a case may hold \n escapes
        // but neither a single quote nor a percent sign.
        std::string script = s.dir.Write("f.sh", std::string("#!/bin/sh\ncat >/dev/null\nprintf '") + k.reply + "'\n");
        chmod(script.c_str(), 0755);
        ASSERT_TRUE(s.Start("command: ^counters$ { action = filter; execute = " + script +
                            "; }\ncommand: ^counters$ { action = reject; message = second; }\n"))
            << s.broker.Why();
        kit::TestClient via;
        ASSERT_TRUE(via.Connect(s.listen));
        kit::RunResult r = via.Run("user-counters");
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.heard)) << r.Describe();
        EXPECT_FALSE(r.HasMessage(k.notHeard)) << r.Describe();
    }
}

// One script serves all cases: it saves what the broker sends it in "request" and answers with
// whatever "reply" holds at that moment. The reply can thus change between commands without a new
// configuration.
TEST(BrokerProgram, FilterPrograms) {
    BrokerSetup s;
    std::string reply = s.dir.Path("reply");
    std::string script = s.dir.Write("f.sh", "#!/bin/sh\ncat > '" + s.dir.Path("request") + "'\ncat '" + reply + "'\n");
    chmod(script.c_str(), 0755);
    ASSERT_TRUE(s.Start("command: ^counters$ { action = filter; execute = " + script + "; checkauth = true; }\n"))
        << s.broker.Why();
    // Replies come in two shapes, a one-line "ACTION text" and a list of "key: value" lines. A
    // quoted value may span lines. In the rewrite case each "command" starts a new command and the
    // "arg" lines after it belong to it, so "opened -a" and "files //..." run in that order.
    struct {
        std::string reply;
        std::vector<std::string> texts;
    } cases[] = {
        {"PASS \n", {"upgrade = 28"}},
        {"REJECT Filtered out.\n", {"Filtered out."}},
        {"action: RESPOND\nmessage: \"two\nlines\"\n", {"two\nlines"}},
        {"action: REWRITE\ncommand: opened\narg: -a\ncommand: files\narg: //...\n",
         {"File(s) not opened anywhere.", "//... - no such file(s)."}},
        {"action: MAYBE\n", {"Invalid action 'MAYBE'."}},
    };
    kit::TestClient via;
    ASSERT_TRUE(via.Connect(s.listen));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        // The reply must be in place before the command runs, since the script reads it only when
        // the broker starts it.
        WriteFileBytes(reply, c.reply);
        kit::RunResult r = via.Run("user-counters");
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Texts(r), c.texts) << r.Describe();
        // A rewrite into two commands still has to look like one command to the client, which
        // would otherwise take the first release as the end and leave the second for its next
        // command.
        EXPECT_EQ(r.Count("release"), 1);
    }
    // checkauth asked the server: an empty protections table makes everyone
    // super.
    EXPECT_NE(ReadFileBytes(s.dir.Path("request")).find("\nmaxPerm: super\n"), std::string::npos);
}

// A protocol variable given twice reaches the server as the last one;
// the filter program is handed the same levels and address the server
// sees, never the first ones.
TEST(BrokerProgram, AProtocolVariableGivenTwiceIsJudgedAsTheServerGetsIt) {
    BrokerSetup s;
    std::string script = s.dir.Write("f.sh", "#!/bin/sh\ncat > '" + s.dir.Path("request") + "'\necho 'PASS '\n");
    chmod(script.c_str(), 0755);
    ASSERT_TRUE(s.Start("command: ^counters$ { action = filter; execute = " + script + "; }\n")) << s.broker.Why();
    kit::TestClient via;
    // "proxy" has to be among them: without it the server ignores "ipaddr" and shows the socket's
    // address, as OnlyIntermediariesNameTheClientAddress checks. Pushing "client" as 80 gives that
    // variable a later value too.
    for (const auto &[name, value] : std::vector<std::pair<std::string, std::string>>{
             {"proxy", "10"}, {"ipaddr", "10.1.1.1"}, {"ipaddr", "10.2.2.2"}, {"client", "80"}})
        via.ProtocolVars().push_back({name, value});
    ASSERT_TRUE(via.Connect(s.listen));
    // No handler matches "user-info", so its answer shows the address the server took.
    // "user-counters" then runs the filter, whose saved request shows what the broker took; both
    // must name 10.2.2.2.
    kit::RunResult info = via.Run("user-info");
    std::vector<std::string> t = Texts(info);
    EXPECT_NE(std::find(t.begin(), t.end(), "Client address: 10.2.2.2"), t.end()) << info.Describe();
    kit::RunResult r = via.Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    const std::string request = ReadFileBytes(s.dir.Path("request"));
    EXPECT_NE(request.find("\nclientIp: 10.2.2.2\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\nclientProtocol: 80\n"), std::string::npos) << request;
    // The whole request is searched for the earlier address, not just the clientIp line, so it may
    // not turn up under another key either.
    EXPECT_EQ(request.find("10.1.1.1"), std::string::npos) << request;
    EXPECT_EQ(request.find("clientProtocol: 83"), std::string::npos) << request;
}

// Merely having an altserver configured sets the minimum client level; the command here is not
// redirected, so nothing needs to listen on port 1. Levels 60 and 61 sit on either side of the
// limit. OldClientsGetTextOutput runs at level 20 because it has no altserver.
TEST(BrokerProgram, ClientsTooOldForAltservers) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("altserver: other { target = 127.0.0.1:1; }\n")) << s.broker.Why();
    kit::TestClient via;
    via.SetLevel(60);
    ASSERT_TRUE(via.Connect(s.listen));
    kit::RunResult r = via.Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Texts(r), std::vector<std::string>{"Client too old. You must use a 2007.2 or later client."});
    kit::TestClient newer;
    // The first level that is accepted. Its command goes to the main server and gets the ordinary
    // answer.
    newer.SetLevel(61);
    ASSERT_TRUE(newer.Connect(s.listen));
    EXPECT_EQ(Texts(newer.Run("user-counters")), std::vector<std::string>{"upgrade = 28"});
}

TEST(BrokerProgram, UnreachableTarget) {
    // This object supplies a port on which connections are refused. It is declared first and so
    // lives until the end of the test, after the broker that is told to connect there.
    kit::ClosedPort closed;
    BrokerSetup s;
    ASSERT_TRUE(s.Start("altserver: down { target = 127.0.0.1:" + std::to_string(closed.Port()) +
                        "; }\ncommand: ^counters$ { action = redirect; destination = down; }\n"))
        << s.broker.Why();
    kit::TestClient via;
    ASSERT_TRUE(via.Connect(s.listen));
    kit::RunResult r = via.Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string addr = "127.0.0.1:" + std::to_string(closed.Port());
    // The client gets two messages: the broker's own summary with the address, and the system's
    // reason from the failed connect.
    EXPECT_TRUE(r.HasMessage("Broker connection error: failed to connect to " + addr + ".\n")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("connect: " + addr + ": Connection refused")) << r.Describe();
    // The connection goes on with the next command.
    EXPECT_EQ(Texts(via.Run("user-depots")).empty(), false);
}

// Rewrites the broker's file with a modification time ahead of the last
// one, as an edit a second later would have.
void Edit(BrokerSetup &s, const std::string &extra, int ahead) {
    // The file is written as the common settings plus this one extra part, so each edit replaces
    // the one before it and does not add to it.
    std::string path = s.dir.Write("broker.conf", s.Settings() + extra);
    // Writing sets the time to now, so it has to be changed after the write. Callers pass 2, 4 and
    // 6: even when the edits all fall within one second, each file is at least two seconds newer
    // than the last.
    struct timeval tv[2] = {{time(nullptr) + ahead, 0}, {time(nullptr) + ahead, 0}};
    utimes(path.c_str(), tv);
}

// Opens a new connection for each call, which is what makes it useful for reload tests: a
// connection keeps the configuration it began with, and a new one shows the configuration now in
// force.
std::vector<std::string> CountersThrough(int port) {
    kit::TestClient c;
    if (!c.Connect(port)) return {"no broker"};
    return Texts(c.Run("user-counters"));
}

TEST(BrokerProgram, ReloadsAnEditedFileAndKeepsTheLastGoodOne) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("")) << s.broker.Why();
    // "upgrade = 28" is what the server itself answers here, so seeing it means the command was
    // passed; "Edited." can only come from the edited file.
    const std::vector<std::string> passed = {"upgrade = 28"}, rejected = {"Edited."};
    EXPECT_EQ(CountersThrough(s.listen), passed);

    Edit(s, "command: ^counters$ { action = reject; message = \"Edited.\"; }\n", 2);
    EXPECT_EQ(CountersThrough(s.listen), rejected);
    // A second connection shows that the new rules stay in force after the connection that first
    // met them.
    EXPECT_EQ(CountersThrough(s.listen), rejected);

    // A file with a warning, then one with a fatal error: the last good
    // configuration stays, and the broker goes on.
    Edit(s, "compress = maybe;\n", 4);
    EXPECT_EQ(CountersThrough(s.listen), rejected);
    Edit(s, "command: x { }\n", 6);
    EXPECT_EQ(CountersThrough(s.listen), rejected);
    EXPECT_EQ(CountersThrough(s.listen), rejected);
    EXPECT_TRUE(s.broker.Running());
    std::string log = s.Log();
    EXPECT_NE(log.find("contains 1 syntax error(s)"), std::string::npos) << log;
    EXPECT_NE(log.find("syntax error on line 8 of configuration file"), std::string::npos) << log;
    // Each failed reload says that the rules before it stay.
    const std::string path = s.dir.Path("broker.conf");
    // The same sentence introduces both kinds of failure, followed on the next line, after a tab,
    // by the cause: a count of syntax errors for the first file and a line number for the second.
    const std::string kept =
        "Configuration from " + path + " not loaded: the broker goes on with the rules it loaded before.";
    EXPECT_NE(log.find(kept + "\n\t" + path + " contains 1 syntax error(s)"), std::string::npos) << log;
    EXPECT_NE(log.find(kept + "\n\tsyntax error on line 8 of configuration file"), std::string::npos) << log;
}

int Count(const std::string &text, const std::string &what) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping hits count separately: "aa"
    // is found twice in "aaa". The texts counted in these tests cannot overlap themselves.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(BrokerProgram, HangupReloadsAndListensAgain) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("")) << s.broker.Why();
    kit::TestClient held;   // a connection that lives across the hangup
    ASSERT_TRUE(held.Connect(s.listen));
    ASSERT_TRUE(held.Run("user-counters").Released());
    // The file is unchanged: only the hangup reads it again.
    s.dir.Write("broker.conf", s.Settings() + "command: ^counters$ { action = reject; message = \"After.\"; }\n");
    struct timeval tv[2] = {{1000000000, 0}, {1000000000, 0}};   // older than the loaded one
    utimes(s.dir.Path("broker.conf").c_str(), tv);
    kill(s.broker.Pid(), SIGHUP);
    // The start has logged the line once, so a count of two means the hangup was handled. The
    // signal is handled at a time the test cannot know, hence the polling, for about five seconds
    // at most.
    for (int i = 0; i < 100 && Count(s.Log(), "Loaded configuration from") < 2; i++) usleep(50 * 1000);
    EXPECT_EQ(Count(s.Log(), "Loaded configuration from"), 2) << s.Log();
    // A connection queued on the old socket as it closed is refused; the
    // listener comes back.
    std::vector<std::string> after;
    // A refused or cut connection gives some other result than "After.", so it is simply tried
    // again. The last result is kept for the check below, which then prints what the broker did
    // answer.
    for (int i = 0; i < 100; i++) {
        after = CountersThrough(s.listen);
        if (after == std::vector<std::string>{"After."}) break;
        usleep(50 * 1000);
    }
    EXPECT_EQ(after, std::vector<std::string>{"After."});
    // The running connection kept its own configuration.
    EXPECT_EQ(Texts(held.Run("user-counters")), std::vector<std::string>{"upgrade = 28"});
    EXPECT_TRUE(s.broker.Running());
}

TEST(BrokerProgram, TermEndsTheBrokerAndItsConnections) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("")) << s.broker.Why();
    kit::TestClient held;
    ASSERT_TRUE(held.Connect(s.listen));
    ASSERT_TRUE(held.Run("user-counters").Released());
    // The pid is taken before Stop so that the process group can still be looked up once the
    // process itself is gone.
    int pid = s.broker.Pid();
    int st = s.broker.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::string left;
    for (int i = 0; i < 50; i++) {
        // The text is cleared before every look, so what remains after the loop is what the last
        // look found. If processes are still there after about five seconds, their pids appear in
        // the failure.
        left.clear();
        // pgrep -g lists the members of that process group and returns non-zero when there are
        // none, which ends the wait with an empty text.
        if (RunShell("pgrep -g " + std::to_string(pid), &left) != 0) break;
        usleep(100 * 1000);
    }
    EXPECT_EQ(left, "");
}

TEST(BrokerProgram, CommandPipeServesOneConnection) {
    BrokerSetup s;
    ASSERT_TRUE(s.ok);
    // The "listen = rsh" line is put after the common settings. The broker is then started by the
    // client as its child and serves that one client, so s.Start, which starts a listening broker,
    // is not used.
    s.dir.Write("pipe.conf", s.Settings() + "listen = rsh;\n");
    kit::TestClient c;
    ASSERT_TRUE(c.Spawn({BrokerProgram(), "-c", s.dir.Path("pipe.conf")}));
    kit::RunResult r = c.Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Texts(r), std::vector<std::string>{"upgrade = 28"});
    c.End();
    // The end of its one client must also end the broker, with status 0.
    EXPECT_EQ(c.WaitChild(), 0);
}

TEST(BrokerProgram, OnlyIntermediariesNameTheClientAddress) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("")) << s.broker.Why();
    struct {
        bool proxy;
        std::string address;
    } cases[] = {{false, "127.0.0.1"}, {true, "10.9.9.9"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.proxy);
        kit::TestClient via;
        via.ProtocolVars().push_back({"ipaddr", "10.9.9.9"});
        if (c.proxy) via.ProtocolVars().push_back({"proxy", "10"});
        ASSERT_TRUE(via.Connect(s.listen));
        kit::RunResult r = via.Run("user-info");
        std::vector<std::string> t = Texts(r);
        EXPECT_NE(std::find(t.begin(), t.end(), "Client address: " + c.address), t.end()) << r.Describe();
    }
}

TEST(BrokerProgram, BrokerCommand) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("")) << s.broker.Why();
    kit::TestClient via;
    ASSERT_TRUE(via.Connect(s.listen));
    kit::RunResult r = via.Run("user-broker");
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::vector<std::string> t = Texts(r);
    ASSERT_EQ(t.size(), 4u) << r.Describe();
    // rfind with position 0 can only match at the very start, so these checks mean "begins with".
    // They are used where the rest of the line, such as a directory or the client's port, differs
    // from run to run.
    EXPECT_EQ(t[0].rfind("Current directory: ", 0), 0u);
    EXPECT_EQ(t[1].rfind("Client address: 127.0.0.1:", 0), 0u);
    EXPECT_EQ(t[2], "Broker address: localhost:" + std::to_string(s.listen));
    EXPECT_EQ(t[3].rfind("Broker version: Q9BROKER/", 0), 0u);
    EXPECT_EQ(via.ServerVar("server2") ? *via.ServerVar("server2") : "", "99");   // no server was asked

    kit::RunResult u = via.Run("user-broker", {}, {"-x"});
    ASSERT_TRUE(u.Released()) << u.Describe();
    EXPECT_EQ(Texts(u), std::vector<std::string>{"Usage: broker"});

    // Setting "tag" makes the same command answer with one record of named fields instead of text
    // lines. It is set on the open connection, so it applies from the next command on.
    via.SetVar("tag", "");
    kit::RunResult tagged = via.Run("user-broker");
    ASSERT_EQ(tagged.records.size(), 1u) << tagged.Describe();
    EXPECT_EQ(tagged.records[0].Value("brokerAddress"), "localhost:" + std::to_string(s.listen));
    EXPECT_FALSE(tagged.records[0].Value("clientAddress").empty());
}

// Runs one command directly on a server, with a form on standard input.
kit::RunResult Direct(int port, const std::string &func, const std::vector<std::string> &args,
                      const std::string &form = "", const std::string &ws = "") {
    kit::TestClient c;
    c.Connect(port);
    if (!ws.empty()) c.SetVar("client", ws);
    // The form is queued before the command runs, because a command given -i asks for its input
    // while Run is still waiting for the release.
    if (!form.empty()) c.QueueForm(form);
    return c.Run(func, {}, args);
}

TEST(BrokerProgram, RouterSendsAWorkspaceToItsServer) {
    BrokerSetup s;   // its server is the commit server
    ScratchDir edgeDir("broker-edge");
    kit::ServerProcess edge;
    ASSERT_TRUE(edge.Start(edgeDir.Dir(), {"-L", "log"})) << edge.Why();
    int commit = s.server.Port();
    // Defines edgeA on the commit server. The same name ties three things together: this entry,
    // the ServerID in workspace W, and the altserver in the broker's configuration that gives its
    // address.
    ASSERT_TRUE(Direct(commit, "user-server", {"-i"},
                       "ServerID:\tedgeA\n\nType:\tserver\n\nServices:\tedge-server\n\nDescription:\n\tx\n")
                    .Released());
    // W is bound to edgeA and V to nothing, so the two differ only in the ServerID field and any
    // difference in routing comes from it.
    for (const char *ws : {"W", "V"}) {
        std::string form = std::string("Client:\t") + ws +
                           "\n\nOwner:\ttester\n\nRoot:\t/tmp\n\nView:\n\t//depot/... //" + ws + "/...\n";
        if (std::string(ws) == "W") form += "\nServerID:\tedgeA\n";
        kit::RunResult r = Direct(commit, "user-client", {"-i"}, form, ws);
        ASSERT_TRUE(r.HasMessage("saved")) << r.Describe();
    }
    ASSERT_TRUE(s.Start("router;\naltserver: edgeA { target = 127.0.0.1:" + std::to_string(edge.Port()) + "; }\n"))
        << s.broker.Why();

    // Every call is a new connection. What the broker knows about a workspace on the second call
    // therefore comes from its routing table and not from the state of an earlier connection.
    auto run = [&](const std::string &ws, const std::vector<std::string> &args) {
        kit::TestClient c;
        c.Connect(s.listen);
        c.SetVar("client", ws);
        return c.Run("user-counter", {}, args);
    };
    EXPECT_TRUE(run("W", {"w", "1"}).Released());
    EXPECT_EQ(Counter(edge.Port(), "w"), "1");
    EXPECT_EQ(Counter(commit, "w"), "0");
    // A later connection finds the route in the table.
    EXPECT_TRUE(run("W", {"w2", "2"}).Released());
    EXPECT_EQ(Counter(edge.Port(), "w2"), "2");
    // A workspace without a server id stays on the commit server.
    EXPECT_TRUE(run("V", {"v", "3"}).Released());
    EXPECT_EQ(Counter(commit, "v"), "3");
    EXPECT_EQ(Counter(edge.Port(), "v"), "0");

    // The table is opened from the broker's own directory to see what was stored, while the broker
    // is still running.
    RouteTable table(s.dir.Path("home/db.routing").c_str());
    RouteRecord w;
    // Only the key is filled in; Lookup returns 0 when it finds the record and completes the other
    // fields from it.
    w.RIindex.Set("W");
    Error e;
    ASSERT_EQ(table.Lookup(w, &e), 0) << ErrorText(e);
    EXPECT_EQ(w.RIserverID, "edgeA");
    RouteRecord v;
    v.RIindex.Set("V");
    ASSERT_EQ(table.Lookup(v, &e), 0) << ErrorText(e);
    // V has a record with an empty server id. An answer of "no server" is thus remembered too, and
    // the listing below shows it as a pair of quotes.
    EXPECT_EQ(v.RIserverID, "");

    // The listing, for a super user (the commit server has no protections).
    kit::TestClient admin;
    ASSERT_TRUE(admin.Connect(s.listen));
    kit::RunResult list = admin.Run("user-routing");
    ASSERT_TRUE(list.Released()) << list.Describe();
    std::string all = list.AllText();
    EXPECT_TRUE(std::regex_search(all, std::regex(R"(Route: client W edgeA \d{4}/\d\d/\d\d \d\d:\d\d:\d\d)"))) << all;
    EXPECT_TRUE(std::regex_search(all, std::regex(R"(Route: client V "" )"))) << all;
}

TEST(BrokerProgram, RouterTellsAClientWhoseWorkspaceMoved) {
    BrokerSetup s;
    ScratchDir aDir("broker-edge-a");
    kit::ServerProcess a;
    kit::ClosedPort gone;   // edgeB, which is not there any more
    ASSERT_TRUE(a.Start(aDir.Dir(), {"-L", "log"})) << a.Why();
    int commit = s.server.Port();
    ASSERT_TRUE(Direct(commit, "user-server", {"-i"},
                       "ServerID:\tedgeA\n\nType:\tserver\n\nServices:\tedge-server\n\nDescription:\n\tx\n")
                    .Released());
    ASSERT_TRUE(Direct(commit, "user-client", {"-i"},
                       "Client:\tW\n\nOwner:\ttester\n\nRoot:\t/tmp\n\nView:\n\t//depot/... //W/...\n\n"
                       "ServerID:\tedgeA\n",
                       "W")
                    .HasMessage("saved"));
    // An old route: W used to live on edgeB.
    RouteTable table(s.dir.Path("home/db.routing").c_str());
    RouteRecord old;
    old.RIindex.Set("W");
    old.RIserverID.Set("edgeB");
    // The time lies 100 seconds back, so any route written during the test is newer than this one.
    old.RIwhen = (int32_t)time(nullptr) - 100;
    Error e;
    ASSERT_EQ(table.Store(old, &e), 0) << ErrorText(e);
    // edgeB is configured although it is gone. The old route then names a known altserver that
    // cannot be reached, which is a different case from a name the configuration lacks.
    ASSERT_TRUE(s.Start("router;\naltserver: edgeA { target = 127.0.0.1:" + std::to_string(a.Port()) +
                        "; }\naltserver: edgeB { target = 127.0.0.1:" + std::to_string(gone.Port()) + "; }\n"))
        << s.broker.Why();

    kit::TestClient c;
    c.SetVar("client", "W");
    ASSERT_TRUE(c.Connect(s.listen));
    kit::RunResult r = c.Run("user-counter", {}, {"x", "1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Texts(r), std::vector<std::string>{"Client has moved between servers.  You may need to run 'q9 status' "
                                                 "and/or 'q9 reconcile' commands."});
    // The commit server's answer is the route now.
    kit::TestClient next;
    // The client that was told of the move has done its part. A new connection for the same
    // workspace goes to edgeA without a message, and the counter is then found there.
    next.SetVar("client", "W");
    ASSERT_TRUE(next.Connect(s.listen));
    ASSERT_TRUE(next.Run("user-counter", {}, {"x", "2"}).Released());
    EXPECT_EQ(Counter(a.Port(), "x"), "2");
}

TEST(BrokerProgram, RouterWithoutRoutesOrServers) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("router;\n")) << s.broker.Why();
    kit::TestClient c;
    ASSERT_TRUE(c.Connect(s.listen));
    // Asked before any workspace was looked up, while the table has nothing to list; the broker
    // says so in a line of its own and does not return an empty answer.
    EXPECT_EQ(Texts(c.Run("user-routing")), std::vector<std::string>{"Route: No Route Information"});
    // An unknown workspace goes to the default destination, "random": no
    // altserver to pick.
    c.SetVar("client", "nowhere");
    kit::RunResult r = c.Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("There are no workspace servers in the cluster to service this command.")) << r.Describe();
}

// A broker whose target is a scripted server on a port of its own.
struct ScriptedTarget {
    // The level goes into the protocol the server announces as "server2", the value the broker
    // judges it by. The port is taken here, so that StartBroker can write it into the
    // configuration; the replies are scripted before the server is started.
    explicit ScriptedTarget(const std::string &level) : server({{"server", "3"}, {"server2", level}}) {
        port = server.Listen();
    }
    // Writes a complete configuration of its own and runs s.broker with it. Of the setup only the
    // directory and the process are borrowed; the real server in s is not the target. The
    // administrator's details are quoted by RefusesServersOlderThanLevel23.
    bool StartBroker(BrokerSetup &s) {
        listen = kit::FreePort();
        s.dir.Write("scripted.conf", "target = 127.0.0.1:" + std::to_string(port) + ";\nlisten = 127.0.0.1:" +
                                         std::to_string(listen) + ";\ndirectory = " + s.dir.Path("home") +
                                         ";\nadmin-name = \"Build Team\";\nadmin-phone = 555;\n"
                                         "admin-email = build@example.com;\n");
        return s.broker.StartProgram(BrokerProgram(), {"-c", s.dir.Path("scripted.conf")}, listen);
    }
    kit::ScriptedServer server;
    int port = 0, listen = 0;
};

// Level 22 is the last one refused. The script expects the command to arrive, so the broker sends
// it together with its protocol and judges the level from the server's answer.
TEST(BrokerProgram, RefusesServersOlderThanLevel23) {
    BrokerSetup s;
    ScriptedTarget t("22");
    t.server.ExpectProtocol({{"broker", "2"}}).Expect("user-counters").Release();
    t.server.Start();
    ASSERT_TRUE(t.StartBroker(s)) << s.broker.Why();
    kit::TestClient c;
    ASSERT_TRUE(c.Connect(t.listen));
    kit::RunResult r = c.Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Texts(r), (std::vector<std::string>{
                            "The Varnholt server at 127.0.0.1:" + std::to_string(t.port) +
                                " is too old to use with\nthis version of the Varnholt Broker. A 2007.2 or later\n"
                                "server is required. Please contact your administrator.",
                            "\nAdministrator Contact Details:\n\tName:      Build Team\n\tTelephone: 555\n"
                            "\tE-Mail:    build@example.com\n"}));
    // Wait tells whether the script ran to its end, that is, whether the broker sent everything
    // the server side expected.
    EXPECT_TRUE(t.server.Wait()) << t.server.Why();
}

TEST(BrokerProgram, InfoFromAnOldChainGetsTheBrokerLinesFromTheBroker) {
    BrokerSetup s;
    ScriptedTarget t("32");
    // At level 32 the server sends only its own line. The broker adds its address and version
    // lines after it and before the single release. With a current server,
    // InfoShowsTheBrokerLinesOnce makes sure they are not added a second time.
    t.server.ExpectProtocol()
        .Expect("user-info")
        .Send("client-Message", {{"code0", "268435456"}, {"fmt0", "Server version: old"}})
        .Release();
    t.server.Start();
    ASSERT_TRUE(t.StartBroker(s)) << s.broker.Why();
    kit::TestClient c;
    ASSERT_TRUE(c.Connect(t.listen));
    kit::RunResult r = c.Run("user-info");
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::vector<std::string> texts = Texts(r);
    ASSERT_EQ(texts.size(), 3u) << r.Describe();
    EXPECT_EQ(texts[0], "Server version: old");
    EXPECT_EQ(texts[1], "Broker address: localhost:" + std::to_string(t.listen));
    EXPECT_EQ(texts[2].rfind("Broker version: Q9BROKER/", 0), 0u);
    EXPECT_EQ(r.Count("release"), 1);
}

struct SeverityCase {
    const char *name;
    int severity;   // of the server's message answering the first command
    bool lifted;    // the client then passes the gate
};

// The fixture holds no state; it only carries the parameter, so every severity runs as a test of
// its own with a new server and broker.
class BrokerRelay : public ::testing::TestWithParam<SeverityCase> {};

// What the server sends reaches the client as it came, every variable in
// its order (positional arguments among named ones, a name given twice,
// bytes no text has), and the severity of its messages still decides the
// gate: after a command the server refused the client is still a stranger,
// whose 5 MiB message is refused; after one it took, that message is
// relayed.
TEST_P(BrokerRelay, PassesServerMessagesAsTheyCame) {
    const SeverityCase &sc = GetParam();
    BrokerSetup s;
    ScriptedTarget t("44");
    std::string bytes;
    // Since 7 and 256 have no common factor, the first 256 bytes take every value once, zero
    // included, and then repeat: i = 37 gives 259, which is stored as 3. Code that treated the
    // data as text would cut or change it.
    for (int i = 0; i < 100000; i++) bytes.push_back((char)(i * 7));
    // The order is part of the expectation. Names repeat, two entries have no name, and "func"
    // stands last as on the wire; a relay that rebuilt the message from a table of names would
    // lose some of this.
    const WireVars message = {{"", "first"},
                              {"code0", std::to_string(ErrorCode(sc.severity, 2, 0, 1, 7))},
                              {"fmt0", "%a% then %a%"},
                              {"a", "x"},
                              {"", "second"},
                              {"a", "y"},
                              {"blob", bytes.substr(0, 300)},
                              {"func", "client-Message"}};
    t.server.ExpectProtocol()
        .Expect("user-counters")
        .Send("client-OutputBinary", {{"data", bytes}})
        .Do([&](kit::ScriptedServer &srv, std::string *why) {
            // The frame is made directly from the list and sent raw, so the entries leave the
            // scripted server exactly as written above.
            if (srv.Peer().SendRaw(wire::Frame(message))) return true;
            *why = srv.Peer().LastError();
            return false;
        })
        .Release();
    // The second command is scripted only where it should get through. In the other cases the
    // broker refuses it, and a script waiting for it would not finish.
    if (sc.lifted) t.server.Expect("user-counters", {{"padding", "*"}}).Release();
    t.server.Start();
    ASSERT_TRUE(t.StartBroker(s)) << s.broker.Why();
    kit::TestClient c;
    c.SetTimeout(20000);
    ASSERT_TRUE(c.Connect(t.listen));
    kit::RunResult r = c.Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *binary = r.Find("client-OutputBinary");
    const WireMsg *relayed = r.Find("client-Message");
    ASSERT_TRUE(binary && relayed) << r.Describe();
    EXPECT_EQ(binary->vars, (WireVars{{"data", bytes}, {"func", "client-OutputBinary"}}));
    // Compares the entire list, so order, repeated names and unnamed entries all have to survive
    // the relay.
    EXPECT_EQ(relayed->vars, message);
    // 5 << 20 is 5,242,880 bytes of padding. The same message is sent in every case, so whether it
    // is refused depends only on the severity of the first answer.
    kit::RunResult big = c.Run("user-counters", {{"padding", std::string(5 << 20, 'a')}});
    EXPECT_EQ(big.HasMessage("refused a message of"), !sc.lifted) << big.Describe();
    if (sc.lifted) {
        EXPECT_TRUE(big.Released()) << big.Describe();
        EXPECT_TRUE(t.server.Wait()) << t.server.Why();
    }
}

// The severities lie on both sides of the limit: a warning still counts as a command the server
// took, a failure does not. The last argument turns the name field into the test's suffix, so
// names must be unique and made of letters or digits.
INSTANTIATE_TEST_SUITE_P(Table, BrokerRelay,
                         ::testing::Values(SeverityCase{"Info", E_INFO, true}, SeverityCase{"Warning", E_WARN, true},
                                           SeverityCase{"Failed", E_FAILED, false},
                                           SeverityCase{"Fatal", E_FATAL, false}),
                         [](const auto &p) { return std::string(p.param.name); });

// A server that names new callbacks in every message while one command is
// relayed, 512 Ki names of 125 bytes: every message reaches the client,
// and the broker's peak grows by far less than the names. Before, each
// was kept for as long as the connection lived.
TEST(BrokerProgram, CallbacksNamedWithoutEndAreNotAllKept) {
    BrokerSetup s;
    ScriptedTarget t("44");
    const int messages = 64 * 1024;
    // The variables in which a message names a callback. Eight of them in each of 65,536 messages
    // make the 524,288 names.
    const char *carriers[] = {"confirm",      "confirm2",     "decline", "ignore",
                              "mergeConfirm", "mergeDecline", "open",    "write"};
    const std::string info = std::to_string(ErrorCode(E_INFO, 0, 0, 1, 7));
    t.server.ExpectProtocol()
        .Expect("user-counters")
        .Do([&](kit::ScriptedServer &srv, std::string *why) {
            const std::string pad(110, 'n');
            for (int i = 0; i < messages; i++) {
                WireVars v = {{"code0", info}, {"fmt0", "named"}};
                // The message number and the variable's name are both part of the callback's name,
                // so no two are equal and no table could save room by sharing them. The padding of
                // 110 characters brings each to about 125 bytes.
                for (const char *name : carriers) v.emplace_back(name, "f" + std::to_string(i) + name + pad);
                if (!srv.SendNow("client-Message", v)) {
                    *why = "send " + std::to_string(i) + " failed";
                    return false;
                }
            }
            return true;
        })
        .Release();
    t.server.SetTimeout(120000);
    t.server.Start();
    ASSERT_TRUE(t.StartBroker(s)) << s.broker.Why();
    kit::TestClient c;
    c.SetTimeout(120000);
    ASSERT_TRUE(c.Connect(t.listen));
    int told = 0;
    // Counting as the messages arrive also shows whether any was lost on the way: the total has to
    // equal the number sent.
    c.sink = [&](const WireMsg &m) { told += m.func == "client-Message"; };
    // Read after the broker is up and the client connected, so the difference to the later peak is
    // what this one command needed.
    const long before = kit::workers::PeakKb(s.broker.Pid());
    kit::RunResult r = c.Run("user-counters");
    // With the address sanitizer the only check that uses this value is compiled out, and the
    // attribute keeps the compiler from warning about it.
    [[maybe_unused]] const long peak = kit::workers::PeakKb(s.broker.Pid());
    EXPECT_TRUE(t.server.Wait(120000)) << t.server.Why();
    EXPECT_TRUE(r.Released());
    EXPECT_EQ(told, messages) << "every message reaches the client";
    // A reading of zero would mean that no memory figure was obtained, and the difference below
    // would then say nothing. The names come to some 64,000 kB in total and the limit is 16,384
    // kB, so keeping them all could not pass.
    EXPECT_GT(before, 0);
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer keeps the freed messages in its quarantine.
    EXPECT_LT(peak - before, 16 * 1024) << "kB held beyond the start";
#endif
}

// TLS credentials made by a program's -Gc in a directory of their own.
std::string MakeCredentials(const ScratchDir &dir, const std::string &name, const std::string &program) {
    std::string ssl = dir.Path(name);
    // Mode 0700 because the directory is going to hold a private key. It has to exist before the
    // program is run with Q9SSLDIR pointing to it.
    mkdir(ssl.c_str(), 0700);
    std::string out;
    // In the scratch directory: a server may open its tables where it runs.
    RunShell("cd '" + dir.Dir() + "' && Q9SSLDIR='" + ssl + "' '" + program + "' -Gc 2>&1", &out);
    return ssl;
}

TEST(BrokerProgram, TargetKeyMustBeTrusted) {
    ScratchDir root("broker-tls");
    std::string ssl = MakeCredentials(root, "ssl", kit::DefaultServerProgram());
    BrokerSetup s;
    // The setup has already started a plain server. It is stopped and started again in the same
    // root with the "ssl:" prefix, since the prefix takes effect only at a start.
    s.server.Stop();
    s.server.portPrefix = "ssl:";
    ASSERT_TRUE(s.server.Start(s.dir.Path("root"), {"-L", "log"}, {"Q9SSLDIR=" + ssl})) << s.server.Why();
    // Set before s.Start, so that the target in the broker's configuration has the same prefix as
    // the server. The client still speaks to the broker without TLS; only the connection behind it
    // is encrypted.
    s.targetPrefix = "ssl:";
    // An empty trust file means the server's key is unknown, which is the state the first command
    // has to run into.
    std::string trust = root.Write("trust", "");
    ASSERT_TRUE(s.Start("debug-level = server=1;\n", {}, {"Q9TRUST=" + trust})) << s.broker.Why();
    std::string address = "ssl:127.0.0.1:" + std::to_string(s.server.Port());

    kit::TestClient c;
    ASSERT_TRUE(c.Connect(s.listen));
    kit::RunResult r = c.Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    // Exactly one message: the client learns that verification failed but gets no details of the
    // key, which go to the log.
    ASSERT_EQ(r.messages.size(), 1u) << r.Describe();
    EXPECT_EQ(r.messages[0].Text(), "Broker connection error: failed to connect to " + address +
                                        ".\nBroker (q9broker) cannot forward your request; target failed SSL/trust "
                                        "verification.");
    // The trust error itself is only in the log.
    EXPECT_NE(s.Log().find("Varnholt Broker error:"), std::string::npos) << s.Log();

    // Trusted, the same command goes through.
    std::string fp;
    RunShell("cd '" + root.Dir() + "' && Q9SSLDIR='" + ssl + "' '" + kit::DefaultServerProgram() + "' -Gf 2>&1", &fp);
    // "Fingerprint: " is 13 characters long, so the value begins at + 13. The trust line consists
    // of the address without its "ssl:" prefix, a tab and the fingerprint.
    size_t at = fp.find("Fingerprint: ");
    ASSERT_NE(at, std::string::npos) << fp;
    root.Write("trust", "127.0.0.1:" + std::to_string(s.server.Port()) + "\t" + fp.substr(at + 13, 59) + "\n");
    // The broker has not been restarted. A new client connection makes it connect to the server
    // anew, and the trust file is consulted again then.
    kit::TestClient again;
    ASSERT_TRUE(again.Connect(s.listen));
    EXPECT_EQ(Texts(again.Run("user-counters")), std::vector<std::string>{"upgrade = 28"});
}

TEST(BrokerProgram, PlainClientAtATlsAddressIsTold) {
    BrokerSetup s;
    std::string ssl = MakeCredentials(s.dir, "brokerssl", BrokerProgram());
    // The prefix has to be set before Start writes the listen address. The client below connects
    // without TLS all the same, and must be told why in plain text, since it could not read an
    // encrypted reply.
    s.listenPrefix = "ssl:";
    ASSERT_TRUE(s.Start("", {}, {"Q9SSLDIR=" + ssl})) << s.broker.Why();
    kit::TestClient c;
    ASSERT_TRUE(c.Connect(s.listen));
    kit::RunResult r = c.Run("user-counters");
    EXPECT_TRUE(r.HasMessage("Failed client connect, server using SSL.")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Client must add SSL protocol prefix to Q9PORT.")) << r.Describe();
}

// The TLS handshake runs on the connection's own thread: sockets that
// connect and never send a hello delay no other client (they go at the
// handshake's own time-out).
TEST(BrokerProgram, SilentTlsSocketsDelayNobody) {
    BrokerSetup s;
    std::string ssl = MakeCredentials(s.dir, "brokerssl", BrokerProgram());
    s.listenPrefix = "ssl:";
    ASSERT_TRUE(s.Start("", {}, {"Q9SSLDIR=" + ssl})) << s.broker.Why();
    std::vector<std::unique_ptr<WirePeer>> silent;
    // More than one silent socket, all connected before the real client, so a broker that did
    // handshakes one after another in its accept loop would be held up by them first.
    for (int i = 0; i < 3; i++) {
        int fd = wire::ConnectLoopback(s.listen);
        ASSERT_GE(fd, 0);
        silent.push_back(std::make_unique<WirePeer>(fd));
    }
    kit::TestClient c;
    c.SetTimeout(20000);
    // openssl s_client serves as the TLS end: the test client speaks its plain protocol to this
    // child, which encrypts it towards the broker. -quiet keeps its own reports out of the data,
    // and its errors go to a file for the failure text.
    ASSERT_TRUE(c.Spawn({"/usr/bin/openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(s.listen)},
                        {}, s.dir.Path("s_client.err")));
    kit::RunResult r = c.Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe() << ReadFileBytes(s.dir.Path("s_client.err"));
    EXPECT_EQ(Texts(r), std::vector<std::string>{"upgrade = 28"});
    // The silent sockets are still open, so the client was served while their handshakes were
    // pending and not because the broker had already given them up.
    for (auto &p : silent) EXPECT_FALSE(p->AtEnd());
}

// The received functions up to "release", flow control included.
std::vector<std::string> FuncsWithFlow(const kit::RunResult &r) { return r.Funcs(true); }

TEST(BrokerProgram, CompressionTowardsTheClientFollowsTheServerProtocol) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("command: ^depots$ { action = reject; message = \"No.\"; }\n")) << s.broker.Why();
    {
        kit::TestClient c;
        ASSERT_TRUE(c.Connect(s.listen));
        // The protocol goes out uncompressed and compression starts right after it, so every
        // command of this client is sent compressed. What comes back is a separate matter, which
        // the two blocks tell apart.
        ASSERT_TRUE(c.SendProtocol());
        ASSERT_TRUE(c.Peer().StartCompression());
        kit::RunResult r = c.Run("user-counters");
        ASSERT_TRUE(r.Released()) << r.Describe();
        std::vector<std::string> f = FuncsWithFlow(r);
        ASSERT_GE(f.size(), 2u);
        // The order is binding: the server's protocol comes first and decides whether the client
        // can be answered compressed, then "compress2" announces it. What follows is compressed,
        // so the announcement itself cannot come later.
        EXPECT_EQ(f[0], "protocol");
        EXPECT_EQ(f[1], "compress2");
        EXPECT_TRUE(c.Peer().RecvCompressed());
        EXPECT_EQ(Texts(c.Run("user-counters")), std::vector<std::string>{"upgrade = 28"});
    }
    {
        // The broker answers the first command itself: no "compress2".
        kit::TestClient c;
        ASSERT_TRUE(c.Connect(s.listen));
        ASSERT_TRUE(c.SendProtocol());
        ASSERT_TRUE(c.Peer().StartCompression());
        kit::RunResult r = c.Run("user-depots");
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(r.Count("compress2"), 0) << r.Describe();
        EXPECT_EQ(Texts(r), std::vector<std::string>{"No."});
        // The client's own direction has been compressed all along. The next command goes to the
        // server and must still be read and answered correctly after the broker answered one
        // alone.
        EXPECT_EQ(Texts(c.Run("user-counters")), std::vector<std::string>{"upgrade = 28"});
    }
}

TEST(BrokerProgram, CompressedServerConnection) {
    for (bool compress : {true, false}) {
        SCOPED_TRACE(compress);
        BrokerSetup s({"-v", "rpc=3"});   // the server traces what it dispatches
        ASSERT_TRUE(s.Start(compress ? "compress = true;\n" : "")) << s.broker.Why();
        kit::TestClient c;
        ASSERT_TRUE(c.Connect(s.listen));
        // Several commands on one server connection: "compress1" goes once.
        for (int i = 0; i < 3; i++) EXPECT_EQ(Texts(c.Run("user-counters")), std::vector<std::string>{"upgrade = 28"});
        // A command that changes something, read back over a direct connection. It shows that the
        // arguments arrived intact through the compressed frames.
        EXPECT_EQ(Texts(c.Run("user-counter", {}, {"c", "4"})), std::vector<std::string>{"Counter c set."});
        EXPECT_EQ(Counter(s.server.Port(), "c"), "4");
        c.End();
        // The server took the broker's frames as compressed from then on,
        // or none of the commands above would have been read.
        std::string log = ReadFileBytes(s.dir.Path("root/log"));
        EXPECT_EQ(Count(log, "Rpc dispatch compress1 "), compress ? 1 : 0) << log;
        EXPECT_EQ(Count(log, "Rpc invoking compress2 "), compress ? 1 : 0) << log;
        // The trace must contain the commands themselves. Otherwise a log without any tracing
        // would satisfy the zero counts expected when compression is off.
        EXPECT_GT(Count(log, "Rpc dispatch user-counters "), 0) << log;
    }
}

// The form contains the table as a whole, so a caller lists every line that is to be in force; the
// second call in the next test repeats tester's line for that reason.
void Protect(int port, const std::string &lines) {
    kit::RunResult r = Direct(port, "user-protect", {"-i"}, "Protections:\n" + lines);
    EXPECT_TRUE(r.HasMessage("Protections saved.")) << r.Describe();
}

TEST(BrokerProgram, AFailedPermissionQueryIsAskedAgain) {
    BrokerSetup s;
    ASSERT_TRUE(s.ok);
    // Only tester is listed, so the server refuses "nobody" when the broker asks for the
    // permission. The table is set directly on the server before the broker runs.
    Protect(s.server.Port(), "\tsuper user tester * //...\n");
    std::string script = s.dir.Write("pass.sh", "#!/bin/sh\ncat >/dev/null\necho 'PASS '\n");
    chmod(script.c_str(), 0755);
    ASSERT_TRUE(s.Start("command: ^counters$ { action = filter; execute = " + script + "; checkauth = true; }\n"))
        << s.broker.Why();
    kit::TestClient c;
    c.SetVar("user", "nobody");
    ASSERT_TRUE(c.Connect(s.listen));
    kit::RunResult r = c.Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    // The server's refusal of the query becomes the answer to the command. The broker must not
    // remember it as this user's permission, or the second run below would fail as well.
    EXPECT_EQ(Texts(r), std::vector<std::string>{"Access for user 'nobody' has not been enabled by 'q9 protect'."});
    // Once the user may, the same connection's next check asks the server
    // again and the command goes on.
    Protect(s.server.Port(), "\tsuper user tester * //...\n\twrite user nobody * //...\n");
    EXPECT_EQ(Texts(c.Run("user-counters")), std::vector<std::string>{"upgrade = 28"});
}

TEST(BrokerProgram, RoutingListIsForAdministrators) {
    BrokerSetup s;
    ASSERT_TRUE(s.ok);
    // bob may write but is no administrator, which shows that ordinary access is not enough. The
    // test client's default user, tester, is super and gets the list.
    Protect(s.server.Port(), "\tsuper user tester * //...\n\twrite user bob * //...\n");
    ASSERT_TRUE(s.Start("router;\n")) << s.broker.Why();
    kit::TestClient bob;
    bob.SetVar("user", "bob");
    ASSERT_TRUE(bob.Connect(s.listen));
    EXPECT_EQ(Texts(bob.Run("user-routing")),
              std::vector<std::string>{"You don't have permission for this operation."});
    kit::TestClient super;
    ASSERT_TRUE(super.Connect(s.listen));
    EXPECT_EQ(Texts(super.Run("user-routing")), std::vector<std::string>{"Route: No Route Information"});
}

std::string ReplaceAll(std::string s, const std::string &from, const std::string &to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text does not loop: "a" to "aa" turns "ba" into "baa" and stops. The searched text must not
    // be empty, as that would match without end.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// One fixed session of the test client against a port: its output per
// command, the scratch directory written as DIR.
std::vector<std::string> Session(int port, const ScratchDir &dir) {
    RunShell("mkdir -p '" + dir.Path("ws1") + "' '" + dir.Path("ws2") + "'");
    std::vector<std::string> files;
    for (int i = 0; i < 10; i++) {
        files.push_back("f" + std::to_string(i) + ".txt");
        dir.Write("ws1/" + files.back(), "line " + std::to_string(i) + "\n");
    }
    std::string q = std::string(Q9_BINARY_DIR) + "/tests/q9tc -p " + std::to_string(port);
    std::string ws1 = q + " -c ws1 -d '" + dir.Path("ws1") + "'", ws2 = q + " -c ws2 -d '" + dir.Path("ws2") + "'";
    std::string all;
    for (const std::string &f : files) all += " " + f;
    std::vector<std::string> out;
    // The order matters: ws1 adds and submits, only then has ws2 something to sync, and the
    // queries after that see the finished state. "opened" and the unknown path cover commands with
    // nothing to show.
    for (const std::string &cmd :
         {ws1 + " -w add" + all, ws1 + " submit -d 'ten files'", ws2 + " -w sync", ws1 + " opened",
          ws1 + " files //nowhere/...", ws1 + " changes -s submitted", ws2 + " have"}) {
        std::string text;
        int st = RunShell(cmd + " 2>&1", &text);
        // The exit status is part of the text, so a command that prints the same but ends
        // differently still counts as a difference. Directory names differ between two sessions
        // and are replaced to make the outputs comparable.
        out.push_back(std::to_string(st) + ": " + ReplaceAll(text, dir.Dir(), "DIR"));
    }
    return out;
}

TEST(BrokerProgram, ASessionGoesAsItDoesDirectly) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("")) << s.broker.Why();
    ScratchDir otherRoot("broker-direct");
    kit::ServerProcess direct;
    ASSERT_TRUE(direct.Start(otherRoot.Dir(), {"-L", "log"})) << direct.Why();
    ScratchDir d1("broker-session"), d2("broker-session");
    // Each session runs against a new server of its own, so both begin empty and get the same
    // numbers for changes and revisions. Running both on one server would make the second differ.
    std::vector<std::string> plain = Session(direct.Port(), d1), brokered = Session(s.listen, d2);
    EXPECT_EQ(brokered, plain);
    std::string diff;
    // Within the brokered session, what ws2 synced must equal what ws1 submitted, byte for byte.
    // Equal command output alone would not show damaged file contents.
    EXPECT_EQ(RunShell("diff -r '" + d2.Path("ws1") + "' '" + d2.Path("ws2") + "' 2>&1", &diff), 0) << diff;
    // Entry 2 is the sync. Seeing the last file there shows that the session did its work, as two
    // sessions failing in the same way would also compare equal.
    EXPECT_NE(plain[2].find("f9.txt"), std::string::npos) << plain[2];
}

TEST(BrokerProgram, SampleConfigurationParsesAndPasses) {
    ScratchDir dir("broker-sample");
    std::string out;
    // -C prints a sample configuration on standard output. It is loaded here through the same
    // class the broker uses, and LoadFrom is expected to return 1 for a file without errors.
    ASSERT_EQ(RunShell("'" + BrokerProgram() + "' -C", &out), 0);
    std::string path = dir.Write("sample.conf", out);
    BrokerConfig c;
    Error e;
    EXPECT_EQ(c.LoadFrom(path.c_str(), &e), 1) << ErrorText(e);
    // No handlers and no altservers: the sample as printed passes every command on to its target.
    EXPECT_TRUE(c.handlers.empty());
    EXPECT_EQ(c.altservers.Count(), 0);
}

TEST(BrokerProgram, StartUpFailures) {
    ScratchDir dir("broker-start");
    // A file that cannot be parsed ends with status 1. One that parses but lacks a required
    // setting, or names a directory that cannot be entered, ends with 255. The last text stops
    // before the system's reason.
    struct {
        std::string conf;
        int status;
        std::string says;
    } cases[] = {
        {"command: x { }\n", 1, "syntax error on line 1 of configuration file '" + dir.Path("c.conf") + "'."},
        {"target = a;\n", 255, "Configuration is missing the required parameter 'directory'."},
        {"target = 1; listen = 2; directory = /nonexistent/x; admin-name = a; admin-phone = b; admin-email = c;\n", 255,
         "chdir: /nonexistent/x: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.conf);
        dir.Write("c.conf", c.conf);
        std::string out;
        int st = RunShell("'" + BrokerProgram() + "' -c '" + dir.Path("c.conf") + "' 2>&1", &out);
        EXPECT_EQ(st, c.status);
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
    std::string out;
    // Q9BROKEROPTIONS comes first, so its -c wins.
    dir.Write("c.conf", "command: x { }\n");
    dir.Write("other.conf", "target = a;\n");
    // The two files fail differently, which shows the one that was read: c.conf would give a
    // syntax error and status 1, other.conf gives the missing parameter and 255.
    EXPECT_EQ(RunShell("Q9BROKEROPTIONS=\"-c " + dir.Path("other.conf") + "\" '" + BrokerProgram() + "' -c '" +
                           dir.Path("c.conf") + "' 2>&1",
                       &out),
              255);
    EXPECT_NE(out.find("missing the required parameter 'directory'"), std::string::npos) << out;
    EXPECT_EQ(RunShell("'" + BrokerProgram() + "' 2>&1", &out), 255);
    EXPECT_NE(out.find("Usage: q9broker [options]"), std::string::npos) << out;
    EXPECT_EQ(RunShell("'" + BrokerProgram() + "' -Gx 2>&1", &out), 255);
    EXPECT_NE(out.find("Unknown option. Try 'q9broker -h' for info."), std::string::npos) << out;
    EXPECT_EQ(RunShell("'" + BrokerProgram() + "' -h 2>&1", &out), 0);
    EXPECT_NE(out.find("    -c <file>       path to configuration file.\n"), std::string::npos) << out;
}

// The lowest descriptor number a process does not use: the next one it
// would get.
int LowestFreeFd(int pid) {
    std::set<int> used;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    // Each open descriptor appears here under its number; the dot entries are skipped. If the
    // directory cannot be read, the set stays empty and the result is 0. With 0, 1, 2 and 4 in use
    // the result is 3.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') used.insert(atoi(e->d_name));
        closedir(d);
    }
    int fd = 0;
    while (used.count(fd)) fd++;
    return fd;
}

// The threads of a process.
int TaskCount(int pid) {
    int n = 0;
    // The kernel keeps one entry per thread here. For a process that is gone the count is 0, so a
    // loop waiting for the number to fall also ends then.
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

// True while a thread of the process sleeps, rather than waiting in poll
// or accept.
bool Sleeping(int pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (!d) return false;
    bool asleep = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // For a blocked thread the first field of this file is the number of the system call it is
        // in; for one on a processor it is a word instead.
        std::ifstream in(tasks + "/" + e->d_name + "/syscall");
        // If the file cannot be opened the value stays -1, and if it holds a word the failed read
        // sets it to 0. Neither is the number of a sleep call, so such a thread counts as awake.
        long n = -1;
        in >> n;
        asleep = asleep || n == SYS_clock_nanosleep || n == SYS_nanosleep;
    }
    closedir(d);
    return asleep;
}

TEST(BrokerProgram, FailedAcceptsArePaced) {
    BrokerSetup s;
    s.logFile = "stderr";   // a log file could not be opened either
    ASSERT_TRUE(s.Start("")) << s.broker.Why();
    ASSERT_TRUE(CountersThrough(s.listen) == std::vector<std::string>{"upgrade = 28"});
    // The finished connection's thread has given its descriptors back (the
    // main thread and the one waiting for connections stay).
    for (int i = 0; i < 200 && TaskCount(s.broker.Pid()) > 2; i++) usleep(10 * 1000);
    // With no descriptor left, a waiting connection makes every accept fail.
    struct rlimit old, low;
    ASSERT_EQ(prlimit(s.broker.Pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    low = old;
    // A new descriptor must be below the soft limit, so with 0 to 7 in use a limit of 8 leaves
    // none to give out, while those already open go on working. The hard limit is left alone,
    // which lets the old value be restored later.
    low.rlim_cur = (rlim_t)LowestFreeFd(s.broker.Pid());
    ASSERT_EQ(prlimit(s.broker.Pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    kit::TestClient c;
    // This succeeds although the broker cannot accept, because the kernel completes the connection
    // and queues it. It stays queued, so each accept finds it again and fails again.
    ASSERT_TRUE(c.Connect(s.listen));
    // Each pause is a sleep (not the wait for a connection); whenever the
    // broker is in it, the failures so far come in whole twelves.
    const std::string failed = "Too many open files";
    int pauses = 0, seen = 0;
    // Runs until 36 failures, three rounds of twelve, have been seen, or for 1000 steps of 10 ms.
    for (int i = 0; i < 1000 && seen < 36; i++) {
        // The state is looked at before and after the output is read. Only if the broker sleeps
        // both times is the count taken as belonging to a pause; in the middle of a burst it could
        // be any number.
        bool before = Sleeping(s.broker.Pid());
        seen = Count(s.broker.Output(), failed);
        if (before && Sleeping(s.broker.Pid()) && seen > 0) {
            EXPECT_EQ(seen % 12, 0) << seen;
            pauses++;
        }
        usleep(10 * 1000);
    }
    // Restored before the remaining checks, because the queued client can be accepted only when
    // the broker can get a descriptor again.
    ASSERT_EQ(prlimit(s.broker.Pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    EXPECT_GE(seen, 36) << s.broker.Output();
    EXPECT_GT(pauses, 0);
    EXPECT_NE(s.broker.Output().find("Accept on 127.0.0.1:" + std::to_string(s.listen) + " failed.\n\taccept: "),
              std::string::npos);
    // The waiting client is served once descriptors are free again.
    EXPECT_EQ(Texts(c.Run("user-counters")), std::vector<std::string>{"upgrade = 28"});
    EXPECT_TRUE(s.broker.Running());
}

TEST(BrokerProgram, QuietStartStillLogsBothStartMessages) {
    // -q silences standard output and nothing else: in all three cases the log has to contain both
    // start messages. The third case repeats this with -f added.
    struct {
        std::vector<std::string> args;
        bool says;
    } cases[] = {{{}, true}, {{"-q"}, false}, {{"-q", "-f"}, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.size());
        BrokerSetup s;
        ASSERT_TRUE(s.Start("", c.args)) << s.broker.Why();
        EXPECT_EQ(CountersThrough(s.listen), std::vector<std::string>{"upgrade = 28"});
        EXPECT_EQ(s.broker.Output(), c.says ? "Varnholt Broker starting...\n" : "");
        std::string log = s.Log();
        EXPECT_NE(log.find("\tVarnholt Broker starting...\n"), std::string::npos) << log;
        EXPECT_NE(log.find("\tLoaded configuration from: " + s.dir.Path("broker.conf") + "\n"), std::string::npos)
            << log;
    }
}

// From "server" debug level 2 the start prints the configuration dump on
// standard output after the start line; below it, nothing more.
TEST(BrokerProgram, StartDumpsTheConfigurationFromServerLevelTwo) {
    // Level 1 is the highest that prints only the start line and level 2 the first to add the
    // dump, so the two runs mark the limit from both sides.
    for (int level : {1, 2}) {
        SCOPED_TRACE(level);
        BrokerSetup s;
        ASSERT_TRUE(s.Start("debug-level = server=" + std::to_string(level) + ";\n")) << s.broker.Why();
        EXPECT_EQ(CountersThrough(s.listen), std::vector<std::string>{"upgrade = 28"});
        const std::string out = s.broker.Output();
        ASSERT_EQ(out.rfind("Varnholt Broker starting...\n", 0), 0u) << out;
        const size_t dump = out.find("\t\t\tBroker Configuration Dump\n\t\t\t=========================\n");
        if (level < 2) {
            EXPECT_EQ(dump, std::string::npos) << out;
            continue;
        }
        ASSERT_NE(dump, std::string::npos) << out;
        // The search begins at the dump's heading, so the listen address must stand in the dump
        // itself.
        EXPECT_NE(out.find("Listen address: 127.0.0.1:" + std::to_string(s.listen) + "\n", dump), std::string::npos)
            << out;
    }
}

TEST(BrokerProgram, DaemonWinsOverSingleThreaded) {
    BrokerSetup s;
    ASSERT_TRUE(s.ok);
    // s.Start is not used, because the process it starts would end at once here. The port is
    // therefore chosen by hand, and it has to be set before Settings() is written out.
    s.listen = kit::FreePort();
    std::string conf = s.dir.Write("daemon.conf", s.Settings());
    // The first process ends at once with 0; the detached one serves.
    std::string line = BrokerProgram() + " -c " + conf + " -d -f -q";
    // timeout ends a broker that does not detach and makes the status non-zero, so the test fails
    // and does not hang. The output goes to a file, which the detached process can keep open
    // without holding up the shell call.
    ASSERT_EQ(RunShell("timeout 20 " + line + " >'" + s.dir.Path("out") + "' 2>&1"), 0);
    std::string pids;
    // -x with -f compares the whole command line. It contains this test's own scratch path, so no
    // other broker matches, and neither does the shell that runs pgrep.
    RunShell("pgrep -x -f '" + line + "'", &pids);
    int pid = atoi(pids.c_str());
    ASSERT_GT(pid, 0) << pids;
    // Only while the broker may still run: once it is gone its pid is free
    // for another process.
    struct Stop {
        int pid;
        ~Stop() {
            if (pid > 0) kill(pid, SIGTERM);
        }
    } stop{pid};
    // The first process may end before the detached one listens, so the port is polled for up to
    // about five seconds. Asking for this pid in particular excludes another process on the same
    // port.
    for (int i = 0; i < 200 && !kit::ListensOn(pid, s.listen); i++) usleep(25 * 1000);
    ASSERT_TRUE(kit::ListensOn(pid, s.listen));
    // The detached broker leads a process group of its own, apart from the shell that started it.
    EXPECT_EQ(getpgid(pid), pid);
    // Connections run side by side, each on its own thread: one held open
    // does not keep the next one waiting as an inline broker would.
    kit::TestClient held;
    ASSERT_TRUE(held.Connect(s.listen));
    ASSERT_EQ(Texts(held.Run("user-counters")), std::vector<std::string>{"upgrade = 28"});
    EXPECT_EQ(CountersThrough(s.listen), std::vector<std::string>{"upgrade = 28"});
    EXPECT_EQ(Texts(held.Run("user-counters")), std::vector<std::string>{"upgrade = 28"});
    EXPECT_EQ(ReadFileBytes(s.dir.Path("out")), "");
    held.End();
    kill(pid, SIGTERM);
    // Signal 0 delivers nothing and only reports whether the process exists. The wait gives the
    // broker about five seconds to end after SIGTERM.
    for (int i = 0; i < 200 && kill(pid, 0) == 0; i++) usleep(25 * 1000);
    EXPECT_NE(kill(pid, 0), 0);
    // Once the process is known to be gone the guard is switched off. If it is still there, the
    // guard sends SIGTERM once more on leaving the test, as it also does when an earlier ASSERT
    // returns.
    if (kill(pid, 0) != 0) stop.pid = 0;
}

}   // namespace
