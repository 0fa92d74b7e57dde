// A master that runs on while a rotation beside it fails or dies part way,
// with a replica pulling: the rotation runs over the fault doubles on the
// master's root, in this process (a failing write or rename) or in a
// child that ends itself at a step; the master takes commits after it
// (appended to its live journal before anyone looks), and the replica,
// started again, pulls. The master's next journal request finishes the
// rotation as the number the counter moved to: the replica ends with the
// master's counter and tables, has each row once, and passes the next
// rotation too; each rotated journal holds one closing note, at its end.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "tests/server/replica_helper.h"
#include "tests/server/rotationcut_helper.h"
#include "tests/server/rotationdeath_helper.h"

using kit::RunResult;
using rotdeath::Count;
using rotdeath::EndsWithItsNote;

namespace {

// Journal n of a root as text, plain or compressed ("" when neither).
std::string RotatedText(const std::string &root, int n) {
    const std::string name = root + "/journal." + std::to_string(n);
    if (std::filesystem::exists(name)) return FileText(name);
    std::string out;
    if (std::filesystem::exists(name + ".gz")) RunShell("zcat " + name + ".gz", &out);
    return out;
}

std::string AllJournals(const std::string &root) {
    std::string text = FileText(root + "/journal");
    for (int n = 0; n < 8; n++) text += RotatedText(root, n);
    return text;
}

int64_t SizeOf(const std::string &path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? -1 : (int64_t)n;
}

// A rotation from journal 1 to 2 that fails (arm: the fault) or dies (at
// the first file operation at which reached holds of the root).
struct Step {
    const char *name;
    bool gz, checkpoint;
    std::function<void(JournalFaults &)> arm;
    std::function<bool(const std::string &root)> reached;
};

const Step steps[] = {
    // Write 1 is the next journal's opening, made before the counter's
    // move (write 2).
    {"fails, -jj, the closing note not written", false, false, [](JournalFaults &f) { f.plan.failWriteAt = 3; },
     nullptr},
    {"fails, -jj, the rename", false, false, [](JournalFaults &f) { f.plan.failRenameAt = 1; }, nullptr},
    {"fails, -jj -z, the copy's rename", true, false, [](JournalFaults &f) { f.plan.failRenameAt = 1; }, nullptr},
    {"fails, -jc, the checkpoint not written", false, true, [](JournalFaults &f) { f.plan.failWriteAt = 3; }, nullptr},
    // The counter's move in its table too, and no closing note.
    {"dies, -jc, the checkpoint made, no closing note", false, true, nullptr,
     [](const std::string &root) { return std::filesystem::exists(root + "/checkpoint.2.md5"); }},
    {"dies, the closing note made, not renamed", false, false, nullptr,
     [](const std::string &root) {
         return SizeOf(root + "/journal.opening") > 0 &&
                ReadFileBytes(root + "/journal").find("\n@nx@ 3 ") != std::string::npos;
     }},
    {"dies, -z, the copy named, the journal not emptied", true, false, nullptr,
     [](const std::string &root) { return std::filesystem::exists(root + "/journal.1.gz"); }},
};

struct RotationFailureReplica : ReplicaPair, ::testing::WithParamInterface<int> {
    const char *Services() override { return "replica"; }
    void Configure() override { SetReplica("startup.1", "pull -i 1 -b 1"); }
    void SetUp() override {
        ReplicaPair::SetUp();
        StartServers();
    }
    void Rotate(bool gz) {
        auto m = ToMaster();
        std::vector<std::string> args = {"journal"};
        if (gz) args.push_back("-z");
        RunResult r = m->Run("user-admin", {}, args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
    }
    // The replica has row name (value 1000 + n) and the master's journal
    // counter.
    bool CaughtUp(const std::string &row, const std::string &value) {
        for (int i = 0; i < 6000; i++) {
            if (CounterIn(replica.root.Dir(), row.c_str()) == value &&
                CounterIn(replica.root.Dir(), "journal") == CounterIn(master.root.Dir(), "journal"))
                return true;
            usleep(20000);
        }
        return false;
    }
    void ExpectSameTables() {
        EXPECT_EQ(SharedDumpRecords(replica.root.Dir(), replica.root.Path("dump.r")),
                  SharedDumpRecords(master.root.Dir(), master.root.Path("dump.m")));
    }
};

TEST_P(RotationFailureReplica, ReplicaKeepsTheMastersCounterAndRowsOnce) {
    const Step &step = steps[GetParam()];
    const std::string root = master.root.Dir();
    // Journal 1 opens as a rotation opens it.
    Rotate(false);
    WriteCounters("early", 2);
    ASSERT_TRUE(CaughtUp("early2", "1002")) << Logs();
    replicaProc.KillWithWorkers();
    WriteCounters("before", 3);

    const RotationKind kind = {"q9d -jj", step.checkpoint ? "c" : "j", step.gz, false, false};
    if (step.arm) {
        RotationRun run = RunRotation(
            root, kind, [&](JournalFaults &f, PowerClock &) { step.arm(f); }, false);
        ASSERT_NE(run.status, 0) << "the rotation did not fail";
        // The move was durable in the live journal: it is kept.
        EXPECT_NE(run.error.find("stays at 2"), std::string::npos) << run.error;
        EXPECT_EQ(CounterIn(root, "journal"), "2");
    } else {
        const pid_t child = fork();
        if (child == 0) {
            RunRotation(
                root, kind,
                [&](JournalFaults &, PowerClock &clock) {
                    clock.atTick = [&](int64_t) {
                        if (step.reached(root)) _exit(99);
                    };
                },
                false);
            _exit(0);
        }
        int st = 0;
        ASSERT_EQ(waitpid(child, &st, 0), child);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 99) << "the rotation did not reach the step: " << st;
    }
    // Commits the running master appends after it.
    WriteCounters("after", 3);

    ASSERT_TRUE(replicaProc.Start(replica.root.Dir(), {"-L", replica.root.Path("log")}, replicaEnv))
        << replicaProc.Why();
    ASSERT_TRUE(CaughtUp("after3", "1003"))
        << "replica " << CounterIn(replica.root.Dir(), "journal") << " at " << replica.root.Read("state") << ", master "
        << CounterIn(root, "journal") << "\n"
        << Logs();
    EXPECT_EQ(CounterIn(root, "journal"), "2");
    ExpectSameTables();
    const std::string replayed = AllJournals(replica.root.Dir());
    for (const char *row : {"@early1@", "@before1@", "@before3@", "@after1@", "@after3@"})
        EXPECT_EQ(Count(replayed, row), 1u) << row << "\n" << replayed;

    // The next rotation turns, and the replica passes it.
    Rotate(step.gz);
    WriteCounters("later", 1);
    ASSERT_TRUE(CaughtUp("later1", "1001")) << Logs();
    EXPECT_EQ(CounterIn(root, "journal"), "3");
    ExpectSameTables();
    EXPECT_EQ(Count(AllJournals(replica.root.Dir()), "@before1@"), 1u);
    for (int n : {1, 2}) {
        const std::string text = RotatedText(root, n);
        EXPECT_TRUE(EndsWithItsNote(text)) << "journal." << n << ":\n" << text;
    }
    EXPECT_EQ(Count(RotatedText(root, 1) + RotatedText(root, 2) + FileText(root + "/journal"), "@after1@"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Steps, RotationFailureReplica, ::testing::Range(0, (int)(sizeof steps / sizeof *steps)),
                         [](const ::testing::TestParamInfo<int> &p) {
                             std::string name;
                             for (const char *c = steps[p.param].name; *c; c++)
                                 if (isalnum((unsigned char)*c)) name += *c;
                             return name;
                         });

}   // namespace
