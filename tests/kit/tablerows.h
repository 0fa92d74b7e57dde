// Rows put into and read from a data manager's tables directly, for the
// set-up and checks of the dm and server tests. Header-only like
// errortext.h: the kit library itself links no layer, and only test
// binaries that link the data manager include this.
#pragma once

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include <string>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "schema/dmrrows.h"

namespace kit {

// Puts one row (of the table's layout) under a write lock; a failure fails
// the test.
inline void PutRawRow(Dm &dm, int table, const void *row) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
    Error e;
    ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
    t->Put(row, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
}

template <class Row>
void PutRow(Dm &dm, int table, const Row &row) {
    static_assert(!std::is_pointer_v<Row>, "pass the row, not its address");
    PutRawRow(dm, table, &row);
}

// Deletes the row with the key of key under a write lock: whether there
// was one. A failure to lock or delete fails the test.
inline bool DeleteRawRow(Dm &dm, int table, const void *key) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
    Error e;
    if (!ls.Lock(&e)) {
        ADD_FAILURE() << ErrorText(e);
        return false;
    }
    const int gone = t->Delete(key, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    return gone == 1;
}

template <class Row>
bool DeleteRow(Dm &dm, int table, const Row &key) {
    static_assert(!std::is_pointer_v<Row>, "pass the row, not its address");
    return DeleteRawRow(dm, table, &key);
}

// Whether the table holds a row with the key of row.
template <class Row>
bool HasRow(Dm &dm, int table, Row row) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    Error e;
    EXPECT_TRUE(ls.Lock(&e)) << ErrorText(e);
    return t->Get(&row, &e) == 1;
}

// Every row of the table in key order.
template <class Row>
std::vector<Row> TableRows(Dm &dm, int table) {
    std::vector<Row> out;
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    Error e;
    EXPECT_TRUE(ls.Lock(&e)) << ErrorText(e);
    if (e.Test()) return out;
    DbCursor cur(t);
    Row r;
    while (cur.Next(&r, &e)) {
        out.push_back(r);
        r = Row();
    }
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    return out;
}

// Every row of a table as a line: the table's name and the row's fields
// as its layout exports them. keep, when given, picks the lines.
template <class Keep>
std::string TableText(Dm &dm, int table, Keep keep) {
    std::string out;
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    Error e;
    EXPECT_TRUE(ls.Lock(&e)) << ErrorText(e);
    if (e.Test()) return out;
    DbArray buf(*t->Layout());
    void *row = buf.New();
    DbCursor cur(t);
    while (cur.Next(row, &e)) {
        StrBuf line;
        t->Layout()->ExportFields(row, line);
        const std::string text(line.Text(), (size_t)line.Length());
        if (keep(text)) out += std::string(t->Name().Text()) + " " + text + "\n";
    }
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    return out;
}
inline std::string TableText(Dm &dm, int table) {
    return TableText(dm, table, [](const std::string &) { return true; });
}

// A workspace's file as db.working holds it (or a shelf's db.workingx,
// whose client is the change; or, as DmrWorkingG, a graph workspace's
// db.workingg): rev is both the revision had and the one worked on. The
// other fields keep the row's defaults, for the caller.
template <class Row = DmrWorking>
Row WorkingRow(StrRef cfile, StrRef dfile, StrRef client, StrRef user, int rev = 0, DmAction action = ActAdd,
               int change = 0) {
    Row w;
    w.WOcfile.Set(cfile);
    w.WOdfile.Set(dfile);
    w.WOclient.Set(client);
    w.WOuser.Set(user);
    w.WOhrev = w.WOwrev = rev;
    w.WOaction = action;
    w.WOchange = change;
    return w;
}

// A file a workspace has, as db.have holds it.
inline DmrHave HaveRow(StrRef cfile, StrRef dfile, int rev, int type = 0) {
    DmrHave h;
    h.HAcfile.Set(cfile);
    h.HAdfile.Set(dfile);
    h.HArev = rev;
    h.HAtype = type;
    return h;
}

// A workspace as its db.domain row holds it: the fields a test names, the
// others left at the row's defaults (empty, 0), so that a row says no
// more than the test means.
struct WorkspaceFields {
    std::string owner = {};
    std::string root = {};
    std::string stream = {};
    std::string host = {};
    std::string serverId = {};
    int32_t options = 0;
    int32_t stamp = 0;   // both the update and the access date
};
inline DmrDomain WorkspaceRow(StrRef name, const WorkspaceFields &f = {}) {
    DmrDomain d;
    d.DOname.Set(name);
    d.DOtype = 'c';
    d.DOowner.Set(f.owner.c_str());
    d.DOmount.Set(f.root.c_str());
    d.DOstream.Set(f.stream.c_str());
    d.DOextra.Set(f.host.c_str());
    d.DOserverid.Set(f.serverId.c_str());
    d.DOoptions = f.options;
    d.DOupdate = d.DOaccess = f.stamp;
    return d;
}

// A depot row (map "<name>/...") and its domain row, as a saved depot form
// leaves them.
inline void PutDepot(Dm &dm, const char *name, int type, const char *suffix = "") {
    DmrDepot d;
    d.DPname.Set(name);
    d.DPtype = type;
    d.DPextra.Set(suffix);
    d.DPmap.Set(name);
    d.DPmap.Append("/...");
    Error e;
    dm.PutDepot(d, &e);
    DmrDomain dom;
    dom.DOname.Set(name);
    dom.DOtype = 'd';
    dm.PutDomain(dom, 1, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
}

}   // namespace kit
