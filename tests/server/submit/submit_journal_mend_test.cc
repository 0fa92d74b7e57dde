// The mend after a failed fsync of the journal, through the real q9d with
// its forked workers on a loopback port: the journal's Nth fsync from a
// point of one submit on fails (a preloaded library, fsyncfail_shim.cc),
// for every N the submit makes. While the disk fails, the server stays
// stopped (its mend cannot sync) and no other connection answers with
// the change its submitter was told failed; once the disk answers, the
// server mends the tables back to what the journal holds by itself and
// takes commits again; the change is pending with its files opened (or,
// failed before it was numbered, its files opened in the default change)
// and submits; the tables then equal a replay of the whole journal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "tests/server/journal_fixture.h"

using jnltest::ExpectRowsAsReplayed;
using kit::RunResult;
using kit::ServerProcess;
using kit::TestClient;

namespace {

const char *const Cause = "Input/output error";

bool Has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

bool Submitted(const std::string &told) { return Has(told, "submitted."); }

struct Scene {
    ScratchDir root{"q9sjm"};
    ScratchDir ws{"q9sjmws"};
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
    std::string Run(const std::string &func, const std::vector<std::string> &args) {
        auto cl = Client();
        if (!cl) return "(no connection)";
        RunResult r = cl->Run(func, {}, args);
        return r.AllText() + (r.Released() ? "" : "\n(not released: " + r.Describe() + ")");
    }
    // The journal's fsyncs from now on, failing from the nth on.
    void FailFrom(int n) {
        unlink((marker + ".n").c_str());
        ASSERT_TRUE(WriteFileBytes(marker, std::to_string(n)));
    }
    int FsyncsSince() {
        struct stat st;
        return stat((marker + ".n").c_str(), &st) == 0 ? (int)st.st_size : 0;
    }
    void Heal() {
        unlink(marker.c_str());
        unlink((marker + ".n").c_str());
    }
    // The workspace, a first submitted change and b.txt opened for add.
    void Prepare() {
        auto cl = Client();
        ASSERT_TRUE(cl);
        cl->QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        ASSERT_TRUE(cl->Run("user-client", {}, {"-i"}).Released());
        ws.Write("a.txt", "content of a\n");
        Run("user-add", {"a.txt"});
        ASSERT_TRUE(Has(Run("user-submit", {"-d", "first"}), "Change 1 submitted."));
        ws.Write("b.txt", "content of b\n");
        ASSERT_FALSE(Has(Run("user-add", {"b.txt"}), "error"));
    }
};

// The journal fsyncs one submit of b.txt makes.
int SubmitFsyncs() {
    Scene s;
    if (!s.Start()) return 0;
    s.Prepare();
    s.FailFrom(1000000);
    bool ok = Submitted(s.Run("user-submit", {"-d", "second"}));
    int n = s.FsyncsSince();
    s.srv.Stop();
    return ok ? n : 0;
}

}   // namespace

TEST(SubmitJournalMend, AtEachFsyncOfASubmitTheMendLeavesTheChangeToSubmitAgain) {
    const int fsyncs = SubmitFsyncs();
    ASSERT_GT(fsyncs, 0);
    for (int point = 1; point <= fsyncs; point++) {
        SCOPED_TRACE("journal fsync " + std::to_string(point) + " of " + std::to_string(fsyncs) + " fails");
        Scene s;
        ASSERT_TRUE(s.Start()) << s.srv.Why();
        ASSERT_NO_FATAL_FAILURE(s.Prepare());
        s.FailFrom(point);
        const std::string told = s.Run("user-submit", {"-d", "second"});
        const bool submitted = Submitted(told);
        if (!submitted) { EXPECT_TRUE(Has(told, Cause)) << told; }

        // The disk still fails: the server stays stopped, and no one
        // answers with a change its submitter was told failed.
        const std::string journalWhileStopped = s.root.Read("journal");
        struct Ask {
            const char *func;
            std::vector<std::string> args;
        } asks[] = {{"user-changes", {"-s", "submitted"}}, {"user-files", {"//depot/..."}}};
        for (const Ask &a : asks) {
            std::string out = s.Run(a.func, a.args);
            if (!submitted) {
                EXPECT_FALSE(Has(out, "Change 2 ")) << a.func << ": " << out;
                EXPECT_FALSE(Has(out, "b.txt")) << a.func << ": " << out;
            }
        }
        std::string later = s.Run("user-counter", {"later", "1"});
        EXPECT_TRUE(Has(later, "takes no more commits")) << later;
        EXPECT_EQ(s.root.Read("journal"), journalWhileStopped) << "the journal changed while its disk failed";

        // The disk answers: commits are taken again once the server mended.
        s.Heal();
        std::string counted;
        for (int i = 0; i < 600; i++) {
            counted = s.Run("user-counter", {"later", "2"});
            if (!Has(counted, "takes no more commits") && !Has(counted, Cause)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_FALSE(Has(counted, "takes no more commits")) << counted << "\n" << s.root.Read("log");
        EXPECT_TRUE(Has(s.Run("user-counter", {"later"}), "2")) << "the counter commit after the mend is lost";
        if (submitted) {
            EXPECT_TRUE(Has(s.Run("user-changes", {"-s", "submitted"}), "Change 2 "));
        } else {
            std::string pending = s.Run("user-changes", {"-s", "pending"});
            // The submitter was told which change holds its files again;
            // one that failed before its change was made names none.
            if (Has(pending, "Change 2 ")) {
                EXPECT_TRUE(Has(told, "q9 submit -c 2")) << told;
            } else {
                EXPECT_FALSE(Has(told, "q9 submit -c")) << told;
            }
            EXPECT_FALSE(Has(s.Run("user-changes", {"-s", "submitted"}), "Change 2 "));
            EXPECT_TRUE(Has(s.Run("user-opened", {}), "b.txt")) << "the failed change's files are not opened";
            std::string again =
                Has(pending, "Change 2 ") ? s.Run("user-submit", {"-c", "2"}) : s.Run("user-submit", {"-d", "second"});
            EXPECT_TRUE(Submitted(again)) << again << "\nthe failed one: " << told << "\n" << pending;
            EXPECT_FALSE(Has(again, "Sequence error")) << again;
        }
        EXPECT_TRUE(Has(s.Run("user-files", {"//depot/..."}), "b.txt"));
        EXPECT_TRUE(Has(s.root.Read("log"), "commits are taken again")) << s.root.Read("log");
        s.srv.Stop();
        ExpectRowsAsReplayed(s.root.Dir());
    }
}

// A server stopped while its journal is stopped (the disk still failing,
// so no mend could run): its next start on the root, the disk answering
// again, mends before it takes anything, so the change its submitter was
// told failed is pending again, not submitted, and submits.
TEST(SubmitJournalMend, AServerStoppedWhileStoppedMendsAtItsNextStart) {
    const int fsyncs = SubmitFsyncs();
    ASSERT_GT(fsyncs, 1);
    Scene s;
    ASSERT_TRUE(s.Start()) << s.srv.Why();
    ASSERT_NO_FATAL_FAILURE(s.Prepare());
    s.FailFrom(fsyncs);
    const std::string told = s.Run("user-submit", {"-d", "second"});
    ASSERT_FALSE(Submitted(told)) << told;
    EXPECT_TRUE(Has(told, Cause)) << told;
    s.srv.Stop();
    ASSERT_FALSE(s.srv.Running());

    s.Heal();
    ASSERT_TRUE(s.Start()) << s.srv.Why() << "\n" << s.root.Read("log");
    EXPECT_FALSE(Has(s.Run("user-changes", {"-s", "submitted"}), "Change 2 ")) << "the failed change came back";
    EXPECT_TRUE(Has(s.Run("user-opened", {}), "b.txt")) << "the failed change's files are not opened";
    const std::string again = s.Run("user-submit", {"-c", "2"});
    EXPECT_TRUE(Submitted(again)) << again << "\n" << s.root.Read("log");
    EXPECT_TRUE(Has(s.root.Read("log"), "commits are taken again")) << s.root.Read("log");
    s.srv.Stop();
    ExpectRowsAsReplayed(s.root.Dir());
}
