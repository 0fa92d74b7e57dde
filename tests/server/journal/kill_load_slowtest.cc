// The real q9d killed (SIGKILL) while eight clients commit as fast as they
// can: after the restart no commit a client was told of is lost, every
// table verifies, and the checkpoint taken before the load replayed with
// the live journal gives the tables of the live root.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "tests/server/journal_fixture.h"

using namespace jnltest;

TEST(KillUnderLoad, NoAcknowledgedCommitIsLostAndTheJournalRebuildsTheRoot) {
    JRoot root("q9killload");
    root.SetCounter("seed", "0");
    ASSERT_EQ(root.Q9("-jc").status, 0);
    kit::ServerProcess srv;
    ASSERT_TRUE(srv.Start(root.Dir(), {"-J", "journal", "-L", "log"})) << srv.Why();

    const int writers = 8;
    std::vector<std::atomic<int>> acked(writers);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++) {
        threads.emplace_back([&, w] {
            kit::TestClient c;
            if (!c.Connect(srv.Port())) return;
            const std::string name = "load" + std::to_string(w);
            for (int v = 1; !stop; v++) {
                kit::RunResult r = c.Run("user-counter", {}, {name, std::to_string(v)});
                if (!r.Released() || !r.HasMessage("Counter " + name + " set.")) return;
                acked[w] = v;
            }
        });
    }
    // Killed once every writer is well into its commits.
    for (int i = 0; i < 600; i++) {
        bool busy = true;
        for (auto &a : acked) busy = busy && a >= 50;
        if (busy) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    srv.Stop(SIGKILL, 10000);
    stop = true;
    for (auto &t : threads) t.join();

    // The restart's mend, then every table verified.
    Ran verify = root.Q9("-xv");
    EXPECT_EQ(verify.status, 0) << verify.out;
    int total = 0;
    for (int w = 0; w < writers; w++) {
        const std::string name = "load" + std::to_string(w);
        std::string got = root.Counter(name.c_str());
        int value = got.empty() ? 0 : std::stoi(got);
        // The commit under way when the server died may be there too.
        EXPECT_GE(value, acked[w].load()) << name;
        EXPECT_LE(value, acked[w].load() + 1) << name;
        total += acked[w];
    }
    EXPECT_GT(total, writers * 10) << "the writers were to be at work";

    // The checkpoint and the live journal rebuild the live root.
    JRoot other("q9killrep");
    Ran replay = other.Q9("-jr " + root.Path("checkpoint.1") + " " + root.Path("journal"));
    ASSERT_EQ(replay.status, 0) << replay.out;
    ASSERT_EQ(root.Q9("-jd d1").status, 0);
    ASSERT_EQ(other.Q9("-jd d2").status, 0);
    auto body = [](const std::string &file) {
        return ShellOutput("grep -v -e '^@nx@' -e '^@ex@' -e '@lastCheckpointAction@' -e '@journal@' '" + file + "'");
    };
    std::string live = body(root.Path("d1"));
    EXPECT_NE(live.find("@load0@"), std::string::npos);
    EXPECT_EQ(live, body(other.Path("d2")));
}
