#include <gtest/gtest.h>

#include "db/env.h"
#include "db/lockset.h"
#include "tests/db/bt_helper.h"

// A writer killed with SIGKILL at random points: the next open finds the
// tables whole, every released change in them, and the journal holding
// every change they hold (a few rounds here; many in the slow suite).
TEST(Env, KillNineDuringHeavyWork) { KillNineRounds(4, 1234); }

// Table lookup by name, obsolete tables, per-client files.
TEST(Env, TableIndexAndPerClientFiles) {
    TestTables tt;
    DbTableDesc list[4] = {tt.list[0], tt.list[1], DbTableDesc{"old", &tt.plainKey, &tt.plain}, {nullptr, nullptr, nullptr}};
    list[2].levelRemoved = 5;
    list[1].flags = DbTableDesc::PerClient;
    TempDir dir;
    DbEnv env(list, dir.dir.c_str());
    Error e;
    EXPECT_EQ(env.TableIndex(StrRef("db.plain"), &e), 1);
    EXPECT_EQ(env.TableIndex(StrRef("mixed"), &e), 0);
    EXPECT_EQ(env.CurrentTableIndex(StrRef("old"), &e), -1);
    EXPECT_TRUE(e.CheckId(MsgDbEnv::ObsoleteTable));
    e.Clear();
    EXPECT_EQ(env.TableIndex(StrRef("db.nosuch"), &e), -1);
    StrBuf msg;
    e.Fmt(msg, Error::EF_PLAIN);
    EXPECT_EQ(std::string(msg.View()), "Table db.nosuch not known.");
    e.Clear();
    // The removed table is never created.
    EXPECT_FALSE(env.GetTable(2, &e)->IsOpen());
    // A per-client table lives at the client path, directories made.
    env.SetClientPath(StrRef(dir.Path("clients/ab/c1.db").c_str()));
    DbLockSet ls(&env);
    DbTable *t = ls.GetDb(1, DbLockSet::WRITE);
    ASSERT_TRUE(ls.Lock(&e));
    PlainRow r;
    r.key.Set("k");
    t->Put(&r, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(access(dir.Path("clients/ab/c1.db").c_str(), F_OK), 0);
}
