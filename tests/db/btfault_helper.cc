/*
 * Puts page files and journal files behind a power clock: writes, syncs and renames fail with EIO
 * once it is off. A page write or truncate that succeeds joins an undo list for its path, which a
 * sync of that path drops; a crash rolls the remaining entries back in the real files, then
 * replays what the caller says landed. Journal files find their clock and hooks through two
 * globals, so one JournalFaults can be live at a time and must outlast the use of its files.
 */
#include "tests/db/btfault_helper.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <utility>

bool PowerClock::Tick() {
    if (off) return false;
    // With cutAt 3, ticks 1 and 2 pass and tick 3 turns the power off; later calls fail above
    // without counting. The comparison is >= because another thread already past that check may
    // draw a higher number.
    int64_t t = ++ticks;
    if (atTick) atTick(t);
    if (cutAt && t >= cutAt) {
        off = true;
        return false;
    }
    return true;
}

// ---- page files

namespace {
bool Hits(std::atomic<int> &count, const std::atomic<int> &at) {
    // Counts even when no failure is set, so a test can arm the next call with the count so far +
    // 1. The call after the failing one succeeds again.
    int n = ++count;
    return at.load() > 0 && n == at.load();
}
}   // namespace

class BTFaultFile final : public BTFile {
public:
    BTFaultFile(BTFaultFiles *o, BTFile *r, std::string p) : owner(o), real(r), path(std::move(p)) {}

    ssize_t Read(char *buf, size_t n, uint64_t off) override {
        if (Hits(owner->reads, owner->failReadAt)) {
            errno = EIO;
            return -1;
        }
        // A request for 1 byte stays whole, since a read of 0 would look like end of file; 5
        // becomes 2.
        if (owner->shortReads && n > 1) n /= 2;
        return real->Read(buf, n, off);
    }
    ssize_t Write(const char *buf, size_t n, uint64_t off) override {
        if (!owner->Tick() || Hits(owner->writes, owner->failWriteAt)) {
            errno = EIO;
            return -1;
        }
        BTFaultFiles::Pending p{false, off, {}, Size(), std::string(buf, n), 0};
        // Bytes past the old size need no saving, as the crash cuts them off: at size 1000,
        // writing 300 bytes at 900 saves 100.
        if (off < p.sizeBefore) {
            p.before.resize((size_t)std::min<uint64_t>(n, p.sizeBefore - off));
            if (!BTReadFull(real.get(), p.before.data(), p.before.size(), off)) return -1;
        }
        ssize_t r = real->Write(buf, n, off);
        if (r < 0) return r;
        p.after.resize((size_t)r);
        p.sizeAfter = Size();
        owner->Record(path, std::move(p));
        return r;
    }
    int Sync() override {
        if (!owner->Tick() || Hits(owner->syncs, owner->failSyncAt)) {
            errno = EIO;
            return -1;
        }
        // The double keeps durability itself; the disk is not asked.
        owner->Synced(path);
        return 0;
    }
    int Truncate(uint64_t size) override {
        if (!owner->Tick()) {
            errno = EIO;
            return -1;
        }
        BTFaultFiles::Pending p{true, size, {}, Size(), {}, size};
        // Cutting 1000 to 400 saves the 600 lost bytes; growing saves none, as the old size is
        // enough to undo it.
        if (size < p.sizeBefore) {
            p.before.resize((size_t)(p.sizeBefore - size));
            if (!BTReadFull(real.get(), p.before.data(), p.before.size(), size)) return -1;
        }
        int r = real->Truncate(size);
        if (r == 0) owner->Record(path, std::move(p));
        return r;
    }
    int Lock(int op) override { return real->Lock(op); }
    bool Stat(Info &out) override { return real->Stat(out); }

private:
    uint64_t Size() {
        Info st;
        return real->Stat(st) ? st.size : 0;
    }
    BTFaultFiles *owner;
    std::unique_ptr<BTFile> real;
    std::string path;
};

BTFile *BTFaultFiles::Open(const char *path, bool create, bool &readOnly) {
    BTFile *real = BTFiles::Posix()->Open(path, create, readOnly);
    // The wrapper owns real, but the undo list is kept here by path, so it outlives the wrapper
    // and Crash can use it after the close.
    return real ? new BTFaultFile(this, real, path) : nullptr;
}

int BTFaultFiles::SyncDir(const char *dir) {
    if (!Tick()) {
        errno = EIO;
        return -1;
    }
    (void)dir;
    return 0;
}

void BTFaultFiles::Record(const std::string &file, Pending p) {
    std::lock_guard<std::mutex> g(mu);
    pending[file].push_back(std::move(p));
}

void BTFaultFiles::Synced(const std::string &file) {
    std::lock_guard<std::mutex> g(mu);
    pending.erase(file);
}

size_t BTFaultFiles::Unsynced() {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (auto &f : pending) n += f.second.size();
    return n;
}

void BTFaultFiles::Crash(const Keep &keep, bool restart) {
    // Held while keep runs, so keep must not call Unsynced or write through these files.
    std::lock_guard<std::mutex> g(mu);
    if (restart) Restart();
    for (auto &[file, list] : pending) {
        int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        // Back to the bytes of the last sync...
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            // Newest first, because each entry holds what its own write replaced. Take 100 bytes
            // written at 0 in an empty file, then 100 at 50: undoing the second restores bytes 50
            // to 99 and cuts to 100, undoing the first cuts to 0. The other order would end at
            // size 100.
            if (!it->before.empty() && pwrite(fd, it->before.data(), it->before.size(), (off_t)it->offset) < 0) break;
            if (ftruncate(fd, (off_t)it->sizeBefore) < 0) break;
        }
        // ...then what landed after all, in order.
        if (keep) {
            for (size_t i = 0; i < list.size(); i++) {
                const Pending &p = list[i];
                // A truncate has length 1, so it lands whole or not at all: a keep of half gives 0
                // and drops it.
                size_t len = p.truncate ? 1 : p.after.size();
                size_t k = std::min(keep(file, i, len), len);
                if (!k) continue;
                if (p.truncate) {
                    if (ftruncate(fd, (off_t)p.sizeAfter) < 0) break;
                } else if (pwrite(fd, p.after.data(), k, (off_t)p.offset) < 0) {
                    break;
                }
            }
        }
        close(fd);
    }
    pending.clear();
}

// ---- journal files

namespace {

PowerClock *journalClock = nullptr;
JournalFaults *journalFaults = nullptr;

// One tick of the clock for a file operation: false once the power is off.
bool FileTick() {
    if (!journalClock) return true;
    static std::mutex mu;
    // Keeps the list in tick order across threads. atTick runs under this lock, so it must not
    // start another ticking journal operation.
    std::lock_guard<std::mutex> g(mu);
    if (!journalClock->Tick()) return false;
    journalFaults->ticks.push_back(journalClock->ticks.load());
    return true;
}

class ClockedFileSys : public FaultFileSys {
public:
    ClockedFileSys(int fileType, FaultPlan *p) : FaultFileSys(fileType, p) {}
    void Write(const char *buf, int len, Error *e) override {
        if (!FileTick()) {
            e->Sys("write", Path()->Text(), EIO);
            return;
        }
        FaultFileSys::Write(buf, len, e);
        if (!e->Test() && journalFaults->afterWrite) wrote = true;
    }
    // The group commit asks for the descriptor as its sync begins.
    int GetFd() override {
        // The hook is emptied before it runs, so it can write and sync through these files without
        // firing itself again.
        if (std::exchange(wrote, false) && journalFaults->afterWrite)
            std::exchange(journalFaults->afterWrite, nullptr)();
        return FaultFileSys::GetFd();
    }
    void Fsync(Error *e) override {
        // The gate comes before the tick, so operations done while this fsync is held take earlier
        // ticks.
        journalFaults->FsyncGate();
        if (!FileTick()) {
            e->Sys("fsync", Path()->Text(), EIO);
            return;
        }
        FaultFileSys::Fsync(e);
    }
    // A synced close with the power off closes without making anything
    // durable.
    void Close(Error *e) override {
        // Asks the inner file, as this class's GetFd could fire afterWrite. Closing a file that is
        // not open costs no tick.
        if ((type & FST_M_SYNC) && Inner()->GetFd() >= 0 && !FileTick()) {
            Error ce;
            Inner()->Close(&ce);
            e->Sys("fsync", Path()->Text(), EIO);
            return;
        }
        FaultFileSys::Close(e);
    }
    void SyncDirectory(Error *e) override {
        if (journalFaults->beforeSyncNames) std::exchange(journalFaults->beforeSyncNames, nullptr)();
        if (!FileTick()) {
            e->Sys("fsync", Path()->Text(), EIO);
            return;
        }
        FaultFileSys::SyncDirectory(e);
    }
    void Rename(FileSys *target, Error *e) override {
        if (journalFaults->beforeRename) std::exchange(journalFaults->beforeRename, nullptr)();
        if (!FileTick()) {
            e->Sys("rename", Path()->Text(), EIO);
            return;
        }
        FaultFileSys::Rename(target, e);
    }
    bool RenameNoReplace(FileSys *target, Error *e) override {
        // Shares its hook with Rename: whichever runs first uses it up.
        if (journalFaults->beforeRename) std::exchange(journalFaults->beforeRename, nullptr)();
        if (!FileTick()) {
            e->Sys("rename", Path()->Text(), EIO);
            return false;
        }
        return FaultFileSys::RenameNoReplace(target, e);
    }

private:
    bool wrote = false;
};

FileSys *CreateClocked(int type) { return new ClockedFileSys(type, &journalFaults->plan); }

}   // namespace

JournalFaults::JournalFaults(PowerClock *clock) {
    journalClock = clock;
    journalFaults = this;
    FileSys::SetCreateHook(CreateClocked);
}

JournalFaults::~JournalFaults() {
    // Unhooked first, because CreateClocked reads journalFaults.
    FileSys::SetCreateHook(nullptr);
    journalClock = nullptr;
    journalFaults = nullptr;
}

void JournalFaults::HoldFsync() {
    std::lock_guard<std::mutex> g(gateMu);
    armed = true;
    inside = released = false;
}

void JournalFaults::WaitFsyncInside() {
    std::unique_lock<std::mutex> g(gateMu);
    gateCv.wait(g, [&] { return inside; });
}

void JournalFaults::ReleaseFsync() {
    std::lock_guard<std::mutex> g(gateMu);
    released = true;
    gateCv.notify_all();
}

void JournalFaults::FsyncGate() {
    std::unique_lock<std::mutex> g(gateMu);
    // Disarming makes one fsync wait; others pass, since the wait below gives up gateMu.
    if (!std::exchange(armed, false)) return;
    inside = true;
    gateCv.notify_all();
    gateCv.wait(g, [&] { return released; });
}
