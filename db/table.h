// DbTable: one table over one b-tree file ("db." and the table name).
//
// A row is stored as its packed key fields (the b-tree key, ordered by the
// key layout's ComparePacked) and its other fields packed (the b-tree
// data). Every put and delete of a journaled table is journalled in the
// order applied.
//
// Durability contract: the journal holds whatever the table holds. Every
// change is journalled before it is applied, and every commit of a
// journaled table with a journal (Flush, an unlock, a lock set's end)
// writes the journal's text through its end marker before the b-tree
// writes the state that holds the change (the commit hook of btree.h).
//
// With the live journal (WriteAhead: a table of a table list, journaled,
// not per-client) the journal is the write-ahead log: the commit writes
// the table's pages and slot unsynced, the unlock releases the file lock,
// and then the journal is made durable (one fsync, shared with concurrent
// committers, journalsync.h) before the commit returns. The file itself
// is synced every so often (btree.h: Deferred sync; Harden), each time
// after the journal is made durable with every writer's blocks. A process
// that dies leaves its writes in the system's cache; after a system
// restart a table falls back to its last synced state and the start-up
// mend (env.h) replays the journal's complete transactions into it. So a
// commit that returned is in the journal and, after the mend, in the
// table, and no table holds a change the journal lacks. If the journal's
// text cannot be written (no space) the environment stops (env.h:
// SetError) and the open changes are dropped, not committed: no one ever
// sees them. If the text was written but cannot be made durable the commit
// reports the failure (the table holds the change, not durably, and later
// lock sets of the environment fail).
//
// Readers see such a commit before its fsync ends: each commit publishes
// its journal ticket before the table's lock goes, each lock notes it in
// the reader's environment, and the reader waits for it before it tells
// anyone what it read (env.h: AwaitDurable). A failed fsync stops the
// journal for every process (journalsync.h), so every later commit fails
// with its cause.
//
// Tables without the live journal (not journaled, no journal, a journal
// kind without a file, per-client tables) keep the b-tree's synced
// commits: each commit syncs the pages, makes the journal durable (when
// there is one), then writes and syncs the slot; it returns durable, and
// if the journal cannot be made durable the commit fails and the table
// keeps its last state.
#pragma once

#include <cstdint>
#include <memory>

#include "db/btree.h"
#include "db/dbrecord.h"
#include "db/dbschema.h"
#include "db/lockmode.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbEnv;
class DbJournal;
class DbShared;
// What writes rows: complete only where Q9_TABLE_WRITES is defined (the
// data layers and their tests, cmake/Layers.cmake), so that a row write
// anywhere else does not compile.
struct DbTableWrites;

// One entry of a table list (filled in by the schema): a list ends with an
// entry whose name is null.
struct DbTableDesc {
    enum Flags {
        NotJournaled = 1,   // no journal, no checksum
        PidMinusOne = 2,    // the file records -1 as its opener
        PerClient = 4,      // the file is the caller's per-client path
        NoLockAll = 8,      // left out of LockAll
        NotCheckpointed = 16,
    };
    const char *name;         // without "db." (the named extra files
                              // "tiny.db", "rdb.lbr", "pdb.lbr" and
                              // "pdb.monitor" as they are)
    const DbRecordDb *key;    // key order over the newest layout
    const DbSchema *layout;   // newest version of the row layout
    int levelAdded = 0;
    int levelRemoved = 0;   // nonzero: the table is obsolete
    int flags = 0;
    int checksumLevel = 0;
    bool wideCache = false;   // "dbopen.cache.wide" pages
    int sharedPages = 0;      // pages of the process-wide shared cache
                              // (env.h); its own cache without one
    const char *clientFileColumn = nullptr;
    const char *depotFileColumn = nullptr;
};

struct MsgDbTable {
    // clang-format off
    static constexpr ErrorId NoReadLockGet = {ErrorOf(MsgGroup::Db, 20, E_FATAL, EV_FAULT, 1), "dbget %table%: no read lock!"};
    static constexpr ErrorId NoWriteLockPut = {ErrorOf(MsgGroup::Db, 21, E_FATAL, EV_FAULT, 1), "dbput %table%: no write lock!"};
    static constexpr ErrorId NoWriteLockDel = {ErrorOf(MsgGroup::Db, 22, E_FATAL, EV_FAULT, 1), "dbdel %table%: no write lock!"};
    static constexpr ErrorId NoReadLockScan = {ErrorOf(MsgGroup::Db, 23, E_FATAL, EV_FAULT, 1), "dbscan %table%: no read lock!"};
    static constexpr ErrorId PresetError = {ErrorOf(MsgGroup::Db, 24, E_FATAL, EV_FAULT, 0), "Error object passed to database already set with an error"};
    static constexpr ErrorId RemoveFailed = {ErrorOf(MsgGroup::Db, 25, E_FAILED, EV_FAULT, 1), "Could not remove %table%."};
    static constexpr ErrorId EmbeddedNul = {ErrorOf(MsgGroup::Db, 26, E_FAILED, EV_USAGE, 2), "Embedded null bytes not allowed in %field% of %table%."};
    // clang-format on
};

class DbTable final : private BTCommitHook {
public:
    using Mode = DbLockMode;
    static constexpr Mode NONE = Mode::None, PEEK = Mode::Peek, READ = Mode::Read, WRITE = Mode::Write;

    // A table of a table list; journal may be null; clientPath is the
    // whole file name of a per-client table. root, when set, is the
    // directory of the file.
    DbTable(const DbTableDesc *desc, DbJournal *journal, const StrPtr *clientPath, const StrPtr *root = nullptr);
    // A table outside any list: its own file name and layouts, no journal.
    DbTable(const char *file, const DbRecordDb *key, const DbSchema *layout);
    // The same with the descriptor's flags (DbTableDesc::Flags; a journal
    // given later with SetJournal is used unless NotJournaled is set) and
    // its shared cache pages: the pages of the cache given to
    // UseSharedCache, else of the table's own cache.
    DbTable(const char *file, const DbRecordDb *key, const DbSchema *layout, int flags, int sharedPages = 0);
    ~DbTable();
    DbTable(const DbTable &) = delete;
    DbTable &operator=(const DbTable &) = delete;

    // The process-wide object whose shared page cache for table t of
    // list this table uses from its next open (see env.h).
    void SetShared(DbShared *s, const DbTableDesc *list, int t) {
        shared = s;
        sharedList = list;
        sharedSlot = t;
    }
    // A shared page cache made by the caller (before it forks) for this
    // table's file, used from the next open; it must outlive the table.
    void UseSharedCache(BTSharedCache *c) { ownShared = c; }
    // 0 creates the file when missing; 1 opens an existing file only.
    void Open(int mode, Error *e);
    bool IsOpen() const { return tree.IsOpen(); }
    // The file lock set directly: NONE unlocks. Without wait a busy lock
    // gives false and no error.
    bool Lock(Mode mode, bool wait, Error *e);
    // The access a lock set granted (peek needs no file lock).
    void SetGranted(Mode mode) { granted = mode; }
    Mode Granted() const { return granted; }

    int Get(void *row, Error *e);
    // Row writes compile only where DbTableWrites is complete; elsewhere
    // rows change through the data manager.
    template <class W = DbTableWrites>
    void Put(const void *row, Error *e) {
        W::Put(*this, row, e);
    }
    template <class W = DbTableWrites>
    int Delete(const void *row, Error *e) {
        return W::Delete(*this, row, e);
    }
    void Verify(const void *row, Error *e);
    // Makes the changes so far durable, the journal first (write lock
    // held).
    void Flush(Error *e);
    // Makes the file itself durable when commits left it unsynced (a lock
    // held, no change open): the journal first, with every writer's
    // blocks. Done before a journal the file may still need goes.
    void Harden(Error *e);
    // Makes the open change's pages durable, not yet committed (btree.h):
    // done for every table a lock set wrote before the journal ends the
    // set, so that a table never lacks a change the journal calls whole
    // unless its marker shows it (env.h: MendUnfinished).
    void Prepare(Error *e) { tree.Prepare(e); }
    // The page files of the next open (tests; the system's by default).
    void SetFiles(BTFiles *f) { tree.SetFiles(f); }
    // The environment whose other tables' open changes are made durable
    // before this table's commit ends a transaction in the journal.
    void SetOwner(DbEnv *env) { owner = env; }
    // Tells the environment the ticket of the newest commit of this table
    // made visible (journalsync.h): done at each lock, and at the end of a
    // peek, which may see commits made while it reads.
    void NoteVisible();

    // A change still open is committed under the old journal first, so
    // that it is never committed without its journal made durable.
    void SetJournal(DbJournal *j);
    bool Journaled() const { return !(flags & DbTableDesc::NotJournaled); }
    // Whether deleting a missing row is journalled (default on).
    void SetJournalMissingDeletes(bool on) { journalMissing = on; }
    bool JournalMissingDeletes() const { return journalMissing; }

    const StrPtr &Name() const { return name; }
    const StrPtr &FileName() const { return file; }
    const DbSchema *Layout() const { return layout; }
    const DbRecordDb *Key() const { return key; }
    const DbTableDesc *Desc() const { return desc; }

    // Closes the table and removes its file.
    void Remove(Error *e);
    uint64_t FileSize() const { return tree.FileSize(); }

    // Header values.
    uint32_t Checksum() const { return (uint32_t)(tree.Checksum() ^ (tree.Checksum() >> 32)); }
    uint32_t UnlockCount() const { return tree.UnlockCount(); }
    uint64_t Generation() const { return tree.Generation(); }
    uint32_t ChangeValue() const { return tree.ChangeValue(); }
    uint64_t RowCount() const { return tree.RowCount(); }

    // Reports, under at least a read lock ("dbscan" text otherwise).
    void BtStats(StrBuf &out, bool histogram, Error *e);
    void FreeStats(StrBuf &out, bool histogram, Error *e);
    void Reorder(StrBuf &report, int level, int pageLimit, Error *e);
    int VerifyFile(StrBuf &report, Error *e) { return tree.Verify(report, e); }
    int64_t Repair(StrBuf &report, Error *e) { return tree.Repair(report, e); }

    // Access statistics.
    struct Counters {
        uint64_t gets = 0, puts = 0, dels = 0, positions = 0, scans = 0, readLocks = 0, writeLocks = 0;
    };
    const Counters &GetCounters() const { return counters; }
    void ClearStats() {
        counters = Counters();
        tree.ClearCounters();
    }
    void Stats(StrBuf &out) const;
    bool StatsWanted(int level) const;

    BTree &Tree() { return tree; }
    // Packs the key fields of a row (the b-tree key).
    void PackKey(const void *row, StrBuf &out) const;
    // Fills a row from a stored key and data.
    int UnpackRow(void *row, const StrPtr &k, const StrPtr &d, Error *e) const;

private:
    friend class DbCursor;
    friend struct DbTableWrites;
    void PutRow(const void *row, Error *e);
    int DeleteRow(const void *row, Error *e);
    class KeyCompare : public BTCompare {
    public:
        explicit KeyCompare(const DbRecordDb *k) : key(k) {}
        int Compare(const StrPtr &a, const StrPtr &b) const override { return key->ComparePacked(a, b); }
        const DbRecordDb *key;
    };
    void Init();
    void BeforeMeta(bool syncing, Error *e) override;
    bool WriteAhead() const;
    // After a commit left the file unsynced: the journal made durable.
    void SyncAfterCommit(bool changing, Error *e);
    void EndJournal(Error *e);
    void Journal(int op, const void *row, Error *e);
    bool CanRead(const ErrorId &msg, Error *e);

    const DbTableDesc *desc = nullptr;
    DbShared *shared = nullptr;
    DbEnv *owner = nullptr;
    BTSharedCache *ownShared = nullptr;
    const DbTableDesc *sharedList = nullptr;
    int sharedSlot = -1;
    const DbRecordDb *key;
    const DbSchema *layout;
    int flags = 0;
    DbJournal *journal = nullptr;
    StrBuf name, file;
    KeyCompare cmp;
    BTree tree;
    Mode granted = NONE;
    bool journalMissing = true;
    int cell = -1;       // the name's ticket cell (journalsync.h)
    int keyFields = 0;   // leading layout fields that form the key
    bool keyInOrder = false;
    int pageSize = 8192, cachePages = 96;
    Counters counters;
    mutable StrBuf kbuf, dbuf, sbuf;
};

// Ordered scan of one table.
class DbCursor {
public:
    enum { Sequential = 1 };
    DbCursor(DbTable *t, int flags = 0);
    // Starts at the first row not below key (none: the first row).
    void Position(const void *keyRow);
    // 1 with the next row, 0 at the end or on failure.
    int Next(void *row, Error *e);

private:
    DbTable *table;
    BTCursor cur;
    StrBuf pk;
};

#ifdef Q9_TABLE_WRITES
struct DbTableWrites {
    static void Put(DbTable &t, const void *row, Error *e) { t.PutRow(row, e); }
    static int Delete(DbTable &t, const void *row, Error *e) { return t.DeleteRow(row, e); }
};
#endif
