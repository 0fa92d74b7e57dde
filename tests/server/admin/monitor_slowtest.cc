// "monitor" against live commands of a forking q9d: a running ping is
// shown, refused termination in its first 10 seconds and then terminated;
// a worker killed with SIGKILL leaves show 15 seconds later with one line
// in the error log. Slow: it waits out the 10- and 15-second rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "kit/serverproc.h"
#include "tests/server/gate_helper.h"

using namespace kit;

namespace {

bool AnswerPing(TestClient &c, const WireMsg &m) {
    const std::string *size = m.Get("fileSize");
    std::string payload(size ? std::stoul(*size) : 0, 'b');
    return c.Answer(m, true, {{"data", payload}});
}

// The id of the running ping's row, 0 when none shows within 10 seconds.
int PingRow(int port, const std::set<int> &skip = {}) {
    std::regex line(" *([0-9]+) R tester +[0-9][0-9]:[0-9][0-9]:[0-9][0-9] ping ?");
    for (int i = 0; i < 100; i++) {
        TestClient m;
        if (!m.Connect(port)) return 0;
        RunResult r = m.Run("user-monitor", {}, {"show"});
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
