// q9broker in front of a real q9d as a client that means harm would try
// it: a deflate bomb and silent sockets before any command, a command
// slipped into the relay of another, flags spelt so a rule misses them, a
// name given twice, and names that would forge lines of the command log.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/wirepeer.h"
#include "kit/workers.h"
#include "tests/broker/broker_helper.h"

using kit::workers::Children;
using kit::workers::Clock;
using kit::workers::Count;
using kit::workers::Protocol;
using kit::workers::SendDeflateBomb;
using kit::workers::Since;
using kit::workers::WaitWorkersAtLeast;
using kit::workers::WaitWorkersAtMost;

namespace {

// What serves connections: forked children that have not ended, and
// threads besides the main one and the one waiting for connections.
size_t Workers(int pid) {
    size_t n = 0;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent *ent = readdir(d))
            if (ent->d_name[0] != '.') n++;
        closedir(d);
    }
    n = n > 2 ? n - 2 : 0;
    return n + Children(pid).size();
}

// The peak resident size of pid and of its children, in kB.
long PeakKb(int pid) {
    auto peak = [](int p) {
        std::ifstream f("/proc/" + std::to_string(p) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (!line.compare(0, 6, "VmHWM:")) return atol(line.c_str() + 6);
        return 0L;
    };
    long most = peak(pid);
    std::string kids = ReadFileBytes("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (size_t at = 0; at < kids.size();) {
        size_t sp = kids.find(' ', at);
        if (sp == std::string::npos) sp = kids.size();
        int child = atoi(kids.substr(at, sp - at).c_str());
        if (child > 0) most = std::max(most, peak(child));
        at = sp + 1;
    }
    return most;
}

std::unique_ptr<WirePeer> Peer(int port) {
    int fd = wire::ConnectLoopback(port);
    return fd < 0 ? nullptr : std::make_unique<WirePeer>(fd);
}

std::string Q9tc(int port, const ScratchDir &dir, const std::string &ws) {
    return std::string(Q9_BINARY_DIR) + "/tests/q9tc -p " + std::to_string(port) + " -c " + ws + " -d '" +
           dir.Path(ws) + "'";
}

}   // namespace

// Before any command, a header announcing 500 MiB and deflated zeros: the
// broker refuses it from the header, tells the peer why and logs it; what
// serves the connection stays small and goes, and another client is served
// meanwhile.
TEST(BrokerIntermediary, DeflateBombBeforeLoginIsRefusedWithBoundedMemory) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("")) << s.broker.Why();
    const int pid = s.broker.Pid();
    const long before = PeakKb(pid);
    std::unique_ptr<WirePeer> p = Peer(s.listen);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->SendRaw(Protocol()));
    ASSERT_TRUE(WaitWorkersAtLeast(pid, 1, 10, Workers));
    long peak = 0;
    WireMsg m;
    const bool told = SendDeflateBomb(*p, 500u << 20, m, [&] { peak = std::max(peak, PeakKb(pid)); });
    ASSERT_TRUE(told) << p->LastError() << "\n" << s.Log();
    ASSERT_TRUE(m.Get("fmt0"));
    EXPECT_NE(m.Get("fmt0")->find("refused a message of"), std::string::npos) << *m.Get("fmt0");
    EXPECT_TRUE(p->WaitClosed(10000));
#if defined(__SANITIZE_ADDRESS__)
    const long bound = 256 * 1024;
#else
    const long bound = 64 * 1024;
#endif
    EXPECT_LT(peak - before, bound) << "peak " << peak << " kB, " << before << " kB before";
    EXPECT_GE(WaitWorkersAtMost(pid, 0, 10, Workers), 0) << Workers(pid);
    EXPECT_NE(s.Log().find("refused a message of 524288000 bytes"), std::string::npos) << s.Log();
    kit::TestClient c;
    ASSERT_TRUE(c.Connect(s.listen));
    EXPECT_TRUE(c.Run("user-counters").Released());
}

// The message limit is for strangers only: a 5 MiB command is refused as
// a connection's first and relayed, answer and all, once the server has
// run a command of that connection.
TEST(BrokerIntermediary, LimitEndsWhenTheServerHasRunACommand) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("")) << s.broker.Why();
    const std::string big(5 << 20, 'a');
    {
        kit::TestClient first;
        first.SetTimeout(20000);
        ASSERT_TRUE(first.Connect(s.listen));
        kit::RunResult r = first.Run("user-counters", {{"padding", big}});
        EXPECT_TRUE(r.HasMessage("refused a message of")) << r.Describe();
        EXPECT_FALSE(r.HasMessage("upgrade = 28")) << r.Describe();
    }
    kit::TestClient c;
    c.SetTimeout(20000);
    ASSERT_TRUE(c.Connect(s.listen));
    ASSERT_TRUE(c.Run("user-counters").Released());
    kit::RunResult r = c.Run("user-counters", {{"padding", big}});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("upgrade = 28")) << r.Describe();
}

// A hundred sockets that say nothing, only "protocol", or stop inside a
// message: each is closed after the wait (4 s here) and logged, while a
// client connecting meanwhile is served. A command the server ran lifts
// the wait: that client may think as long as it likes.
TEST(BrokerIntermediary, SilentSocketsEndAfterTheWait) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("", {"-v", "net.gate.wait=4"})) << s.broker.Why();
    const int pid = s.broker.Pid();
    const std::string header = wire::Header(100);
    const std::vector<std::string> says = {"", Protocol(), Protocol() + header.substr(0, 2),
                                           Protocol() + header + "abc"};
    std::vector<std::unique_ptr<WirePeer>> idle;
    for (int i = 0; i < 100; i++) {
        idle.push_back(Peer(s.listen));
        ASSERT_TRUE(idle.back());
        const std::string &bytes = says[(size_t)i % says.size()];
        if (!bytes.empty()) { ASSERT_TRUE(idle.back()->SendRaw(bytes)); }
    }
    Clock::time_point t0 = Clock::now();
    kit::TestClient accepted;
    ASSERT_TRUE(accepted.Connect(s.listen));
    kit::RunResult r = accepted.Run("user-counters");
    ASSERT_TRUE(r.Released()) << r.Describe();
    // Served while every idle socket was still held.
    EXPECT_LT(Since(t0), 4.0);
    for (auto &p : idle) EXPECT_TRUE(p->WaitClosed(15000));
    EXPECT_GE(Since(t0), 3.5);
    // Only the accepted client's connection is left.
    EXPECT_GE(WaitWorkersAtMost(pid, 1, 10, Workers), 0) << Workers(pid);
    EXPECT_EQ(Count(s.Log(), "no complete message from the peer within 4 seconds"), 100) << s.Log().substr(0, 3000);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    kit::RunResult again = accepted.Run("user-counters");
    EXPECT_TRUE(again.Released()) << again.Describe();
}

// A rejected command sent in the window of a passed one: while "print"
// of a large file is relayed the client sends "obliterate -y" before its
// "flush2". It never reaches the server (the file is still there), the
// client is told, the log has the line, and the print still ends whole.
TEST(BrokerIntermediary, ACommandSlippedIntoARelayIsRefused) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("command: ^obliterate$ { action = reject; message = \"No obliterate here.\"; }\n"))
        << s.broker.Why();
    ScratchDir w("broker-relay");
    std::string big;
    for (int i = 0; big.size() < (3u << 20); i++) big += "line " + std::to_string(i) + " of a large file\n";
    RunShell("mkdir -p '" + w.Path("ws") + "'");
    w.Write("ws/big.txt", big);
    std::string out;
    ASSERT_EQ(RunShell(Q9tc(s.server.Port(), w, "ws") + " -w add big.txt 2>&1", &out), 0) << out;
    ASSERT_EQ(RunShell(Q9tc(s.server.Port(), w, "ws") + " submit -d big 2>&1", &out), 0) << out;

    kit::TestClient c;
    c.SetTimeout(30000);
    ASSERT_TRUE(c.Connect(s.listen));
    bool slipped = false;
    size_t bytes = 0;
    c.trace = [&](bool outgoing, const WireMsg &m) {
        if (outgoing) return;
        if (const std::string *d = m.Get("data")) bytes += d->size();
        if (!slipped && m.func.rfind("client-", 0) == 0) {
            slipped = true;
            c.Send("user-obliterate", {{"user", "mallory"}, {"client", "ws"}}, {"-y", "//depot/big.txt"});
        }
    };
    kit::RunResult r = c.Run("user-print", {}, {"//depot/big.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(slipped);
    EXPECT_GE(bytes, big.size());
    EXPECT_TRUE(r.HasMessage("'user-obliterate' was not sent to the server: while 'user-print' runs")) << r.Describe();
    c.trace = nullptr;

    kit::TestClient direct;
    ASSERT_TRUE(direct.Connect(s.server.Port()));
    kit::RunResult files = direct.Run("user-files", {}, {"//depot/big.txt"});
    EXPECT_TRUE(files.HasMessage("//depot/big.txt#1")) << files.Describe();
    EXPECT_FALSE(files.HasMessage("no such file")) << files.Describe();
    EXPECT_NE(s.Log().find("mallory@ws 127.0.0.1"), std::string::npos) << s.Log();
    EXPECT_NE(s.Log().find("'user-obliterate -y //depot/big.txt' Refused: sent while 'user-print' was relayed"),
              std::string::npos)
        << s.Log();
    // Sent as a command of its own, the policy judges it.
    kit::RunResult own = c.Run("user-obliterate", {}, {"-y", "//depot/big.txt"});
    EXPECT_TRUE(own.HasMessage("No obliterate here.")) << own.Describe();
}

// The server honours every spelling of a flag, so a rule must see each:
// a reject rule on -f stops all of them and lets another flag through.
TEST(BrokerIntermediary, FlagRulesStopEverySpellingTheServerTakes) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("command: ^counter$ { flags = -f; action = reject; message = \"No forcing counters.\"; }\n"))
        << s.broker.Why();
    struct Case {
        std::vector<std::string> args;
        bool rejected;
    } cases[] = {
        {{"-f", "change", "7"}, true},      {{"-df", "change"}, true},       {{"-fd", "change"}, true},
        {{"--force", "change", "7"}, true}, {{"--force=1", "change"}, true}, {{"-d", "nosuch"}, false},
    };
    kit::TestClient c;
    ASSERT_TRUE(c.Connect(s.listen));
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args[0]);
        kit::RunResult r = c.Run("user-counter", {}, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(r.HasMessage("No forcing counters."), k.rejected) << r.Describe();
    }
    kit::TestClient direct;
    ASSERT_TRUE(direct.Connect(s.server.Port()));
    kit::RunResult left = direct.Run("user-counter", {}, {"change"});
    ASSERT_TRUE(left.Released()) << left.Describe();
    EXPECT_FALSE(left.HasMessage("7")) << left.Describe();
}

// A user name with a newline and values with "%" make one record each,
// and a literal "%0A" stays apart from an encoded newline.
TEST(BrokerIntermediary, ClientTextsMakeOneLogRecord) {
    BrokerSetup s;
    ASSERT_TRUE(s.Start("debug-level = server=1;\n")) << s.broker.Why();
    kit::TestClient c;
    ASSERT_TRUE(c.Connect(s.listen));
    kit::RunResult r = c.Run("user-counters", {{"user", "eve\n2026/01/01 00:00:00 pid 1 root@x"}}, {"50%0A", "a\nb"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string log = s.Log();
    EXPECT_NE(log.find("eve%0A2026/01/01 00:00:00 pid 1 root@x@"), std::string::npos) << log;
    EXPECT_NE(log.find("'user-counters 50%250A a%0Ab'"), std::string::npos) << log;
    EXPECT_EQ(log.find("\n2026/01/01 00:00:00 pid 1 root@x"), std::string::npos) << log;
    EXPECT_EQ(log.find("a\nb"), std::string::npos) << log;
}

// A name the client gives twice in a command: the server runs it as the
// first, so the rules must judge the first and the server get no other.
struct Twice {
    const char *name;
    const char *rule;
    const char *first, *second;
    const char *line;   // what the server tells of the name it used
    bool rejected;
};

void PrintTo(const Twice &t, std::ostream *os) { *os << t.name << " " << t.first << " then " << t.second; }

class BrokerTwice : public ::testing::TestWithParam<Twice> {};

TEST_P(BrokerTwice, IsJudgedAsTheServerReadsIt) {
    const Twice &t = GetParam();
    BrokerSetup s;
    ASSERT_TRUE(s.Start(std::string("command: ^info$ { ") + t.rule + "; action = reject; message = \"Not here.\"; }\n"))
        << s.broker.Why();
    std::unique_ptr<WirePeer> p = Peer(s.listen);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Send("protocol", {{"client", "83"}, {"api", "99"}}));
    WireVars vars = {{"user", "alice"}, {"client", "ws"}, {"prog", "t"}, {"version", "1"},
                     {"cwd", "/"},      {"os", "UNIX"},   {"host", "h"}};
    for (auto &v : vars)
        if (v.first == t.name) v.second = t.first;
    vars.push_back({t.name, t.second});
    ASSERT_TRUE(p->Send("user-info", vars));
    std::string told;
    WireMsg m;
    while (p->Receive(&m, 10000) && m.func != "release") {
        const std::string *fmt = m.Get("fmt0");
        if (!fmt) continue;
        std::string text = *fmt;
        for (const auto &[n, v] : m.vars) {
            const std::string key = "%" + n + "%";
            for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), v);
        }
        told += text + "\n";
    }
    ASSERT_EQ(m.func, "release") << told;
    EXPECT_EQ(told.find("Not here.") != std::string::npos, t.rejected) << told;
    if (t.rejected) {
        EXPECT_EQ(told.find("Server version:"), std::string::npos) << "the server ran it: " << told;
    } else {
        EXPECT_NE(told.find(std::string(t.line) + t.first + "\n"), std::string::npos) << told;
        EXPECT_EQ(told.find(std::string(t.line) + t.second + "\n"), std::string::npos) << told;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, BrokerTwice,
    ::testing::Values(Twice{"user", "user = ^bob$", "alice", "bob", "User name: ", false},
                      Twice{"user", "user = ^bob$", "bob", "alice", "User name: ", true},
                      Twice{"client", "workspace = ^secret$", "ws", "secret", "Client name: ", false},
                      Twice{"client", "workspace = ^secret$", "secret", "ws", "Client name: ", true}),
    [](const auto &i) { return std::string(i.param.name) + (i.param.rejected ? "FirstRuledOut" : "SecondRuledOut"); });
