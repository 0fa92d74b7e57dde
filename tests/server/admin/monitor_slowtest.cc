// "monitor" against live commands of a forking q9d: a running ping is
// shown, refused termination in its first 10 seconds and then terminated;
// a worker killed with SIGKILL leaves show 15 seconds later with one line
// in the error log; a logger walk over a vast range and a show searching
// many commands' locks both stop at "monitor terminate". Slow: it waits
// out the 10- and 15-second rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "kit/serverproc.h"
#include "kit/tablerows.h"
#include "kit/workers.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "sys/process.h"
#include "tests/server/gate_helper.h"

using namespace kit;

namespace {

bool AnswerPing(TestClient &c, const WireMsg &m) {
    const std::string *size = m.Get("fileSize");
    std::string payload(size ? std::stoul(*size) : 0, 'b');
    return c.Answer(m, true, {{"data", payload}});
}

// The id of the row of a running command (its name and arguments a
// pattern), 0 when none shows within 10 seconds.
int PingRow(int port, const std::set<int> &skip = {}, const std::string &command = "ping") {
    std::regex line(" *([0-9]+) R tester +[0-9][0-9]:[0-9][0-9]:[0-9][0-9] " + command + " ?.*");
    for (int i = 0; i < 100; i++) {
        TestClient m;
        if (!m.Connect(port)) return 0;
        RunResult r = m.Run("user-monitor", {}, {"show", "-a"});
        for (const std::string &t : Texts(r)) {
            std::smatch g;
            if (std::regex_match(t, g, line) && !skip.count(std::stoi(g[1]))) return std::stoi(g[1]);
        }
        usleep(100000);
    }
    return 0;
}

std::vector<std::string> Monitor(int port, const std::vector<std::string> &args) {
    TestClient m;
    EXPECT_TRUE(m.Connect(port));
    return Texts(m.Run("user-monitor", {}, args));
}

// Asks again until the row is old enough to be marked; the last answer.
std::vector<std::string> TerminateOnceOld(int port, int id) {
    const std::string marked = "** process '" + std::to_string(id) + "' marked for termination **";
    std::vector<std::string> said;
    for (int i = 0; i < 120; i++) {
        said = Monitor(port, {"terminate", std::to_string(id)});
        if (said == std::vector<std::string>{marked}) break;
        usleep(500000);
    }
    return said;
}

}   // namespace

TEST(MonitorSlow, TerminateARunningCommandAndDropAKilledWorker) {
    GateServer s;
    s.Set("monitor", "1");
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(s.root.Dir(), {"-L", s.root.Path("log")})) << srv.Why();

    TestClient pinger;
    pinger.SetHandler("client-Ping", AnswerPing);
    ASSERT_TRUE(pinger.Connect(srv.Port()));
    RunResult pinged;
    std::thread t([&] { pinged = pinger.Run("user-ping", {}, {"-t", "60"}); });
    const int id = PingRow(srv.Port());
    ASSERT_NE(id, 0);
    const std::string ids = std::to_string(id);
    EXPECT_EQ(Monitor(srv.Port(), {"terminate", ids}),
              std::vector<std::string>{"** process '" + ids + "' can't terminate, runtime < 10 seconds **"});
    sleep(11);
    EXPECT_EQ(Monitor(srv.Port(), {"terminate", ids}),
              std::vector<std::string>{"** process '" + ids + "' marked for termination **"});
    t.join();
    EXPECT_TRUE(pinged.HasMessage("Command terminated by 'q9 monitor terminate'.")) << pinged.Describe();

    TestClient victim;
    victim.SetHandler("client-Ping", AnswerPing);
    ASSERT_TRUE(victim.Connect(srv.Port()));
    std::thread v([&] { victim.Run("user-ping", {}, {"-t", "60"}); });
    const int gone = PingRow(srv.Port(), {id});
    ASSERT_NE(gone, 0);
    kill(gone, SIGKILL);
    v.join();
    sleep(16);
    std::vector<std::string> shown = Monitor(srv.Port(), {"show"});
    for (const std::string &l : shown) EXPECT_EQ(l.find(" ping"), std::string::npos) << l;
    Monitor(srv.Port(), {"show"});
    const std::string log = s.root.Read("log");
    const std::string mark = "pid " + std::to_string(gone) +
                             " tester@t-ws 127.0.0.1 [q9test/1.0] 'user-ping' exited "
                             "unexpectedly, removed from monitor table.";
    size_t at = log.find(mark);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(mark, at + 1), std::string::npos) << "logged once:\n" << log;
    srv.Stop();
}

// A worker killed with SIGKILL whose id a later process takes: the row is
// still the dead command's, so show drops it once it is 15 seconds old,
// and never signals the process that holds the id now.
TEST(MonitorSlow, AKilledWorkersRowGoesWhenAnotherProcessHoldsItsId) {
    GateServer s;
    s.Set("monitor", "1");
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(s.root.Dir(), {"-L", s.root.Path("log")})) << srv.Why();

    TestClient victim;
    victim.SetHandler("client-Ping", AnswerPing);
    ASSERT_TRUE(victim.Connect(srv.Port()));
    std::thread v([&] { victim.Run("user-ping", {}, {"-t", "60"}); });
    const int gone = PingRow(srv.Port());
    ASSERT_NE(gone, 0);
    const time_t seen = time(nullptr);   // the row's time is no later
    kill(gone, SIGKILL);
    v.join();
    // The server reaps its worker; then the id is free to take, by a
    // process that begins after the row and the clock-step allowance.
    for (int i = 0; i < 200 && kill(gone, 0) == 0; i++) usleep(50000);
    while (time(nullptr) < seen + 2 + Process::StepAllowance) usleep(50000);
    kit::workers::PidTaker taker(gone);
    if (taker.pid < 0) GTEST_SKIP() << "this test cannot choose a process id here";
    while (time(nullptr) < seen + 17) usleep(50000);
    std::vector<std::string> shown = Monitor(srv.Port(), {"show"});
    for (const std::string &l : shown) EXPECT_EQ(l.find(" ping"), std::string::npos) << l;
    const std::string log = s.root.Read("log");
    EXPECT_NE(log.find("pid " + std::to_string(gone) +
                       " tester@t-ws 127.0.0.1 [q9test/1.0] 'user-ping' exited "
                       "unexpectedly, removed from monitor table."),
              std::string::npos)
        << log;
    EXPECT_TRUE(taker.Alive());
    srv.Stop();
}

// Long work polls its termination mark between steps: a logger walk over
// the range 1 to 2^30, and a show asking a slow lock program about many
// commands. Without the polls both outlast the client's patience.
TEST(MonitorSlow, LongWalksStopAtTerminate) {
    GateServer s;
    s.Set("monitor", "1");
    const std::string lsof = s.root.Path("slow-lsof");
    std::ofstream(lsof) << "#!/bin/sh\nsleep 1\n";
    ASSERT_EQ(system(("chmod +x " + lsof).c_str()), 0);
    s.Set("monitor.lsof", lsof);
    std::vector<pid_t> sleepers;
    {
        Dm dm(GetTableList(), s.root.Dir().c_str(), nullptr, nullptr);
        DmrCounter c;
        c.COname.Set("logger");
        c.COvalue.Set("1073741824");
        PutRow(dm, TBL_COUNTERS, c);
        // Live rows for the show to search, far more than 10 seconds' worth.
        for (int i = 0; i < 60; i++) {
            pid_t p = fork();
            if (p == 0) {
                execlp("sleep", "sleep", "300", (char *)nullptr);
                _exit(127);
            }
            sleepers.push_back(p);
            DmrMonitor r;
            r.MOid = (int)p;
            r.MOuser.Set("other");
            r.MOfunc.Set("user-sync");
            r.MOstart = (int32_t)time(nullptr);
            PutRow(dm, TBL_MONITOR, r);
        }
    }
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(s.root.Dir(), {"-L", s.root.Path("log")})) << srv.Why();
    struct Walk {
        const char *func;
        std::vector<std::string> args;
        const char *shown;
    } walks[] = {{"user-logger", {"-c", "1"}, "logger -c 1"}, {"user-monitor", {"show", "-L"}, "monitor show -L"}};
    std::set<int> seen;
    for (const Walk &w : walks) {
        TestClient c;
        ASSERT_TRUE(c.Connect(srv.Port()));
        RunResult r;
        std::thread t([&] { r = c.Run(w.func, {}, w.args); });
        const int id = PingRow(srv.Port(), seen, w.shown);
        seen.insert(id);
        EXPECT_NE(id, 0) << w.func;
        if (id) {
            EXPECT_EQ(TerminateOnceOld(srv.Port(), id),
                      std::vector<std::string>{"** process '" + std::to_string(id) + "' marked for termination **"})
                << w.func;
        }
        t.join();
        EXPECT_TRUE(r.HasMessage("Command terminated by 'q9 monitor terminate'.")) << w.func << ": " << r.Describe();
    }
    for (pid_t p : sleepers) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    srv.Stop();
}
