// A replica that has a revision's rows but not its archive fetches the
// archive from its real master when a command reads it, in every archive
// mode in which it keeps archives of its own; its pull of archives, which
// has them scheduled, does not run. GNU RCS on the master's archive is the
// oracle for the content.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "tests/server/replica_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct OnDemandFetchTest : MasterWorkspacePair, ::testing::WithParamInterface<const char *> {
    OnDemandFetchTest() : MasterWorkspacePair("q9odws") {}
    // Metadata only: no pull of archives runs.
    void Configure() override {
        SetReplica("lbr.replication", GetParam());
        SetReplica("startup.1", "pull -i 1");
    }
    bool CaughtUp() {
        for (int i = 0; i < 6000; i++) {
            if (replica.root.Read("state") == "0/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n")
                return true;
            usleep(10000);
        }
        return false;
    }
    static std::string Printed(const RunResult &r) {
        std::string all;
        for (const std::string &t : r.texts) all += t;
        return all;
    }
};

// Each command reads a file of its own, so that each one's fetch is seen.
// verify tells a missing archive as such and fetches nothing.
TEST_P(OnDemandFetchTest, CommandsFetchWhatTheReplicaLacks) {
    for (const char *f : {"p.txt", "v.txt", "d.txt"}) ws.Write(f, std::string(f) + "\none\n");
    ASSERT_LT(m->Run("user-add", {}, {"p.txt", "v.txt", "d.txt"}).WorstSeverity(), 2) << Logs();
    ASSERT_TRUE(m->Run("user-submit", {}, {"-d", "one"}).HasMessage("submitted.")) << Logs();
    ASSERT_LT(m->Run("user-edit", {}, {"d.txt"}).WorstSeverity(), 2) << Logs();
    ws.Write("d.txt", "d.txt\none\ntwo\n");
    ASSERT_TRUE(m->Run("user-submit", {}, {"-d", "two"}).HasMessage("submitted.")) << Logs();
    ASSERT_TRUE(CaughtUp()) << Logs();

    struct Case {
        const char *file;
        const char *cmd;
        std::vector<std::string> args;
        const char *output;               // a part of what the command must tell
        std::vector<const char *> revs;   // fetched; none: not fetched
    } cases[] = {
        {"p.txt", "user-print", {"-q", "//depot/p.txt"}, "p.txt\none\n", {"1.1"}},
        {"d.txt", "user-diff2", {"//depot/d.txt#1", "//depot/d.txt#2"}, "> two", {"1.1", "1.2"}},
        {"v.txt", "user-verify", {"-q", "//depot/v.txt"}, "MISSING!", {}},
    };
    auto r = ToReplica();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        const std::string archive = replica.root.Path(std::string("depot/") + c.file + ",v");
        ASSERT_EQ(FileSize(archive), -1);
        RunResult out = r->Run(c.cmd, {}, c.args);
        EXPECT_NE((out.AllText() + Printed(out)).find(c.output), std::string::npos) << out.Describe() << Logs();
        if (c.revs.empty()) {
            EXPECT_EQ(FileSize(archive), -1);
            continue;
        }
        EXPECT_LT(out.WorstSeverity(), 2) << out.Describe() << Logs();
        // The replica's archive now holds what the master's does.
        for (const char *rev : c.revs) {
            const std::string co = std::string("co -q -p") + rev + " '";
            const std::string want = ShellOutput(co + master.root.Path(std::string("depot/") + c.file + ",v") + "'");
            EXPECT_EQ(ShellOutput(co + archive + "' 2>&1"), want) << rev;
        }
    }
    EXPECT_EQ(Printed(r->Run("user-print", {}, {"-q", "//depot/d.txt#1"})), "d.txt\none\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, OnDemandFetchTest, ::testing::Values("readonly", "cache", "update"));

}   // namespace
