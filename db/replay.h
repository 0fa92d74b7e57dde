// Journal-replay hooks: per-table hooks and the environment's archive,
// graph, transaction-marker and note hooks. The environment holds plain
// pointers and never frees a hook.
#pragma once

#include "db/journal.h"
#include "support/error.h"
#include "support/msggroups.h"

// Besides its failures a replay reports Unfinished (a warning) when it
// skipped the records of transactions that never ended: the input stops
// inside one, or a server-start note follows it. A caller that replays a
// journal in pieces cuts them where transactions end. CheckpointCut (an
// error) is a checkpoint whose header came without its trailer.
struct MsgReplay {
    // clang-format off
    static constexpr ErrorId Unfinished = {ErrorOf(MsgGroup::Db, 66, E_WARN, EV_FAULT, 3),
                                           "Journal %file%: %count% record(s) of unfinished transactions from line %line% on not applied."};
    static constexpr ErrorId CheckpointCut = {ErrorOf(MsgGroup::Db, 67, E_FAILED, EV_FAULT, 2),
                                              "Checkpoint %file% is incomplete: it ends at line %line% without its trailer."};
    // clang-format on
};

class DbLockSet;

class DbJnlHook {
public:
    virtual ~DbJnlHook() = default;
    // op: 0 pv, 1 put, 2 rv; phase 0 queued, 1 before the write, 2 after.
    virtual int Put(int table, int op, int phase, void *row, Error *e) = 0;
    virtual int Del(int table, int phase, int forced, void *row, Error *e) = 0;
    virtual int LockTables(DbLockSet *) { return 0; }
    virtual int PendingCount(DbLockSet *) { return 0; }
    virtual bool Ignore(int, int, void *, Error *) { return false; }
    virtual void Flush() {}
};

class DbLbrHook {
public:
    virtual ~DbLbrHook() = default;
    virtual void Put(DbJournalArchiveNote &rec, Error *e) = 0;
    virtual void Del(DbJournalArchiveNote &rec, Error *e) = 0;
};

class DbGraphHook {
public:
    virtual ~DbGraphHook() = default;
    virtual void Put(DbJournalArchiveNote &rec, Error *e) = 0;
    virtual void Del(DbJournalArchiveNote &rec, Error *e) = 0;
    virtual void Flush() {}
};

class DbJnlTxHook {
public:
    virtual ~DbJnlTxHook() = default;
    virtual void Marker(int64_t first, int64_t second, Error *e) = 0;
};

class DbNoteHook {
public:
    virtual ~DbNoteHook() = default;
    // Called in the last phase of the batch holding the note: once with
    // getLock set before the phase locks (to add tables to ls), once after.
    virtual void Process(DbJournalNote &note, int options, int getLock, DbLockSet *ls, Error *e) = 0;
};
