// DbEnv: the database environment of one data manager: one slot per table
// of the table list, the journal of the journaled tables, the replay hooks
// and the peeking level.
//
// Checkpoint text: for every table in table-list order a table note (type
// 25: first number the layout version written, first text the table's
// name, time 1; left out below level 30) and one "pv" record per row. The
// caller writes the header note before and the trailer note after, and
// flushes (which ends the text with its "ex" marker).
//
// Replay: records are read one by one and queued per table; a batch ends
// after the batch size (in transaction mode at the next complete
// transaction after it), at a "vv" record and at the end of the input.
// Each batch's queues are sorted by key (equal keys keep their journal
// order, and only the last of them is applied) and applied in up to three
// phases under write locks, calling the hooks of replay.h in the order
// the hooks' contract gives. A "vv" row that differs from the table marks
// the input out of sequence (a warning; the replay goes on).
//
// Shared caches: the tables whose descriptor gives shared cache pages
// (db.monitor, db.jnlack) are written by every command of every process,
// so their pages are kept once for the whole process, and for the
// processes it forks, in a shared page cache (btree.h) held by the
// process-wide object (DbShared) that every environment of the process is
// given. Each environment still opens such a table itself and takes its
// own locks on it: a table object shared by environments would share one
// open file and so one lock, and two environments (two threads) would no
// longer exclude each other. Only the pages are shared, and the cache
// keeps them right whoever writes the file.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/replay.h"
#include "db/table.h"
#include "support/error.h"

class DbArray;
class DbJournal;
class DbKeepAlive;
class StrDict;

struct MsgDbEnv {
    // clang-format off
    static constexpr ErrorId UnknownTable = {ErrorOf(MsgGroup::Db, 60, E_FAILED, EV_UNKNOWN, 1), "Table %table% not known."};
    static constexpr ErrorId ObsoleteTable = {ErrorOf(MsgGroup::Db, 61, E_FAILED, EV_UNKNOWN, 1), "Table %table% is obsolete."};
    static constexpr ErrorId Problems = {ErrorOf(MsgGroup::Db, 62, E_FAILED, EV_FAULT, 1), "Problems were found in %numTables% table(s)."};
    static constexpr ErrorId OutOfSequence = {ErrorOf(MsgGroup::Db, 63, E_WARN, EV_FAULT, 2), "Journal %file% is out of sequence at line %line%."};
    static constexpr ErrorId BadVersion = {ErrorOf(MsgGroup::Db, 64, E_FAILED, EV_FAULT, 3), "Journal line %line%: table %table% has no version %version%."};
    static constexpr ErrorId Mended = {ErrorOf(MsgGroup::Db, 121, E_INFO, EV_NONE, 3), "Table %table% mended from journal %file% (%records% record(s) of complete transactions replayed)."};
    static constexpr ErrorId MendedStopped = {ErrorOf(MsgGroup::Db, 132, E_WARN, EV_FAULT, 5), "Journal %file% was stopped by a failed sync (%cause%): %bytes% byte(s) never made durable cut off, %fellBack% table(s) back to their synced state, %mended% table(s) mended from the journal; commits are taken again."};
    static constexpr ErrorId MendFailed = {ErrorOf(MsgGroup::Db, 133, E_FATAL, EV_FAULT, 2), "Journal %file% stays stopped: its mend after a failed sync (%cause%) failed."};
    static constexpr ErrorId NoDurableEnd = {ErrorOf(MsgGroup::Db, 134, E_FATAL, EV_FAULT, 1), "Journal %file%: where its durable text ends is not known (no sync of it completed)."};
    static constexpr ErrorId VerifyProblem = {ErrorOf(MsgGroup::Db, 65, E_INFO, EV_NONE, 2), "%table%: %problem%"};
    // clang-format on
};

// The process-wide object of the database environments of one process:
// one slot per table of the table list of the first environment that
// needs it (when an entry gives shared cache pages), holding the shared
// page cache of that table from its first open on. Make it before the
// process forks its workers, so that they share the caches, and keep it
// until every environment given it is gone. Safe for threads.
class DbShared {
public:
    DbShared() = default;
    DbShared(const DbShared &) = delete;
    DbShared &operator=(const DbShared &) = delete;

    // The shared cache of table t of list: made on first use, with the
    // entry's shared cache pages of pageSize bytes; null when the entry
    // gives none or the slot belongs to another list's table (e set only
    // when the cache cannot be made).
    BTSharedCache *Cache(const DbTableDesc *list, int t, int pageSize, Error *e);

private:
    friend class DbEnv;
    void MakeSlots(const DbTableDesc *list, int count);
    struct Slot {
        std::string name;
        std::unique_ptr<BTSharedCache> cache;
    };
    std::mutex mu;
    std::vector<Slot> slots;
};

class DbEnv {
public:
    enum ReplayFlags {
        RF_FORCE = 1,          // tolerate failures of the archive hook
        RF_UPFRONT = 2,        // write-lock every table before the first record
        RF_TRANSACTIONS = 4,   // batches end at complete transactions
        RF_NEWDB = 0x10,
    };
    enum CheckpointFlags { CF_ALL = 1, CF_SEQUENTIAL = 2 };

    // list ends with an entry whose name is null. root, when given, is the
    // directory of the table files (else the current directory). shared,
    // when given, is the process-wide object (see above).
    explicit DbEnv(const DbTableDesc *list, const char *root = nullptr, DbShared *shared = nullptr);
    ~DbEnv();
    DbEnv(const DbEnv &) = delete;
    DbEnv &operator=(const DbEnv &) = delete;

    int Count() const { return (int)slots.size(); }
    const DbTableDesc *Desc(int t) const { return &list[t]; }
    // "rev" or "db.rev".
    int TableIndex(const StrPtr &name, Error *e) const;
    int CurrentTableIndex(const StrPtr &name, Error *e) const;
    // The slot's table, made and opened on first use (null out of range).
    DbTable *GetTable(int t, Error *e);
    // The slot's table when it was opened already, else null.
    DbTable *OpenedTable(int t) const { return t >= 0 && t < Count() ? slots[(size_t)t].table.get() : nullptr; }

    void SetPeeking(int level) { peeking = level; }
    int Peeking() const { return peeking; }
    void SetJournal(DbJournal *j);
    DbJournal *Journal() const { return journal; }
    // Flushes the journal; when that ends a transaction, every journaled
    // table with a change open makes its pages durable first
    // (PrepareChanges).
    void FlushJournal(Error *e);
    // Makes the open change of every journaled table durable, not yet
    // committed (its slot not written): a crash then leaves each such table
    // with the change or with its marker, never without both.
    void PrepareChanges(Error *e);
    // Makes every table file this environment holds locked durable where
    // commits left it unsynced (table.h: Harden): done before the live
    // journal is rotated, so that no table needs the journal that goes.
    void HardenTables(Error *e);
    // While a lock set unlocks all its tables, their commits' journal sync
    // is owed and made once after the last unlock (table.h).
    bool OweJournalSync() {
        if (!unlocking) return false;
        syncOwed = true;
        return true;
    }
    // An error kept for every later lock set and flush. A failure kept
    // stops the environment: the journal takes no more of its text (the
    // transaction not yet ended is dropped) and no journaled table of it
    // commits an open change (table.h), so the tables keep what the journal
    // holds.
    void SetError(const Error &err);
    const Error &StoredError() const { return stored; }
    // Commits this environment read (table.h: NoteVisible): the ticket of
    // the newest of them, and whether it may not be durable yet.
    void NoteRead(uint64_t ticket) {
        if (ticket > readTicket) readTicket = ticket;
    }
    bool OwesDurableWait();
    // Waits until the journal is durable with every commit this
    // environment read; a failure (a failed fsync, here or in any other
    // process) is kept as the stored error: what was read may be lost.
    void AwaitDurable(Error *e);
    // The whole file name of the per-client tables, for their next open.
    void SetClientPath(const StrPtr &p);
    // Offline mode (a read-only replica, the dump and verify modes), with
    // its companion flag for unjournaled tables, set or cleared together;
    // a one-table dump clears the companion flag alone. Both are kept for
    // the callers that ask; the environment itself acts on neither.
    void SetOffline(bool on) { offline = offlineRelaxed = on; }
    void SetOfflineRelaxed(bool on) { offlineRelaxed = on; }
    bool Offline() const { return offline; }
    bool OfflineRelaxed() const { return offlineRelaxed; }
    DbShared *Shared() const { return shared; }
    // The page files of the tables made from now on (tests; the system's
    // by default); they must outlive the environment.
    void SetFiles(BTFiles *f) { files = f; }

    // Hooks.
    void SetJnlHook(int t, DbJnlHook *h);
    void SetLbrHook(DbLbrHook *h) { lbrHook = h; }
    void SetGraphHook(DbGraphHook *h) { graphHook = h; }
    void SetNoteHook(DbNoteHook *h) { noteHook = h; }
    void SetTxHook(DbJnlTxHook *h) { txHook = h; }
    using TxCheck = bool (*)(void *ctx, Error *e);
    void SetTxCheck(TxCheck f, void *ctx) {
        txCheck = f;
        txCtx = ctx;
    }

    // The note that starts a table's rows in a checkpoint.
    static constexpr int TableNoteType = 25;
    // Writes every table's note and rows (see above); no header, trailer
    // or flush.
    void Checkpoint(DbJournal *out, int flags, Error *e, int level = 0, StrDict *include = nullptr,
                    StrDict *exclude = nullptr);
    void Replay(DbJournal *in, int flags, int batch, int64_t *applied, int64_t *scanned, StrDict *include,
                StrDict *exclude, Error *e);
    void DropReplayBatch();
    int64_t CheckpointTime() const { return ckpTime; }

    // Checks of every table (or one); problems are reported in report.
    void VerifyTables(Error *e, bool repair, const StrPtr *table, int verbosity, bool skipUnjournaled,
                      StrBuf *report = nullptr);
    // Tables not unlocked by their last writer, written to out.
    void Validate(const StrPtr *table, StrBuf &out, Error *e);
    void Repair(const StrPtr *table, StrBuf &out, Error *e);
    // Start-up mending. A writer killed after the journal ended a lock set
    // but before every table of the set committed leaves those tables
    // without the change and with its marker (btree.h: Unfinished; each
    // such table's pages and marker are durable before the journal's end
    // marker is written, see PrepareChanges). Replays the complete transactions
    // of the live journal in into every such table: puts and deletes carry
    // whole rows, so what a table already holds changes nothing. Reads
    // only the table headers when no table needs it. The environment must
    // have no journal of its own. Returns the tables mended; report, when
    // given, gets a Mended line for each.
    int MendUnfinished(DbJournal *in, Error *report, Error *e);
    // The same while the root runs on, for a lock set that found tables
    // a killed writer left (lockset.h: Lock): the journal may hold that
    // writer's whole transaction (and every replica that read it), so the
    // tables get the live journal's whole transactions before anyone
    // builds on them or reads them; a start would find nothing left, as
    // the next commit ends the marker. Done through an environment of its
    // own (no journal: the mend journals nothing), for those tables alone:
    // another table whose marker is newest may be one this process holds
    // mid-change, whose lock the mend would wait for forever. The journal
    // is made durable and opened under the tables' locks. Mended tables
    // are logged; a journal that is stopped, cannot be synced or read, or
    // a replay that fails, fails the lock and leaves the markers. Its
    // waits answer to the lock set's caller, as the set's own do.
    void MendDeadWriters(const std::vector<int> &tables, DbKeepAlive *caller, Error *e);
    // Whether a lock of table t looks for that: a journaled table of the
    // list, in an environment that writes the live journal.
    bool MendsOnLock(int t) const;
    // The mend after a failed fsync of the live journal name, in place
    // (journalsync.h): with every journaled table write-locked, the journal
    // is cut back to its durable end (and to its last whole block) and
    // synced; every table whose committed state is unsynced falls back to
    // its synced one (btree.h: FallBack); the unfinished tables are mended
    // as above; every table is hardened; then the journal takes commits
    // again. False with e clear when the journal is not stopped; on a
    // failure e tells why and the journal stays stopped (a later call
    // takes up where this one failed). report gets a MendedStopped line.
    // The environment must have no journal of its own.
    bool MendStopped(const StrPtr &name, Error *report, Error *e);
    // Copies records from in to out, at most limit (0: all).
    void CopyJournal(DbJournal *in, DbJournal *out, int64_t limit, Error *e);

    void ClearStats();
    bool HasTracking(int level) const;
    void TrackingText(int level, StrBuf &out) const;

private:
    friend class DbLockSet;
    struct Slot {
        std::unique_ptr<DbTable> table;
        DbLockMode held = DbLockMode::None;   // mode held by this environment
        int users = 0;                        // lock sets counting it
        DbArray *capture = nullptr;
        DbJnlHook *hook = nullptr;
    };
    struct Queued;
    // One Replay call's reading state (replay.cc).
    struct ReplayRun;
    // The slot's table, made and opened on first use; mode 1 opens an
    // existing file only.
    DbTable *MakeTable(int t, int mode, Error *e);
    bool Wanted(int t, StrDict *include, StrDict *exclude) const;
    std::vector<int> StoredJournaled();
    // MendUnfinished's work on todo: locks them for write, then replays
    // the journal open gives (null: failed) into those still unfinished.
    int MendTables(const std::vector<int> &todo, const std::function<DbJournal *(Error *)> &open, DbKeepAlive *caller,
                   Error *report, Error *e);
    // Replays in's complete transactions into those of tables (locked for
    // write) that are Unfinished, listed in mend; their changes are left
    // open. The records applied.
    int64_t ReplayUnfinished(const std::vector<int> &tables, DbJournal *in, std::vector<int> &mend, Error *e);
    void ApplyBatch(std::vector<std::vector<Queued>> &queues, std::vector<DbJournalNote> &notes, int options,
                    bool upfront, int64_t *applied, Error *e);

    const DbTableDesc *list;
    DbShared *shared = nullptr;
    BTFiles *files = nullptr;
    std::vector<Slot> slots;
    StrBuf root;
    StrBuf clientPath;
    DbJournal *journal = nullptr;
    int peeking = -1;
    bool offline = false, offlineRelaxed = false;
    Error stored;
    DbLbrHook *lbrHook = nullptr;
    DbGraphHook *graphHook = nullptr;
    DbNoteHook *noteHook = nullptr;
    DbJnlTxHook *txHook = nullptr;
    TxCheck txCheck = nullptr;
    void *txCtx = nullptr;
    int64_t ckpTime = 0;
    bool unlocking = false, syncOwed = false;
    uint64_t readTicket = 0, durableTicket = 0;
    std::vector<std::vector<Queued>> *pending = nullptr;
};
