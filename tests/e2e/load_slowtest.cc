// The full load: 32 clients at once, each with its own workspace, 50 rounds
// of add, edit, exclusive edit, submit and sync against one server in its
// default multi-process mode; once as it is, once with the server and its
// workers killed in the middle and started again.
#include <gtest/gtest.h>

#include <string>

#include "kit/scratch.h"
#include "tests/e2e/e2e_helper.h"
#include "tests/e2e/load.h"

namespace {

e2e::LoadRun Full() {
    e2e::LoadRun run;
    run.clients = 32;
    run.rounds = 50;
    run.lockFiles = 16;
    // 32 workers and the listener.
    run.rssLimitKb = 33L * 64 * 1024;
    return run;
}

TEST(LoadFull, ThirtyTwoClientsFiftyRounds) { e2e::RunLoadAndCheck(Full()); }

TEST(LoadFull, KilledInTheMiddle) {
    e2e::LoadRun run = Full();
    run.killAfter = 32 * 25;
    e2e::RunLoadAndCheck(run);
}

// The same check through the server's own offline modes: a checkpoint
// file of the root, replayed into an empty root, dumped from both.
TEST(LoadFull, DISABLED_OfflineCheckpointReplayedIntoAnEmptyRoot) {
    // Disabled: q9d -jc and -jr answer that they are not available yet.
    e2e::Server srv(e2e::Road::Tcp);
    std::string why;
    ASSERT_TRUE(srv.Start(&why)) << why;
    ScratchDir base("q9e2eckp");
    {
        kit::TestClient c;
        ASSERT_TRUE(srv.Connect(c, &why)) << why;
        ASSERT_TRUE(e2e::MakeWorkspace(c, "ws", "alice", base.Path("ws"), {}, &why)) << why;
        c.Ws()->Put("a.txt", "a\n");
        ASSERT_TRUE(c.Run("user-add", {}, {"a.txt"}).Released());
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "one"}).HasMessage("Change 1 submitted."));
        c.End();
    }
    srv.Kill();
    std::string q9d = kit::DefaultServerProgram(), out;
    ASSERT_EQ(RunShell("cd '" + srv.Root() + "' && '" + q9d + "' -r . -jc 2>&1", &out), 0) << out;
    std::string ckp = ShellOutput("ls '" + srv.Root() + "'/checkpoint.* | head -1");
    ASSERT_FALSE(ckp.empty());
    ckp.pop_back();
    ScratchDir copy("q9e2eckpcopy");
    ASSERT_EQ(RunShell("'" + q9d + "' -r '" + copy.Dir() + "' -jr '" + ckp + "' 2>&1", &out), 0) << out;
    std::string a, b;
    ASSERT_EQ(RunShell("'" + q9d + "' -r '" + srv.Root() + "' -jd - 2>&1", &a), 0) << a;
    ASSERT_EQ(RunShell("'" + q9d + "' -r '" + copy.Dir() + "' -jd - 2>&1", &b), 0) << b;
    EXPECT_EQ(a, b);
}

}  // namespace
