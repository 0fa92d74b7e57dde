// "bgtask" through the real q9d: the option refusals, a task from a
// "bgtask" trigger or from -e run a number of times at an interval, the
// retries of a failing task and their log lines, the start-up form, and
// detaching from the client.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "kit/serverproc.h"
#include "sys/process.h"
#include "tests/server/login_helper.h"

using namespace kit;

namespace {

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

bool WaitFor(const std::function<bool()> &cond) {
    for (int i = 0; i < 1500 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return cond();
}

}   // namespace

TEST(Bgtask, Refusals) {
    AuthServer s;
    auto c = s.Client();
    const std::string usage = "Usage: bgtask [ -b -d -f -i -m -w ] [ -e -t ]";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        // clang-format off
        {{"-i", "5"}, usage},
        {{"-e", ""}, usage},
        {{"-e", "true", "-i", "2678401"}, usage},
        {{"-x"}, usage},
        {{"-t", "nosuch"}, "No trigger of type 'bgtask' named 'nosuch' found."},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = c->Run("user-bgtask", {}, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.args[0] << ": " << r.Describe();
        EXPECT_EQ(r.WorstSeverity(), 3) << k.args[0];
    }
}

// A failing task is retried until it has failed -b times in a row; each
// retry but the last is logged, and the command ends with the failure.
TEST(Bgtask, RetriesThenFails) {
    AuthServer s;
    std::string script = s.Script("fail.sh", "echo run >> " + s.root.Path("runs") + "\nexit 3\n");
    auto c = s.Client();
    RunResult r = c->Run("user-bgtask", {}, {"-e", script, "-b", "3", "-w", "0"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
    EXPECT_EQ(Lines(s.root.Read("runs")).size(), 3u);
    const std::string log = s.Log();
    EXPECT_NE(log.find("Retry 1/3 of failed task '" + script + "':  "), std::string::npos) << log;
    EXPECT_NE(log.find("Retry 2/3 of failed task '" + script + "':  "), std::string::npos) << log;
    EXPECT_EQ(log.find("Retry 3/3"), std::string::npos) << log;
}

// -m runs at -i seconds from start to start, the wait also after the last
// run; the task named with -t is the trigger's command line.
TEST(Bgtask, RunsAtTheInterval) {
    AuthServer s;
    std::string script = s.Script("task.sh", "date +%s >> " + s.root.Path("starts") + "\nsleep 1\n");
    s.PutTriggers({{"nightly", 37, "", script}});
    auto c = s.Client();
    auto begin = std::chrono::steady_clock::now();
    RunResult r = c->Run("user-bgtask", {}, {"-t", "nightly", "-m", "2", "-i", "3"});
    auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    std::vector<std::string> starts = Lines(s.root.Read("starts"));
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_GE(std::stoll(starts[1]) - std::stoll(starts[0]), 2);   // whole seconds: 3 from start to start
    EXPECT_GE(took, std::chrono::seconds(6)) << "the wait follows the last run too";
}

TEST(Bgtask, StartupCommand) {
    AuthServer s;
    std::string script = s.Script("mark.sh", "echo ran >> " + s.root.Path("marks") + "\n");
    s.Set("startup.1", "bgtask -d -e " + script);
    s.Set("startup.2", "bgtask -e " + script);
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(s.root.Dir(), {"-L", s.root.Path("log"), "-In", "bgtask"})) << srv.Why();
    EXPECT_TRUE(WaitFor([&] { return PathExists(s.root.Path("marks")); })) << s.Log();
    EXPECT_TRUE(WaitFor([&] { return s.Log().find("Usage: bgtask") != std::string::npos; })) << s.Log();
    srv.Stop();
    EXPECT_EQ(Lines(s.root.Read("marks")).size(), 1u) << "only the command without -d ran";
}

// -d on a network address: the client is told the worker's process id and
// let go; the task runs on without it.
TEST(Bgtask, DetachesFromTheClient) {
    AuthServer s;
    std::string script = s.Script("late.sh", "sleep 1\necho ran >> " + s.root.Path("late") + "\n");
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(s.root.Dir(), {"-L", s.root.Path("log")})) << srv.Why();
    TestClient c;
    c.SetLevel(83);
    ASSERT_TRUE(c.Connect(srv.Port()));
    RunResult r = c.Run("user-bgtask", {}, {"-d", "-e", script});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(Texts(r).size(), 1u) << r.Describe();
    EXPECT_EQ(Texts(r)[0].rfind("Running task with server PID ", 0), 0u) << Texts(r)[0];
    EXPECT_FALSE(PathExists(s.root.Path("late"))) << "released before the task ran";
    c.End();   // as a client does once its command ended
    EXPECT_TRUE(WaitFor([&] { return PathExists(s.root.Path("late")); })) << s.Log();
}

// A detached task lives on in its worker, which a server killed outright
// leaves running: the task ends with that server.
TEST(Bgtask, ADetachedTaskEndsWithItsServer) {
    AuthServer s;
    const std::string marks = s.root.Path("marks");
    std::string script = s.Script("mark.sh", "echo ran >> " + marks + "\n");
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(s.root.Dir(), {"-L", s.root.Path("log")})) << srv.Why();
    TestClient c;
    c.SetLevel(83);
    ASSERT_TRUE(c.Connect(srv.Port()));
    RunResult r = c.Run("user-bgtask", {}, {"-d", "-i", "1", "-m", "100000", "-e", script});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(Texts(r).size(), 1u) << r.Describe();
    const std::string told = Texts(r)[0];
    const int worker = atoi(told.c_str() + told.rfind(' ') + 1);
    ASSERT_GT(worker, 0) << told;
    c.End();
    auto alive = [worker] {
        double began = 0;
        return Process::StartedAt(worker, began);
    };
    ASSERT_TRUE(WaitFor([&] { return Lines(s.root.Read("marks")).size() >= 2; })) << s.Log();
    EXPECT_TRUE(alive()) << "the task runs while its server does";
    srv.Stop(SIGKILL);
    const bool ended = WaitFor([&] { return !alive(); });
    if (!ended) kill(worker, SIGKILL);
    EXPECT_TRUE(ended) << "the killed server's detached task still runs";
}

// -d on a server reached through standard input and output ("rsh"): the
// task is started anew as "q9 bgtask -z" with the given options in a fixed
// order, each value one argument; with -z the handler detaches itself.
TEST(Bgtask, DetachOnACommandTransportStartsTheClientAnew) {
    AuthServer s;
    const std::string args = s.root.Path("args");
    ScratchDir bin("q9stub");
    // Written whole, then renamed, so a partial list is never seen.
    std::string stub = bin.Write("q9", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + args +
                                           ".part\nmv " + args + ".part " + args + "\n");
    ASSERT_EQ(chmod(stub.c_str(), 0755), 0);
    s.PutTriggers({{"nightly", 37, "", "true"}});
    const std::string task = "sh -c 'exit 3'";
    const char *path = getenv("PATH");
    const std::vector<std::string> env = {"PATH=" + bin.Dir() + ":" + (path ? path : "/usr/bin:/bin")};

    TestClient c;
    c.SetLevel(83);
    ASSERT_TRUE(c.SpawnServer(s.root.Dir(), {"-L", s.root.Path("log")}, env, s.root.Path("stderr")));
    RunResult r =
        c.Run("user-bgtask", {}, {"-w", "0", "-d", "-m", "4", "-t", "nightly", "-i", "7", "-e", task, "-b", "2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    EXPECT_TRUE(Texts(r).empty()) << r.Describe();
    ASSERT_TRUE(WaitFor([&] { return PathExists(args); })) << s.Log();
    const std::vector<std::string> want = {"bgtask", "-z", "-b", "2",  "-e",      task, "-i",
                                           "7",      "-m", "4",  "-t", "nightly", "-w", "0"};
    EXPECT_EQ(Lines(s.root.Read("args")), want);
    c.End();

    // The copy started that way runs the task in place, detached.
    unlink(args.c_str());
    std::string script = s.Script("late.sh", "sleep 1\necho ran >> " + s.root.Path("late") + "\n");
    TestClient z;
    z.SetLevel(83);
    ASSERT_TRUE(z.SpawnServer(s.root.Dir(), {"-L", s.root.Path("log")}, env, s.root.Path("stderr")));
    r = z.Run("user-bgtask", {}, {"-d", "-z", "-e", script});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(Texts(r).size(), 1u) << r.Describe();
    EXPECT_EQ(Texts(r)[0].rfind("Running task with server PID ", 0), 0u) << Texts(r)[0];
    z.End();
    EXPECT_TRUE(WaitFor([&] { return PathExists(s.root.Path("late")); })) << s.Log();
    EXPECT_FALSE(PathExists(args)) << "not started anew";
}
