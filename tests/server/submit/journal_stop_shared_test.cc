// A failed journal fsync stops every process that writes the root's
// journal, not only the ones forked from the process that met it: one-shot
// servers ("q9d -i", one process per connection) and a daemon beside them
// share the stop through the journal directory's shared state; a daemon
// mends it, and so does a one-shot server at its start once the disk
// answers. fsync of the file "journal" fails only in the processes a
// preloaded library makes it (tests/server/submit/fsyncfail_shim.cc)
// while a marker file exists: the marker is the failing disk, and every
// one-shot server of a test that means the disk to fail for all has it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "tests/server/journal_fixture.h"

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
        return kit::PreloadEnv("libq9_fsyncfail.so", "Q9_TEST_FSYNC_FAIL=" + marker);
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

// Makes the root's first change and opens b.txt for the second, through
// the connection that will fail.
void Prepare(Root &r, TestClient &failing) {
    failing.QueueForm("Client: t-ws\nRoot: " + r.ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
    ASSERT_TRUE(failing.Run("user-client", {}, {"-i"}).Released());
    r.ws.Write("a.txt", "content of a\n");
    Say(failing, "user-add", {"a.txt"});
    ASSERT_TRUE(Has(Say(failing, "user-submit", {"-d", "first"}), "Change 1 submitted."));
    r.ws.Write("b.txt", "content of b\n");
    ASSERT_FALSE(Has(Say(failing, "user-add", {"b.txt"}), "error"));
}

// Submits the second change while fsync fails; the submitter is told why.
// The disk answers again after it unless told to go on failing.
void FailSecond(Root &r, TestClient &failing, bool heal = true) {
    ASSERT_TRUE(WriteFileBytes(r.marker, ""));
    std::string told = Say(failing, "user-submit", {"-d", "second"});
    EXPECT_FALSE(Has(told, "submitted.")) << told;
    EXPECT_TRUE(Has(told, Cause)) << told;
    if (heal) unlink(r.marker.c_str());
}

int Count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The failure and the mend at one-shot servers' starts; afresh: every
// process of the root leaves before the failing one starts.
void OneShotMend(bool afresh) {
    Root r;
    auto failing = r.Connect(false, true);
    ASSERT_TRUE(failing);
    Prepare(r, *failing);
    if (afresh) {
        failing->Hangup();
        failing->WaitChild();
        failing = r.Connect(false, true);
        ASSERT_TRUE(failing);
    }
    auto other = r.Connect(false, true);
    ASSERT_TRUE(other);
    // Both have started (and synced what they sync at the start) before
    // the disk fails.
    for (TestClient *c : {failing.get(), other.get()}) ASSERT_TRUE(Has(Say(*c, "user-changes", {}), "Change 1"));
    FailSecond(r, *failing);
    ASSERT_TRUE(Has(r.root.Read("journal"), "@second")) << "the failed commit's text should be in the journal";

    std::unique_ptr<TestClient> starting[2];
    std::string counted[2];
    {
        std::thread both[2];
        for (int i = 0; i < 2; i++)
            both[i] = std::thread([&, i] {
                starting[i] = r.Connect(false, true);
                if (starting[i]) counted[i] = Say(*starting[i], "user-counter", {"later" + std::to_string(i), "1"});
            });
        for (std::thread &t : both) t.join();
    }
    std::string log = r.root.Read("log");
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(starting[i]);
        EXPECT_FALSE(Has(counted[i], "takes no more commits")) << counted[i] << "\n" << log;
        EXPECT_FALSE(Has(counted[i], Cause)) << counted[i];
    }
    EXPECT_EQ(Count(log, "commits are taken again"), 1) << log;
    EXPECT_FALSE(Has(r.root.Read("journal"), "@second")) << "the text that never became durable is still there";

    TestClient &cl = *starting[0];
    EXPECT_FALSE(Has(Say(cl, "user-changes", {"-s", "submitted"}), "Change 2 ")) << "the failed change came back";
    EXPECT_FALSE(Has(Say(cl, "user-files", {"//depot/..."}), "b.txt"));
    EXPECT_TRUE(Has(Say(cl, "user-opened", {}), "b.txt")) << "the failed change's file is not opened";
    std::string pending = Say(cl, "user-changes", {"-s", "pending"});
    std::string again =
        Has(pending, "Change 2 ") ? Say(cl, "user-submit", {"-c", "2"}) : Say(cl, "user-submit", {"-d", "second"});
    EXPECT_TRUE(Has(again, "submitted.")) << again << "\n" << pending;
    EXPECT_FALSE(Has(again, "Sequence error")) << again;
    std::string out = Say(*other, "user-counter", {"later2", "1"});
    EXPECT_FALSE(Has(out, "takes no more commits")) << out;
    EXPECT_TRUE(Has(Say(*other, "user-files", {"//depot/..."}), "b.txt"));

    for (auto *c : {failing.get(), other.get(), starting[0].get(), starting[1].get()}) {
        c->Hangup();
        c->WaitChild();
    }
    std::string journal = r.root.Read("journal");
    EXPECT_TRUE(Has(journal, "@later0@") && Has(journal, "@later1@") && Has(journal, "@later2@")) << journal;
    jnltest::ExpectRowsAsReplayed(r.root.Dir());
}

}   // namespace

// Two one-shot servers, both connected when one's fsync fails, the disk
// failing on: the other answers nothing of the failed change (a read of it
// fails with the cause), its later commits fail with "takes no more
// commits" and the cause; a one-shot server started meanwhile cannot mend
// (its sync fails too) and refuses commits the same way; the journal
// takes nothing more from any.
TEST(JournalStopShared, AFailedFsyncStopsAnotherOneShotServer) {
    Root r;
    auto failing = r.Connect(false, true);
    ASSERT_TRUE(failing);
    Prepare(r, *failing);
    // The other is up and has the journal open before the failure.
    auto other = r.Connect(false, true);
    ASSERT_TRUE(other);
    std::string seen = Say(*other, "user-changes", {});
    ASSERT_TRUE(Has(seen, "Change 1")) << seen;
    FailSecond(r, *failing, false);

    std::string before = r.root.Read("journal");
    EXPECT_TRUE(Has(before, "@second")) << "the failed commit's text should be in the journal";
    // Later commits, on the connection it had open and on a new one, fail
    // with the cause.
    for (bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "a commit on a new connection" : "a commit on the open connection");
        std::unique_ptr<TestClient> made = fresh ? r.Connect(false, true) : nullptr;
        ASSERT_TRUE(!fresh || made);
        std::string out = Say(fresh ? *made : *other, "user-counter", {"later", "1"});
        EXPECT_TRUE(Has(out, "takes no more commits")) << out;
        EXPECT_TRUE(Has(out, Cause)) << out;
    }
    // Readers: none shows the change; one that read it fails with the cause.
    struct Ask {
        const char *func;
        std::vector<std::string> args;
    } asks[] = {{"user-changes", {}}, {"user-describe", {"-s", "2"}}, {"user-files", {"//depot/..."}}};
    int failed = 0;
    for (const Ask &a : asks) {
        SCOPED_TRACE(a.func);
        auto reader = r.Connect(false, true);
        ASSERT_TRUE(reader);
        std::string out = Say(*reader, a.func, a.args);
        EXPECT_FALSE(Has(out, "Change 2")) << out;
        EXPECT_FALSE(Has(out, "b.txt")) << out;
        failed += Has(out, Cause);
    }
    EXPECT_GT(failed, 0) << "no reader met the commit that failed";
    EXPECT_EQ(r.root.Read("journal"), before);
    EXPECT_FALSE(Has(r.root.Read("log"), "commits are taken again")) << r.root.Read("log");
    // The disk answers: the next one-shot server mends (and the stop, kept
    // past every process, goes with it).
    unlink(r.marker.c_str());
    auto healed = r.Connect(false, true);
    ASSERT_TRUE(healed);
    std::string out = Say(*healed, "user-counter", {"later", "1"});
    EXPECT_FALSE(Has(out, "takes no more commits")) << out;
}

// A root served only by one-shot servers mends by itself: once the disk
// answers, the next ones to start (two at once here) mend before they
// serve, one of them only; the failed change is pending with its file
// opened and submits, the connections open through the failure commit
// again, and the tables equal a replay of the journal. Also when the
// failing server is the first since every process of the root had left
// (the shared state, made afresh, knows nothing durable until a sync).
TEST(JournalStopShared, OneShotServersMendAtTheirStartOnceTheDiskAnswers) {
    for (bool afresh : {false, true}) {
        SCOPED_TRACE(afresh ? "the failing server started after every process had left" : "one server throughout");
        OneShotMend(afresh);
    }
}

// Beside a daemon, which mends a stopped journal in place: the failure
// met by a one-shot server (not forked from it) reaches the daemon, which
// cuts the failed commit's text from the journal and takes commits again;
// the same when its own worker fails beside a one-shot server. No one ever
// shows the change submitted, and the other side's later commit goes in.
TEST(JournalStopShared, ADaemonMendsAFailureMetBesideIt) {
    struct Case {
        const char *name;
        bool failingIsDaemon;
    } cases[] = {{"a one-shot server fails", false}, {"the daemon's worker fails", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Root r;
        ASSERT_TRUE(r.StartDaemon(c.failingIsDaemon)) << r.daemon.Why();
        auto failing = r.Connect(c.failingIsDaemon, true);
        ASSERT_TRUE(failing);
        Prepare(r, *failing);
        auto other = r.Connect(!c.failingIsDaemon, false);
        ASSERT_TRUE(other);
        FailSecond(r, *failing);
        // The mend cuts the text that never became durable.
        bool mended = false;
        for (int i = 0; i < 600 && !mended; i++) {
            mended = !Has(r.root.Read("journal"), "@second");
            if (!mended) usleep(100 * 1000);
        }
        ASSERT_TRUE(mended) << "the daemon never mended the failure\n" << r.daemon.Output();
        for (bool fresh : {false, true}) {
            SCOPED_TRACE(fresh ? "on a new connection" : "on the open connection");
            std::unique_ptr<TestClient> made = fresh ? r.Connect(!c.failingIsDaemon, false) : nullptr;
            ASSERT_TRUE(!fresh || made);
            TestClient &cl = fresh ? *made : *other;
            std::string changes = Say(cl, "user-changes", {});
            EXPECT_TRUE(Has(changes, "Change 1")) << changes;
            for (size_t at = changes.find("Change 2"); at != std::string::npos; at = changes.find("Change 2", at + 1))
                EXPECT_NE(changes.substr(at, changes.find('\n', at) - at).find("*pending*"), std::string::npos)
                    << changes;
            std::string files = Say(cl, "user-files", {"//depot/..."});
            EXPECT_FALSE(Has(files, "b.txt")) << files;
            std::string out = Say(cl, "user-counter", {fresh ? "later2" : "later1", "1"});
            EXPECT_FALSE(Has(out, "takes no more commits")) << out;
            EXPECT_FALSE(Has(out, Cause)) << out;
        }
        std::string journal = r.root.Read("journal");
        EXPECT_TRUE(Has(journal, "@later1@") && Has(journal, "@later2@")) << journal;
    }
}
