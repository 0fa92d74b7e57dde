// "journals" through q9d: the checkpoint history oldest first, with the
// failed operations' error, the -m, -T and -F options, and super access.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm/upgrade/dmckphist.h"
#include "tests/server/gate_helper.h"

using kit::RunResult;

namespace {

// Each test gets a server of its own with three users of different rights. History writes rows
// straight into the server's root and Run reads them back through a client, so a row has to be
// written before the Run that should list it.
struct Journals : ::testing::Test {
    GateServer s;
    void SetUp() override {
        s.PutUser("boss");
        s.PutUser("op", "", 2);
        s.PutUser("dev");
        s.PutProtections({{"boss", "super", "//..."}, {"op", "list", "//..."}, {"dev", "write", "//..."}});
    }
    // A history row of a scheduled checkpoint started at start.
    void History(int start, const char *failure = nullptr) {
        DmrCkpHist row;
        row.Begin();
        // Set after Begin, so the row keeps the given start whatever Begin stored there.
        row.CKstart = start;
        Error e;
        if (failure) e.Set(E_FAILED, failure);
        // A null error marks a checkpoint that did not fail; the tests expect such a row to come
        // back without "failed" or "errmsg".
        row.SetSchedule(StrRef("scheduled"), failure ? &e : nullptr);
        StrBuf root(s.root.Dir().c_str());
        CkpHistWrite(&root, row);
    }
    RunResult Run(const std::vector<std::string> &args, const char *user = "boss") {
        auto cl = s.Client();
        RunResult r = cl->Run("user-journals", {{"user", user}}, args);
        // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, which a
        // function returning RunResult cannot do.
        EXPECT_TRUE(r.Released()) << r.Describe();
        return r;
    }
};

TEST_F(Journals, NothingOnAFreshRoot) {
    RunResult r = Run({});
    EXPECT_TRUE(r.records.empty()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.Describe();
}

TEST_F(Journals, RowsOldestFirst) {
    // Written out of order, so that neither write order nor its reverse passes for oldest first.
    History(300);
    History(100);
    History(200, "disk full");
    RunResult r = Run({});
    ASSERT_EQ(r.records.size(), 3u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("start"), "100");
    EXPECT_EQ(r.records[1].Value("start"), "200");
    EXPECT_EQ(r.records[1].Value("failed"), "1");
    EXPECT_NE(r.records[1].Value("errmsg").find("disk full"), std::string::npos) << r.Describe();
    for (int i : {0, 2}) {
        EXPECT_EQ(r.records[(size_t)i].Get("failed"), nullptr);
        EXPECT_EQ(r.records[(size_t)i].Get("errmsg"), nullptr);
    }
    // "-m 0" sets no limit. The last case shows that the filter runs before the limit: "start>150"
    // leaves 200 and 300, and "-m 1" keeps 200; limiting first would keep 100 and then filter it
    // away.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> starts;
    } cases[] = {
        {{"-m", "1"}, {"100"}},
        {{"-m", "0"}, {"100", "200", "300"}},
        {{"-F", "failed=1"}, {"200"}},
        {{"-F", "start>150", "-m", "1"}, {"200"}},
    };
    for (const Case &k : cases) {
        r = Run(k.args);
        std::vector<std::string> got;
        for (const auto &t : r.records) got.push_back(t.Value("start"));
        EXPECT_EQ(got, k.starts) << k.args[0] << " " << k.args[1];
    }
    r = Run({"-T", "start"});
    ASSERT_EQ(r.records.size(), 3u);
    EXPECT_EQ(r.records[0].Get("end"), nullptr);
    EXPECT_TRUE(Run({"-T", ""}).HasMessage("The list of fields may not be empty.")) << "empty -T";
}

// The command checks super or operator access, but the gate's operator
// command list does not hold journals: an operator is refused there.
TEST_F(Journals, SuperOnly) {
    // With a row present, and seen by boss, the empty answers below come from the refusal and not
    // from an empty history.
    History(100);
    EXPECT_EQ(Run({}).records.size(), 1u);
    struct Case {
        const char *user, *refusal;
    } cases[] = {
        {"op", "Operator user op may not perform operation user-journals"},
        {"dev", "You don't have permission for this operation."},
    };
    for (const Case &k : cases) {
        RunResult r = Run({}, k.user);
        EXPECT_TRUE(r.records.empty()) << k.user;
        EXPECT_TRUE(r.HasMessage(k.refusal)) << r.Describe();
    }
}

}   // namespace
