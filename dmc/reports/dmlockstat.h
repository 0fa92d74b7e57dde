// DmLockstatData: which database tables, or which server lock files, other
// processes hold locked at this moment: two lists, write-locked names and
// read-locked names. It never waits for a lock.
//
// Without a server-lock probe it probes every table of the table list
// (removed tables never); with one it probes "meta/db" first, then the
// "clients" lock of one client or of every client (from db.monitor when
// monitoring is on, else from the client specs), with the entity flag also
// each client's "clientEntity" lock.
#pragma once

#include <functional>
#include <vector>

#include "db/lockmode.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strarray.h"
#include "support/strbuf.h"

class Dm;

class DmLockstatData {
public:
    // None free, Read held shared, Write held exclusively.
    using Probe = std::function<DbLockMode(const StrPtr &type, const StrPtr &name, Error *e)>;

    DmLockstatData(Dm *dm, const Probe *serverLocks, const StrPtr *client, int monitorLevel, bool entities, Error *e);

    const StrPtr *NextWrite() { return nextWrite < writes.Count() ? writes.Get(nextWrite++) : nullptr; }
    const StrPtr *NextRead() { return nextRead < reads.Count() ? reads.Get(nextRead++) : nullptr; }
    static void FormatWrite(const StrPtr &name, Error *e);
    static void FormatRead(const StrPtr &name, Error *e);

private:
    void Add(DbLockMode state, const StrPtr &name);

    StrArray writes, reads;
    int nextWrite = 0, nextRead = 0;
};

// DmLoggerData: the db.logger rows whose sequence numbers lie from first to
// last, one keyed probe each under one read lock, in ascending order. The
// walk stops when stop answers true (polled between probes).
class DmLoggerData {
public:
    DmLoggerData(Dm *dm, int first, int last, const std::function<bool()> &stop, Error *e);
    // Empties db.logger under one lock set with the counters, so new
    // sequence numbers never meet old rows; with wrap the reader's counter
    // and the log's own go back to 0 too.
    static void Restart(Dm *dm, const StrPtr &counter, const StrPtr &loggerCounter, bool wrap, Error *e);
    const DmrLogger *Next() { return next < rows.size() ? &rows[next++] : nullptr; }
    static void Format(const DmrLogger &row, Error *e);

private:
    std::vector<DmrLogger> rows;
    size_t next = 0;
};
