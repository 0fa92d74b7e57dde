// An edge server's submit spans both servers: the files are locked on the
// edge and globally on the commit server, shelved on the edge, and
// submitted by the commit server. The edge's worker is killed (SIGKILL,
// through the crash test switch) after each of these steps; after a
// restart the change is submitted once on the commit server or still
// pending on the edge with its files opened, and then submits; the commit
// server keeps no lock for it, and both servers' tables and journals check
// clean.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/edge_pair_helper.h"
#include "tests/server/wait_helper.h"

using kit::RunResult;

namespace {

struct EdgeSubmitCrash : EdgeSubmitPair, ::testing::WithParamInterface<const char *> {
    bool crashing = false;
    // The commit server's journal starts at a checkpoint, so that the
    // journal of the test can be verified whole once rotated.
    void SetUp() override {
        std::string out;
        ASSERT_EQ(Q9(commit, "-jc", &out), 0) << out;
        EdgeSubmitPair::SetUp();
    }
    std::vector<std::string> EdgeEnv() const override {
        if (!crashing) return {};
        return {std::string("Q9_CRASH_AT=") + GetParam()};
    }
    int Status(InstallationServer &s, int change) {
        for (const DmrChange &ch : s.Rows<DmrChange>(TBL_CHANGE))
            if (ch.CHchange == change) return ch.CHstatus;
        return -1;
    }
    void Restart(bool crash) {
        crashing = crash;
        edge.proc.Stop();
        ASSERT_TRUE(edge.proc.Start(edge.g.root.Dir(), {"-L", edge.g.root.Path("log")}, EdgeEnv())) << edge.proc.Why();
    }
    // Opened files of the edge in the change.
    std::vector<std::string> OpenedIn(int change) {
        std::vector<std::string> out;
        for (const DmrWorking &w : EdgeRows<DmrWorking>(TBL_WORKING))
            if (w.WOchange == change) out.push_back(S(w.WOdfile));
        return out;
    }
    static int Q9(InstallationServer &s, const std::string &args, std::string *out) {
        return RunShell("cd '" + s.g.root.Dir() + "' && " + kit::DefaultServerProgram() + " -r '" + s.g.root.Dir() +
                            "' " + args + " 2>&1",
                        out);
    }
};

TEST_P(EdgeSubmitCrash, RestartLeavesTheChangeSubmittedOnceOrPendingOnTheEdge) {
    // A first revision of a.txt, so that the cut-off change edits one file
    // and adds another.
    {
        auto c = Client();
        ws.Write("a.txt", "one\n");
        ASSERT_LT(c->Run("user-add", {}, {"a.txt"}).WorstSeverity(), 2);
        RunResult r = c->Run("user-submit", {}, {"-d", "base"});
        ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText() << Logs();
    }
    ASSERT_TRUE(WaitFor([&] { return EdgeRows<DmrRev>(TBL_REV).size() == 1; })) << Logs();
    ASSERT_NO_FATAL_FAILURE(Restart(true));
    {
        auto c = Client();
        ASSERT_LT(c->Run("user-edit", {}, {"a.txt"}).WorstSeverity(), 2);
        ws.Write("a.txt", "one\ntwo\n");
        ws.Write("b.txt", "bee\n");
        ASSERT_LT(c->Run("user-add", {}, {"b.txt"}).WorstSeverity(), 2);
        RunResult r = c->Run("user-submit", {}, {"-d", "crash"});
        ASSERT_FALSE(r.Released()) << "the worker did not stop at " << GetParam() << ":\n" << r.AllText() << Logs();
        EXPECT_FALSE(r.HasMessage("Change 2 submitted.")) << r.AllText();
    }
    ASSERT_NO_FATAL_FAILURE(Restart(false));
    // What the commit server did stands: submitted there, or pending
    // here with its files opened and no longer marked as being submitted
    // once the submit is tried again. That retry finishes either way, and
    // a change submitted there is not submitted a second time.
    const bool submitted = Status(commit, 2) >= 0 && (Status(commit, 2) & 1);
    if (!submitted) {
        EXPECT_EQ(OpenedIn(2), (std::vector<std::string>{"//depot/a.txt", "//depot/b.txt"})) << Logs();
        EXPECT_EQ(Status(commit, 2) & 1, 0) << Logs();
    }
    {
        auto c = Client();
        RunResult r = c->Run("user-submit", {}, {"-c", "2"});
        ASSERT_TRUE(r.HasMessage("Change 2 submitted.")) << r.AllText() << Logs();
        EXPECT_TRUE(OpenedIn(2).empty()) << Logs();
        RunResult again = c->Run("user-submit", {}, {"-c", "2"});
        EXPECT_FALSE(again.HasMessage("Change 2 submitted.")) << again.AllText();
    }
    EXPECT_TRUE(WaitFor([&] { return Status(edge, 2) >= 0 && (Status(edge, 2) & 1); })) << Logs();
    EXPECT_EQ(Status(commit, 2) & 1, 1) << Logs();
    int revs = 0;
    for (const DmrRev &rev : commit.Rows<DmrRev>(TBL_REV)) revs += rev.REchange == 2;
    EXPECT_EQ(revs, 2) << Logs();
    ASSERT_TRUE(WaitFor([&] { return EdgeRows<DmrRev>(TBL_REV).size() == 3; })) << Logs();
    // Nothing of the change stays: no lock, exclusive row or shelf on the
    // commit server, no opened file, pending row or shelf on the edge.
    EXPECT_TRUE(commit.Rows<DmrLocks>(TBL_LOCKS).empty()) << Logs();
    EXPECT_TRUE(commit.Rows<DmrWorking>(TBL_WORKING).empty()) << Logs();
    EXPECT_TRUE(commit.Rows<DmrExcl>(TBL_EXCL).empty()) << Logs();
    EXPECT_TRUE(commit.Rows<DmrWorking>(TBL_WORKINGX).empty()) << Logs();
    EXPECT_TRUE(EdgeRows<DmrWorking>(TBL_WORKING).empty()) << Logs();
    EXPECT_TRUE(EdgeRows<DmrWorking>(TBL_WORKINGX).empty()) << Logs();
    EXPECT_TRUE(EdgeRows<DmrRev>(TBL_REVSH).empty()) << Logs();
    EXPECT_TRUE(EdgeRows<DmrChange>(TBL_CHANGEX).empty()) << Logs();

    edge.proc.Stop();
    commit.proc.Stop();
    // Both servers' tables; the commit server's checkpoint and the journal
    // of the test, rotated by it. (A replica is checkpointed only as the
    // installation's coordinated checkpoint, not by itself.)
    for (InstallationServer *s : {&commit, &edge}) {
        std::string out;
        EXPECT_EQ(Q9(*s, "-xv", &out), 0) << s->id << ": " << out;
    }
    std::string out;
    EXPECT_EQ(Q9(commit, "-jc", &out), 0) << out;
    EXPECT_EQ(Q9(commit, "-jv checkpoint.2 journal.1", &out), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Points, EdgeSubmitCrash,
                         ::testing::Values("edge-submit-locked", "edge-submit-shelved", "edge-submit-answered"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                             std::string name;
                             for (const char *s = p.param; *s; s++)
                                 if (*s != '-') name += *s;
                             return name;
                         });

}   // namespace
