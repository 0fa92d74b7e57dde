// A replica killed outright at five moments while its master takes 200
// submits from four workspaces: restarted each time, it ends with the
// master's tables, a journal of its own that verifies, and every change
// the master reported submitted.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "tests/server/replica_helper.h"
#include "tests/server/serviceuser_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct KilledReplica : ReplicaPair {
    const char *Services() override { return "replica"; }
    void Configure() override {
        SetReplica("startup.1", "pull -i 1");
        // The replica's spec (with its service user) is on both sides
        // already; its service user settings are the master's too, as an
        // administrator would write them there.
        for (const std::string &set :
             {"serviceUser=" + ServiceUserOf("r1"), "Q9TICKETS=" + replica.root.Dir() + "/service.tickets"}) {
            std::string out;
            EXPECT_EQ(
                RunShell(kit::DefaultServerProgram() + " -r " + master.root.Dir() + " -c 'set r1#" + set + "' 2>&1",
                         &out),
                0)
                << out;
        }
    }
    bool CaughtUp() {
        for (int i = 0; i < 6000; i++) {
            const std::string want = "0/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n";
            if (replica.root.Read("state") == want) return true;
            usleep(10000);
        }
        return false;
    }
};

TEST_F(KilledReplica, FiveKillsDuringTwoHundredSubmits) {
    StartServers();
    {
        auto m = ToMaster();
        for (const char *setting : {"db.replication=readonly", "lbr.replication=readonly", "startup.1=pull -i 1"})
            ASSERT_TRUE(m->Run("user-configure", {}, {"set", std::string("r1#") + setting}).Released());
        ASSERT_TRUE(m->Run("user-configure", {}, {"set", "r1#Q9TARGET=" + Target()}).Released());
    }
    std::atomic<int> submitted{0};
    std::mutex lock;
    std::set<int> changes;
    auto writer = [&](int id) {
        ScratchDir ws("q9killws");
        auto m = ToMaster();
        const std::string name = "w" + std::to_string(id);
        m->SetWorkspace(ws.Dir());
        m->SetVar("client", name);
        m->QueueForm("Client: " + name + "\nRoot: " + ws.Dir() + "\nView:\n\t//depot/" + name + "/... //" + name +
                     "/...\n");
        ASSERT_TRUE(m->Run("user-client", {}, {"-i"}).Released());
        for (int i = 0; i < 50; i++) {
            const std::string file = "f" + std::to_string(i) + ".txt";
            ws.Write(file, name + " " + std::to_string(i) + "\n");
            ASSERT_TRUE(m->Run("user-add", {}, {file}).Released());
            RunResult r = m->Run("user-submit", {}, {"-d", name + " " + std::to_string(i)});
            // "Change N submitted." or "Change N renamed change M and
            // submitted.": the number last named.
            const std::string text = r.AllText();
            const size_t end = text.find(" submitted.");
            ASSERT_NE(end, std::string::npos) << r.Describe();
            const size_t at = text.rfind("hange ", end);
            ASSERT_NE(at, std::string::npos) << r.Describe();
            const int change = std::atoi(text.c_str() + at + 6);
            std::lock_guard<std::mutex> g(lock);
            changes.insert(change);
            submitted++;
        }
    };
    std::vector<std::thread> writers;
    for (int id = 0; id < 4; id++) writers.emplace_back(writer, id);
    std::mt19937 random(20261228);
    std::vector<int> moments;
    for (int k = 0; k < 5; k++) moments.push_back((int)(random() % 190) + 5);
    std::sort(moments.begin(), moments.end());
    for (int moment : moments) {
        while (submitted < moment) usleep(2000);
        replicaProc.KillWithWorkers();
        ASSERT_TRUE(replicaProc.Start(replica.root.Dir(), {"-L", replica.root.Path("log")}, replicaEnv))
            << replicaProc.Why();
    }
    for (std::thread &t : writers) t.join();
    ASSERT_EQ(changes.size(), 200u);
    ASSERT_TRUE(CaughtUp()) << replica.root.Read("state") << Logs();

    const auto mine = ReplicaDumpRecords(master.root.Dir(), master.root.Path("dump.m"));
    const auto theirs = ReplicaDumpRecords(replica.root.Dir(), replica.root.Path("dump.r"));
    std::vector<std::string> onlyM, onlyR;
    std::set_difference(mine.begin(), mine.end(), theirs.begin(), theirs.end(), std::back_inserter(onlyM));
    std::set_difference(theirs.begin(), theirs.end(), mine.begin(), mine.end(), std::back_inserter(onlyR));
    EXPECT_TRUE(onlyM.empty() && onlyR.empty()) << "only on M:\n"
                                                << ::testing::PrintToString(onlyM) << "\nonly on R:\n"
                                                << ::testing::PrintToString(onlyR);
    // R's own journal is whole: it replays into an empty root.
    ScratchDir fresh("q9killfresh");
    std::string out;
    ASSERT_EQ(
        RunShell(kit::DefaultServerProgram() + " -r " + fresh.Dir() + " -jr " + replica.root.Path("journal") + " 2>&1",
                 &out),
        0)
        << out;
    // Every change the master reported submitted is among R's changes.
    std::set<int> seen;
    const std::string tag = "@db.change@ ";
    for (const std::string &rec : theirs) {
        const size_t at = rec.find(tag);
        if (at != std::string::npos) seen.insert(std::atoi(rec.c_str() + at + tag.size()));
    }
    for (int c : changes) EXPECT_TRUE(seen.count(c)) << "change " << c;
}

}   // namespace
