// DbLockSet: the tables one operation uses, with the lock mode wanted for
// each (PEEK, READ, WRITE).
//
// Locks are taken in the environment's fixed table order (the table
// list's order) whatever the order asked, and released on every exit. The
// order is checked against every table the environment holds, by this
// set and by any other (outer) set: a set may not take a table before one
// already held ("locked after").
// Tables that the same environment already holds in an equal or stronger
// mode (an outer set of the same command) are counted, not taken again;
// the last user unlocks. A peek takes no file lock at all when the
// environment's peeking level is 2 or 3 (see btree.h for what a peek
// reader sees); at 0 or 1 it is served as a read lock.
//
// Before a set unlocks a table it wrote, the environment's journal is
// flushed, and the table's commit makes it durable first (table.h), so
// the journal always holds every change a table holds. Before that flush
// writes the set's end marker, every table with a change open makes its
// pages durable (env.h): a crash between the tables' commits leaves each
// table either with the set or with its change marker, which the start-up
// mend replays the journal into. A failure there
// is kept in the environment: later lock sets of it fail with it.
#pragma once

#include <vector>

#include "db/table.h"
#include "support/error.h"

class DbEnv;
class DbArray;
class DbKeepAlive;

struct MsgDbLock {
    // clang-format off
    static constexpr ErrorId NoUpgrade = {ErrorOf(MsgGroup::Db, 40, E_FATAL, EV_FAULT, 1), "Locking failure: no upgrading %table%'s lock!"};
    static constexpr ErrorId OutOfOrder = {ErrorOf(MsgGroup::Db, 41, E_FATAL, EV_FAULT, 2), "Locking failure: %table% locked after %table2%!"};
    static constexpr ErrorId EarlyRelease = {ErrorOf(MsgGroup::Db, 42, E_INFO, EV_NONE, 0), "Unlocking %s (early release)."};
    // clang-format on
};

class DbLockSet {
public:
    using Mode = DbLockMode;
    static constexpr Mode PEEK = Mode::Peek, READ = Mode::Read, WRITE = Mode::Write;
    // The mode of a read that may peek: PEEK when it does, else READ.
    static constexpr Mode ReadMode(bool peek) { return peek ? PEEK : READ; }

    explicit DbLockSet(DbEnv *env, DbKeepAlive *caller = nullptr);
    // The caller's keep-alive given at construction (may be null).
    DbKeepAlive *KeepAlive() const { return caller; }
    ~DbLockSet();
    DbLockSet(const DbLockSet &) = delete;
    DbLockSet &operator=(const DbLockSet &) = delete;

    // Registers a table and the mode wanted (the strongest asked wins)
    // and gives its table; nothing is locked yet. Null for a number out of
    // range.
    DbTable *GetDb(int table, Mode mode);
    DbTable *GetDbByName(const StrPtr &name, Mode mode, Error *e);

    // Takes every wanted lock. how 0: up to "db.trylock" rounds in which
    // only the first lock waits; a busy table is released, waited for and
    // the round starts again; then all locks waiting. how 1: no waiting; a
    // busy table gives 0 with no error. how 2: all waiting. With tables
    // already held by this set, 0 and 1 act as 2. False without locking
    // when e already failed. A table this call locks first that a writer
    // killed mid-change left (its marker newest) is mended from the live
    // journal before the call returns (env.h: MendDeadWriters).
    int Lock(Error *e, int how = 0);
    // Wants every table (but those with descriptor flag 8) in at least
    // mode, then locks them waiting.
    void LockAll(Mode mode, Error *e);
    // One user of the table is done; the last one unlocks at once.
    void Release(int table);
    void UnlockAll();

    // How the table is locked, as the file probe tells it: None removed or
    // free, the set's own mode when held, else a probe of other holders
    // (READ or WRITE).
    Mode LockState(int table, Error *e);
    int64_t TableFileSize(int table, Error *e);

    // Replay captures, kept in the environment's slot.
    void SetCapture(int table, DbArray *rows);
    DbArray *Capture(int table) const;
    void ClearCapture(int table);
    // Frees and detaches one capture, or all of them.
    void FreeCapture(int table);
    void FreeCaptures();

    DbEnv *Env() const { return env; }

private:
    bool TakeAll(int how, Error *e);
    // After TakeAll: the tables of taken (locked by this call) left by a
    // dead writer are given back, mended, and taken again, until none is.
    bool MendDeadWriters(const std::vector<int> &taken, int how, Error *e);
    // Whether a mode needs the table file locked (a peek with peeking on
    // does not), and whether the environment holds such a lock on t.
    bool TakesFileLock(Mode mode) const;
    bool HoldsFileLock(int t) const;
    void Drop(int table);

    DbEnv *env;
    DbKeepAlive *caller;
    std::vector<Mode> wanted;   // mode per table
    std::vector<Mode> held;     // mode this set counts as held
    std::vector<double> waits;
    std::vector<double> since;   // when each table was taken
};
