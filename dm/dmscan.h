// Helpers of the data-manager operations: the rows of a table under one
// leading key value or key prefix, and the "clientEntity" server lock held
// for a scope.
#pragma once

#include <vector>

#include "db/table.h"
#include "dm/dmservices.h"
#include "support/error.h"
#include "support/strbuf.h"

class ViewMap;

// The longest key prefix every row the limit map admits on its client side
// must begin with: the common fixed part of its including lines, never
// shorter than the workspace's own prefix. Scanning from it, instead of
// from the whole workspace, keeps one argument's work independent of how
// many files the workspace has.
void DmClientScanPrefix(const ViewMap &limit, const StrPtr &clientPrefix, StrBuf &out);

// The rows whose leading key column (field) equals value under the
// server's case rules, in key order. Collected first, so the caller may
// change the table afterwards.
template <class Row>
std::vector<Row> DmRowsUnder(DbTable *t, const StrPtr &value, StrBuf Row::*field, Error *e) {
    std::vector<Row> out;
    Row pos;
    t->Key()->SetLowest(&pos);
    (pos.*field).Set(value);
    DbCursor c(t);
    c.Position(&pos);
    Row r;
    while (c.Next(&r, e)) {
        if (StrPtr::SCompare(r.*field, value)) break;
        out.push_back(r);
        r = Row();
    }
    return out;
}

// Calls visit(row) for the rows whose key column (field) begins with
// prefix under the server's case rules, in key order from the lowest key
// under the prefix, until visit returns false or the rows end. An empty
// prefix visits every row. A read failure is left in e.
template <class Row, class Visit>
void DmScanPrefix(DbTable *t, StrBuf Row::*field, const StrPtr &prefix, Visit &&visit, Error *e) {
    Row pos;
    t->Key()->SetLowest(&pos);
    (pos.*field).Set(prefix);
    DbCursor c(t);
    c.Position(&pos);
    Row r;
    while (c.Next(&r, e)) {
        if (StrPtr::SCompareN(prefix, r.*field) || !visit(r)) return;
        r = Row();
    }
}

// The rows DmScanPrefix visits, collected.
template <class Row>
std::vector<Row> DmRowsWithPrefix(DbTable *t, StrBuf Row::*field, const StrPtr &prefix, Error *e) {
    std::vector<Row> out;
    DmScanPrefix(
        t, field, prefix,
        [&out](Row &r) {
            out.push_back(std::move(r));
            return true;
        },
        e);
    return out;
}

// The client's "clientEntity" lock from construction to destruction (no
// lock without locks). Declared before a lock set, it is released after
// the table locks.
class DmClientLock {
public:
    DmClientLock(EntityLocks *l, const StrPtr &client, Error *e, int exclusive = 1) : locks(l), name(client) {
        if (!locks) return;
        locks->Lock(Kind(), name, exclusive, e);
        taken = !e->Test();
    }
    ~DmClientLock() {
        if (!taken) return;
        Error ue;
        locks->Unlock(Kind(), name, 0, &ue);
    }
    DmClientLock(const DmClientLock &) = delete;
    DmClientLock &operator=(const DmClientLock &) = delete;

    static const StrPtr &Kind() {
        static const StrRef k("clientEntity");
        return k;
    }

private:
    EntityLocks *locks;
    StrBuf name;
    bool taken = false;
};
