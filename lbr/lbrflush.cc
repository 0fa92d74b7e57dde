#include "lbr/lbrflush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/tunables.h"

namespace {

std::string DirOf(const StrPtr &path) {
    std::string p(path.Text(), (size_t)path.Length());
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
}

// Write-back of a new file starts as it joins the batch, so that the flush
// at the end waits only for what is already on its way to the disk.
// The writer's own descriptor serves when it kept one.
void StartWriteBack(const StrPtr &path, int kept) {
    int fd = kept >= 0 ? kept : open(path.Text(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    close(fd);
}

// Runs flush(i, e) for i in [0, n) on a few threads at once: flushes
// issued together share the file system's journal commits, where one
// after another each waits for its own. The first failure is kept.
void FlushTogether(size_t n, const std::function<void(size_t, Error *)> &flush, Error *e) {
    if (!n) return;
    std::atomic<size_t> next{0};
    std::mutex mu;
    auto work = [&] {
        for (size_t i; (i = next++) < n;) {
            Error one;
            flush(i, &one);
            if (!one.Test()) continue;
            std::lock_guard<std::mutex> g(mu);
            if (!e->Test()) *e = one;
            return;
        }
    };
    const size_t threads = std::min(n, LbrFlushBatch::Threads);
    std::vector<std::thread> pool;
    // Without a thread to be had the caller flushes what is left itself.
    try {
        for (size_t t = 1; t < threads; t++) pool.emplace_back(work);
    } catch (const std::system_error &) {}
    work();
    for (std::thread &t : pool) t.join();
}

// A new file's content made durable: opened by its name, so that a file
// system double sees the flush as any other.
void FsyncFile(const StrPtr &path, Error *e) {
    std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY);
    f->Set(path);
    f->Open(FOM_READ, e);
    if (!e->Test()) f->Fsync(e);
    Error ce;
    f->Close(&ce);
}

}   // namespace

LbrFlushBatch::~LbrFlushBatch() {
    Error e;
    Flush(&e);
    {
        std::lock_guard<std::mutex> g(mu);
        stop = true;
    }
    work.notify_all();
    for (std::thread &t : threads) t.join();
}

void LbrFlushBatch::Early(size_t index) {
    {
        std::lock_guard<std::mutex> g(mu);
        todo.emplace_back(index, std::string(entries[index].temp->Path()->Text()));
        // Without a thread to be had the file waits for the batch's flush.
        if (threads.size() < EarlyThreads && threads.size() < todo.size() + busy) try {
                threads.emplace_back([this] { EarlyRun(); });
            } catch (const std::system_error &) {}
    }
    work.notify_one();
}

void LbrFlushBatch::EarlyRun() {
    std::unique_lock<std::mutex> g(mu);
    for (;;) {
        work.wait(g, [&] { return stop || !todo.empty(); });
        if (todo.empty()) return;
        auto [index, path] = std::move(todo.front());
        todo.pop_front();
        busy++;
        g.unlock();
        Error fe;
        FsyncFile(StrRef(path.c_str()), &fe);
        g.lock();
        busy--;
        if (fe.Test() && !earlyFailed.Test()) earlyFailed = fe;
        if (!fe.Test()) synced.push_back(index);
        if (!busy) idle.notify_all();
    }
}

void LbrFlushBatch::EarlySettle(Error *e) {
    std::unique_lock<std::mutex> g(mu);
    todo.clear();
    idle.wait(g, [&] { return busy == 0; });
    for (size_t i : synced)
        if (i < entries.size()) entries[i].synced = true;
    synced.clear();
    if (earlyFailed.Test() && !e->Test()) *e = earlyFailed;
    earlyFailed.Clear();
}

void LbrFlushBatch::Add(std::unique_ptr<FileSys> temp, std::unique_ptr<FileSys> target, int lockFd,
                        const StrPtr &lockedDir, const StrPtr &alsoRemove, Error *e, int writeBack,
                        std::shared_ptr<LbrRenamed> renamed) {
    Entry en{std::move(temp), std::move(target), lockFd, StrBuf(alsoRemove), std::move(renamed)};
    if (failed.Test()) {
        if (writeBack >= 0) close(writeBack);
        Release(en);
        *e = failed;
        return;
    }
    int64_t size = -1;
    if (early) {
        struct stat st;
        size = writeBack >= 0 && fstat(writeBack, &st) == 0 ? (int64_t)st.st_size : en.temp->GetSize();
    }
    if (!Tunables::Get(TN_RCS_NOFSYNC)) StartWriteBack(*en.temp->Path(), writeBack);
    else if (writeBack >= 0) close(writeBack);
    waiting.insert(std::string(en.target->Path()->Text()));
    if (lockFd >= 0 && lockedDir.Length()) lockedDirs.insert(std::string(lockedDir.Text()));
    entries.push_back(std::move(en));
    if (early && size >= earlyMin && !Tunables::Get(TN_RCS_NOFSYNC)) Early(entries.size() - 1);
    if (entries.size() >= Limit) Flush(e);
}

void LbrFlushBatch::Release(Entry &en) {
    en.temp.reset();   // a temporary not renamed removes itself
    if (en.lockFd >= 0) close(en.lockFd);
    en.lockFd = -1;
}

void LbrFlushBatch::Flush(Error *e) {
    if (failed.Test()) {
        *e = failed;
        return;
    }
    if (entries.empty()) return;
    const bool sync = !Tunables::Get(TN_RCS_NOFSYNC);
    size_t renamed = 0;

    // The new files' content first: a rename made durable before it could
    // leave an archive empty. Each file is flushed itself, so the cost
    // follows this batch's bytes, not what else waits in the file system.
    if (sync) {
        // Those flushed early are durable; the rest are flushed here.
        if (early) EarlySettle(e);
        std::vector<size_t> rest;
        for (size_t i = 0; i < entries.size(); i++)
            if (!entries[i].synced) rest.push_back(i);
        if (!e->Test())
            FlushTogether(
                rest.size(), [&](size_t i, Error *fe) { FsyncFile(*entries[rest[i]].temp->Path(), fe); }, e);
    }
    for (; renamed < entries.size() && !e->Test(); renamed++) {
        Entry &en = entries[renamed];
        en.temp->Rename(en.target.get(), e);
        if (e->Test()) break;
        // The name holds the file renamed, unless another writer put its
        // own there since (its inode tells).
        if (en.renamed) en.renamed->done = stat(en.target->Path()->Text(), &en.renamed->st) == 0;
        if (en.alsoRemove.Length() && en.alsoRemove != *en.target->Path()) unlink(en.alsoRemove.Text());
    }
    // Then the names, a flush of each directory the renames touched: until
    // they are durable the archives may come back without the revisions.
    if (sync && !e->Test()) {
        std::vector<FileSys *> dirs;
        std::set<std::string> seen;
        for (Entry &en : entries)
            if (seen.insert(DirOf(*en.target->Path())).second) dirs.push_back(en.temp.get());
        FlushTogether(
            dirs.size(), [&](size_t i, Error *fe) { dirs[i]->SyncDirectory(fe); }, e);
    }
    // Closing a descriptor of a replaced archive frees its blocks, which on
    // a file system that discards freed blocks waits for the device: the
    // closes go together too. An entry without one (a new archive, a copy)
    // has nothing to wait for and is let go here.
    std::vector<size_t> held;
    for (size_t i = 0; i < entries.size(); i++) {
        if (entries[i].lockFd >= 0) held.push_back(i);
        else Release(entries[i]);
    }
    Error ignored;
    FlushTogether(
        held.size(), [&](size_t i, Error *) { Release(entries[held[i]]); }, &ignored);
    entries.clear();
    waiting.clear();
    lockedDirs.clear();
    if (e->Test()) failed = *e;
}
