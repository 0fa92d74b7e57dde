// Start-up commands through the real q9d: each runs on a worker of its own
// and reports to the error log under its background line; a command that
// fails does not stop the server and runs again after a restart; an empty
// command stops the start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "schema/schemas.h"
#include "tests/server/wait_helper.h"

using namespace kit;

namespace {

void SetStartup(const std::string &root, const char *var, const char *value) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    Error e;
    dm.SetConfig(StrRef("any"), StrRef(var), StrRef(value), nullptr, 0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
}

bool Serves(int port) {
    TestClient c;
    if (!c.Connect(port)) return false;
    RunResult r = c.Run("user-nosuch");
    c.End();
    return r.Released() && r.AllText().find("Unknown command.") != std::string::npos;
}

// Pull refuses to run on a server that has no master.
const char *const PullLine = "Pull only allowed on replica servers.";
const char *const UnknownLine = "Startup command 'user-pull' is unknown or invalid.";

TEST(BackgroundQ9d, FailingCommandsAreLoggedOncePerPass) {
    ScratchDir root("bgq9d");
    SetStartup(root.Dir(), "startup.1", "pull -i 1");
    SetStartup(root.Dir(), "startup.2", "user-pull -i 2");
    SetStartup(root.Dir(), "startup.3", "bgtask \"two words\"");
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(root.Dir(), {"-L", "log", "-In", "bg1"})) << srv.Why();
    auto all = [&](int n) {
        std::string log = root.Read("log");
        return CountOf(log, PullLine) == n && CountOf(log, UnknownLine) == n &&
               CountOf(log, "background 'bgtask two words'") == n;
    };
    ASSERT_TRUE(WaitFor([&] { return all(1); })) << root.Read("log");
    std::string log = root.Read("log");
    EXPECT_NE(log.find(" @127.0.0.1:" + std::to_string(srv.Port()) + " background 'pull -i 1'"), std::string::npos)
        << "no service user: " << log;
    EXPECT_NE(log.find("background 'pull -i 1'"), std::string::npos) << log;
    EXPECT_NE(log.find("background 'user-pull -i 2'"), std::string::npos) << log;
    EXPECT_TRUE(Serves(srv.Port())) << "the server goes on serving";

    // A restart starts them again, once each.
    kill(srv.Pid(), SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return all(2); })) << root.Read("log");
    ASSERT_TRUE(WaitFor([&] { return ListensOn(srv.Pid(), srv.Port()); }));
    EXPECT_TRUE(Serves(srv.Port()));
    int st = srv.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(all(2)) << root.Read("log");
}

// Each "startup.N" is looked up under the server's own name, then under
// "any"; a command of another server's name does not run here.
TEST(BackgroundQ9d, CommandsOfTheServerName) {
    ScratchDir root("bgq9d");
    {
        Dm dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
        Error e;
        dm.SetConfig(StrRef("bg1"), StrRef("startup.1"), StrRef("cachepurge -a"), nullptr, 0, &e);
        dm.SetConfig(StrRef("other"), StrRef("startup.2"), StrRef("journalcopy -i 0"), nullptr, 0, &e);
        dm.SetConfig(StrRef("any"), StrRef("startup.2"), StrRef("bgtask -g"), nullptr, 0, &e);
        // A command that is built runs its handler.
        dm.SetConfig(StrRef("any"), StrRef("startup.3"), StrRef("ldapsync -g"), nullptr, 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(root.Dir(), {"-L", "log", "-In", "bg1"})) << srv.Why();
    ASSERT_TRUE(WaitFor([&] {
        std::string log = root.Read("log");
        return log.find("background 'cachepurge -a'") != std::string::npos &&
               log.find("background 'bgtask -g'") != std::string::npos &&
               log.find("'ldapsync -g'") != std::string::npos;
    })) << root.Read("log");
    EXPECT_EQ(root.Read("log").find("journalcopy"), std::string::npos) << root.Read("log");
    EXPECT_EQ(root.Read("log").find("'ldapsync' is not available"), std::string::npos) << root.Read("log");
    srv.Stop(SIGTERM);
}

TEST(BackgroundQ9d, EmptyCommandStopsTheStart) {
    ScratchDir root("bgq9d");
    SetStartup(root.Dir(), "startup.1", "pull -i 1");
    SetStartup(root.Dir(), "startup.2", "  ");
    std::string out;
    int st = OnFreePort(
        [&](int port) {
            return RunShell("cd '" + root.Dir() + "' && '" Q9_BINARY_DIR "/q9d' -r '" + root.Dir() +
                                "' -p 127.0.0.1:" + std::to_string(port) + " -In bg1 2>&1",
                            &out);
        },
        [&] { return out; });
    EXPECT_EQ(st, 255) << out;
    EXPECT_NE(out.find("Startup command '  ' is unknown or invalid."), std::string::npos) << out;
}

}   // namespace
