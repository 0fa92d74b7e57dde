#include "tests/server/workerkill_helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "kit/workers.h"
#include "tests/server/journal_fixture.h"

using namespace jnltest;

namespace {

// A client commits its counter as fast as it can, over a new connection
// whenever its worker was killed; acked is the last value it was told of.
struct Submitter {
    std::string name;
    const std::atomic<int> *port = nullptr;
    std::atomic<int> acked{0};
    std::atomic<int> reconnects{0};

    void Run(const std::atomic<bool> &stop) {
        std::unique_ptr<kit::TestClient> c;
        for (int v = 1; !stop;) {
            if (!c) {
                c = std::make_unique<kit::TestClient>();
                c->SetTimeout(60000);
                if (!c->Connect(port->load())) {
                    // The daemon is down (killed, starting again).
                    c.reset();
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
            }
            kit::RunResult r = c->Run("user-counter", {}, {name, std::to_string(v)});
            if (r.Released() && r.HasMessage("Counter " + name + " set.")) {
                acked = v++;
                continue;
            }
            // Its worker died under it: the value may be in or not, and
            // is not counted as told; the next one is a new value.
            c.reset();
            reconnects++;
            v++;
        }
    }
};

// The submitters at work until the object goes: declared before the
// servers, so that a test that fails early has its servers gone (and so
// its clients' connections) before it waits for the clients.
struct Load {
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Submitter>> subs;
    std::vector<std::thread> threads;
    void Add(const std::string &name, const std::atomic<int> *port) {
        subs.push_back(std::make_unique<Submitter>());
        subs.back()->name = name;
        subs.back()->port = port;
    }
    void Begin() {
        for (auto &s : subs) threads.emplace_back([this, p = s.get()] { p->Run(stop); });
    }
    void End() {
        stop = true;
        for (auto &t : threads) t.join();
        threads.clear();
    }
    ~Load() { End(); }
};

int Total(const std::vector<std::unique_ptr<Submitter>> &subs) {
    int n = 0;
    for (const auto &s : subs) n += s->acked;
    return n;
}

// Waits until the submitters were told of `more` commits beyond from; false
// when they stopped getting answers (a root frozen by a death).
bool Progress(const std::vector<std::unique_ptr<Submitter>> &subs, int from, int more) {
    for (int i = 0; i < 3000; i++) {
        if (Total(subs) >= from + more) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A new connection's commit and a read answer.
::testing::AssertionResult Answers(int port, const std::string &value) {
    kit::TestClient c;
    c.SetTimeout(60000);
    if (!c.Connect(port)) return ::testing::AssertionFailure() << "no connection";
    kit::RunResult info = c.Run("user-info", {}, {});
    if (!info.Released()) return ::testing::AssertionFailure() << "info: " << info.Describe();
    kit::RunResult set = c.Run("user-counter", {}, {"probe", value});
    if (!set.Released() || !set.HasMessage("Counter probe set."))
        return ::testing::AssertionFailure() << "counter: " << set.Describe();
    return ::testing::AssertionSuccess();
}

// No commit a client was told of is missing; the one under way when its
// worker died may be in as well.
void NothingToldIsLost(const JRoot &root, const std::vector<std::unique_ptr<Submitter>> &subs) {
    Ran verify = root.Q9("-xv");
    EXPECT_EQ(verify.status, 0) << verify.out;
    for (const auto &s : subs) {
        const std::string got = root.Counter(s->name.c_str());
        const int value = got.empty() ? 0 : std::stoi(got);
        EXPECT_GE(value, s->acked.load()) << s->name << ": a commit its client was told of is lost";
    }
    EXPECT_GT(Total(subs), (int)subs.size() * 5) << "the submitters were to be at work";
}

}   // namespace

void KillSingleWorkers(int kills) {
    JRoot root("q9wkill");
    root.SetCounter("seed", "0");
    Load load;
    kit::ServerProcess srv;
    ASSERT_TRUE(srv.Start(root.Dir(), {"-J", "journal", "-L", "log"})) << srv.Why();
    std::atomic<int> port{srv.Port()};
    for (int w = 0; w < 8; w++) load.Add("load" + std::to_string(w), &port);
    load.Begin();
    const auto &subs = load.subs;
    std::mt19937 pick(12345);
    int killed = 0;
    for (int k = 1; k <= kills; k++) {
        SCOPED_TRACE("kill " + std::to_string(k));
        ASSERT_TRUE(Progress(subs, Total(subs), 20)) << "no commit was answered after the last kill";
        const std::vector<int> workers = kit::workers::Children(srv.Pid());
        if (workers.empty()) continue;
        const int victim = workers[pick() % workers.size()];
        if (kill(victim, k % 2 ? SIGKILL : SIGSEGV) == 0) killed++;
        ASSERT_TRUE(Answers(srv.Port(), std::to_string(k)));
    }
    EXPECT_TRUE(Progress(subs, Total(subs), 20)) << "no commit was answered after the last kill";
    load.End();
    EXPECT_GE(killed, kills / 2);
    srv.Stop();
    NothingToldIsLost(root, subs);
}

void KillOneOfTwoDaemons(int rounds) {
    JRoot root("q9dkill");
    root.SetCounter("seed", "0");
    Load load;
    kit::ServerProcess srv[2];
    std::atomic<int> ports[2];
    for (int d = 0; d < 2; d++) {
        ASSERT_TRUE(srv[d].Start(root.Dir(), {"-J", "journal", "-L", "log" + std::to_string(d)})) << srv[d].Why();
        ports[d] = srv[d].Port();
    }
    for (int w = 0; w < 8; w++) load.Add("two" + std::to_string(w), &ports[w % 2]);
    load.Begin();
    const auto &subs = load.subs;
    for (int k = 0; k < rounds; k++) {
        const int down = k % 2, up = 1 - down;
        SCOPED_TRACE("round " + std::to_string(k) + ", daemon " + std::to_string(down) + " killed");
        ASSERT_TRUE(Progress(subs, Total(subs), 20)) << "no commit was answered";
        srv[down].KillWithWorkers();
        // The other daemon and its workers carry on.
        ASSERT_TRUE(Answers(srv[up].Port(), "up" + std::to_string(k)));
        ASSERT_TRUE(Progress(subs, Total(subs), 10)) << "the other daemon stopped answering";
        // The killed one starts again on the same root and answers.
        ASSERT_TRUE(srv[down].Start(root.Dir(), {"-J", "journal", "-L", "log" + std::to_string(down)}))
            << srv[down].Why();
        ports[down] = srv[down].Port();
        ASSERT_TRUE(Answers(srv[down].Port(), "down" + std::to_string(k)));
    }
    EXPECT_TRUE(Progress(subs, Total(subs), 20));
    load.End();
    for (auto &s : srv) s.Stop();
    NothingToldIsLost(root, subs);
}
