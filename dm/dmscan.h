// Helpers of the data-manager operations: the rows of a table under one
// leading key value, and the "clientEntity" server lock held for a scope.
#pragma once

#include <vector>

#include "db/table.h"
#include "dm/dmservices.h"
#include "support/error.h"
#include "support/strbuf.h"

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

// The client's "clientEntity" lock from construction to destruction (no
// lock without locks). Declared before a lock set, it is released after
// the table locks.
class DmClientLock {
public:
    DmClientLock(EntityLocks *l, const StrPtr &client, Error *e) : locks(l), name(client) {
        if (!locks) return;
        locks->Lock(Kind(), name, 1, e);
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
