// LbrStatus: the table of pending archive transfers, "rdb.lbr" in a
// server's root and "pdb.lbr" in a proxy's cache directory. Each row is one
// revision to copy; the process that works on it owns it by process id, and
// a row whose owner no longer exists (signal 0 cannot reach it) may be taken
// over. The table is shared by processes under the table file's lock: reads
// under a read lock, every read-modify-write under one write lock.
//
// States of a row: 0 new, 1 active, 2 done, 3 error, 4 restart (queued
// again while active), 5 cancelled (done reported while another process
// had it active). Do with state 2 deletes a finished row (or moves it to 0,
// 3 or 5 as above); Do with 6 deletes it outright.
//
// Stored row (one b-tree record, key LSfile, LSrev; current version 2):
// LSfile, LSrev text; LStype, LSstatus, LSwho, LSwhen int; LSaction int8;
// LSdigest 16 bytes; LSsize int64; LSretries int; LSerrmsg the Marshall2
// form of an Error; LSchange, LSdate, LSmodtime, LSorigin int.
//
// "pdb.lbr" commits without waiting for the disk (its rows only name live
// processes); "rdb.lbr" holds a replica's pending work and syncs the
// commits that schedule, cancel or retry transfers, while claims, progress
// and a transfer's end (its archive durable by then) need not wait: lost
// in a crash, a row is due again and found current or copied again.
//
// Other names of these operations: NextTransfer is Claim, NextBatch is
// ClaimBatch, RetryFailed is ResetRetries, ReportRow is Report and
// NewRowArray is NewArray.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "db/lockmode.h"
#include "schema/vocabactions.h"
#include "support/error.h"
#include "support/errorlog.h"
#include "support/strbuf.h"

class DbArray;
class DbCursor;
class DbTable;
class Lbr;

enum LbrStatusState {
    LS_NEW = 0,
    LS_ACTIVE = 1,
    LS_DONE = 2,
    LS_ERROR = 3,
    LS_RESTART = 4,
    LS_CANCELLED = 5,
    LS_DELETE = 6,   // an operation of Do, never stored
};

// A stored row, laid out as the table's record (the rows of NewArray).
struct LbrStatusRow {
    StrBuf LSfile;
    StrBuf LSrev;
    int32_t LStype = 0xffff;
    int32_t LSstatus = 0;
    int32_t LSwho = 0;
    int32_t LSwhen = 0;
    DmAction LSaction = ActAdd;
    unsigned char LSdigest[16] = {};
    int64_t LSsize = 0;
    int32_t LSretries = 0;
    StrBuf LSerrmsg;
    int32_t LSchange = 0;
    int32_t LSdate = 0;
    int32_t LSmodtime = 0;
    int32_t LSorigin = 0;
};

// The row as callers pass and receive it, with the last error as an Error.
struct LbrStatusEntry {
    StrBuf file;
    StrBuf rev;
    int type = 0xffff;
    int status = 0;
    int who = 0;
    int when = 0;
    DmAction action = ActAdd;
    unsigned char digest[16] = {};
    int64_t size = -1;
    int retries = 0;
    Error lastError;
    int change = 0;
    int date = 0;
    int modTime = 0;
    int origin = 0;

    void FromRow(const LbrStatusRow &r);
};

class LbrStatus {
public:
    // proxy nonzero: "pdb.lbr", else "rdb.lbr"; in dir when given, else
    // in the current directory.
    explicit LbrStatus(int proxy, const StrPtr *dir = nullptr);
    ~LbrStatus();
    LbrStatus(const LbrStatus &) = delete;
    LbrStatus &operator=(const LbrStatus &) = delete;
    // Owners probed in one scan, by id: whether one lives, and when it began.
    using Owners = std::unordered_map<int, std::pair<bool, double>>;

    // Every operation below that writes commits before it returns (unless
    // under Hold): a failed commit is in e and the result says nothing was
    // written.
    //
    // Records state (0-5) or the delete operation 6 for the entry's row; 1
    // when it wrote. A failure already in e with state 2 is stored with the
    // row and is in e again afterwards (first, before a failure of the
    // table's own).
    int Do(int state, LbrStatusEntry &entry, Error *e);
    // 1 when the row exists (entry filled from it).
    int TransferPending(LbrStatusEntry &entry, Error *e);
    // Records the entry as new unless a row of it exists, under one lock
    // (a row another process has just taken is left to it); 1 when it
    // wrote.
    int Request(LbrStatusEntry &entry, Error *e);
    bool OwnedByMe(LbrStatusEntry &entry, Error *e);
    // 1 ours, 2 another live process's, 0 no row or its owner is gone. The
    // read lock stays until the handle's next operation.
    int Owner(LbrStatusEntry &entry, Error *e);
    // 1 when this process owns the row afterwards, 0 not, -1 on a table
    // error.
    int BecomeOwner(LbrStatusEntry &entry, Error *e);
    // The state of the next row in key order (2 at the end); keeps its
    // cursor and read lock between calls.
    int Next(LbrStatusEntry &entry, Error *e);
    // Rows a claim passes by when this answers true for them.
    using Skip = std::function<bool(const LbrStatusRow &)>;
    // Takes one row to transfer: 1 when taken, else 2. change -1 for any;
    // sizes 0 for no bound.
    int Claim(LbrStatusEntry &entry, int change, int allStates, int64_t minSize, int64_t maxSize, Error *e,
              const Skip &skip = nullptr);
    // Takes up to batch rows into rows (of NewArray): 1 when any.
    int ClaimBatch(DbArray *rows, int change, int batch, int64_t minSize, int64_t maxSize, Error *e,
                   const Skip &skip = nullptr);
    // Hands a row this process took back untouched: new again, for any
    // process to take; 1 when it wrote.
    int Unclaim(LbrStatusEntry &entry, Error *e);
    // Error rows of files the pattern matches (all when null), whether or
    // not their retries are used up, back to new; the number reset.
    int ResetRetries(DbArray *rows, const StrPtr *pattern, Error *e);
    // For a type kept in one archive with all revisions (storage bits 0):
    // another revision of the file is active in a live process.
    bool OtherRevActive(const LbrStatusRow &row);
    // Adds the listing line of the entry to e (informational).
    void Report(LbrStatusEntry &entry, Error *e);

    // Holds one write lock until Commit: Do and TransferPending between
    // the two make one commit of the table (and one wait for the disk)
    // instead of one each; their own unlocks wait for Commit. Not durable:
    // the commit need not wait for the disk (claims and transfers' ends
    // only).
    bool Hold(Error *e, bool durable = true);
    // Commits what was done since Hold and releases the lock; a failed
    // commit is reported (none of the held changes stand).
    void Commit(Error *e);
    bool Held() const { return held; }

    DbArray *NewArray();
    void Unlock();
    void ClearStats();
    bool Stats(int line, StrBuf &out);
    // Performance tracking: at a nonzero tracking level, when the table's
    // figures pass that level's thresholds, logs them under the command
    // (its text from " pid " on, after the date and time).
    void ReportTracking(int level, const StrPtr &command, ErrorLog &log);
    void RemoveTable(Error *e);

    // An entry for a handle's revision: its archive name, revision and
    // type, action 0, no digest, size -1.
    static void FillStatusEntry(Lbr *h, LbrStatusEntry &entry);
    static const char *StateName(int state, StrBuf &buf);

private:
    bool Ready(Error *e);
    bool LockWrite(Error *e, bool durable = true);
    bool LockRead(Error *e);
    // Ends an operation's own lock, committing what it wrote: a failed
    // commit is the operation's failure (none of its changes stand).
    // Under Hold the commit waits for Commit, which reports it.
    bool Finish(Error *e);
    void Release();

    std::unique_ptr<DbTable> table;
    std::unique_ptr<DbCursor> cursor;
    // The owners Next's listing has probed, each once.
    Owners listedOwners;
    DbLockMode lockMode = DbLockMode::None;
    bool held = false;
    bool proxy;
    StrBuf path;
};
