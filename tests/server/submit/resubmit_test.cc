// Submit on a personal server that rewrites history: while a change that
// was unsubmitted waits to be resubmitted, submit -c is refused; a server
// without the personal service submits as usual.
#include <gtest/gtest.h>

#include <string>

#include "kit/scratch.h"
#include "tests/server/shelf_helper.h"

using kit::RunResult;

namespace {

template <bool Personal>
struct WaitingServer : ShelfRows<OpenTest> {
    void Configure() override {
        Config("any", "server.allowrewrite", "1");
        if (Personal) ServeAs("p1", "local");
    }
    void Good(const RunResult &r) { EXPECT_TRUE(r.Released() && r.WorstSeverity() < 3) << r.Describe(); }
    void Submit(const char *file, const char *content, bool add) {
        if (!add) Good(c.Run("user-edit", {}, {file}));
        ws.Write(file, content);
        if (add) Good(c.Run("user-add", {}, {file}));
        Good(c.Run("user-submit", {}, {"-d", "work"}));
    }
    // a.txt submitted twice and #2 unsubmitted; then b.txt added in a new
    // pending change, submitted with -c.
    RunResult SubmitWhileWaiting() {
        Submit("a.txt", "one\n", true);
        Submit("a.txt", "two\n", false);
        RunResult u = c.Run("user-unsubmit", {}, {"//depot/a.txt#2"});
        EXPECT_TRUE(u.HasMessage("Change 2 unsubmitted and shelved.")) << u.AllText();
        const int n = NewChange();
        ws.Write("b.txt", "b\n");
        Good(c.Run("user-add", {}, {"-c", std::to_string(n), "b.txt"}));
        return c.Run("user-submit", {}, {"-c", std::to_string(n)});
    }
};

using PersonalServer = WaitingServer<true>;
using SharedServer = WaitingServer<false>;

TEST_F(PersonalServer, SubmitRefusedWhileUnsubmittedChangesWait) {
    RunResult r = SubmitWhileWaiting();
    EXPECT_TRUE(
        r.HasMessage("After resolving merge conflicts, run resubmit with the '-R' flag to resume the "
                     "resubmit process."))
        << r.AllText();
    EXPECT_TRUE(
        r.HasMessage("Submit is not allowed with unsubmitted changes pending. Use the resubmit command to "
                     "resolve merge conflicts and resubmit or delete all unsubmitted changes prior to "
                     "initiating a submit operation."))
        << r.AllText();
    EXPECT_EQ(Rows<DmrRev>(TBL_REV).size(), 1u);
}

TEST_F(SharedServer, SubmitGoesOnWhileUnsubmittedChangesWait) {
    RunResult r = SubmitWhileWaiting();
    EXPECT_TRUE(r.HasMessage("Change 3 submitted.") || r.HasMessage("Change 4 submitted.")) << r.AllText();
    EXPECT_EQ(Rows<DmrRev>(TBL_REV).size(), 2u);
}

}   // namespace
