// "bgtask -m 2 -i 60" with a task of 5 seconds: each run starts 60 seconds
// after the one before, and the command waits the rest of the interval
// after the last run too.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/server/login_helper.h"

using namespace kit;

TEST(BgtaskSlow, SleepsTheRestOfTheInterval) {
    AuthServer s;
    std::string script = s.Script("task.sh", "date +%s >> " + s.root.Path("starts") + "\nsleep 5\n");
    auto c = s.Client();
    c->SetTimeout(300000);
    auto begin = std::chrono::steady_clock::now();
    RunResult r = c->Run("user-bgtask", {}, {"-e", script, "-m", "2", "-i", "60"});
    auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string starts = s.root.Read("starts");
    long long first = std::stoll(starts), second = std::stoll(starts.substr(starts.find('\n') + 1));
    EXPECT_GE(second - first, 59);
    EXPECT_LE(second - first, 62);   // not 65: the run's own 5 seconds count
    EXPECT_GE(took, std::chrono::seconds(120));
}
