// Checkpoints of a replica: refused unless coordinated; a coordinated one
// takes the journal counter as it is. The engine is called in-process, as
// the replica's checkpoint scheduling calls it, in the root as its
// working directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "server/frame/serversettings.h"
#include "server/journal/jnlengine.h"
#include "support/options.h"
#include "tests/server/journal_fixture.h"

using namespace jnltest;

namespace {

// Runs the engine in the root's directory and comes back.
int Engine(const JRoot &r, ServerSettings *s, const char *mode, int coordinated, int *rotated, Error *e) {
    char here[4096];
    if (!getcwd(here, sizeof here) || chdir(r.Dir().c_str())) return -1;
    Options opts;
    StrBuf journal("journal"), root(r.Dir().c_str());
    int status =
        RunJournalOperation(&journal, s, StrRef(mode), &opts, root, 0, nullptr, coordinated, rotated, 1, nullptr, e);
    if (chdir(here)) return -1;
    return status;
}

}   // namespace

TEST(CheckpointReplica, OnlyCoordinatedAndAtTheCounterAsItIs) {
    JRoot r;
    r.SetCounter("journal", "7");
    r.PutRevs({"//depot/a"});
    ServerSettings s;
    Error e;
    s.Set("db.replication", "readonly", &e);
    ASSERT_FALSE(e.Test());
    ASSERT_NE(s.GetReplicaFlags(), 0);
    for (const char *mode : {"c", "j"}) {
        Error fe;
        int rotated = 9;
        EXPECT_EQ(Engine(r, &s, mode, 0, &rotated, &fe), 1);
        StrBuf msg;
        fe.Fmt(msg, Error::EF_PLAIN);
        EXPECT_NE(std::string(msg.Text()).find("A replica may not be checkpointed directly"), std::string::npos)
            << msg.Text();
        EXPECT_EQ(rotated, 0);
    }
    EXPECT_FALSE(r.Exists("checkpoint.8"));
    EXPECT_EQ(r.Counter("journal"), "7");

    int rotated = 0;
    EXPECT_EQ(Engine(r, &s, "c", 1, &rotated, &e), 0);
    StrBuf msg;
    e.Fmt(msg, Error::EF_PLAIN);
    ASSERT_FALSE(e.Test()) << msg.Text();
    EXPECT_EQ(rotated, 1);
    EXPECT_TRUE(r.Exists("checkpoint.7"));
    EXPECT_TRUE(r.Exists("checkpoint.7.md5"));
    EXPECT_TRUE(r.Exists("journal.6"));
    EXPECT_EQ(r.Counter("journal"), "7");
    // A coordinated checkpoint does not set the last checkpoint action.
    EXPECT_EQ(r.Counter("lastCheckpointAction"), "0");
}
