// A replica behind pulls a file of 200 revisions from a real master in
// batches of 50 ("pull -u -I 1000 --batch=50"), on one connection, in the
// transfer table's order (1.1, 1.10, 1.100 ...). The master reads the
// archive for them once, not once a batch (the "rcs" debug lines of its
// log), until the archive changes: here a damaged revision is put right
// between two batches by a good copy renamed over the archive, as a
// restore does, and the next batch reads the archive again and sends the
// revision as it is now, not as the first batch's walk kept it. Every revision on R reads
// back with GNU co as it was submitted, each fetched once.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "lbr/lbrstatus.h"
#include "tests/server/replica_helper.h"

using kit::RunResult;

namespace {

int TransferRows(const std::string &root) {
    const StrRef dir(root.c_str());
    LbrStatus status(0, &dir);
    int n = 0;
    Error e;
    for (LbrStatusEntry row; status.Next(row, &e) != 2 && !e.Test();) n++;
    return e.Test() ? -1 : n;
}

int Count(const std::string &log, const std::string &what) {
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
    return n;
}

struct MasterWalkPullTest : MasterWorkspacePair {
    static constexpr int Revisions = 200, Batch = 50, Damaged = 45;
    MasterWalkPullTest() : MasterWorkspacePair("q9walkws") {}
    void Configure() override {
        SetReplica("startup.1", "pull -i 1");
        std::string out;
        EXPECT_EQ(RunShell(kit::DefaultServerProgram() + " -r " + master.root.Dir() + " -c 'set any#rcs=2' 2>&1", &out),
                  0)
            << out;
    }
    static std::string Text(int r) {
        std::string t;
        for (int i = 0; i < 20; i++)
            t += i == 10 ? "value " + std::to_string(r) + " end\n" : "line " + std::to_string(i) + " as it was\n";
        return t;
    }
    void Run(const char *cmd, const std::vector<std::string> &args) {
        RunResult r = m->Run(cmd, {}, args);
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe() << Logs();
    }
};

TEST_F(MasterWalkPullTest, BatchesOfOneConnectionReadTheArchiveOnceUntilItChanges) {
    for (int k = 1; k <= Revisions; k++) {
        if (k > 1) { ASSERT_NO_FATAL_FAILURE(Run("user-edit", {"many.txt"})); }
        ws.Write("many.txt", Text(k));
        if (k == 1) { ASSERT_NO_FATAL_FAILURE(Run("user-add", {"many.txt"})); }
        RunResult s = m->Run("user-submit", {}, {"-d", std::to_string(k)});
        ASSERT_TRUE(s.HasMessage("submitted.")) << s.Describe() << Logs();
    }
    for (int i = 0; i < 6000 && TransferRows(replica.root.Dir()) != Revisions; i++) usleep(20000);
    ASSERT_EQ(TransferRows(replica.root.Dir()), Revisions) << Logs();

    // The damage is in the one delta that makes the revision's own line,
    // its size the same.
    const std::string onM = master.root.Path("depot/many.txt,v"), onR = replica.root.Path("depot/many.txt,v");
    ScratchDir keep("q9walkgood");
    const std::string good = keep.Path("many.txt,v");
    ASSERT_EQ(RunShell("cp -p '" + onM + "' '" + good + "'"), 0);
    const std::string was = "value " + std::to_string(Damaged) + " end", bad = "value BAD end";
    std::string bytes = ReadFileBytes(onM);
    ASSERT_NE(bytes.find(was), std::string::npos);
    bytes.replace(bytes.find(was), was.size(), bad);
    ASSERT_TRUE(WriteFileBytes(onM + ".bad", bytes));
    ASSERT_EQ(rename((onM + ".bad").c_str(), onM.c_str()), 0);

    replicaProc.Stop(SIGTERM);
    SetReplica("startup.2", "pull -u -I 1000 --batch=" + std::to_string(Batch));
    SetReplica("rpl", "3");
    const size_t masterFrom = master.root.Read("log").size(), replicaFrom = replica.root.Read("log").size();
    ASSERT_TRUE(replicaProc.Start(replica.root.Dir(), {"-L", replica.root.Path("log")}, replicaEnv))
        << replicaProc.Why();
    // Two batches are in (1.1 ... 1.189: the first walked the whole
    // history, damaged revision and all); the archive is put right in the
    // pause before the third (1.19 ... 1.53), which holds the damaged
    // revision and whose walk reaches down to 1.2, below all that follow.
    const int left = Revisions - 2 * Batch;
    for (int i = 0; i < 6000 && TransferRows(replica.root.Dir()) > left; i++) usleep(5000);
    ASSERT_EQ(TransferRows(replica.root.Dir()), left) << Logs();
    ASSERT_EQ(RunShell("cp -p '" + good + "' '" + onM + ".good' && mv '" + onM + ".good' '" + onM + "'"), 0);
    ASSERT_EQ(TransferRows(replica.root.Dir()), left) << "the next batch came before the repair";
    for (int i = 0; i < 6000 && TransferRows(replica.root.Dir()) != 0; i++) usleep(20000);
    ASSERT_EQ(TransferRows(replica.root.Dir()), 0) << Logs();

    // Once for the damaged archive, once for the one put right, where each
    // batch read it.
    const std::string masterLog = master.root.Read("log").substr(masterFrom);
    EXPECT_EQ(Count(masterLog, "rcsVfile (read) depot/many.txt,v\n"), 2) << masterLog.substr(0, 3000);
    const std::string replicaLog = replica.root.Read("log").substr(replicaFrom);
    EXPECT_EQ(Count(replicaLog, "xfering //depot/many.txt#1."), Revisions);
    EXPECT_EQ(Count(replicaLog, "xfering //depot/many.txt#1." + std::to_string(Damaged) + " "), 1);
    for (int k = 1; k <= Revisions; k++)
        ASSERT_EQ(ShellOutput("co -q -p1." + std::to_string(k) + " '" + onR + "' 2>&1"), Text(k)) << k;
}

}   // namespace
