// DbKeepAlive: the check that long table scans, array appends and lock
// waits call to learn whether the command should go on. The command's
// caller record implements it; the base checks nothing.
#pragma once

#include <cstdint>

#include "db/lockmode.h"

class Error;

class DbKeepAlive {
public:
    enum Kind {
        Scanned = 0,    // rows scanned, against the scan limit
        Results = 1,    // rows in a result, against the result limit
        LockTime = 2,   // lock wait time
        OpenFiles = 4,
        Termination = 5,   // no limit: only whether the command should stop
    };

    virtual ~DbKeepAlive() = default;

    // Leaves e failed when a limit is exceeded or the command should stop.
    virtual void CheckLimit(int kind, int64_t count, Error *e) {
        (void)kind;
        (void)count;
        (void)e;
    }
    // A lock set's wait and hold times (milliseconds) for one table.
    virtual void ReportLocks(int table, DbLockMode mode, int64_t waitMs, int64_t holdMs) {
        (void)table;
        (void)mode;
        (void)waitMs;
        (void)holdMs;
    }
};
