#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "tests/db/bt_helper.h"
#include "tests/db/record_kinds_helper.h"

namespace {

// The table records of a checkpoint text (notes and markers carry times,
// pids and the root).
std::string Records(const StrBuf &text) {
    std::istringstream in(std::string(text.View()));
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("@pv@", 0) == 0) out += line + "\n";
    return out;
}

}   // namespace

// Checkpoint, replay into an empty root, checkpoint again: the same rows
// and equal table checksums; the text holds a table note before each
// table's rows and no header or trailer (the caller writes those), and
// ends with the flush's marker.
TEST(Checkpoint, ReplayIntoEmptyRootRoundTrips) {
    TestTables tt;
    TempDir a, b;
    DbEnv env(tt.list, a.dir.c_str());
    std::mt19937 rng(3);
    {
        DbLockSet ls(&env);
        DbTable *m = ls.GetDb(0, DbLockSet::WRITE);
        DbTable *p = ls.GetDb(1, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        for (int i = 0; i < 3000; i++) {
            MixedRow r;
            r.name.Set(("n@" + std::to_string(rng() % 500) + "\nx").c_str());
            r.num = (int)(rng() % 5);
            r.val.Set(std::string(rng() % 100, 'q').c_str());
            m->Put(&r, &e);
            PlainRow pr;
            pr.key.Set(("//depot/" + std::to_string(rng() % 4000)).c_str());
            pr.val.Set(std::to_string(i).c_str());
            if (i % 7 == 0) p->Delete(&pr, &e);
            else p->Put(&pr, &e);
        }
        ASSERT_FALSE(e.Test());
    }
    Error e;
    DbJournalStrBuf ck1;
    env.Checkpoint(&ck1, 0, &e);
    StrBuf text1;
    ck1.GetText(text1, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(text1.View().substr(0, 36), "@nx@ 25 1 @44@ 3 0 0 0 0 @db.mixed@ ");
    EXPECT_EQ(text1.View().find("@nx@ 0 "), std::string_view::npos);
    EXPECT_EQ(text1.View().find("@nx@ 1 "), std::string_view::npos);
    EXPECT_EQ(text1.View().substr(text1.View().rfind("\n@ex@") + 1, 4), "@ex@");

    DbEnv env2(tt.list, b.dir.c_str());
    DbJournalStrPtr in(text1);
    int64_t applied = 0, scanned = 0;
    env2.Replay(&in, DbEnv::RF_UPFRONT | DbEnv::RF_NEWDB, 500, &applied, &scanned, nullptr, nullptr, &e);
    ASSERT_FALSE(e.Test());
    DbJournalStrBuf ck2;
    env2.Checkpoint(&ck2, DbEnv::CF_SEQUENTIAL, &e);
    StrBuf text2;
    ck2.GetText(text2, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Records(text1), Records(text2));
    EXPECT_GT(applied, 3000);
    for (int t = 0; t < 2; t++) {
        DbTable *x = env.GetTable(t, &e), *y = env2.GetTable(t, &e);
        x->Tree().Refresh(&e);
        y->Tree().Refresh(&e);
        EXPECT_EQ(x->Checksum(), y->Checksum()) << t;
        EXPECT_EQ(x->RowCount(), y->RowCount()) << t;
    }
}

// A checkpoint for an older level writes only the tables of that level,
// in that level's layout.
TEST(Checkpoint, OlderLevelLayouts) {
    TestTables tt;
    // Version 2 (level 40) of the plain layout, and version 1 (level 30)
    // without the value column.
    const DbColumnDecl v2cols[] = {{"PLkey", testkind::Text(), 1}, {"PLval", testkind::Text(), 1}};
    const DbColumnDecl v1cols[] = {{"PLkey", testkind::Text(), 1}};
    DbSchema v2(2, v2cols, 2, 40);
    DbSchema v1(1, v1cols, 1, 30, &v2);
    v2.SetOlder(&v1);
    DbRecordDb key(v2, (int)sizeof(PlainRow), "PLkey");
    DbTableDesc list[3] = {tt.list[0], DbTableDesc{"plain", &key, &v2}, {nullptr, nullptr, nullptr}};
    list[0].levelAdded = 38;   // mixed is newer than level 35
    TempDir dir;
    DbEnv env(list, dir.dir.c_str());
    {
        DbLockSet ls(&env);
        DbTable *p = ls.GetDb(1, DbLockSet::WRITE);
        DbTable *m = ls.GetDb(0, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        PlainRow r;
        r.key.Set("k");
        r.val.Set("v");
        p->Put(&r, &e);
        MixedRow mr;
        mr.name.Set("n");
        m->Put(&mr, &e);
        ASSERT_FALSE(e.Test());
    }
    Error e;
    DbJournalStrBuf ck;
    env.Checkpoint(&ck, 0, &e, 35);
    StrBuf text;
    ck.GetText(text, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Records(text), "@pv@ 1 @db.plain@ @k@ \n");
}
