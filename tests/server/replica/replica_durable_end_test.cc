// A replica gets the master's live journal only up to its durable end:
// master M and replica R, two real q9d on loopback, R running "pull -i 1".
// M's journal fsyncs fail while a marker file exists (a library preloaded
// into M, tests/server/submit/fsyncfail_shim.cc): the commit whose fsync
// failed is in M's journal file until M's mend cuts it, and R must never
// have it. A position R states that M's journal cannot have given is
// refused.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "schema/schemas.h"
#include "tests/server/replica_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

const char *const Cause = "Input/output error";

bool Has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

struct DurablePull : ReplicaPair {
    ScratchDir ws{"q9durws"};
    std::string marker;
    const char *Services() override { return "replica"; }
    void Configure() override { SetReplica("startup.1", "pull -i 1"); }
    void SetUp() override {
        ReplicaPair::SetUp();
        marker = master.root.Path("fail-fsync");
        masterEnv = kit::PreloadEnv("libq9_fsyncfail.so", "Q9_TEST_FSYNC_FAIL=" + marker);
        StartServers();
    }
    std::string Say(const std::string &func, const std::vector<std::string> &args) {
        auto m = ToMaster();
        RunResult r = m->Run(func, {}, args);
        return r.AllText() + (r.Released() ? "" : "\n(not released: " + r.Describe() + ")");
    }
    // A counter set on M, told done.
    bool Set(const std::string &name, const std::string &value) {
        auto m = ToMaster();
        RunResult r = m->Run("user-counter", {}, {name, value});
        return r.Released() && r.WorstSeverity() < 2;
    }
    // Waits (bounded) until R applied M's whole journal.
    bool CaughtUp() {
        for (int i = 0; i < 12000; i++) {
            const std::string want = "0/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n";
            if (replica.root.Read("state") == want) return true;
            usleep(10000);
        }
        return false;
    }
    // Waits (bounded) until M says it mended its journal, before anything
    // more is written to it.
    bool Mended() {
        for (int i = 0; i < 600; i++) {
            if (Has(master.root.Read("log"), "commits are taken again")) return true;
            usleep(100000);
        }
        return false;
    }
    // The offset of R's applied position (in journal 0).
    int64_t Applied() {
        const std::string state = replica.root.Read("state");
        return state.rfind("0/", 0) == 0 ? std::stoll(state.substr(2)) : -1;
    }
    // A connection to M as the workspace t-ws.
    std::string InWs(const std::string &func, const std::vector<std::string> &args) {
        auto m = ToMaster();
        m->SetWorkspace(ws.Dir());
        m->SetVar("client", "t-ws");
        RunResult r = m->Run(func, {}, args);
        return r.AllText() + (r.Released() ? "" : "\n(not released: " + r.Describe() + ")");
    }
    // M's journal fsyncs, counted by the library from now on, failing
    // from the nth on.
    void FailFrom(int64_t n) {
        unlink((marker + ".n").c_str());
        ASSERT_TRUE(WriteFileBytes(marker, std::to_string(n)));
    }
    int64_t FsyncsSince() { return FileSize(marker + ".n"); }
    void Heal() {
        unlink(marker.c_str());
        unlink((marker + ".n").c_str());
    }
    // The records both servers must agree on (each keeps its own server
    // rows and settings).
    std::multiset<std::string> Records(const std::string &root, const std::string &file) {
        std::multiset<std::string> out;
        for (const std::string &r : ReplicaDumpRecords(root, file))
            if (!Has(r, " @db.server@ ") && !Has(r, " @db.config@ ")) out.insert(r);
        return out;
    }
};

// The commit whose fsync failed stays in M's journal file until the mend,
// past its durable end: R never gets it, while M is stopped nor after, and
// once M mended R takes the next commits and holds what M holds. The
// failed commit is a counter's, or a submit's last (its change and
// revision rows), failing at the submit's last journal fsync.
TEST_F(DurablePull, ACommitWhoseFsyncFailedNeverReachesTheReplica) {
    {
        auto m = ToMaster();
        m->SetWorkspace(ws.Dir());
        m->SetVar("client", "t-ws");
        m->QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        ASSERT_TRUE(m->Run("user-client", {}, {"-i"}).Released());
    }
    ws.Write("a.txt", "content of a\n");
    InWs("user-add", {"a.txt"});
    ASSERT_TRUE(Has(InWs("user-submit", {"-d", "first"}), "Change 1 submitted."));
    // The journal fsyncs one submit makes.
    ws.Write("c.txt", "content of c\n");
    InWs("user-add", {"c.txt"});
    FailFrom(100000000);
    ASSERT_TRUE(Has(InWs("user-submit", {"-d", "probe"}), "Change 2 submitted."));
    const int64_t submitFsyncs = FsyncsSince();
    Heal();
    ASSERT_GT(submitFsyncs, 0);

    struct Case {
        const char *what;
        std::function<std::string()> fail;    // made, failing; what its client was told
        const char *lost;                     // text of it in M's journal
        std::function<std::string()> again;   // made again once M mended
    } cases[] = {
        {"a counter",
         [&] {
             FailFrom(1);
             return Say("user-counter", {"lost", "7"});
         },
         "@lost@ @7@",
         [&] {
             return Say("user-counter", {"lost", "8"});
         }},
        {"a submit at its last fsync",
         [&] {
             ws.Write("b.txt", "content of b\n");
             InWs("user-add", {"b.txt"});
             FailFrom(submitFsyncs);
             return InWs("user-submit", {"-d", "second"});
         },
         "@db.rev@ @//depot/b.txt@",
         [&] {
             // Pending as change 3 again, or (failed before it was numbered)
             // its file opened in the default change.
             return Has(InWs("user-changes", {"-s", "pending"}), "Change 3 ") ? InWs("user-submit", {"-c", "3"})
                                                                              : InWs("user-submit", {"-d", "second"});
         }},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        round++;
        ASSERT_TRUE(Set("kept", std::to_string(round))) << Logs();
        ASSERT_TRUE(CaughtUp()) << replica.root.Read("state") << Logs();
        replica.root.Write("log", "");
        master.root.Write("log", "");

        const std::string told = c.fail();
        EXPECT_TRUE(Has(told, Cause)) << told;
        // The failed commit's text is in the file a pull reads.
        EXPECT_TRUE(Has(master.root.Read("journal"), c.lost)) << "nothing for a pull to get wrong";

        // Pull cycles while M is stopped: none brings any of it (what the
        // submit made durable before may come).
        int64_t reached = 0;
        for (int i = 0; i < 30; i++) {
            usleep(100000);
            reached = std::max(reached, Applied());
            ASSERT_FALSE(Has(replica.root.Read("journal"), c.lost)) << "after " << i * 100 << " ms" << Logs();
        }

        Heal();
        ASSERT_TRUE(Mended()) << master.root.Read("log");
        EXPECT_FALSE(Has(master.root.Read("journal"), c.lost)) << "the mend kept the failed commit";
        // R never went past what M kept.
        reached = std::max(reached, Applied());
        EXPECT_LE(reached, FileSize(master.root.Path("journal")));
        EXPECT_EQ(CounterIn(replica.root.Dir(), "lost"), round == 1 ? "0" : "8");
        const std::string again = c.again();
        EXPECT_FALSE(Has(again, Cause)) << again;
        EXPECT_FALSE(Has(again, "not released") || Has(again, "Sequence error")) << again;
        if (Has(c.what, "submit")) { EXPECT_TRUE(Has(again, "submitted.")) << again; }
        ASSERT_TRUE(Set("after", std::to_string(round))) << Logs();
        ASSERT_TRUE(CaughtUp()) << replica.root.Read("state") << Logs();
        EXPECT_FALSE(Has(replica.root.Read("log"), "is not a position of")) << Logs();
        EXPECT_EQ(Records(replica.root.Dir(), replica.root.Path("dump.r")),
                  Records(master.root.Dir(), master.root.Path("dump.m")));
    }
    EXPECT_EQ(CounterIn(replica.root.Dir(), "lost"), "8");
    EXPECT_TRUE(Has(InWs("user-changes", {"-s", "submitted"}), "Change 3 "));
}

// R's position is one M's journal cannot have given (R holds text M cut,
// or was given another server's journal): each cycle is refused with the
// reason in R's log, and nothing of M's journal is applied from there.
TEST_F(DurablePull, APositionTheMastersJournalCannotHaveIsRefused) {
    ASSERT_TRUE(Set("first", "1")) << Logs();
    ASSERT_TRUE(CaughtUp()) << replica.root.Read("state") << Logs();
    const int64_t end = FileSize(master.root.Path("journal"));
    struct Case {
        const char *what;
        int64_t offset;
    } cases[] = {{"past the journal's end", end + 100000}, {"inside a line", end - 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        replicaProc.KillWithWorkers();
        const std::string state = "0/" + std::to_string(c.offset) + "\n";
        replica.root.Write("state", state);
        replica.root.Write("log", "");
        ASSERT_TRUE(replicaProc.Start(replica.root.Dir(), {"-L", replica.root.Path("log")}, replicaEnv))
            << replicaProc.Why();
        ASSERT_TRUE(Set("later", std::to_string(c.offset)));
        const std::string said = "Journal position 0/" + std::to_string(c.offset) + " is not a position of ";
        bool refused = false;
        for (int i = 0; i < 1000 && !refused; i++) {
            refused = Has(replica.root.Read("log"), said);
            if (!refused) usleep(10000);
        }
        EXPECT_TRUE(refused) << Logs();
        EXPECT_EQ(replica.root.Read("state"), state);
        EXPECT_EQ(CounterIn(replica.root.Dir(), "later"), "0");
    }
}

}   // namespace
