// LbrFlushBatch: the archive writes of one submit made durable together.
// A check-in into a batch leaves its new file written but unsynced beside
// the archive it replaces (and the archive's writer lock held), its
// write-back started; Flush then makes the new files durable (a flush of
// each, issued together), renames each over its archive, and makes the
// renames durable (a flush of each directory they touched). The cost
// follows the batch's own files, whatever else the file system holds
// unwritten. Until Flush returns, no row may name
// a revision of the batch: a crash before it leaves each archive as it
// was, or with its new revision whole.
//
// A failed flush fails the batch for good (every later Flush reports it),
// so a caller that checked in files before the failure cannot commit
// them. A batch destroyed with files left flushes them.
//
// A batch filled while its caller streams (a proxy's cache fill) can have
// each new file flushed as it joins, on threads of the batch's own, so
// that Flush finds most of them durable already (SyncEarly).
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"
#include "sys/filesys.h"

// A file as it stands once the batch renamed it into place: the rename
// moves its change time, so what its writer saw of it before no longer
// tells the file by itself.
struct LbrRenamed {
    bool done = false;
    struct stat st = {};
};

class LbrFlushBatch {
public:
    LbrFlushBatch() = default;
    ~LbrFlushBatch();
    LbrFlushBatch(const LbrFlushBatch &) = delete;
    LbrFlushBatch &operator=(const LbrFlushBatch &) = delete;

    // Takes the closed new file and the archive it replaces; lockFd (or
    // -1) is closed once the rename is done, lockedDir names the directory
    // it locks when that is what it locks (a new archive); alsoRemove,
    // when set, is a file the rename makes stale (an archive found under
    // an unfolded name). writeBack, when not -1, is a descriptor of the
    // new file the batch starts its write-back on (and closes). renamed,
    // when set, is filled in once the rename is done. A full batch
    // flushes.
    void Add(std::unique_ptr<FileSys> temp, std::unique_ptr<FileSys> target, int lockFd, const StrPtr &lockedDir,
             const StrPtr &alsoRemove, Error *e, int writeBack = -1, std::shared_ptr<LbrRenamed> renamed = nullptr);
    // True while a file of the batch is waiting to replace this archive.
    bool Holds(const StrPtr &archive) const { return waiting.count(std::string(archive.Text())) > 0; }
    // True while the batch holds the lock of this directory: new archives
    // in it are then this batch's to make.
    bool HoldsDir(const StrPtr &dir) const { return lockedDirs.count(std::string(dir.Text())) > 0; }
    void Flush(Error *e);
    size_t Size() const { return entries.size(); }
    bool Failed() const { return failed.Test(); }
    // From now on each file added of at least minSize bytes is flushed at
    // once on one of the batch's threads; Flush flushes the rest itself and
    // waits for those begun. Small files flushed one by one as they come
    // cost more than the flush at the end saves (twice the CPU for a run
    // of 4 KB files, each flush also writing out the directory the next
    // ones are being made in); a large file's flush overlaps the next.
    void SyncEarly(int64_t minSize) {
        early = true;
        earlyMin = minSize;
    }

    // Files held before a flush (each keeps a lock descriptor).
    static constexpr size_t Limit = 512;
    // Flushes issued at once.
    static constexpr size_t Threads = 16;
    // The threads of SyncEarly.
    static constexpr size_t EarlyThreads = 4;

private:
    struct Entry {
        std::unique_ptr<FileSys> temp, target;
        int lockFd;
        StrBuf alsoRemove;
        std::shared_ptr<LbrRenamed> renamed;
        bool synced = false;   // flushed on a thread of SyncEarly
    };
    void Release(Entry &en);
    void Early(size_t index);
    void EarlyRun();
    // Waits for the early flushes begun; those not begun are left to the
    // caller (their entries not marked synced).
    void EarlySettle(Error *e);

    std::vector<Entry> entries;
    std::set<std::string> waiting, lockedDirs;
    Error failed;

    bool early = false;
    int64_t earlyMin = 0;
    // Guarded by mu: the files waiting for a thread (index, path), the
    // flushes under way, the indexes flushed and the first failure.
    std::mutex mu;
    std::condition_variable work, idle;
    std::deque<std::pair<size_t, std::string>> todo;
    size_t busy = 0;
    std::vector<size_t> synced;
    Error earlyFailed;
    bool stop = false;
    std::vector<std::thread> threads;
};
