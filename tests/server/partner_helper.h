// The end of a push or fetch whose client leaves in the middle, shared by
// their tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/testclient.h"
#include "tests/server/form_helper.h"

// The client of func (to the remote "far") leaves while its partner, a
// scripted server waiting on closed, is in the middle of the command: the
// command ends on both connections, the server's log says the client left
// and no temporary file stays in its root. logs: what a failure shows.
inline void ExpectCommandEndsWhenTheClientLeaves(FormServer &t, const char *func, kit::ScriptedServer &partner,
                                                 std::atomic<bool> &closed,
                                                 const std::function<std::string()> &logs) {
    kit::TestClient gone;
    ASSERT_TRUE(t.Spawn(gone));
    gone.SetHandler("client-Message", [](kit::TestClient &, const WireMsg &) { return false; });
    kit::RunResult r = gone.Run(func, {}, {"-r", "far"});
    EXPECT_EQ(r.end, kit::RunEnd::Broken) << r.Describe();
    gone.Peer().Close();
    closed = true;
    EXPECT_TRUE(partner.Wait()) << partner.Why();
    const std::string log = t.root.Path("log");
    for (int i = 0; i < 100 && ShellOutput("grep -c 'client disconnected' " + log) == "0\n"; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(ShellOutput("grep -c 'Command terminated because client disconnected.' " + log), "0\n") << logs();
    EXPECT_EQ(ShellOutput("ls " + t.root.Dir() + " | grep tmp"), "");
}
