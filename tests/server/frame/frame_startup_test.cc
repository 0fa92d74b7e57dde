// The server program's frame through the real q9d: start and stop, the pid
// file, the journal notes, restart in the same process, the maximum of
// simultaneous commands, the offline configuration forms, inetd mode and
// which dispatch table serves a name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/env.h"
#include "dm/dm.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "kit/wirepeer.h"
#include "schema/schemas.h"
#include "server/frame/rhmonitor.h"
#include "tests/server/wait_helper.h"

using namespace kit;

namespace {

std::string Q9d() { return Q9_BINARY_DIR "/q9d"; }

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Runs q9d with arguments in a root; exit status and output (both
// streams).
int RunQ9d(const std::string &root, const std::string &args, std::string *out) {
    return RunShell("cd '" + root + "' && TZ=UTC '" + Q9d() + "' -r '" + root + "' " + args + " 2>&1", out);
}

// The journal's note lines of a type: the words of each line.
std::vector<std::vector<std::string>> Notes(const std::string &journal, int type) {
    std::vector<std::vector<std::string>> found;
    std::istringstream in(journal);
    std::string line;
    std::string head = "@nx@ " + std::to_string(type) + " ";
    while (std::getline(in, line)) {
        if (line.rfind(head, 0) != 0) continue;
        std::vector<std::string> words;
        std::istringstream w(line);
        std::string word;
        while (w >> word) words.push_back(word);
        found.push_back(words);
    }
    return found;
}

// The soft stack limit of a process in bytes, from /proc (-1: unlimited or
// not found).
long long SoftStackLimit(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Max stack size", 0) == 0) {
            std::istringstream words(line.substr(14));
            std::string soft;
            words >> soft;
            return soft == "unlimited" ? -1 : std::stoll(soft);
        }
    return -1;
}

// One command on a fresh connection; the text of its messages.
std::string OneCommand(int port, const std::string &func, int level = 83) {
    TestClient c;
    if (!c.Connect(port)) return "(no connection)";
    c.SetLevel(level);
    // A command that asks for a password is served: the prompt gets none.
    c.SetHandler("client-Prompt", [](TestClient &cl, const WireMsg &m) { return cl.Answer(m, true, {{"data", ""}}); });
    RunResult r = c.Run(func);
    c.End();
    if (!r.Released()) return "(not released: " + r.Describe() + ")";
    return r.AllText();
}

TEST(FrameStartup, StartWritesPidFileAndTermStopsCleanly) {
    ScratchDir root("frame");
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(root.Dir(), {"-L", "log", "-J", "journal", "--pid-file"})) << srv.Why();
    // The port answers first; the pid file and the log lines follow it.
    WaitFor([&] { return Exists(root.Path("server.pid")) && root.Read("log").find("starting") != std::string::npos; });
    EXPECT_EQ(root.Read("server.pid"), std::to_string(srv.Pid()) + "\n");
    EXPECT_NE(srv.Output().find("Varnholt Server starting..."), std::string::npos) << srv.Output();
    EXPECT_NE(root.Read("log").find("Varnholt Server starting "), std::string::npos);

    int st = srv.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_FALSE(Exists(root.Path("server.pid")));
    EXPECT_NE(srv.Output().find("Varnholt Server stopped..."), std::string::npos) << srv.Output();
    EXPECT_NE(root.Read("log").find("Varnholt Server shutdown "), std::string::npos);

    std::string journal = root.Read("journal");
    auto start = Notes(journal, 7);
    auto stop = Notes(journal, 8);
    ASSERT_EQ(start.size(), 1u) << journal;
    ASSERT_EQ(stop.size(), 1u) << journal;
    // "@nx@ 8 time @level@ number ...": stopping, not restarting.
    ASSERT_GT(stop[0].size(), 4u);
    EXPECT_EQ(stop[0][4], "0");
    EXPECT_NE(journal.find("@" + root.Dir() + "@"), std::string::npos) << "note 7 names the root";
}

TEST(FrameStartup, HangupRestartsInTheSameProcess) {
    ScratchDir root("frame");
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(root.Dir(), {"-L", "log", "-J", "journal", "--pid-file"})) << srv.Why();
    int pid = srv.Pid();
    EXPECT_NE(OneCommand(srv.Port(), "user-nosuch").find("Unknown command."), std::string::npos);

    kill(pid, SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return srv.Output().find("Varnholt Server re-starting...") != std::string::npos; }))
        << srv.Output();
    ASSERT_TRUE(WaitFor([&] { return ListensOn(srv.Pid(), srv.Port()); }));
    EXPECT_TRUE(srv.Running());
    EXPECT_EQ(srv.Pid(), pid);
    EXPECT_EQ(root.Read("server.pid"), std::to_string(pid) + "\n");
    EXPECT_NE(OneCommand(srv.Port(), "user-nosuch").find("Unknown command."), std::string::npos);
    EXPECT_NE(root.Read("log").find("Varnholt Server restarting "), std::string::npos) << root.Read("log");

    int st = srv.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    auto stops = Notes(root.Read("journal"), 8);
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[0][4], "1") << "the first pass ended restarting";
    EXPECT_EQ(stops[1][4], "0");
    EXPECT_EQ(Notes(root.Read("journal"), 7).size(), 2u);
}

// "-d" detaches: the command returns while the server goes on, and a
// restart does not detach again.
TEST(FrameStartup, DaemonDetachesOnce) {
    ScratchDir root("frame");
    int port = 0;
    std::string out;
    // Its output to a file: the daemon keeps standard output open.
    int st = OnFreePort(
        [&](int p) {
            port = p;
            unlink(root.Path("log").c_str());
            return RunQ9d(root.Dir(), "-d --pid-file -L log -p 127.0.0.1:" + std::to_string(port) + " >out", &out);
        },
        [&] { return root.Read("out") + root.Read("log"); });
    ASSERT_EQ(st, 0) << out << root.Read("out");
    int pid = 0;
    ASSERT_TRUE(WaitFor([&] {
        pid = atoi(root.Read("server.pid").c_str());
        return pid > 0 && ListensOn(pid, port);
    })) << root.Read("log");
    // Only while the server may still run: once it is gone its pid is free
    // for another process.
    struct Reaper {
        int pid;
        ~Reaper() {
            if (pid > 0) kill(pid, SIGKILL);
        }
    } reaper{pid};
    EXPECT_NE(OneCommand(port, "user-nosuch").find("Unknown command."), std::string::npos);
    kill(pid, SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return root.Read("log").find("Varnholt Server restarting") != std::string::npos; }));
    ASSERT_TRUE(WaitFor([&] { return ListensOn(pid, port); }));
    EXPECT_EQ(std::stoi(root.Read("server.pid")), pid) << "the same process after the restart";
    EXPECT_NE(OneCommand(port, "user-nosuch").find("Unknown command."), std::string::npos);
    kill(pid, SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return kill(pid, 0) != 0; }));
    if (kill(pid, 0) != 0) reaper.pid = 0;
    EXPECT_FALSE(Exists(root.Path("server.pid")));
}

// A connection applies "sys.memory.stacksize" (kilobytes) to the process
// serving it before its command runs; unset, the inherited limit stays.
// Single mode (-f) serves connections in the server process itself.
TEST(FrameStartup, ConnectionAppliesTheConfiguredStackSize) {
    struct {
        const char *setting;
        long long want;   // 0: the limit the server started with
    } cases[] = {{"sys.memory.stacksize=0", 0}, {"sys.memory.stacksize=3072", 3072LL * 1024}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        ScratchDir root("frame");
        ServerProcess srv;
        ASSERT_TRUE(srv.Start(root.Dir(), {"-f", "-v", c.setting})) << srv.Why();
        const long long before = SoftStackLimit(srv.Pid());
        ASSERT_NE(before, 3072LL * 1024);
        EXPECT_NE(OneCommand(srv.Port(), "user-nosuch").find("Unknown command."), std::string::npos);
        EXPECT_EQ(SoftStackLimit(srv.Pid()), c.want ? c.want : before);
        srv.Stop(SIGTERM);
    }
}

TEST(FrameStartup, NoJournalMeansNoNotes) {
    ScratchDir root("frame");
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(root.Dir(), {"-J", "off"})) << srv.Why();
    EXPECT_NE(OneCommand(srv.Port(), "user-nosuch").find("Unknown command."), std::string::npos);
    srv.Stop(SIGTERM);
    EXPECT_FALSE(Exists(root.Path("journal")));
    EXPECT_FALSE(Exists(root.Path("off")));
}

TEST(FrameStartup, RefusalAtMaximumArrivesBeforeTheClientSpeaks) {
    ScratchDir root("frame");
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(root.Dir(), {"-v", "server.maxcommands=2", "-L", "log"})) << srv.Why();

    // Two connections that stay open: two running workers.
    TestClient a, b;
    ASSERT_TRUE(a.Connect(srv.Port()));
    ASSERT_TRUE(b.Connect(srv.Port()));
    ASSERT_TRUE(a.Run("user-nosuch").Released());
    ASSERT_TRUE(b.Run("user-nosuch").Released());

    WirePeer third(wire::ConnectLoopback(srv.Port()));
    WireMsg m;
    ASSERT_TRUE(third.Receive(&m)) << third.LastError();
    EXPECT_EQ(m.func, "protocol");
    ASSERT_TRUE(third.Receive(&m)) << third.LastError();
    EXPECT_EQ(m.func, "client-Message");
    ASSERT_NE(m.Get("fmt0"), nullptr);
    EXPECT_NE(m.Get("fmt0")->find("Request refused: this server is configured to run a maximum of "
                                  "%maxCommands% simultaneous commands."),
              std::string::npos);
    ASSERT_NE(m.Get("maxCommands"), nullptr);
    EXPECT_EQ(*m.Get("maxCommands"), "2");
    ASSERT_TRUE(third.Receive(&m));
    EXPECT_EQ(m.func, "release");
    EXPECT_TRUE(third.WaitClosed());

    // Once one connection ends, a new one is served again.
    a.End();
    EXPECT_TRUE(
        WaitFor([&] { return OneCommand(srv.Port(), "user-nosuch").find("Unknown command.") != std::string::npos; }));
    b.End();
}

TEST(FrameStartup, OfflineConfiguration) {
    ScratchDir root("frame");
    std::string out;
    EXPECT_EQ(RunQ9d(root.Dir(), "-c 'set any#server.maxcommands=5'", &out), 0) << out;
    EXPECT_EQ(RunQ9d(root.Dir(), "-c 'set monitor=1'", &out), 0) << out;
    ASSERT_EQ(RunQ9d(root.Dir(), "-c show", &out), 0) << out;
    EXPECT_NE(out.find("any: server.maxcommands = 5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("any: monitor = 1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("configurationVersion"), std::string::npos) << out;

    EXPECT_EQ(RunQ9d(root.Dir(), "-c 'unset monitor'", &out), 0) << out;
    ASSERT_EQ(RunQ9d(root.Dir(), "-c show", &out), 0) << out;
    EXPECT_EQ(out.find("monitor = 1"), std::string::npos) << out;

    // The setting as the option's own word or as the next one, as the
    // usage shows it ("-cset [server#]var=value").
    struct Form {
        const char *args;
        const char *shown;   // in -cshow afterwards, or null: gone
    } forms[] = {
        // clang-format off
        {"'-cset r1#Q9TARGET=127.0.0.1:1666'", "r1: Q9TARGET = 127.0.0.1:1666\n"},
        {"-cset r1#Q9TARGET=127.0.0.1:1777", "r1: Q9TARGET = 127.0.0.1:1777\n"},
        {"-cset 'r1#startup.1=pull -i 1'", "r1: startup.1 = pull -i 1\n"},
        {"-c set r1#db.replication=readonly", "r1: db.replication = readonly\n"},
        {"-cunset r1#startup.1", nullptr},
        // clang-format on
    };
    for (const Form &f : forms) {
        ASSERT_EQ(RunQ9d(root.Dir(), f.args, &out), 0) << f.args << ": " << out;
        ASSERT_EQ(RunQ9d(root.Dir(), "-cshow", &out), 0) << out;
        if (f.shown) EXPECT_NE(out.find(f.shown), std::string::npos) << f.args << ": " << out;
        else EXPECT_EQ(out.find("r1: startup.1"), std::string::npos) << f.args << ": " << out;
    }
    // One setting at a time: a second word is still refused.
    EXPECT_NE(RunQ9d(root.Dir(), "-cset r1#a=1 r1#b=2", &out), 0) << out;
    EXPECT_NE(out.find("Unexpected arguments."), std::string::npos) << out;

    struct Refused {
        const char *arg;
        const char *text;
    } refused[] = {
        // clang-format off
        {"-c 'set unicode=1'", "Configuration variable 'unicode' may not be changed."},
        {"-c 'set Q9ROOT=/x'", "Configuration variable 'Q9ROOT' may not be changed."},
        {"-c 'unset unicode'", "Configuration variable 'unicode' may not be changed."},
        // clang-format on
    };
    for (const Refused &r : refused) {
        EXPECT_NE(RunQ9d(root.Dir(), r.arg, &out), 0) << r.arg;
        EXPECT_NE(out.find(r.text), std::string::npos) << r.arg << ": " << out;
    }
}

TEST(FrameStartup, UsageErrors) {
    ScratchDir root("frame");
    std::string out;
    struct Case {
        const char *args;
        bool usage;
    } cases[] = {
        {"-s", true},                             // -s only with -jr
        {"-s -jd ckp", true},  {"extra", true},   // no arguments without a maintenance mode
        {"-Q", true},                             // no such option
        {"-s -jr ckp", false},                    // accepted (the mode itself may not be)
    };
    for (const Case &c : cases) {
        RunQ9d(root.Dir(), c.args, &out);
        EXPECT_EQ(out.find("Usage: q9d -h for usage.") != std::string::npos, c.usage) << c.args << ": " << out;
    }
    EXPECT_EQ(RunQ9d(root.Dir(), "-h", &out), 0);
    EXPECT_NE(out.find("Usage: q9d"), std::string::npos);
    EXPECT_EQ(RunQ9d(root.Dir(), "-V", &out), 0);
    EXPECT_NE(out.find("Q9D/"), std::string::npos) << out;
    EXPECT_NE(RunQ9d(root.Dir(), "-Gx", &out), 0);
    EXPECT_NE(out.find("Unknown command."), std::string::npos) << out;
    EXPECT_NE(RunQ9d("/nonexistent-frame-root", "", &out), 0);
}

// Each maintenance mode has one entry point; those not built say so.
TEST(FrameStartup, OneShotModes) {
    ScratchDir root("frame");
    std::string out;
    EXPECT_EQ(RunQ9d(root.Dir(), "-xu", &out), 0) << out;
    EXPECT_NE(out.find("upgrades done"), std::string::npos) << out;
    EXPECT_EQ(RunQ9d(root.Dir(), "-xu", &out), 0) << "again, on an upgraded root: " << out;
    // Built modes run and end; "-c" ends with its command's status.
    struct Case {
        const char *mode;
        int status;
    } cases[] = {{"-jd ckp", 0}, {"-jr ckp", 0}, {"-c 'exit 3'", 3}, {"-jr -m ckp", 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(RunQ9d(root.Dir(), c.mode, &out), c.status) << c.mode << ": " << out;
        EXPECT_EQ(out.find("is not available yet.") != std::string::npos, c.status == 255) << c.mode << ": " << out;
        EXPECT_EQ(out.find("Varnholt Server starting"), std::string::npos) << "one-shot modes serve nothing";
    }
}

// In inetd mode standard output is no longer the connection: a log sent
// to "stdout" (here the debug output of the RPC layer) lands on standard
// error and the client still reads well-formed messages.
TEST(FrameStartup, InetdLogOnStandardOutputSparesTheConnection) {
    ScratchDir root("frame");
    TestClient c;
    ASSERT_TRUE(c.SpawnServer(root.Dir(), {"-L", "stdout", "-v", "rpc=5"}, {}, root.Path("stderr")));
    RunResult r = c.Run("user-info");
    // What the server wrote elsewhere tells why a connection broke.
    ASSERT_TRUE(r.Released()) << r.Describe() << "\nstandard error:\n" << root.Read("stderr");
    EXPECT_TRUE(r.HasMessage("Server version:")) << r.AllText();
    c.End();
    const int st = c.WaitChild();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << root.Read("stderr");
    EXPECT_NE(root.Read("stderr").find("Rpc"), std::string::npos) << root.Read("stderr");
}

TEST(FrameStartup, InetdServesOneConnectionOnStdio) {
    ScratchDir root("frame");
    TestClient c;
    ASSERT_TRUE(c.SpawnServer(root.Dir(), {"--pid-file", "-J", "journal"}, {}, root.Path("stderr")));
    RunResult r = c.Run("user-nosuch");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Unknown command.  Try '%'q9 help'%' for info.") ||
                r.HasMessage("Unknown command.  Try 'q9 help' for info."))
        << r.Describe();
    RunResult r2 = c.Run("user-nosuch", {}, {"again"});
    EXPECT_TRUE(r2.Released()) << "a second command on the same connection";
    c.End();
    int st = c.WaitChild();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_FALSE(Exists(root.Path("server.pid"))) << "no pid file in inetd mode";
    EXPECT_EQ(root.Read("stderr"), "") << "nothing on standard error either";
    // Inetd mode writes no journal notes.
    EXPECT_TRUE(Notes(root.Read("journal"), 7).empty());
}

// Which table serves a name: the forwarding tables come after the main
// one; a name in no table is the unknown command. A name served locally
// answers neither "Unknown command." nor the forwarding handler's message
// (whatever its own handler says once it exists).
TEST(FrameStartup, LookupPrecedence) {
    enum Served { Unknown, Local, Forwarded };
    const std::vector<std::string> replica = {"-t", "127.0.0.1:1",         "-M", "readonly",    "-D", "readonly",
                                              "-v", "rpl.forward.login=1", "-a", "127.0.0.1:2", "-U"};
    struct Case {
        std::vector<std::string> args;
        const char *func;
        Served served;
    } cases[] = {
        // clang-format off
        {{}, "user-nosuch", Unknown},
        {{}, "user-login", Local},
        {{}, "user-info", Local},
        {{"-a", "127.0.0.1:1"}, "user-login", Forwarded},
        {{"-a", "127.0.0.1:1"}, "user-passwd", Forwarded},
        {{"-a", "127.0.0.1:1"}, "user-info", Local},
        {{"-a", "127.0.0.1:1"}, "dm-Nosuch", Unknown},
        {{"-a", "127.0.0.1:1"}, "rmt-JournalWait", Local},
        {{"-a", "127.0.0.1:1"}, "lbr-OpenMerge", Local},
        {{"-a", "127.0.0.1:1"}, "rpl-ShelfXfer", Local},
        // clang-format on
        // A replica that forwards logins: only the cluster table, so
        // "user-passwd" stays local although Q9AUTH is set.
        {replica, "user-passwd", Local},
        {replica, "user-login", Forwarded},
    };
    for (const Case &c : cases) {
        ScratchDir root("frame");
        ServerProcess srv;
        ASSERT_TRUE(srv.Start(root.Dir(), c.args)) << srv.Why();
        std::string text = OneCommand(srv.Port(), c.func);
        ASSERT_EQ(text.find("(not released"), std::string::npos) << c.func << ": " << text;
        bool unknown = text.find("Unknown command.") != std::string::npos;
        // Nothing listens at the forwarding targets.
        bool forwarded = text.find("Remote authorization server access failed.") != std::string::npos;
        EXPECT_EQ(unknown, c.served == Unknown) << c.func << ": " << text;
        EXPECT_EQ(forwarded, c.served == Forwarded) << c.func << ": " << text;
    }
}

// "startup.N" commands start only on a server with a name, in order up to
// the first missing N, and never in inetd mode. (The background commands
// themselves are not built yet: each is logged as not available.)
TEST(FrameStartup, StartupCommandsNeedAServerName) {
    ScratchDir root("frame");
    std::string out;
    ASSERT_EQ(RunQ9d(root.Dir(), "-c 'set any#startup.1=pull -i 1'", &out), 0) << out;
    ASSERT_EQ(RunQ9d(root.Dir(), "-c 'set any#startup.3=pull -i 3'", &out), 0) << out;
    struct Case {
        std::vector<std::string> args;
        bool started;
    } cases[] = {{{"-L", "log"}, false}, {{"-L", "log", "-In", "edge1"}, true}};
    for (const Case &c : cases) {
        unlink(root.Path("log").c_str());
        ServerProcess srv;
        ASSERT_TRUE(srv.Start(root.Dir(), c.args)) << srv.Why();
        // The start-up commands start after the listener: give them time
        // before the stop, or a busy machine stops the server first.
        if (c.started) WaitFor([&] { return root.Read("log").find("'pull -i 1'") != std::string::npos; });
        srv.Stop(SIGTERM);
        std::string log = root.Read("log");
        EXPECT_EQ(log.find("'pull -i 1'") != std::string::npos, c.started) << log;
        EXPECT_EQ(log.find("'pull -i 3'"), std::string::npos) << "startup.2 is missing: " << log;
    }
    TestClient c;
    ASSERT_TRUE(c.SpawnServer(root.Dir(), {"-In", "edge1"}, {}, root.Path("stderr")));
    EXPECT_TRUE(c.Run("user-nosuch").Released());
    c.End();
    c.WaitChild();
    EXPECT_EQ(root.Read("stderr").find("pull -i 1"), std::string::npos);
}

// Diagnostic lines of start-up go to the error output, never to standard
// output, which in inetd mode is the connection.
TEST(FrameStartup, DiagnosticsNeverOnTheConnection) {
    ScratchDir root("frame");
    std::string out;
    ASSERT_EQ(RunQ9d(root.Dir(), "-c 'set net.x3.cfg=x3.cfg'", &out), 0) << out;
    TestClient c;
    ASSERT_TRUE(c.SpawnServer(root.Dir(), {"-v", "server=3"}, {}, root.Path("stderr")));
    RunResult r = c.Run("user-nosuch");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.Funcs(), (std::vector<std::string>{"protocol", "client-Message", "release"}));
    c.End();
    c.WaitChild();
    EXPECT_NE(root.Read("stderr").find("disabling X3 because net.x3.start is not set"), std::string::npos)
        << root.Read("stderr");
}

// Start-up refusals of replicas on a fresh root.
TEST(FrameStartup, ReplicaStartRefusals) {
    struct Case {
        const char *args;
        std::vector<const char *> texts;
    } cases[] = {
        {"-M readonly -D readonly -t 127.0.0.1:1", {"Replica can not upgrade automatically."}},
        {"-M readonly -U",
         {"Missing replication mode: please specify -D/lbr.replication.", "the Q9TARGET configurable is not set"}},
        {"-M readonly -U -t 127.0.0.1:1",
         {"Missing replication mode: please specify -D/lbr.replication.",
          "It appears that the Q9TARGET configurable was set for this server"}},
    };
    for (const Case &c : cases) {
        ScratchDir root("frame");
        std::string out;
        int st = OnFreePort(
            [&](int port) { return RunQ9d(root.Dir(), "-p 127.0.0.1:" + std::to_string(port) + " " + c.args, &out); },
            [&] { return out; });
        EXPECT_EQ(st, 255) << c.args << ": " << out;
        for (const char *t : c.texts) EXPECT_NE(out.find(t), std::string::npos) << c.args << ": " << out;
    }
}

// At monitor level 3 a connection that has sent no command yet (only its
// "protocol") shows in the monitor table as "Init()" until it ends.
TEST(FrameStartup, IdleConnectionHasAnInitRow) {
    ScratchDir root("frame");
    std::string out;
    ASSERT_EQ(RunQ9d(root.Dir(), "-c 'set monitor=3'", &out), 0) << out;
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(root.Dir(), {"-L", "log"})) << srv.Why();
    auto initRows = [&] {
        Dm dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
        RhMonitor m(dm.Env(), 3, true);
        Error e;
        int n = m.CountRows(StrRef("Init()"), 0, &e);
        return e.Test() ? -1 : n;
    };
    EXPECT_EQ(initRows(), 0);
    WirePeer peer(wire::ConnectLoopback(srv.Port()));
    ASSERT_TRUE(peer.Send("protocol", {{"client", "83"}}));
    EXPECT_TRUE(WaitFor([&] { return initRows() == 1; })) << initRows();
    peer.Close();
    EXPECT_TRUE(WaitFor([&] { return initRows() == 0; })) << "the row goes with the connection";
}

}   // namespace
