// Fixtures of the upgrade tests: journal text replayed into a data
// manager's tables (the records may use any older layout the schema
// knows), and rows read back as the plain text of chosen columns.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "schema/schemas.h"

// Applies journal text (one record a line) to the tables of dm.
inline void UpgradeReplay(Dm &dm, const std::string &text) {
    StrBuf t(text.c_str());
    DbJournalStrPtr in(t);
    Error e;
    int64_t applied = 0;
    dm.Env()->Replay(&in, 0, 1000, &applied, nullptr, nullptr, nullptr, &e);
    StrBuf msg;
    e.Fmt(msg, Error::EF_PLAIN);
    ASSERT_FALSE(e.Test()) << msg.Text() << "\n" << text;
}

// Every row of a table in key order, one line each: the listed columns'
// plain text joined by blanks.
inline std::string UpgradeRows(Dm &dm, int table, const std::string &columns) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    Error e;
    if (!ls.Lock(&e)) return "lock failed";
    const DbSchema *layout = t->Layout();
    std::istringstream words(columns);
    std::string w;
    std::vector<int> fields;
    while (words >> w) fields.push_back(layout->FindField(w.c_str()));
    void *row = layout->NewRecord();
    DbCursor c(t);
    std::string out;
    while (c.Next(row, &e)) {
        if (!out.empty()) out += "\n";
        for (size_t i = 0; i < fields.size(); ++i) {
            StrBuf v;
            layout->FieldText(row, fields[i], v);
            if (i) out += " ";
            out += v.Text();
        }
    }
    layout->FreeRecord(row);
    return e.Test() ? "read failed" : out;
}

// The table's name ("rev") to its number.
inline int UpgradeTable(Dm &dm, const char *name) {
    Error e;
    return dm.Env()->TableIndex(StrRef(name), &e);
}

// A retired table's file exists only when an old server made it; the
// fixtures make it so that replay can fill it.
inline void UpgradeMakeRetiredTable(const std::string &root, int table) {
    const DbTableDesc &d = GetTableList()[table];
    std::string path = root + "/db." + d.name;
    DbTable t(path.c_str(), d.key, d.layout);
    Error e;
    t.Open(0, &e);
    ASSERT_FALSE(e.Test());
}
