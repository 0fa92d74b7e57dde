// An edge's command whose call to the commit server ends with the commit
// server's "journalWait" waits for the edge's own pull to apply that far.
// With the pull not moving (here asleep for an hour; a dead one is the
// same), the wait must still end with its command, as its client goes.
// Before, the command waited for ever.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/server/edge_pair_helper.h"

using kit::RunResult;

namespace {

struct StalledEdgePull : EdgeSubmitPair {
    std::vector<std::string> EdgeSettings() const override { return {"startup.1=pull -i 3600", "monitor=1", "rpl=1"}; }

    // The edge's running "change" commands, by the monitor's id.
    std::vector<std::string> ChangesRunning() {
        std::vector<std::string> ids;
        auto m = edge.Client();
        RunResult r = m->Run("user-monitor", {}, {"show"});
        std::istringstream lines(r.AllText());
        for (std::string line; std::getline(lines, line);) {
            line.erase(0, line.find_first_not_of(' '));
            if (line.find(" change") != std::string::npos) ids.push_back(line.substr(0, line.find(' ')));
        }
        return ids;
    }
    // Bounded: until the monitor shows as many "change" commands.
    bool WaitForChanges(size_t n) {
        for (int i = 0; i < 1200; i++) {
            if (ChangesRunning().size() == n) return true;
            usleep(25000);
        }
        return false;
    }
    // A client in a process of its own that makes a new change on the edge,
    // which adds it on the commit server.
    pid_t NewChangeInChild() {
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            auto c = Client();
            c->QueueForm("Change: new\nClient: ws\nUser: tester\nStatus: new\nDescription:\n\tstalled\n");
            c->Run("user-change", {}, {"-i"});
            _exit(0);
        }
        return pid;
    }
};

TEST_F(StalledEdgePull, AJournalWaitEndsWithItsCommand) {
    const pid_t gone = NewChangeInChild();
    ASSERT_TRUE(WaitForChanges(1)) << Logs();
    // In the wait: the change is on the commit server, the edge waits for it.
    bool waiting = false;
    for (int i = 0; i < 1200 && !waiting; i++) {
        waiting = edge.Log().find("Journal Wait until") != std::string::npos;
        if (!waiting) usleep(25000);
    }
    ASSERT_TRUE(waiting) << Logs();
    ASSERT_EQ(kill(gone, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(gone, &status, 0), gone);
    EXPECT_TRUE(WaitForChanges(0)) << "the command of a client that went still waits" << Logs();

    // The edge goes on: a command that waits for no journal answers.
    RunResult info = edge.Client()->Run("user-info");
    EXPECT_LT(info.WorstSeverity(), 3) << info.AllText();
}

}   // namespace
