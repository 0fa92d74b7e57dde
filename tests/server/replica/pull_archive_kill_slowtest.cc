// A replica killed outright while its archive pull copies 2,000 archives
// from its master, in batches ("pull -u --batch=10") or continuously
// ("pull -u -i 1", whose copies wait in a flush batch across cycles), and
// started again: every transfer row ends done and every archive on R holds
// what M's holds (by cmp, over what GNU RCS and gzip read from both
// roots). Meanwhile prints on R never read a half-written archive: each
// gives the whole content (from R's archive or fetched) or fails.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "lbr/lbrstatus.h"
#include "tests/server/replica_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

constexpr int Files = 2000;
constexpr int PerChange = 500;

bool Text(int i) { return i % 5 == 0; }
std::string Name(int i) { return "f" + std::to_string(i) + (Text(i) ? ".txt" : ".bin"); }
std::string Content(int i) {
    std::string s;
    if (Text(i)) {
        for (int l = 0; l < 8; l++) s += "line " + std::to_string(l) + " of file " + std::to_string(i) + "\n";
        return s;
    }
    for (int b = 0; b < 300 + i % 200; b++) s.push_back((char)((b * 31 + i) & 0xff));
    return s;
}

// Rows not yet done, -1 when the table cannot be read now.
int Pending(const std::string &root) {
    const StrRef dir(root.c_str());
    LbrStatus status(0, &dir);
    int n = 0;
    Error e;
    for (LbrStatusEntry row; status.Next(row, &e) != 2 && !e.Test(); row = LbrStatusEntry()) n++;
    return e.Test() ? -1 : n;
}

// The rows left, for a failure.
std::string Rows(const std::string &root) {
    const StrRef dir(root.c_str());
    LbrStatus status(0, &dir);
    std::string out;
    Error e;
    for (LbrStatusEntry row; status.Next(row, &e) != 2 && !e.Test(); row = LbrStatusEntry())
        out += std::string(row.file.Text()) + "#" + row.rev.Text() + " state " + std::to_string(row.status) +
               " retries " + std::to_string(row.retries) + " who " + std::to_string(row.who) + "\n";
    return out;
}

struct KilledArchivePull : ReplicaPair, ::testing::WithParamInterface<const char *> {
    ScratchDir ws{"q9akillws"};

    const char *Services() override { return "replica"; }
    void Configure() override {
        SetReplica("startup.1", "pull -i 1");
        SetReplica("startup.2", GetParam());
        SetReplica("lbr.replication", "readonly");
    }
    void Restart() {
        replicaProc.KillWithWorkers();
        ASSERT_TRUE(replicaProc.Start(replica.root.Dir(), {"-L", replica.root.Path("log")}, replicaEnv))
            << replicaProc.Why();
    }
};

TEST_P(KilledArchivePull, KilledWhileCopyingTwoThousandArchives) {
    StartServers();
    auto m = ToMaster();
    m->SetWorkspace(ws.Dir());
    m->SetVar("client", "w1");
    m->QueueForm("Client: w1\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //w1/...\n");
    ASSERT_TRUE(m->Run("user-client", {}, {"-i"}).HasMessage("Client w1 saved."));
    std::atomic<int> submitted{0};
    std::atomic<bool> done{false};
    std::atomic<int> printed{0}, wrong{0};
    std::string firstWrong;
    // Prints of submitted files while R copies and is killed.
    std::thread reader([&] {
        std::mt19937 random(20261229);
        while (!done) {
            const int upTo = submitted;
            if (!upTo) {
                usleep(20000);
                continue;
            }
            const int i = (int)(random() % (unsigned)upTo);
            TestClient c;
            if (!c.Connect(replicaProc.Port())) {
                usleep(20000);
                continue;
            }
            RunResult r = c.Run("user-print", {}, {"-q", "//depot/" + Name(i)});
            if (!r.Released() || r.WorstSeverity() >= 2) continue;
            std::string got;
            for (const std::string &t : r.texts) got += t;
            for (const WireMsg &w : r.received)
                if (w.func == "client-OutputBinary")
                    for (const auto &[n, v] : w.vars)
                        if (n == "data") got += v;
            printed++;
            if (got != Content(i) && !wrong++) firstWrong = Name(i) + ": " + std::to_string(got.size()) + " bytes";
        }
    });
    for (int first = 0; first < Files; first += PerChange) {
        std::vector<std::string> text, bin;
        for (int i = first; i < first + PerChange; i++) {
            ws.Write(Name(i), Content(i));
            (Text(i) ? text : bin).push_back(Name(i));
        }
        ASSERT_TRUE(m->Run("user-add", {}, text).Released());
        bin.insert(bin.begin(), {"-t", "binary"});
        ASSERT_TRUE(m->Run("user-add", {}, bin).Released());
        RunResult r = m->Run("user-submit", {}, {"-d", "files from " + std::to_string(first)});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.Describe();
        submitted = first + PerChange;
    }
    // Killed as the copies go on, each time with fewer rows left.
    const int marks[] = {1500, 1000, 500};
    int kills = 0, most = 0;
    for (int i = 0; i < 60000 && kills < 3; i++, usleep(5000)) {
        const int n = Pending(replica.root.Dir());
        most = std::max(most, n);
        if (most > 0 && n == 0) break;
        if (n > 0 && n <= marks[kills]) {
            ASSERT_NO_FATAL_FAILURE(Restart());
            kills++;
        }
    }
    ASSERT_GE(kills, 1) << "no kill came while archives were copied";
    bool current = false;
    for (int i = 0; i < 12000 && !current; i++) {
        const std::string want = "0/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n";
        current = replica.root.Read("state") == want && Pending(replica.root.Dir()) == 0;
        if (!current) usleep(10000);
    }
    done = true;
    reader.join();
    ASSERT_TRUE(current) << Rows(replica.root.Dir()) << Logs();
    EXPECT_GT(printed, 0);
    EXPECT_EQ(wrong, 0) << firstWrong;

    // Every archive as M has it.
    std::string list;
    for (int i = 0; i < Files; i++) list += Name(i) + "\n";
    ws.Write("list", list);
    const std::string script = "cd '" + replica.root.Dir() + "' && while read f; do case $f in *.txt) " +
                               "co -q -p \"depot/$f,v\" > /tmp/q9ak.r.$$ 2>&1; co -q -p '" + master.root.Dir() +
                               "/depot/'\"$f,v\" > /tmp/q9ak.m.$$ 2>&1;; *) " +
                               "gzip -dc \"depot/$f,d/\"*.gz > /tmp/q9ak.r.$$ 2>&1; gzip -dc '" + master.root.Dir() +
                               "/depot/'\"$f,d/\"*.gz > /tmp/q9ak.m.$$ 2>&1;; esac; " +
                               "cmp -s /tmp/q9ak.r.$$ /tmp/q9ak.m.$$ || echo \"$f\"; done < '" + ws.Path("list") +
                               "'; rm -f /tmp/q9ak.r.$$ /tmp/q9ak.m.$$";
    EXPECT_EQ(ShellOutput(script), "");
    EXPECT_EQ(ShellOutput("cd '" + master.root.Dir() + "' && co -q -p depot/f5.txt,v"), Content(5));
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledArchivePull, ::testing::Values("pull -u -I 50 --batch=10", "pull -u -i 1"));

}   // namespace
