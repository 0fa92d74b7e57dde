/*
 * Stores, reads, counts and clears rows of the monitor table under one table lock per call. Each
 * method builds a MonitorLock, gives up with a neutral result when that has no table, and
 * otherwise works on the locked table until it returns. A lock failure does not reach the caller's
 * Error, which reports only failures of the reads and writes themselves.
 */
#include "dm/dmmonitorrows.h"

#include <vector>

#include "db/env.h"
#include "db/lockset.h"
#include "schema/schemas.h"

namespace {

// A lock set on the monitor table alone; null table when it cannot be
// locked (the failure is dropped on purpose, see the header).
struct MonitorLock {
    DbLockSet ls;
    DbTable *table = nullptr;
    MonitorLock(DbEnv *env, DbLockSet::Mode mode) : ls(env) {
        DbTable *t = ls.GetDb(TBL_MONITOR, mode);
        // The local Error swallows a lock failure; a null table is then the only sign of it.
        Error e;
        if (t && ls.Lock(&e)) table = t;
    }
};

bool Matches(const DmrMonitor &r, const StrPtr &func, int runState) {
    return r.MOfunc == func && (runState == 0 || r.MOrunstate == runState);
}

}   // namespace

bool DmMonitorRows::Put(const DmrMonitor &row, Error *e) {
    MonitorLock l(env, DbLockSet::WRITE);
    if (!l.table) return false;
    DmrMonitor r = row;
    l.table->Put(&r, e);
    return !e->Test();
}

bool DmMonitorRows::Get(DmrMonitor *r, Error *e) {
    MonitorLock l(env, DbLockSet::READ);
    if (!l.table) return false;
    return l.table->Get(r, e) == 1;
}

void DmMonitorRows::Delete(int32_t id, Error *e) {
    MonitorLock l(env, DbLockSet::WRITE);
    if (!l.table) return;
    DmrMonitor r;
    r.MOid = id;
    l.table->Delete(&r, e);
}

// change runs with the write lock held, so no other writer gets between the read and the write. It
// must leave MOid alone: if it turned 12 into 13, row 12 would stay and a row 13 would be written
// beside it.
void DmMonitorRows::Update(int32_t id, const std::function<bool(DmrMonitor &)> &change, Error *e) {
    MonitorLock l(env, DbLockSet::WRITE);
    if (!l.table) return;
    DmrMonitor r;
    r.MOid = id;
    if (l.table->Get(&r, e) != 1 || !change(r)) return;
    l.table->Put(&r, e);
}

int DmMonitorRows::Count(const StrPtr &func, int runState, bool peek, Error *e,
                         const std::function<bool(const DmrMonitor &)> &keep) {
    MonitorLock l(env, DbLockSet::ReadMode(peek));
    if (!l.table) return -1;
    DbCursor c(l.table);
    DmrMonitor r;
    int n = 0;
    while (c.Next(&r, e))
        if (Matches(r, func, runState) && (!keep || keep(r))) n++;
    // An error midway drops the partial count: 3 matches and then a failed read give -1, not 3.
    return e->Test() ? -1 : n;
}

int DmMonitorRows::First(const StrPtr &func, int runState, Error *e) {
    MonitorLock l(env, DbLockSet::READ);
    if (!l.table) return 0;
    DbCursor c(l.table);
    DmrMonitor r;
    while (c.Next(&r, e))
        if (Matches(r, func, runState)) return r.MOid;
    return 0;
}

void DmMonitorRows::DeleteWhere(const std::function<bool(const DmrMonitor &)> &dead, Error *e) {
    MonitorLock l(env, DbLockSet::WRITE);
    if (!l.table) return;
    // Ids first: the cursor does not walk a tree it is changing.
    std::vector<int32_t> ids;
    {
        DbCursor c(l.table);
        DmrMonitor r;
        while (c.Next(&r, e))
            if (dead(r)) ids.push_back(r.MOid);
        // A failed scan deletes nothing, not even the ids already collected.
        if (e->Test()) return;
    }
    for (int32_t id : ids) {
        DmrMonitor r;
        r.MOid = id;
        l.table->Delete(&r, e);
        if (e->Test()) return;
    }
}
