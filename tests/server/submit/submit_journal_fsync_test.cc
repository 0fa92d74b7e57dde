// A submit whose journal text is written but whose fsync fails (the disk
// reports an I/O error), through the real q9d with its forked workers on a
// loopback port and fsync failing only where a preloaded library makes it
// (tests/server/submit/fsyncfail_shim.cc). The submitter is told it failed
// and why; no other connection answers with the change, though the
// tables hold it; every later commit of every connection fails with the
// cause; and what the server still answers is what was durable before
// (a reader of what was not fails with the cause), while the disk fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"

using kit::RunResult;
using kit::ServerProcess;
using kit::TestClient;

namespace {

const char *const Cause = "Input/output error";

bool Has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

struct Scene {
    ScratchDir root{"q9sjf"};
    ScratchDir ws{"q9sjfws"};
    std::string marker = root.Path("fail-fsync");
    ServerProcess srv;

    bool Start() {
        std::vector<std::string> env = kit::PreloadEnv("libq9_fsyncfail.so", "Q9_TEST_FSYNC_FAIL=" + marker);
        return srv.Start(root.Dir(), {"-L", "log", "-J", "journal"}, env);
    }
    std::unique_ptr<TestClient> Client() {
        auto cl = std::make_unique<TestClient>();
        if (!cl->Connect(srv.Port())) return nullptr;
        cl->SetWorkspace(ws.Dir());
        cl->SetVar("client", "t-ws");
        return cl;
    }
    static std::string Run(TestClient &cl, const std::string &func, const std::vector<std::string> &args) {
        RunResult r = cl.Run(func, {}, args);
        return r.AllText() + (r.Released() ? "" : "\n(not released: " + r.Describe() + ")");
    }
};

}   // namespace

TEST(SubmitJournalFsync, AChangeWhoseFsyncFailedIsAnsweredByNoOne) {
    Scene s;
    ASSERT_TRUE(s.Start()) << s.srv.Why();
    {
        auto cl = s.Client();
        ASSERT_TRUE(cl);
        cl->QueueForm("Client: t-ws\nRoot: " + s.ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        ASSERT_TRUE(cl->Run("user-client", {}, {"-i"}).Released());
        s.ws.Write("a.txt", "content of a\n");
        Scene::Run(*cl, "user-add", {"a.txt"});
        ASSERT_TRUE(Has(Scene::Run(*cl, "user-submit", {"-d", "first"}), "Change 1 submitted."));
        s.ws.Write("b.txt", "content of b\n");
        ASSERT_FALSE(Has(Scene::Run(*cl, "user-add", {"b.txt"}), "error"));
    }
    // The disk fails the journal's write-back during the submit's commit.
    ASSERT_TRUE(WriteFileBytes(s.marker, ""));
    {
        auto cl = s.Client();
        ASSERT_TRUE(cl);
        std::string told = Scene::Run(*cl, "user-submit", {"-d", "second"});
        EXPECT_FALSE(Has(told, "submitted.")) << told;
        EXPECT_TRUE(Has(told, Cause)) << told;
    }
    // The disk keeps failing: the server cannot mend its tables yet (the
    // mend needs a sync of the journal), so it stays stopped throughout.
    // What it does once the disk answers: submit_journal_mend_test.cc.
    struct Ask {
        const char *func;
        std::vector<std::string> args;
    } asks[] = {{"user-changes", {}}, {"user-describe", {"-s", "2"}}, {"user-files", {"//depot/..."}}};
    // Each answers what was durable before, or fails with the cause where
    // it read what was not (the tables hold the change's first steps).
    int failed = 0;
    for (const Ask &a : asks) {
        SCOPED_TRACE(a.func);
        auto other = s.Client();
        ASSERT_TRUE(other);
        std::string out = Scene::Run(*other, a.func, a.args);
        EXPECT_FALSE(Has(out, "Change 2")) << out;
        EXPECT_FALSE(Has(out, "b.txt")) << out;
        failed += Has(out, Cause);
    }
    EXPECT_GT(failed, 0) << "no reader met the commit that failed";
    // Later commits fail with the cause, and the journal grows no more.
    std::string before = s.root.Read("journal");
    {
        auto other = s.Client();
        ASSERT_TRUE(other);
        std::string out = Scene::Run(*other, "user-counter", {"later", "1"});
        EXPECT_TRUE(Has(out, "takes no more commits")) << out;
        EXPECT_TRUE(Has(out, Cause)) << out;
    }
    EXPECT_EQ(s.root.Read("journal"), before);
    EXPECT_TRUE(Has(before, "@second")) << "the failed commit's text should be in the journal";
    s.srv.Stop();
}
