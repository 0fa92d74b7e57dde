// A failed journal fsync stops every process that writes the root's
// journal, not only the ones forked from the process that met it: one-shot
// servers ("q9d -i", one process per connection) and a daemon beside them
// share the stop through the journal directory's shared state. fsync of
// the file "journal" fails only in the process a preloaded library makes it
// (tests/server/submit/fsyncfail_shim.cc) while a marker file exists.
#include <gtest/gtest.h>
#include <stdlib.h>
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

std::string Say(TestClient &cl, const std::string &func, const std::vector<std::string> &args) {
    RunResult r = cl.Run(func, {}, args);
    return r.AllText() + (r.Released() ? "" : "\n(not released: " + r.Describe() + ")");
}

// One root; each side is a one-shot server or a connection to the daemon.
struct Root {
    ScratchDir root{"q9jss"};
    ScratchDir ws{"q9jssws"};
    std::string marker = root.Path("fail-fsync");
    ServerProcess daemon;

    std::vector<std::string> Args() const { return {"-L", root.Path("log"), "-J", "journal"}; }
    std::vector<std::string> FailingEnv() const {
        std::vector<std::string> env = {"LD_PRELOAD=" Q9_BINARY_DIR "/tests/libq9_fsyncfail.so",
                                        "Q9_TEST_FSYNC_FAIL=" + marker};
#if defined(__SANITIZE_ADDRESS__)
        // The shim comes before the sanitizer's runtime, which is told the
        // order is meant.
        const char *asan = getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                      "verify_asan_link_order=0");
#endif
        return env;
    }
    bool StartDaemon(bool failing) {
        return daemon.Start(root.Dir(), Args(), failing ? FailingEnv() : std::vector<std::string>{});
    }
    // A connection: to the daemon when asked, else to a one-shot server of
    // its own (which lives as long as the connection).
    std::unique_ptr<TestClient> Connect(bool toDaemon, bool failing) {
        auto cl = std::make_unique<TestClient>();
        bool ok = toDaemon ? cl->Connect(daemon.Port())
                           : cl->SpawnServer(root.Dir(), Args(), failing ? FailingEnv() : std::vector<std::string>{},
                                             root.Path("stderr"));
        if (!ok) return nullptr;
        cl->SetWorkspace(ws.Dir());
        cl->SetVar("client", "t-ws");
        return cl;
    }
};

struct Case {
    const char *name;
    bool failingIsDaemon, otherIsDaemon;
};

}   // namespace

// The process whose fsync fails and another one not forked from it, both
// connected when it fails: the submitter is told the cause; the other
// answers nothing of the failed change (a read of it fails with the
// cause), its later commit fails with "takes no more commits" and the
// cause, and the journal takes nothing more from either.
TEST(JournalStopShared, AFailedFsyncStopsProcessesNotForkedFromOneServer) {
    const Case cases[] = {
        {"two one-shot servers", false, false},
        {"a one-shot server fails beside a daemon", false, true},
        {"a daemon's worker fails beside a one-shot server", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Root r;
        if (c.failingIsDaemon || c.otherIsDaemon) { ASSERT_TRUE(r.StartDaemon(c.failingIsDaemon)) << r.daemon.Why(); }
        auto failing = r.Connect(c.failingIsDaemon, true);
        ASSERT_TRUE(failing);
        failing->QueueForm("Client: t-ws\nRoot: " + r.ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        ASSERT_TRUE(failing->Run("user-client", {}, {"-i"}).Released());
        r.ws.Write("a.txt", "content of a\n");
        Say(*failing, "user-add", {"a.txt"});
        ASSERT_TRUE(Has(Say(*failing, "user-submit", {"-d", "first"}), "Change 1 submitted."));
        r.ws.Write("b.txt", "content of b\n");
        ASSERT_FALSE(Has(Say(*failing, "user-add", {"b.txt"}), "error"));
        // The other side is up and has the journal open before the failure.
        auto other = r.Connect(c.otherIsDaemon, false);
        ASSERT_TRUE(other);
        std::string seen = Say(*other, "user-changes", {});
        ASSERT_TRUE(Has(seen, "Change 1")) << seen;

        ASSERT_TRUE(WriteFileBytes(r.marker, ""));
        std::string told = Say(*failing, "user-submit", {"-d", "second"});
        EXPECT_FALSE(Has(told, "submitted.")) << told;
        EXPECT_TRUE(Has(told, Cause)) << told;
        unlink(r.marker.c_str());

        std::string before = r.root.Read("journal");
        EXPECT_TRUE(Has(before, "@second")) << "the failed commit's text should be in the journal";
        // The other side's later commits, on the connection it had open and
        // on a new one, fail with the cause.
        for (bool fresh : {false, true}) {
            SCOPED_TRACE(fresh ? "a commit on a new connection" : "a commit on the open connection");
            std::unique_ptr<TestClient> made = fresh ? r.Connect(c.otherIsDaemon, false) : nullptr;
            ASSERT_TRUE(!fresh || made);
            std::string out = Say(fresh ? *made : *other, "user-counter", {"later", "1"});
            EXPECT_TRUE(Has(out, "takes no more commits")) << out;
            EXPECT_TRUE(Has(out, Cause)) << out;
        }
        // Readers there: none shows the change; one that read it fails with
        // the cause.
        struct Ask {
            const char *func;
            std::vector<std::string> args;
        } asks[] = {{"user-changes", {}}, {"user-describe", {"-s", "2"}}, {"user-files", {"//depot/..."}}};
        int failed = 0;
        for (const Ask &a : asks) {
            SCOPED_TRACE(a.func);
            auto reader = r.Connect(c.otherIsDaemon, false);
            ASSERT_TRUE(reader);
            std::string out = Say(*reader, a.func, a.args);
            EXPECT_FALSE(Has(out, "Change 2")) << out;
            EXPECT_FALSE(Has(out, "b.txt")) << out;
            failed += Has(out, Cause);
        }
        EXPECT_GT(failed, 0) << "no reader met the commit that failed";
        EXPECT_EQ(r.root.Read("journal"), before);
    }
}
