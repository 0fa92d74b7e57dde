/*
 * Reads a whole table as text lines, writes raw rows, and holds a table lock through a second data
 * manager. The lock lasts from construction until Release or destruction, whichever comes first.
 */
#include "dm16_helper.h"

#include <gtest/gtest.h>

#include "db/env.h"
#include "db/lockset.h"
#include "kit/tablerows.h"
#include "schema/schemas.h"

std::vector<std::string> DmTableRows(Dm &dm, int table) {
    std::vector<std::string> out;
    Error e;
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    // A failed lock is reported as a test failure, and the empty result then says nothing about
    // the table.
    if (!ls.Lock(&e)) {
        ADD_FAILURE() << "lock failed";
        return out;
    }
    const DbRecord &layout = *t->Layout();
    void *row = layout.NewRecord();
    DbCursor c(t);
    c.Position(nullptr);
    while (c.Next(row, &e)) {
        std::string line;
        for (int i = 0; i < layout.Count(); i++) {
            StrBuf f;
            layout.FieldText(row, i, f);
            if (i) line += " ";
            line += f.Text();
        }
        out.push_back(line);
    }
    layout.FreeRecord(row);
    EXPECT_FALSE(e.Test());
    return out;
}

void DmPutRow(Dm &dm, int table, const void *row) { kit::PutRawRow(dm, table, row); }

struct DmOtherLock::Held {
    explicit Held(DbEnv *env) : ls(env) {}
    DbLockSet ls;
};

DmOtherLock::DmOtherLock(const std::string &root, int table, DbLockMode mode)
    : other(std::make_unique<Dm>(GetTableList(), root.c_str(), nullptr, nullptr)),
      held(std::make_unique<Held>(other->Env())) {
    Error e;
    held->ls.GetDb(table, mode);
    EXPECT_TRUE(held->ls.Lock(&e, 2));
    EXPECT_FALSE(e.Test());
}

DmOtherLock::~DmOtherLock() { Release(); }

void DmOtherLock::Release() {
    // The lock set goes first because it was built on the environment of other. A second call
    // finds both pointers null and does nothing.
    held.reset();
    other.reset();
}
