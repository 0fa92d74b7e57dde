// Commits through the live journal leave the table files unsynced (the
// journal alone makes them durable); a clean stop of the real q9d syncs
// them, so that a restart after the system's needs nothing of the journal.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "tests/server/journal_fixture.h"

using namespace jnltest;

namespace {

// The tables whose files show commits not yet synced.
std::string UnsyncedTables(const JRoot &root) {
    auto dm = root.Open(false);
    DbLockSet ls(dm->Env());
    Error e;
    ls.LockAll(DbLockSet::READ, &e);
    EXPECT_FALSE(e.Test());
    std::string names;
    for (int t = 0; t < dm->Env()->Count(); t++) {
        DbTable *tab = dm->Env()->OpenedTable(t);
        if (tab && tab->IsOpen() && tab->Tree().Unsynced()) names += std::string(tab->Name().View()) + " ";
    }
    return names;
}

}   // namespace

TEST(StopSync, CleanStopSyncsEveryTable) {
    JRoot root("q9stopsync");
    kit::ServerProcess srv;
    ASSERT_TRUE(srv.Start(root.Dir(), {"-J", "journal", "-L", "log"})) << srv.Why();
    auto run = [&](const char *cmd, std::vector<std::string> args) {
        kit::TestClient c;
        if (!c.Connect(srv.Port())) return std::string("(no connection)");
        kit::RunResult r = c.Run(cmd, {}, args);
        c.End();
        return r.Released() ? r.AllText() : "(not released: " + r.Describe() + ")";
    };
    for (const char *value : {"1", "2", "3"})
        EXPECT_EQ(run("user-counter", {"stopsync", value}), "Counter stopsync set.");
    EXPECT_NE(UnsyncedTables(root).find("db.counters"), std::string::npos) << "commits were to leave it unsynced";
    EXPECT_EQ(run("user-admin", {"stop"}), "");
    int st = srv.Stop(0, 10000);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(UnsyncedTables(root), "");
    EXPECT_EQ(root.Counter("stopsync"), "3");
}
