// BTree: one table file of byte keys and byte data, ordered by a comparator.
//
// File format (all integers little-endian; P = the page size of the file):
//
//   Two meta slots, at offset 0 and at offset P (pages 0 and 1):
//     0  u64 hash of bytes 8..127          8  u32 magic "VBT1"
//     12 u32 format version (1)            16 u32 page size
//     20 u32 flags (1 needsUpgrade,        24 u64 generation
//            2 unsynced)
//     32 u32 root page (0: empty tree)     36 u32 levels (0: empty)
//     40 u32 end page (pages in use)       44 u32 free-list page (0: none)
//     48 u32 free-page count               52 u32 change value
//     56 u64 content checksum              64 u64 row count
//     72 u32 unlock count                  76 i32 opener pid (-1 possible)
//     80 u32 marker (1: a write began on this state)
//     84 u64 file id (random at creation; 0 in files made before it)
//     92 u64 boot of the writer (unsynced slots; see Deferred sync)
//     100 u32 held pages (unsynced slots: the last entries of the free
//            list, free but still used by the synced state)
//     104..127 zero
//   Node pages (leaf, internal, free list); a node whose cells do not fit
//   one page (a single very large row) spans several consecutive pages:
//     0  u64 hash of bytes 8..end of node  8  u32 magic: "BTLF" leaf,
//                                             "BTIN" internal, "BTFL" free list
//     12 u32 own page number               16 u64 generation written in
//     24 u32 pages spanned                 28 u32 cell count
//     32 u32 leftmost child (internal)     36 u32 zero
//     40 cells: leaf     u32 key length, u32 data length, key, data
//               internal u32 key length, u32 child page, key
//               free list u32 page numbers
//   In an internal node, child i+1 holds the keys k with key[i] <= k <
//   key[i+1]; the leftmost child holds the keys below key[0].
//
// Format version: a slot whose hash and magic are good but whose version
// is not 1 makes the file "unknown format": it is refused, never read as
// version 1. The format's numbers are named in db/btformat.h.
//
// Crash safety: the pages of the committed tree are never written over.
// A change copies every page it touches to a page that no committed state
// uses (copy on write); pages freed by a change become reusable only from
// the next change on. Commit writes the changed pages and a new free list
// (into a run of pages free in the committed state, else at the end of
// the file), syncs (fdatasync), runs the commit hook (below), then writes
// the meta slot of the new generation (the slot not holding the current
// one; over an unsynced state see Deferred sync) and syncs again. Prepare does the first half alone, so that the
// trees of a lock set make their pages durable before any slot is written. A kill or crash at any point leaves one slot
// naming a complete tree: the newest valid slot wins. A torn write is caught by the hashes: a torn slot loses to the
// other one, and a torn node page belongs to no committed state, so it is never read. A commit that fails anywhere (a
// write, a sync, the hook) drops the change and reports the failure: its pages are reached by no slot, and no later
// commit builds on pages whose sync failed.
//
// Durability: Commit returns once the new state is durable. The commit
// hook runs after the pages are durable and before the slot naming them
// is written; a table whose changes are journalled makes its journal
// durable there (DbTable), so that after any crash the table never holds
// a change the journal lacks. A failing hook drops the change.
//
// Deferred sync (SetDeferredSync, for tables whose journal is the
// write-ahead log): a commit writes its pages and its slot, flagged
// unsynced, without a sync of the file; whoever owns the journal makes the
// commit durable there. The newest slot without the flag is the synced
// state: its slot is never written over and its pages are never reused
// until the next synced state (pages it uses that later commits free are
// held, the free list's last entries). A later commit writes the other
// slot, the first one after the synced state with a sync, so that from
// then on that slot shows unsynced commits (or is torn) whatever the disk
// keeps of later writes. Every HardenEvery commits, at the first commit
// HardenAge seconds after the synced state was made (its header says
// when), when HeldLimit pages are held, and at Harden the state is synced
// again (the journal first,
// through the hook). An unsynced slot is good while the system has not
// restarted since it was written (its boot, BTFiles::Boot): a process
// that died leaves its writes in the system's cache. After a restart the
// tree falls back to the synced state and shows Unfinished, and the
// journal's complete transactions are replayed into it (env.h). The file
// grows ahead of the tree by runs of zero pages, so that unsynced commits
// write over blocks the file already has and a journal sync carries none
// of the table's new blocks.
//
// I/O: every read, write, sync, size and lock of the table file goes
// through a BTFile (btfile.h) made by the tree's BTFiles (the system's
// unless SetFiles gives another), so tests can drop unsynced writes, tear
// pages, fail syncs and cut reads short under the real tree code. Only
// Probe, which asks how others hold the file's lock, opens the path
// itself. A tree holding a lock reads pages through the file's mapping
// where its BTFile gives one (the committed pages cannot change while the
// lock is held), and checks a page's hash the first time it reads the
// page for a committed state, its header on every read.
// Before its first change a writer records a marker in the spare slot (the
// same state with the unlock count raised and its pid); commit lowers the
// count again. A writer that dies mid-change therefore leaves the count
// raised: the next open sees an unclean close, and the count stays until
// Repair.
//
// Peeking: a peek reader takes no file lock. It reads both meta slots,
// then pages straight from the file, and checks each page's hash, page
// number and generation (not newer than its snapshot). Because committed
// pages are never rewritten and a freed page is reused only by a later
// generation, every page that passes belongs to the snapshot. A page that
// fails was reused after the snapshot: the reader takes a new snapshot and
// seeks again to the first key after the last one it returned, so keys
// strictly increase within a scan and a row present throughout is seen.
// Writers are never blocked by peek readers.
//
// Locks: read and write locks are flock(2) locks on the table file, shared
// and exclusive. They belong to this object's open file description, so
// two BTree objects (two environments, two threads) exclude each other as
// two processes do. A child process that inherited the object reopens the
// file before locking, so it never shares its parent's lock.
//
// Shared page cache (BTSharedCache, optional): a second cache level in
// shared memory that several trees over one file share, across threads
// and across the processes forked after it was made. Only pages are
// shared, never the open file or its lock. The cache is tagged with the
// file (file id, device, inode) and the committed generation its pages
// belong to, and is used only by a tree holding a read or write lock, so
// the tag cannot change while it is in use:
//   - every page a tree writes goes into the cache (or out of it, for a
//     node of several pages) right after the write, so a cached page
//     always holds the file's bytes;
//   - after its commit is durable the writer moves the tag to the new
//     generation (pages it did not write are unchanged by copy on write);
//   - a tree without the cache that changes the file leaves the tag
//     behind the file's generation, and the next user empties the cache;
//   - a process that dies holding the cache's mutex (a robust one) makes
//     the next user empty it.
// A page written by a change that never committed stays cached only
// while nothing reaches it; the change reusing it writes it again.
// Lockless peek readers never use the shared cache.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/btpagemap.h"
#include "db/lockmode.h"
#include "support/error.h"
#include "support/strbuf.h"

// Key order of a tree. Keys equal under it are one row.
class BTCompare {
public:
    virtual ~BTCompare() = default;
    virtual int Compare(const StrPtr &a, const StrPtr &b) const = 0;
};

// Byte order, shorter first on a common prefix.
class BTBytesCompare : public BTCompare {
public:
    int Compare(const StrPtr &a, const StrPtr &b) const override;
};

class BTFile;
class BTFiles;

struct MsgBt {
    // clang-format off
    static constexpr ErrorId KeyTooBig = {ErrorOf(MsgGroup::Db, 1, E_FATAL, EV_FAULT, 0), "Record key exceeds max size!"};
    static constexpr ErrorId OpenError = {ErrorOf(MsgGroup::Db, 2, E_FAILED, EV_FAULT, 1), "Database open error on %table%!"};
    static constexpr ErrorId Damaged = {ErrorOf(MsgGroup::Db, 3, E_FATAL, EV_FAULT, 3), "Database file %file% is damaged: %what% (page %page%)."};
    static constexpr ErrorId NoMeta = {ErrorOf(MsgGroup::Db, 4, E_FATAL, EV_FAULT, 1), "Database file %file% has no readable meta page."};
    static constexpr ErrorId NotLocked = {ErrorOf(MsgGroup::Db, 5, E_FATAL, EV_FAULT, 1), "Database file %file% changed without a write lock."};
    static constexpr ErrorId PeekFailed = {ErrorOf(MsgGroup::Db, 6, E_FAILED, EV_FAULT, 1), "Database file %file% kept changing under a lockless read."};
    static constexpr ErrorId BadPageSize = {ErrorOf(MsgGroup::Db, 7, E_FAILED, EV_USAGE, 1), "Bad database page size %size%."};
    static constexpr ErrorId NoSyncedState = {ErrorOf(MsgGroup::Db, 131, E_FATAL, EV_FAULT, 1), "Database file %file% has no synced state to fall back to."};
    static constexpr ErrorId UnknownFormat = {ErrorOf(MsgGroup::Db, 8, E_FATAL, EV_FAULT, 2), "Database file %file% has unknown format version %version%."};
    // Debug builds: where a damage report was made.
    static constexpr ErrorId DetectedAt = {ErrorOf(MsgGroup::Db, 9, E_FATAL, EV_FAULT, 3), "Detected in %function% at %source%:%line%."};
    // clang-format on
};

// Runs inside Commit after the change's pages are durable and before the
// slot that names them is written; a failure drops the change.
class BTCommitHook {
public:
    // syncing: the commit makes the file durable (else its slot is written
    // unsynced, see Deferred sync).
    virtual void BeforeMeta(bool syncing, Error *e) = 0;

protected:
    ~BTCommitHook() = default;
};

struct BTNode;
struct BTPageView;

// A page cache in an anonymous shared mapping (kept by forked children).
// Frames are found by page number in sets of sixteen, least recently
// used out. All operations take the cache's process-shared mutex.
class BTSharedCache {
public:
    // pages frames of pageSize bytes; null with e set when the mapping
    // cannot be made.
    static std::unique_ptr<BTSharedCache> Make(int pages, int pageSize, Error *e);
    ~BTSharedCache();
    BTSharedCache(const BTSharedCache &) = delete;
    BTSharedCache &operator=(const BTSharedCache &) = delete;

    int PageSize() const { return pageSize; }
    int Pages() const { return frames; }

    // Which file the cached pages belong to.
    struct Ident {
        uint64_t fileId = 0, dev = 0, ino = 0;
        bool operator==(const Ident &o) const { return fileId == o.fileId && dev == o.dev && ino == o.ino; }
    };
    // Copies the page into out when it is cached for that file and
    // committed generation.
    bool Get(const Ident &id, uint64_t gen, uint32_t pgno, std::string &out);
    // Stores a page's current file bytes; another file or generation than
    // the tagged one empties the cache first and takes over the tag.
    void Put(const Ident &id, uint64_t gen, uint32_t pgno, const char *bytes);
    // Forgets pages [pgno, pgno + npages) of that file.
    void Drop(const Ident &id, uint32_t pgno, uint32_t npages);
    // A commit of the file moved it from generation from to to.
    void Advance(const Ident &id, uint64_t from, uint64_t to);

    struct Stats {
        uint64_t hits = 0, misses = 0, resets = 0;
    };
    Stats GetStats();

private:
    struct Shm;
    struct Guard;
    BTSharedCache() = default;
    int Find(uint32_t pgno) const;
    char *Frame(int i) const;
    Shm *shm = nullptr;
    size_t bytes = 0;
    int pageSize = 0, frames = 0, ways = 0, sets = 0;
};

class BTree {
public:
    // Longest key accepted: room for two paths of the longest depot path
    // (4096) with the other key fields.
    static constexpr int MaxKey = 16384;

    enum LockMode { UNLOCKED = 0, READ = 2, WRITE = 3 };

    explicit BTree(const BTCompare *cmp = nullptr);
    ~BTree();
    BTree(const BTree &) = delete;
    BTree &operator=(const BTree &) = delete;

    // mode 0 creates a missing file, mode 1 opens an existing one only
    // (a missing file leaves the tree closed: lookups find nothing).
    // pageSize is used for a new file; cachePages bounds the page cache;
    // pidMinusOne records -1 instead of the opener's pid.
    void Open(const char *path, int mode, int pageSize, int cachePages, bool pidMinusOne, Error *e);
    bool IsOpen() const { return file != nullptr; }
    // The file maker of the next open (the system's by default; null
    // restores it); it must outlive the tree.
    void SetFiles(BTFiles *f);
    // The hook Commit runs before a new slot is written (none by default).
    void SetCommitHook(BTCommitHook *h) { hook = h; }
    // Uses a shared page cache below this tree's own (see above); false,
    // and none used, when its page size is not the file's. The cache must
    // outlive the tree.
    bool AttachShared(BTSharedCache *c);
    BTSharedCache *Shared() const { return shared; }
    // Commits an open change, unlocks and closes.
    void Close(Error *e);
    const StrPtr &Path() const { return path; }

    // File lock: 0 unlock (commits first), 2 shared, 3 exclusive. Without
    // wait a busy lock returns false and sets nothing.
    bool Lock(int mode, bool wait, Error *e);
    int Locked() const { return lockMode; }
    // How other holders lock the file, probed on a separate descriptor
    // and dropped at once: 0 free, 2 read-locked by others, 3 write-locked.
    static DbLockMode Probe(const char *path, Error *e);

    // Row operations. Without a lock they read as a peek reader; writes
    // need the write lock (else NotLocked).
    // storedKey, when given, receives the key as stored (it may differ
    // from key under a folding order).
    int Get(const StrPtr &key, StrBuf &data, Error *e, StrBuf *storedKey = nullptr);
    // Returns 1 when a row was replaced, 0 when inserted.
    int Put(const StrPtr &key, const StrPtr &data, Error *e);
    // Returns 1 when a row was deleted.
    int Delete(const StrPtr &key, Error *e);
    // Makes the open change durable (the write lock stays). On failure the
    // change is dropped and the committed state is the one before it.
    void Commit(Error *e);
    // Makes the open change's pages, free list and marker durable without
    // committing it, so that Commit then only writes the slot (a change
    // made after it is written again). On failure the change is dropped.
    void Prepare(Error *e);
    // A change began on the committed state and never ended: its marker is
    // the newest slot (a writer was killed, or a change is open now).
    // A slot that does not read (a torn write) shows the same: slots are
    // written only by a change.
    bool Unfinished() const { return !inTxn && (meta.marker || oneSlot || fellBack); }
    // Commits leave the file unsynced (see Deferred sync); off by default
    // and where the system's boot cannot be told.
    void SetDeferredSync(bool on);
    bool DeferredSync() const { return deferSync; }
    // Whether the last commit left the file unsynced.
    bool LastCommitDeferred() const { return lastDeferred; }
    // Syncs the file and makes the committed state the synced one (a read
    // or write lock held, no change open). The caller makes the journal
    // durable first.
    void Harden(Error *e);
    // Gives up the unsynced commits (write lock held, no change open): the
    // synced state becomes the committed one again, durably, and shows
    // Unfinished until a change ends it, as after a restart of the system.
    // Done when the journal lost those commits' text. False with e clear
    // when the committed state is synced.
    bool FallBack(Error *e);
    static constexpr uint64_t HardenEvery = 1000;
    // Seconds after which the next commit syncs, so that a restart of the
    // system replays little of the journal even where commits are few.
    static constexpr uint64_t HardenAge = 60;
    static constexpr size_t HeldLimit = 4096;
    // Begins a change that holds nothing new (write lock held), so that
    // the next commit writes the state again as a new generation and ends
    // an unfinished one.
    void Renew(Error *e) { WritableCheck(e); }
    // Drops the open change. keepMarker leaves its marker in place, so the
    // state still shows a change that never ended (Unfinished).
    void Abort(bool keepMarker = false);
    bool Changing() const { return inTxn; }

    // Header values of the committed state (or of the open change).
    uint64_t Generation() const { return meta.gen; }
    uint64_t Checksum() const;
    uint32_t ChangeValue() const { return meta.change; }
    uint32_t UnlockCount() const { return meta.unlockCount; }
    int32_t OpenerPid() const { return meta.pid; }
    uint64_t RowCount() const;
    uint32_t FreeCount() const { return meta.freeCount; }
    bool NeedsUpgrade() const { return meta.flags & 1; }
    bool Unsynced() const { return meta.flags & 2; }
    bool ByteSwapped() const { return byteSwapped; }
    int PageSize() const { return pageSize; }
    uint64_t FileSize() const;
    // Rereads the header (for callers that hold no lock).
    void Refresh(Error *e);

    // Reports (need a lock): figures, free pages, leaf reorder.
    void Stats(StrBuf &out, bool histogram, Error *e);
    void FreeStats(StrBuf &out, bool histogram, Error *e);
    // Rewrites leaves in key order onto consecutive pages; returns the
    // number of pages moved. level 0/1/2; pageLimit 0 means none.
    int Reorder(int level, int pageLimit, Error *e);
    // Checks every page, the order of every key, the free list, the row
    // count and the content checksum; each problem is a line in report.
    // Returns the number of problems.
    int Verify(StrBuf &report, Error *e);
    // Rebuilds the tree from every readable row and clears the unlock
    // count (needs the write lock). Returns the rows kept.
    int64_t Repair(StrBuf &report, Error *e);

    // Access counters.
    // Reorders: internal pages copied and leaves moved by Reorder.
    struct Counters {
        uint64_t pagesIn = 0, pagesOut = 0, pagesCached = 0, reorderIntl = 0, reorderLeaf = 0;
    };
    const Counters &GetCounters() const { return counters; }
    void ClearCounters() { counters = Counters(); }

    int Compare(const StrPtr &a, const StrPtr &b) const { return cmp->Compare(a, b); }
    // Reports damage found at a page; debug builds add where it was found.
    void Damage(Error *e, const char *what, uint32_t page,
                std::source_location at = std::source_location::current()) const;

private:
    friend class BTCursor;
    friend class BTReader;
    friend class BTPeekReader;

    struct Meta {
        uint32_t flags = 0;
        uint64_t gen = 0;
        uint32_t root = 0, levels = 0, endPage = 2, freePage = 0, freeCount = 0;
        uint32_t change = 0;
        uint64_t checksum = 0, rows = 0;
        uint32_t unlockCount = 0;
        int32_t pid = 0;
        uint32_t marker = 0;
        uint64_t fileId = 0;
        uint64_t boot = 0;
        uint32_t held = 0;
        uint32_t pageSize = 0;
        uint64_t syncedAt = 0;
        // Not stored: the slot read or written, and the generation of the
        // synced state (this one's unless unsynced).
        int slot = 0;
        uint64_t baseGen = 0;
    };

    bool ReadMeta(Meta &m, Error *e);
    bool ReadAt(char *buf, size_t n, uint64_t off) const;
    bool WriteAt(const char *buf, size_t n, uint64_t off) const;
    // Syncs the file; false with e set on failure.
    bool SyncFile(Error *e);
    // Reads a free list: its own pages and the free pages it names (those
    // inside the file); false when it cannot be read whole.
    bool ReadFreeList(uint32_t fp, std::vector<uint32_t> &own, std::vector<uint32_t> &pages, uint32_t &count,
                      uint64_t *gen = nullptr);
    // The slot the open change writes: the unsynced slot in place, else
    // the one not holding the synced state.
    int ChangeSlot() const { return committed.flags & 2 ? committed.slot : 1 - committed.slot; }
    // Whether the open change's commit syncs the file.
    bool SyncsCommit() const;
    void WriteMeta(const Meta &m, int slot, Error *e);
    void EncodeMeta(const Meta &m, char *buf) const;
    void ReopenAfterFork(Error *e);
    // Replaces the open file (null closes it) and forgets its mapping.
    void ReplaceFile(BTFile *f);
    void SyncState(Error *e);

    // Pages.
    static BTNode *LoadCopy(BTree *t, uint32_t pgno, Error *e);
    // raw, when given, receives the node's bytes as read; always checks
    // the hash even of a page checked before (reports).
    BTNode *LoadNode(uint32_t pgno, uint64_t maxGen, uint32_t endPage, bool &stale, Error *e,
                     std::string *raw = nullptr, bool always = false);
    // take, when given, is the buffer holding buf, handed to the node as
    // its cells; checked skips the hash (known good).
    BTNode *DecodeNode(const char *buf, size_t n, uint32_t pgno, uint64_t maxGen, uint32_t endPage, bool &stale,
                       Error *e, std::string *take = nullptr, bool checked = false);
    // Checks a node's header, its hash (unless checked) and its cells; off
    // gets each cell's offset in buf, end where the cells end.
    bool ParseNode(const char *buf, size_t n, uint32_t pgno, uint64_t maxGen, uint32_t endPage, bool checked,
                   std::vector<uint32_t> &off, size_t &end, bool &stale, Error *e);
    // Pages [pgno, pgno + npages) in the file's mapping, or null: no lock
    // held (a lockless reader must see every byte it checks), a shared
    // cache in use, pages past the end of the file, or no mapping.
    const char *Mapped(uint32_t pgno, uint32_t npages);
    // The node at pgno read in place from the mapping; false with e clear
    // when it is not mapped.
    bool ViewNode(uint32_t pgno, uint64_t maxGen, BTPageView &v, Error *e);
    // Pages whose hash passed since the committed state was last read:
    // a locked tree's committed pages do not change under it, so each is
    // checked once, not on every use.
    bool Checked(uint32_t pgno) const {
        size_t w = pgno / 64;
        return w < checkedBits.size() && (checkedBits[w] >> (pgno % 64) & 1);
    }
    void SetChecked(uint32_t pgno);
    void ClearChecked();
    uint64_t CommittedGen() const { return inTxn ? txnGen - 1 : meta.gen; }
    void SetIdent();
    BTNode *Fetch(uint32_t pgno, Error *e);   // cached
    void WriteNode(BTNode *n, Error *e);
    // A node's npages pages into buf.
    void Serialize(const BTNode *n, char *buf) const;
    // After a node's write: clean, and the shared cache told (bytes are
    // the ones written).
    void Wrote(BTNode *n, const char *bytes);
    // The change's free list (writtenList.listed) at [fp, fp + np) into buf.
    void SerializeList(uint32_t fp, uint32_t np, char *buf) const;
    // Writes the nodes (in file order) and the free list at [fp, fp + np)
    // (none when np is 0), each run of adjacent pages in one write; the
    // list is entered among the nodes as a null.
    bool WriteRuns(std::vector<BTNode *> &nodes, uint32_t fp, uint32_t np, Error *e);
    // Keeps the node's buffers for the next node read (while few are kept).
    void Spare(BTNode *n);
    void Evict(BTNode *n);
    void Trim(Error *e);
    void DropCache();

    // Changes.
    void Begin(Error *e);
    void CommitChange(Error *e);
    // The changed pages and the free list written, then synced.
    bool WriteChange(Error *e);
    // Grows the file past the change's end page (deferred sync).
    void Reserve(Error *e);
    // Where a free list of npages goes: a run of pages free now, else the
    // end of the file.
    uint32_t FreeListPages(uint32_t npages);
    uint32_t Alloc(uint32_t npages);
    // Page numbers in descending order (Alloc takes the lowest first).
    void SortDown(std::vector<uint32_t> &v);
    // gen: the generation the pages were written in.
    void FreePages(uint32_t pgno, uint32_t npages, bool fresh, uint64_t gen);
    BTNode *Touch(BTNode *n);
    BTNode *NewNode(bool leaf, uint32_t npages);
    void FreeNode(BTNode *n);
    bool WritableCheck(Error *e);
    // The path from the root to the leaf that would hold key, read only:
    // trail[0] the root, idx[d] the child taken at trail[d].
    bool Descend(const StrPtr &key, std::vector<BTNode *> &trail, std::vector<int> &idx, Error *e);
    // Copies the path's pages for the open change (copy on write).
    void TouchPath(std::vector<BTNode *> &trail, const std::vector<int> &idx);
    void FixOverflow(std::vector<BTNode *> &trail, std::vector<int> &idx, Error *e);
    void FixUnderflow(std::vector<BTNode *> &trail, std::vector<int> &idx, Error *e);
    void Refit(std::vector<BTNode *> &trail, const std::vector<int> &idx, int d);
    // Checks the nodes around key after a change (BT_CHECKS builds).
    void CheckAround(const StrPtr &key, Error *e);

    const BTCompare *cmp;
    std::unique_ptr<BTCompare> ownCmp;
    StrBuf path;
    BTFiles *files;
    std::unique_ptr<BTFile> file;
    BTCommitHook *hook = nullptr;
    int openPid = 0;
    uint64_t openForks = 0;
    int lockMode = UNLOCKED;
    int pageSize = 8192;
    size_t cacheLimit = 96;
    bool pidMinusOne = false;
    bool byteSwapped = false;
    bool oneSlot = false;    // only one meta slot read
    bool fellBack = false;   // an unsynced slot of an earlier boot passed over
    bool deferSync = false;
    bool lastDeferred = false;
    uint64_t boot = 0;
    uint64_t room = 0;   // bytes the file is known to have
    Meta meta;           // committed state, or the open change's working state
    Meta committed;      // the committed state while a change is open
    uint64_t cacheGen = ~0ull;

    // Open change.
    bool inTxn = false;
    uint64_t txnGen = 0;
    uint32_t baseChange = 0;
    uint32_t changeAcc = 0;
    uint64_t changeCount = 0;
    std::vector<uint32_t> freeAvail;
    bool availSorted = true;         // freeAvail in descending order
    std::vector<uint32_t> sortBuf;   // SortDown's merge, reused
    std::vector<uint32_t> pendingFree;
    // Pages of the synced state freed since: held (deferred sync), or
    // reusable from the next change when this commit syncs.
    std::vector<uint32_t> held;
    bool forceSync = false;          // the open change's commit syncs
    std::vector<uint32_t> listRun;   // pages of the free list this change wrote
    bool prepared = false;           // WriteChange done, nothing changed since
    uint64_t modCount = 0;           // bumped on every change, for cursors
    // Pages the change made fresh (new, copied or moved): the dirty pages
    // are among them.
    std::vector<uint32_t> touched;
    // A free list this tree wrote: the one of the change (written), and
    // the one of its last commit (own, gen the committed generation).
    struct OwnList {
        uint32_t page = 0;
        uint64_t gen = 0, fileId = 0, listGen = 0;
        const BTFile *file = nullptr;
        std::vector<uint32_t> own, listed;
        size_t sorted = 0;   // leading entries of listed in descending order
    };
    OwnList writtenList, ownList;

    BTSharedCache *shared = nullptr;
    BTSharedCache::Ident ident;

    // Cached nodes are on one of three lists: clean leaves and clean
    // internal nodes, each least recently used last (leaves go first, so
    // a lookup reads at most its leaf), and the dirty pages of the open
    // change, held until commit up to dirtyLimit pages.
    enum { LeafList = 0, InnerList = 1, DirtyList = 2 };
    struct NodeList {
        BTNode *head = nullptr, *tail = nullptr;
        size_t pages = 0;
    };
    void Link(BTNode *n, int list);
    void Unlink(BTNode *n);
    void Resize(BTNode *n, uint32_t npages);
    BTPageMap cache;
    const char *map = nullptr;   // the file's mapping, mapBytes long
    uint64_t mapBytes = 0;
    bool noMap = false;                  // the file cannot be mapped
    std::vector<uint64_t> checkedBits;   // Checked, with the words set
    std::vector<uint32_t> checkedWords;
    std::vector<uint32_t> viewOff;      // cell offsets of a page read in place, reused
    std::string readBuf;                // pages read, before decoding
    std::string writeBuf;               // pages being written
    std::vector<BTNode *> writeNodes;   // the change's dirty nodes, at commit
    // Buffers of evicted nodes, reused by the nodes read next: a change
    // reads its path's nodes before the cache gives any back.
    struct SpareBuffers {
        std::string heap;
        std::vector<uint32_t> off;
    };
    static constexpr size_t SpareNodes = 4;
    std::vector<SpareBuffers> spare;
    // The path a put or delete works on, reused.
    std::vector<BTNode *> pathNodes;
    std::vector<int> pathIdx;
    NodeList lists[3];
    size_t cachedPages = 0;
    size_t dirtyLimit = 8192;
    Counters counters;

    // Pages lockless peeks read, kept while the file's committed state is
    // the one they were read in (copy on write leaves every page of that
    // state as it is), so a run of lookups reads the inner pages once.
    // Emptied when the state moves on; bounded by peekLimit pages each of
    // leaves and of inner pages.
    struct PeekTag {
        uint64_t fileId = 0, gen = 0, checksum = 0;
        uint32_t root = 0, change = 0;
        bool operator==(const PeekTag &) const = default;
    };
    BTNode *PeekCached(uint32_t pgno, const PeekTag &tag);
    // Keeps a page a peek read whole; false when it stays the reader's.
    bool KeepPeeked(BTNode *n, const PeekTag &tag);
    void DropPeekPages(bool leavesOnly = false);
    std::unordered_map<uint32_t, BTNode *> peekPages;
    PeekTag peekTag;
    size_t peekLeaves = 0, peekInner = 0;
    size_t peekLimit = 256;
};

// Ordered scan. Position, then Next until it returns 0. With the sequential
// flag, leaf pages are read past the cache (a whole-table scan does not
// evict the working set). Rows changed by this process during the scan are
// seen as they are when the scan reaches them.
class BTCursor {
public:
    explicit BTCursor(BTree *t, bool sequential = false) : tree(t), seq(sequential) {}
    // Starts at the first row not below key (the first row when null).
    void Position(const StrPtr *key);
    // 1 with the next row, 0 at the end or on failure.
    int Next(StrBuf &key, StrBuf &data, Error *e);
    // The same without copies: the row stays valid until the next call.
    int NextRef(StrRef &key, StrRef &data, Error *e);

private:
    bool Fill(Error *e);
    // Under a lock: the leaf holding the first row past k (all rows when
    // null), found from the root, or the leaf after the current one found
    // from the inner pages above it (step). end: no rows are left.
    bool Walk(const StrPtr *k, bool strict, bool step, bool &end, Error *e);
    // The leaf at pg into heap and rows; false with e set when it is not
    // a readable leaf.
    bool TakeLeaf(uint32_t pg, Error *e);
    // The state the inner pages above the leaf were read in.
    struct Stamp {
        uint64_t gen = 0, fileId = 0, mod = 0;
        uint32_t root = 0;
        bool txn = false;
        bool operator==(const Stamp &) const = default;
    };
    Stamp Now() const;
    // The last row given, while it is still in heap (lastInHeap), else in
    // from; KeepLast copies it to from before heap is replaced.
    StrRef LastKey() const;
    void KeepLast();
    BTree *tree;
    bool seq;
    bool started = false, atEnd = false, haveLast = false, inclusive = true;
    StrBuf from;   // seek key for the next fill
    uint32_t last = 0;
    bool lastInHeap = false;
    std::string heap;             // cells of the current leaf
    std::vector<uint32_t> rows;   // offsets of the rows still to give
    size_t next = 0;
    uint64_t mod = 0;
    // Inner pages from the root down to the current leaf, each with the
    // child taken and its cell count; stepping through them is valid
    // while the tree stays in the state stamped (pages of a state do not
    // change while a lock is held, and this process's changes bump mod).
    struct Level {
        uint32_t pgno;
        int ci, count;
    };
    std::vector<Level> path;
    bool pathOk = false;
    Stamp pathStamp;
};
