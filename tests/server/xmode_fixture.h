// Rows of any table put into and read back from a server root, for the
// tests of q9d's "-x" modes.
#pragma once

#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "tests/server/journal_fixture.h"

namespace xmodetest {

using jnltest::JRoot;
using jnltest::Ran;

template <class R>
void Put(const JRoot &root, int table, const std::vector<R> &rows) {
    auto dm = root.Open();
    Error e;
    {
        DbLockSet ls(dm->Env());
        DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
        ASSERT_TRUE(ls.Lock(&e));
        for (const R &r : rows) t->Put(&r, &e);
    }
    dm->JournalFlush(&e);
    ASSERT_FALSE(e.Test());
}

template <class R>
std::vector<R> Rows(const JRoot &root, int table) {
    auto dm = root.Open(false);
    Error e;
    std::vector<R> out;
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    EXPECT_TRUE(ls.Lock(&e));
    R r;
    DbCursor c(t);
    c.Position(nullptr);
    while (c.Next(&r, &e)) out.push_back(r);
    EXPECT_FALSE(e.Test());
    return out;
}

// Count of the lines of a text that begin with a prefix.
inline int Count(const std::string &text, const std::string &prefix) {
    return (int)jnltest::LinesWith(text, prefix).size();
}

inline bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

}   // namespace xmodetest
