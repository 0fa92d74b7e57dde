// "monitor" through the real q9d with monitoring on: the show line, the
// actions and their 10-second rule over the run states, the refusals, the
// removal of rows whose process is gone (only where row ids are
// processes), and the rights of a list user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>

#include "kit/serverproc.h"
#include "kit/tablerows.h"
#include "kit/workers.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/gate_helper.h"

using namespace kit;

namespace {

// Processes that stay alive while the test runs, for row ids.
class Sleepers {
public:
    explicit Sleepers(int n) {
        for (int i = 0; i < n; i++) {
            pid_t p = fork();
            if (p == 0) {
                execlp("sleep", "sleep", "300", (char *)nullptr);
                _exit(127);
            }
            pids.push_back(p);
        }
    }
    ~Sleepers() {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
    int operator[](int i) const { return (int)pids[(size_t)i]; }

private:
    std::vector<pid_t> pids;
};

// A process id that was just in use and is gone now.
int DeadPid() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return (int)p;
}

void PutRows(GateServer &s, const std::vector<DmrMonitor> &rows) {
    Dm dm(GetTableList(), s.root.Dir().c_str(), nullptr, nullptr);
    for (const DmrMonitor &r : rows) PutRow(dm, TBL_MONITOR, r);
}

DmrMonitor Row(int id, const char *user, const char *func, int age, int state) {
    DmrMonitor r;
    r.MOid = id;
    r.MOuser.Set(user);
    r.MOfunc.Set(func);
    r.MOargs.Set("//depot/...");
    r.MOstart = (int32_t)(time(nullptr) - age);
    r.MOrunstate = state;
    r.MOclient.Set("ws1");
    r.MOhost.Set("10.0.0.9");
    r.MOApp.Set("tester");
    return r;
}

// id -> run state of every stored row.
std::map<int, int> States(GateServer &s) {
    Dm dm(GetTableList(), s.root.Dir().c_str(), nullptr, nullptr);
    std::map<int, int> out;
    for (const DmrMonitor &r : TableRows<DmrMonitor>(dm, TBL_MONITOR)) out[r.MOid] = r.MOrunstate;
    return out;
}

bool AnyMatch(const std::vector<std::string> &texts, const std::string &pattern) {
    std::regex re(pattern);
    for (const std::string &t : texts)
        if (std::regex_match(t, re)) return true;
    return false;
}

std::string Id(int n) { return std::to_string(n); }

}   // namespace

TEST(Monitor, ShowLineAndFilters) {
    GateServer s;
    s.Set("monitor", "1");
    // A row is no older than its process: these began just now.
    Sleepers live(2);
    PutRows(s, {Row(12, "bob", "user-sync", 3, 0), Row(live[0], "carol", "IDLE", 14, 0),
                Row(live[1], "dave", "user-submit", 14, 5)});
    auto c = s.Client();
    RunResult r = c->Run("user-monitor", {}, {"show"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::vector<std::string> t = Texts(r);
    // The id right-aligned to 5, the state, the user in 10, the elapsed time.
    EXPECT_TRUE(AnyMatch(t, "   12 R bob        00:00:0[0-9] sync ")) << r.Describe();
    EXPECT_TRUE(AnyMatch(t, " *" + Id(live[0]) + " I carol      00:00:1[4-9] IDLE ")) << r.Describe();
    r = c->Run("user-monitor", {}, {"show", "-s", "I"});
    ASSERT_EQ(Texts(r).size(), 1u) << r.Describe();
    EXPECT_NE(Texts(r)[0].find("carol"), std::string::npos);
    r = c->Run("user-monitor", {}, {"show", "-s", "p"});
    ASSERT_EQ(Texts(r).size(), 1u) << r.Describe();
    EXPECT_NE(Texts(r)[0].find("dave"), std::string::npos);
    r = c->Run("user-monitor", {}, {"show", "-a", "-e"});
    EXPECT_TRUE(AnyMatch(Texts(r), "   12 tester    10.0.0.9 R bob        ws1        00:00:0[0-9] sync //depot/..."))
        << r.Describe();

    auto t2 = s.Client();
    t2->ProtocolVars().emplace_back("tag", "");
    r = t2->Run("user-monitor", {}, {"show", "-e"});
    const TaggedRecord *bob = nullptr;
    for (const TaggedRecord &rec : r.records)
        if (rec.Value("user") == "bob") bob = &rec;
    ASSERT_NE(bob, nullptr) << r.Describe();
    EXPECT_EQ(bob->Value("id"), "12");
    EXPECT_EQ(bob->Value("status"), "R");
    EXPECT_EQ(bob->Value("command"), "sync");
    EXPECT_EQ(bob->Value("client"), "ws1");
    EXPECT_EQ(bob->Get("args"), nullptr);
}

// Each action over rows in every run state, older than 10 seconds, and
// terminate on a young row.
TEST(Monitor, ActionsOverRunStates) {
    GateServer s;
    s.Set("monitor", "1");
    Sleepers live(5);
    PutRows(s, {Row(live[0], "u0", "user-sync", 100, 0), Row(live[1], "u2", "user-sync", 100, 2),
                Row(live[2], "u4", "pull", 100, 4), Row(live[3], "u5", "pull", 100, 5),
                Row(live[4], "young", "user-sync", 2, 0)});
    struct Case {
        const char *action;
        int row;
        std::string text;   // the message, or "" for none
        int state;          // the stored state after
    } cases[] = {
        // clang-format off
        {"pause", 0, "** process '" + Id(live[0]) + "' record paused **", 2},
        {"resume", 0, "** process '" + Id(live[0]) + "' record resumed **", 0},
        {"pause", 2, "** process '" + Id(live[2]) + "' record paused **", 5},
        {"finish", 2, "", 5},
        {"resume", 2, "** process '" + Id(live[2]) + "' record resumed **", 4},
        {"finish", 2, "", 3},
        {"resume", 3, "** process '" + Id(live[3]) + "' record resumed **", 4},
        {"finish", 1, "", 2},
        {"resume", 1, "** process '" + Id(live[1]) + "' record resumed **", 0},
        {"terminate", 1, "** process '" + Id(live[1]) + "' marked for termination **", 1},
        {"pause", 1, "** process '" + Id(live[1]) + "' record paused **", 1},
        {"terminate", 4, "** process '" + Id(live[4]) + "' can't terminate, runtime < 10 seconds **", 0},
        // clang-format on
    };
    auto c = s.Client();
    for (const Case &k : cases) {
        RunResult r = c->Run("user-monitor", {}, {k.action, Id(live[k.row])});
        ASSERT_TRUE(r.Released()) << k.action << ": " << r.Describe();
        EXPECT_EQ(Texts(r), k.text.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.text})
            << k.action << " " << k.row;
        EXPECT_EQ(States(s)[live[k.row]], k.state) << k.action << " " << k.row;
    }
    RunResult r = c->Run("user-monitor", {}, {"clear", "all"});
    EXPECT_GE(Texts(r).size(), 5u) << r.Describe();
    EXPECT_TRUE(States(s).empty());
}

TEST(Monitor, Refusals) {
    GateServer s;
    auto off = s.Client();
    RunResult r = off->Run("user-monitor", {}, {"show"});
    EXPECT_EQ(Texts(r), std::vector<std::string>{"Monitor not currently enabled."});
    s.Set("monitor", "1");
    const char show[] = "Usage: monitor show [ -a -l -e -L ] [ -s R|T|P|B|F|I ]";
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        // clang-format off
        {{}, "Usage: monitor { show | terminate | clear | pause | resume }"},
        {{"kill", "1"}, "Usage: monitor { show | terminate | clear | pause | resume }"},
        {{"show", "-s", "x"}, show},
        {{"clear"}, "Usage: monitor clear [arg]"},
        {{"finish"}, "Usage: monitor terminate [arg]"},
        {{"pause", "1", "2"}, "Usage: monitor pause [arg]"},
        {{"terminate", "abc"}, "Invalid session identifier: abc"},
        {{"terminate", "999999"}, "Invalid session identifier: 999999"},
        {{"show", "-L"}, "Lock information is not currently available. Configure the monitor.lsof or monitor value to enable collection and display of lock information."},
        // clang-format on
    };
    auto c = s.Client();
    for (const Case &k : cases) {
        r = c->Run("user-monitor", {}, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.text)) << r.Describe();
        EXPECT_EQ(r.WorstSeverity(), 3);
    }
    // A lock program that is not there adds nothing; the show goes on.
    s.Set("monitor.lsof", s.root.Path("no-such-lsof"));
    auto l = s.Client();
    r = l->Run("user-monitor", {}, {"show", "-L"});
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
}

// Plain show is open to list users; everything else needs super.
TEST(Monitor, ListUserSeesOnlyThePlainShow) {
    GateServer s;
    s.Set("monitor", "1");
    s.PutUser("lister");
    s.PutProtections({{"lister", "list", "//..."}});
    auto c = s.Client();
    WireVars who = {{"user", "lister"}};
    RunResult r = c->Run("user-monitor", who, {"show"});
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    for (std::vector<std::string> args : {std::vector<std::string>{"show", "-a"}, {"show", "-e"}, {"clear", "all"}}) {
        r = c->Run("user-monitor", who, args);
        EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.Describe();
    }
}

// A row older than 15 seconds whose process is gone leaves show with one
// error-log line where row ids are processes (forked workers, inetd); in
// one single-process server the test is not made. A process that began
// after the row and holds its id now is not the row's: its row goes too,
// and that process is left alone.
TEST(Monitor, RowsOfGoneProcesses) {
    GateServer s;
    s.Set("monitor", "1");
    const int dead = DeadPid();
    const int reused = DeadPid();
    kit::workers::PidTaker taker(reused);
    if (taker.pid < 0) GTEST_SKIP() << "this test cannot choose a process id here";
    PutRows(s, {Row(dead, "ghost", "user-sync", 100, 0), Row(reused, "wraith", "user-sync", 100, 0)});
    {
        ServerProcess single;
        ASSERT_TRUE(single.Start(s.root.Dir(), {"-f", "-L", "log"})) << single.Why();
        TestClient c;
        ASSERT_TRUE(c.Connect(single.Port()));
        RunResult r = c.Run("user-monitor", {}, {"show"});
        EXPECT_TRUE(AnyMatch(Texts(r), " *" + Id(dead) + " R ghost .*")) << r.Describe();
        c.End();
        single.Stop();
    }
    EXPECT_EQ(States(s).count(dead), 1u);
    auto c = s.Client();
    RunResult r = c->Run("user-monitor", {}, {"show"});
    EXPECT_FALSE(AnyMatch(Texts(r), ".*ghost.*")) << r.Describe();
    EXPECT_FALSE(AnyMatch(Texts(r), ".*wraith.*")) << "shown as running under a reused id: " << r.Describe();
    EXPECT_EQ(States(s).count(dead), 0u);
    EXPECT_EQ(States(s).count(reused), 0u);
    r = c->Run("user-monitor", {}, {"show"});
    const std::string log = s.root.Read("log");
    for (const auto &[id, user] : {std::pair{dead, "ghost"}, std::pair{reused, "wraith"}}) {
        const std::string line = "pid " + Id(id) + " " + user +
                                 "@ws1 10.0.0.9 [tester] 'user-sync' exited unexpectedly, "
                                 "removed from monitor table.";
        size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once";
    }
    EXPECT_TRUE(taker.Alive());
}

// "show -L" asks the lock program which files a command's process holds:
// the Debian lsof on a process holding a server lock file (lock lines),
// and a program answering in flag lines.
TEST(Monitor, LocksFromTheLockProgram) {
    GateServer s;
    s.Set("monitor", "1");
    s.Set("monitor.lsof", "/usr/bin/lsof");
    const std::string dir = s.root.Path("server.locks/clients");
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    // Made before the fork: nothing allocates between it and the exec.
    const std::string lockFile = dir + "/ws1";
    pid_t holder = fork();
    if (holder == 0) {
        setpgid(0, 0);
        execlp("flock", "flock", "-x", lockFile.c_str(), "sleep", "60", (char *)nullptr);
        _exit(127);
    }
    // Until flock holds the file.
    for (int i = 0; i < 100 && system(("flock -n " + dir + "/ws1 true").c_str()) == 0; i++) usleep(50000);
    PutRows(s, {Row((int)holder, "locker", "user-sync", 3, 0)});
    auto c = s.Client();
    RunResult r = c->Run("user-monitor", {}, {"show", "-L"});
    EXPECT_TRUE(AnyMatch(Texts(r), " *" + Id((int)holder) + " R locker .* sync \\[server.locks/clients/ws1\\(W\\)\\]"))
        << r.Describe();
    auto t = s.Client();
    t->ProtocolVars().emplace_back("tag", "");
    r = t->Run("user-monitor", {}, {"show", "-L"});
    bool tagged = false;
    for (const TaggedRecord &rec : r.records)
        if (rec.Value("user") == "locker") tagged = rec.Value("lockinfo") == "server.locks/clients/ws1(W)";
    EXPECT_TRUE(tagged) << r.Describe();
    kill(-holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    const std::string fake = s.root.Path("fake-lsof");
    std::ofstream(fake) << "#!/bin/sh\nprintf 'p1\\nG0x8000;0x0\\nn/x/lib.so\\nG0x4000;0x0\\nn/r/db.rev\\n'\n";
    ASSERT_EQ(system(("chmod +x " + fake).c_str()), 0);
    s.Set("monitor.lsof", fake + " -F pGn");
    Sleepers live(1);
    PutRows(s, {Row(live[0], "flagged", "user-sync", 3, 0)});
    auto f = s.Client();
    r = f->Run("user-monitor", {}, {"show", "-L"});
    EXPECT_TRUE(AnyMatch(Texts(r), " *" + Id(live[0]) + " R flagged .* sync \\[db.rev\\(L\\)\\]")) << r.Describe();
}
