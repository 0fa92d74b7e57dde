// The request handler seen from a client: the real q9d, driven by the
// protocol test client over stdin/stdout ("-i") or a loopback port.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

using namespace kit;

namespace {

const char UnknownText[] = "Unknown command.  Try 'q9 help' for info.";
const char UnknownQuoted[] = "Unknown command.  Try '%'q9 help'%' for info.";

// One server root; clients reach it through "-i" children or, once
// started, a listening q9d.
class Server {
public:
    explicit Server(std::vector<std::string> args = {}) : extra(std::move(args)) {
        extra.insert(extra.begin(), {"-L", root.Path("log")});
    }
    std::unique_ptr<TestClient> Inetd(int level = 83, std::vector<std::string> more = {}) {
        auto c = std::make_unique<TestClient>();
        c->SetLevel(level);
        std::vector<std::string> args = extra;
        args.insert(args.end(), more.begin(), more.end());
        EXPECT_TRUE(c->SpawnServer(root.Dir(), args, {}, root.Path("stderr")));
        return c;
    }
    bool Listen() { return tcp.Start(root.Dir(), extra); }
    std::unique_ptr<TestClient> Connect(int level = 83) {
        auto c = std::make_unique<TestClient>();
        c->SetLevel(level);
        EXPECT_TRUE(c->Connect(tcp.Port()));
        return c;
    }
    std::string Log() const { return root.Read("log") + root.Read("stderr"); }

    ScratchDir root{"q9proto"};
    ServerProcess tcp;
    std::vector<std::string> extra;
};

std::vector<std::string> Names(const WireVars &vars) {
    std::vector<std::string> n;
    for (const auto &v : vars) n.push_back(v.first);
    return n;
}

std::string ValueOf(const WireVars &vars, const std::string &name) {
    for (const auto &v : vars)
        if (v.first == name) return v.second;
    return "<absent>";
}

// The exchange of an unknown command, checked the same way for both kinds
// of connection.
void CheckUnknownCommand(TestClient &c, const std::string &how) {
    RunResult r = c.Run("user-nosuch");
    ASSERT_TRUE(r.Released()) << how << ": " << r.Describe();
    EXPECT_EQ(r.Funcs(), (std::vector<std::string>{"protocol", "client-Message", "release"})) << how;
    // The announced variables in their order; the connection's own buffer
    // sizes follow them.
    std::vector<std::string> names;
    for (const auto &n : Names(c.ServerProtocol()))
        if (n != "sndbuf" && n != "rcvbuf" && n != "security") names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"xfiles", "server", "server2", "serverID", "revver", "tzoffset"}))
        << how;
    const WireVars &p = c.ServerProtocol();
    EXPECT_EQ(ValueOf(p, "xfiles"), "7") << how;
    EXPECT_EQ(ValueOf(p, "server"), "3") << how;
    EXPECT_EQ(ValueOf(p, "server2"), "44") << how;
    EXPECT_EQ(ValueOf(p, "serverID"), "") << how;
    EXPECT_EQ(ValueOf(p, "revver"), std::to_string(GetSchemas().rev->Version())) << how;
    EXPECT_EQ(ValueOf(p, "tzoffset"), "0") << how;   // TZ=UTC
    ASSERT_EQ(r.messages.size(), 1u) << how;
    EXPECT_EQ(r.messages[0].Text(), UnknownText) << how;
    EXPECT_EQ(r.messages[0].severity, 3) << how;
    // The connection serves the next command.
    r = c.Run("user-nosuch2");
    ASSERT_TRUE(r.Released()) << how << ": " << r.Describe();
    EXPECT_EQ(r.Funcs(), (std::vector<std::string>{"client-Message", "release"})) << how;
}

}   // namespace

TEST(Protocol, UnknownCommandThroughStdio) {
    Server s;
    auto c = s.Inetd();
    CheckUnknownCommand(*c, "-i");
    c->End();
    int st = c->WaitChild();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << s.Log();
}

TEST(Protocol, UnknownCommandThroughThePort) {
    Server s;
    ASSERT_TRUE(s.Listen()) << s.tcp.Why();
    auto c = s.Connect();
    CheckUnknownCommand(*c, "tcp");
    // A second connection is served alike while the first is open.
    auto d = s.Connect();
    CheckUnknownCommand(*d, "tcp, second connection");
}

// The form of one error by client level: the old output functions up to
// 53, "client-Message" from 54 (and for a client that sends no level);
// format texts lose their "%'...'%" quoting up to level 76.
TEST(Protocol, ErrorFormByClientLevel) {
    struct Case {
        int level;   // -1: no "client" variable at all
        const char *func;
        const char *fmt;   // fmt0 of client-Message
    } cases[] = {
        // clang-format off
        {-1, "client-Message", UnknownText},  {0, "client-Message", UnknownText},
        {1, "client-OutputError", nullptr},   {6, "client-OutputError", nullptr},
        {7, "client-HandleError", nullptr},   {53, "client-HandleError", nullptr},
        {54, "client-Message", UnknownText},  {76, "client-Message", UnknownText},
        {77, "client-Message", UnknownQuoted}, {83, "client-Message", UnknownQuoted},
        // clang-format on
    };
    Server s;
    for (const auto &c : cases) {
        auto cl = s.Inetd(c.level < 0 ? 83 : c.level);
        if (c.level < 0) TestClient::Remove(cl->ProtocolVars(), "client");
        RunResult r = cl->Run("user-nosuch");
        ASSERT_TRUE(r.Released()) << c.level << ": " << r.Describe();
        EXPECT_EQ(r.Funcs(), (std::vector<std::string>{"protocol", c.func, "release"})) << c.level;
        ASSERT_EQ(r.messages.size(), 1u) << c.level << ": " << r.Describe();
        EXPECT_EQ(r.messages[0].Text(), UnknownText) << c.level;
        EXPECT_EQ(r.messages[0].severity, 3) << c.level;
        const WireMsg *m = r.Find(c.func);
        ASSERT_TRUE(m);
        if (c.fmt) {
            ASSERT_TRUE(m->Get("fmt0")) << c.level;
            EXPECT_EQ(*m->Get("fmt0"), c.fmt) << c.level;
        }
        if (std::string(c.func) == "client-OutputError") { EXPECT_FALSE(m->Get("warning")) << c.level; }
    }
}

// A message with two quoted placeholders and one with quoted literals
// beside a quoted placeholder reach every level whole: the quote after a
// placeholder starts no literal.
TEST(Protocol, QuotedPlaceholdersReachOlderClientsWhole) {
    const char unknownClient[] = "Client 'nosuch' unknown - use 'client' command to create it.";
    const char unknownFmt[] = "%type% '%name%' unknown - use '%command%' command to create it.";
    const char dotsText[] = "Wildcard ... not allowed by 'q9 dirs'.  Use * instead.";
    struct Case {
        int level;
        const char *dotsFmt;
    } cases[] = {
        {54, dotsText},
        {60, dotsText},
        {76, dotsText},
        {77, "Wildcard ... not allowed by '%'q9 dirs'%'.  Use %'*'% instead."},
    };
    Server s;
    for (const auto &c : cases) {
        auto cl = s.Inetd(c.level);
        cl->SetVar("client", "nosuch");
        RunResult r = cl->Run("user-sync");
        ASSERT_EQ(r.messages.size(), 1u) << c.level << ": " << r.Describe();
        EXPECT_EQ(r.messages[0].Text(), unknownClient) << c.level;
        const WireMsg *m = r.Find("client-Message");
        ASSERT_TRUE(m && m->Get("fmt0")) << c.level;
        EXPECT_EQ(*m->Get("fmt0"), unknownFmt) << c.level;
        EXPECT_EQ(ValueOf(m->vars, "name"), "nosuch") << c.level;

        r = cl->Run("user-dirs", {}, {"//depot/..."});
        ASSERT_EQ(r.messages.size(), 1u) << c.level << ": " << r.Describe();
        EXPECT_EQ(r.messages[0].Text(), dotsText) << c.level;
        m = r.Find("client-Message");
        ASSERT_TRUE(m && m->Get("fmt0")) << c.level;
        EXPECT_EQ(*m->Get("fmt0"), c.dotsFmt) << c.level;
    }
}

// The other severities need server paths that report them: info lines
// ("user-info"), a warning ("no such file(s)." of "user-files") and a fatal
// error (a callback without its token).
TEST(Protocol, SeverityByClientLevel) {
    struct Source {
        const char *what;
        const char *func;
        std::vector<std::string> args;
        int severity;
        const char *text;   // a text the output holds
    } sources[] = {
        // clang-format off
        {"info", "user-info", {}, 1, "Server root: "},
        {"warning", "user-files", {"//depot/nosuch"}, 2, "no such file(s)."},
        {"fatal", "dm-OpenFile", {}, 4, "Required parameter '"},
        // clang-format on
    };
    struct Level {
        int level;
        const char *info, *other;
    } levels[] = {{0, "client-Message", "client-Message"},         {1, "client-OutputInfo", "client-OutputError"},
                  {6, "client-OutputInfo", "client-OutputError"},  {7, "client-OutputInfo", "client-HandleError"},
                  {53, "client-OutputInfo", "client-HandleError"}, {54, "client-Message", "client-Message"},
                  {83, "client-Message", "client-Message"}};
    Server s;
    for (const auto &src : sources)
        for (const auto &l : levels) {
            auto cl = s.Inetd(l.level);
            RunResult r = cl->Run(src.func, {}, src.args);
            std::string where = std::string(src.what) + " at " + std::to_string(l.level);
            ASSERT_TRUE(r.Released()) << where << ": " << r.Describe();
            const char *func = src.severity == 1 ? l.info : l.other;
            EXPECT_GE(r.Count(func), 1) << where << ": " << r.Describe();
            EXPECT_TRUE(r.HasMessage(src.text)) << where << ": " << r.Describe();
            int worst = r.WorstSeverity();
            // The oldest forms carry "failed" for fatal errors; a warning
            // is marked as one.
            int want = std::string(func) == "client-OutputError" ? (src.severity == 2 ? 2 : 3) : src.severity;
            EXPECT_EQ(worst, want) << where;
        }
}

// What "protocol" refuses: a server's message to itself ends the
// connection; a replica peer of a server without a journal is told and
// served on.
TEST(Protocol, MessageToSelfEndsTheConnection) {
    Server s;
    ASSERT_TRUE(WriteFileBytes(s.root.Path("server.id"), "kitsvr\n"));
    struct Case {
        const char *id;
        bool refused;
    } cases[] = {{"kitsvr", true}, {"KITSVR", false}, {"other", false}};
    for (const auto &c : cases) {
        auto cl = s.Inetd();
        cl->ProtocolVars().emplace_back("serverID", c.id);
        RunResult r = cl->Run("user-nosuch");
        ASSERT_TRUE(r.Released()) << c.id << ": " << r.Describe();
        EXPECT_EQ(ValueOf(cl->ServerProtocol(), "serverID"), "kitsvr");
        if (c.refused) {
            ASSERT_EQ(r.messages.size(), 1u) << r.Describe();
            EXPECT_EQ(r.messages[0].Text(), "Server kitsvr may not send a message to itself.");
            EXPECT_EQ(r.messages[0].severity, 3);
            RunResult after = cl->Collect();
            EXPECT_EQ(after.end, RunEnd::Closed) << after.Describe();
            EXPECT_TRUE(after.received.empty()) << after.Describe();
            int st = cl->WaitChild();
            EXPECT_TRUE(WIFEXITED(st)) << st;
        } else {
            EXPECT_EQ(r.AllText(), UnknownText) << c.id;
        }
    }
}

TEST(Protocol, ReplicaPeerNeedsAJournal) {
    Server s;
    struct Case {
        std::vector<std::string> args;
        bool refused;
    } cases[] = {{{"-J", "off"}, true}, {{}, false}};
    for (const auto &c : cases) {
        auto cl = s.Inetd(83, c.args);
        cl->ProtocolVars().emplace_back("replica", "44");
        RunResult r = cl->Run("user-nosuch");
        ASSERT_TRUE(r.Released()) << r.Describe();
        if (c.refused) {
            EXPECT_EQ(r.AllText(), "Replication requires that journaling be enabled.") << r.Describe();
            r = cl->Collect();   // the loop goes on: the command is served
            ASSERT_TRUE(r.Released()) << r.Describe();
        }
        EXPECT_EQ(r.AllText(), UnknownText) << r.Describe();
    }
}

// Callback tokens. The first command that asks for a callback with a
// token over its "state": the client form in input mode.
namespace {

struct FormRun {
    RunResult first;   // the command, the form request and the answer's outcome
    std::string func2, state;
};

// Runs "user-client -i" and answers the form with the variables the
// mutation leaves.
FormRun ClientFormWithAnswer(TestClient &c, const std::function<void(WireVars &)> &mutate) {
    FormRun fr;
    c.SetHandler("client-InputData", [&](TestClient &cl, const WireMsg &m) {
        WireVars v = TestClient::Echo(m);
        fr.func2 = m.Get("func2") ? *m.Get("func2") : "";
        fr.state = m.Get("state") ? *m.Get("state") : "";
        TestClient::Put(v, "data", "Client: t-ws\nRoot: /tmp/t-ws\nView:\n\t//depot/... //t-ws/...\n");
        mutate(v);
        const std::string *confirm = m.Get("confirm");
        return cl.Send(confirm ? *confirm : "dm-UpdateClientSpec", v);
    });
    fr.first = c.Run("user-client", {}, {"-i"});
    return fr;
}

}   // namespace

TEST(Protocol, CallbackTokens) {
    struct Case {
        const char *what;
        std::function<void(WireVars &)> mutate;
        const char *text;   // nullptr: accepted
        int severity;
    } cases[] = {
        {"correct token", [](WireVars &) {}, nullptr, 0},
        {"changed state", [](WireVars &v) { TestClient::Put(v, "state", "99"); },
         "Illegal command usage.  Try 'q9 help' for info.", 3},
        {"changed token", [](WireVars &v) { TestClient::Put(v, "func2", std::string(32, 'A')); },
         "Illegal command usage.  Try 'q9 help' for info.", 3},
        {"missing token", [](WireVars &v) { TestClient::Remove(v, "func2"); }, "Required parameter 'func2' not set!",
         4},
    };
    Server s;
    for (const auto &c : cases) {
        auto cl = s.Inetd();
        FormRun fr = ClientFormWithAnswer(*cl, c.mutate);
        ASSERT_TRUE(fr.first.Released()) << c.what << ": " << fr.first.Describe();
        EXPECT_EQ(fr.first.Count("client-InputData"), 1) << c.what;
        EXPECT_EQ(fr.func2.size(), 32u) << c.what;
        EXPECT_EQ(fr.func2.find_first_not_of("0123456789ABCDEF"), std::string::npos) << c.what;
        if (!c.text) {
            EXPECT_LT(fr.first.WorstSeverity(), 3) << c.what << ": " << fr.first.Describe();
            EXPECT_FALSE(fr.first.HasMessage("Illegal command usage")) << c.what;
        } else {
            EXPECT_TRUE(fr.first.HasMessage(c.text)) << c.what << ": " << fr.first.Describe();
            EXPECT_EQ(fr.first.WorstSeverity(), c.severity) << c.what;
        }
    }
}

// After a second command arrived while one was running, every callback of
// the connection is refused.
TEST(Protocol, CallbacksAfterAClientFailure) {
    Server s;
    auto cl = s.Inetd();
    cl->SetHandler("client-InputData", [](TestClient &c, const WireMsg &m) {
        // A nested command first, then the (otherwise correct) answer. The
        // nested command is one that passes the gate (an unknown function
        // never reaches it, and info has no gate).
        if (!c.Send("user-counters", c.CommandVars())) return false;
        WireVars v = TestClient::Echo(m);
        TestClient::Put(v, "data", "Client: t-ws\nRoot: /tmp/t-ws\nView:\n\t//depot/... //t-ws/...\n");
        return c.Send(*m.Get("confirm"), v);
    });
    RunResult r = cl->Run("user-client", {}, {"-i"});
    // Both answers end in their own release.
    std::string all = r.AllText();
    auto both = [&] {
        return all.find("was unexpectedly interrupted") != std::string::npos &&
               all.find("Client side operation(s) failed.") != std::string::npos;
    };
    for (int i = 0; i < 3 && r.Released() && !both(); ++i) {
        RunResult more = cl->Collect();
        if (!more.Released()) break;
        all += "\n" + more.AllText();
    }
    EXPECT_NE(all.find("was unexpectedly interrupted by command user-counters"), std::string::npos) << all;
    EXPECT_NE(all.find("Client side operation(s) failed.  Command aborted."), std::string::npos) << all;
}

// Two connections: the same callback gets different tokens, and one
// connection's token is refused on the other.
TEST(Protocol, TokensBelongToTheirConnection) {
    Server s;
    ASSERT_TRUE(s.Listen()) << s.tcp.Why();
    auto a = s.Connect();
    auto b = s.Connect();
    FormRun ra = ClientFormWithAnswer(*a, [](WireVars &) {});
    ASSERT_TRUE(ra.first.Released()) << ra.first.Describe();
    std::string tokenA = ra.func2;
    FormRun rb = ClientFormWithAnswer(*b, [&](WireVars &v) { TestClient::Put(v, "func2", tokenA); });
    ASSERT_TRUE(rb.first.Released()) << rb.first.Describe();
    EXPECT_EQ(ra.state, rb.state);
    EXPECT_NE(tokenA, rb.func2);
    EXPECT_TRUE(rb.first.HasMessage("Illegal command usage.  Try 'q9 help' for info.")) << rb.first.Describe();
}

// Monitor rows of a connection's process, read from the server's tables.
namespace {

bool MonitorRow(const std::string &root, int pid, DmrMonitor *row) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_MONITOR, DbLockSet::READ);
    Error e;
    if (!ls.Lock(&e)) return false;
    row->MOid = pid;
    return t->Get(row, &e) == 1;
}

void SetMonitor(Server &s, int level) {
    std::string out;
    ASSERT_EQ(RunShell(DefaultServerProgram() + " -r " + s.root.Dir() + " -c 'set monitor=" + std::to_string(level) +
                           "' 2>&1",
                       &out),
              0)
        << out;
}

}   // namespace

// At monitor level 3 a connection that has sent no command yet has an
// "Init()" row; it goes with the connection.
TEST(Protocol, MonitorRowOfAnIdleConnection) {
    Server s;
    SetMonitor(s, 3);
    auto c = s.Inetd();
    ASSERT_TRUE(c->SendProtocol());
    // The answer to a flush comes from the message loop, after the row.
    ASSERT_TRUE(c->Send("flush1", {{"fseq", "1"}, {"rseq", "0"}, {"himark", "100"}}));
    ASSERT_TRUE(c->Peer().WaitFor("flush2", nullptr, 20000)) << c->Peer().LastError();
    DmrMonitor row;
    ASSERT_TRUE(MonitorRow(s.root.Dir(), c->ChildPid(), &row));
    EXPECT_STREQ(row.MOfunc.Text(), "Init()");
    EXPECT_STREQ(row.MOuser.Text(), "unknown");
    EXPECT_STREQ(row.MOargs.Text(), "unknown");
    int pid = c->ChildPid();
    c->End();
    c->WaitChild();
    EXPECT_FALSE(MonitorRow(s.root.Dir(), pid, &row));
}

// A running command has its row; after the release level 1 removes it and
// level 2 rewrites it as idle. The command waits for the client's form
// while the row is read.
TEST(Protocol, MonitorRowOfARunningCommand) {
    for (int level : {1, 2}) {
        Server s;
        SetMonitor(s, level);
        auto c = s.Inetd();
        DmrMonitor during;
        bool seen = false;
        c->SetHandler("client-InputData", [&](TestClient &cl, const WireMsg &m) {
            seen = MonitorRow(s.root.Dir(), cl.ChildPid(), &during);
            return cl.Answer(m, true, {{"data", "Client: t-ws\nRoot: /tmp/t-ws\nView:\n\t//depot/... //t-ws/...\n"}});
        });
        RunResult r = c->Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_TRUE(seen) << "level " << level;
        EXPECT_STREQ(during.MOfunc.Text(), "user-client") << level;
        EXPECT_STREQ(during.MOuser.Text(), "tester") << level;
        EXPECT_STREQ(during.MOclient.Text(), "t-ws") << level;
        EXPECT_STREQ(during.MOargs.Text(), "-i") << level;
        DmrMonitor after;
        bool kept = MonitorRow(s.root.Dir(), c->ChildPid(), &after);
        if (level == 1) {
            EXPECT_FALSE(kept);
        } else {
            ASSERT_TRUE(kept);
            EXPECT_STREQ(after.MOfunc.Text(), "IDLE");
            EXPECT_STREQ(after.MOargs.Text(), "none");
            EXPECT_STREQ(after.MOuser.Text(), "tester");
        }
    }
}
