// Repairs that move rows to new keys, stopped by a failure after every
// number of changes: no row is ever lost, it is under its old key or its
// new one.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/upgrade/dmrepair.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/dm/dm_helper.h"

namespace {

template <class R>
void PutRows(Dm &dm, int table, const std::vector<R> &rows) {
    Error e;
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
    ASSERT_TRUE(ls.Lock(&e));
    for (const R &r : rows) t->Put(&r, &e);
    ASSERT_FALSE(e.Test());
}

template <class R>
std::vector<R> ReadRows(Dm &dm, int table) {
    Error e;
    std::vector<R> out;
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    EXPECT_TRUE(ls.Lock(&e));
    R r;
    DbCursor c(t);
    c.Position(nullptr);
    while (c.Next(&r, &e)) out.push_back(r);
    return out;
}

}   // namespace

// Counters 3, 4 and 5 of one template: each row's new key is the old key
// of the next one.
TEST(RepairFault, TemplateCountersKeepEveryRow) {
    for (int after = 0; after <= 6; ++after) {
        SCOPED_TRACE(after);
        DmFixture f;
        std::vector<DmrTemplate> rows;
        for (int change : {3, 4, 5}) {
            DmrTemplate t;
            t.TVname.Set("//s/main");
            t.TVchange = change;
            t.TVvfile.Set(("v" + std::to_string(change)).c_str());
            rows.push_back(t);
        }
        PutRows(*f.dm, TBL_TEMPLATE, rows);
        Error e;
        DmRepairFault fault;
        fault.after = after;
        RepairTemplateCounters(f.dm->Env(), &e, &fault);
        EXPECT_EQ(e.Test(), after < 6);
        std::set<std::string> marks;
        for (const DmrTemplate &t : ReadRows<DmrTemplate>(*f.dm, TBL_TEMPLATE)) {
            marks.insert(t.TVvfile.Text());
            // A row is at its old counter or one above.
            int was = atoi(t.TVvfile.Text() + 1);
            EXPECT_TRUE(t.TVchange == was || t.TVchange == was + 1) << t.TVvfile.Text() << " " << t.TVchange;
        }
        EXPECT_EQ(marks, (std::set<std::string>{"v3", "v4", "v5"}));
    }
}

TEST(RepairFault, ClientRenameKeepsEveryRow) {
    for (int after = 0; after <= 8; ++after) {
        SCOPED_TRACE(after);
        DmFixture f;
        PutRows(*f.dm, TBL_DOMAIN, std::vector<DmrDomain>{kit::WorkspaceRow("a/b")});
        std::vector<DmrHave> have(3);
        for (int i = 0; i < 3; ++i) {
            have[i].HAcfile.Set(("//a/b/f" + std::to_string(i)).c_str());
            have[i].HAdfile.Set(("//depot/f" + std::to_string(i)).c_str());
        }
        PutRows(*f.dm, TBL_HAVE, have);
        Error e;
        DmRepairFault fault;
        fault.after = after;
        RepairClientSlashes(f.dm->Env(), 1, &e, &fault);
        EXPECT_EQ(e.Test(), after < 8);
        EXPECT_GE(ReadRows<DmrDomain>(*f.dm, TBL_DOMAIN).size(), 1u);
        std::set<std::string> files;
        for (const DmrHave &h : ReadRows<DmrHave>(*f.dm, TBL_HAVE)) files.insert(h.HAdfile.Text());
        EXPECT_EQ(files.size(), 3u);
    }
}
