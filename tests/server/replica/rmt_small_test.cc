// "rmt-Noop" and "rmt-JournalWait" through a real q9d, the test client
// playing the calling server. A noop answers nothing at all: whatever the
// next call gets back is that call's own. A journal wait only ends the
// command; with "forceWait" the end waits for the journal and, to a
// replica, says how far that is.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "kit/testclient.h"
#include "tests/server/form_helper.h"
#include "tests/server/serviceuser_helper.h"

using kit::RunResult;

namespace {

struct RmtSmallTest : FormServer {
    void Configure() override {
        Depot("depot", 0);
        PutServiceUser(root.Dir(), "", "r1", "replica");
    }
};

TEST_F(RmtSmallTest, NoopIsSilentAndJournalWaitReleases) {
    CallAsServer(c, "r1");
    c.ProtocolVars().emplace_back("replica", "44");
    // Proved once on the connection: a noop asks for no proof, which its
    // caller would never answer.
    ASSERT_TRUE(c.Run("rmt-JournalWait", {}).Released());
    struct Case {
        const char *name;
        bool forceWait;
    } cases[] = {{"plain", false}, {"forceWait", true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The noop goes first, unanswered: the wait's transcript is the
        // wait's alone.
        ASSERT_TRUE(c.Send("rmt-Noop", {}));
        WireVars vars;
        if (k.forceWait) vars.emplace_back("forceWait", "");
        RunResult r = c.Run("rmt-JournalWait", vars);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_LT(r.WorstSeverity(), 2) << r.Describe();
        const WireMsg *wait = r.Find("journalWait");
        if (!k.forceWait) {
            EXPECT_EQ(wait, nullptr) << r.Describe();
            continue;
        }
        ASSERT_NE(wait, nullptr) << r.Describe();
        struct stat st;
        ASSERT_EQ(stat(root.Path("journal").c_str(), &st), 0);
        EXPECT_EQ(Val(*wait, "pos"), "0/" + std::to_string(st.st_size) + "\n") << r.Describe();
    }
    // Nothing of the noops is left over for a later call either.
    RunResult rows = c.Run("rmt-DbPipe", {{"table", "db.depot"}, {"keyVal", "@depot@"}, {"confirm", "dmr-DbPipe"}});
    ASSERT_TRUE(rows.Released()) << rows.Describe();
    EXPECT_EQ(rows.Count("dmr-DbPipe"), 1) << rows.Describe();
}

}   // namespace
