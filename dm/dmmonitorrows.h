// DmMonitorRows: the rows of db.monitor, one per running command, keyed
// by its process (or thread) id.
//
// Each operation locks the monitor table only for its one read or write
// and does nothing when the lock cannot be had: a command then runs
// unmonitored rather than waiting behind a listing.
#pragma once

#include <cstdint>
#include <functional>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbEnv;

class DmMonitorRows {
public:
    explicit DmMonitorRows(DbEnv *e) : env(e) {}

    // Writes (replaces) a row; false when the table could not be locked.
    bool Put(const DmrMonitor &row, Error *e);
    // Reads the row of r->MOid; false when missing or not readable.
    bool Get(DmrMonitor *r, Error *e);
    void Delete(int32_t id, Error *e);
    // Reads, changes and writes back the row of id under one write lock;
    // nothing is written when the row is missing or change returns false.
    void Update(int32_t id, const std::function<bool(DmrMonitor &)> &change, Error *e);

    // Rows of a function in a run state (0: any); -1 when unreadable.
    // peek reads without waiting for writers.
    // With keep, only the rows it answers true for.
    int Count(const StrPtr &func, int runState, bool peek, Error *e,
              const std::function<bool(const DmrMonitor &)> &keep = nullptr);
    // The id of the first such row, or 0.
    int First(const StrPtr &func, int runState, Error *e);
    // Deletes every row dead answers true for.
    void DeleteWhere(const std::function<bool(const DmrMonitor &)> &dead, Error *e);

private:
    DbEnv *env;
};
