#include "db/journalsync.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <vector>

#include "db/journal.h"

#include "support/errorlog.h"
#include "sys/fileio.h"
#include "sys/filesys.h"
#include "sys/process.h"

namespace {

constexpr int Slots = 32;
constexpr long WaitNanos = 100 * 1000 * 1000;   // a look at a syncer's pid this often

using Ident = DbJournalSync::Ident;

struct Slot {
    bool valid;
    Ident id;
    uint64_t done;          // number of the newest fsync known to have completed
    int32_t syncer;         // pid of the process syncing it, 0 none
    uint64_t syncerStart;   // and when that process began (Process::Stat): with its pid it names the process, whose pid
                            // another may take once it died
    bool failed;            // an fsync failed: the file takes nothing more
    uint64_t used;
    char cause[240];   // the failed fsync's message
    // The file's size when the newest completed fsync (number durableBy)
    // began: everything before it is durable (-1: none completed).
    int64_t durableEnd;
    uint64_t durableBy;
    // Tickets of commits lost to a failed fsync and mended away since:
    // [lostFrom, lostTo] never become durable.
    uint64_t lostFrom, lostTo;
};

// The file's identity, or false when the system cannot tell a new file
// on a reused inode from the old one (no birth time).
bool Identify(int fd, Ident &id) {
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) < 0) return false;
    if (!(sx.stx_mask & STATX_BTIME) || !(sx.stx_mask & STATX_INO)) return false;
    id.dev = ((uint64_t)sx.stx_dev_major << 32) | sx.stx_dev_minor;
    id.ino = sx.stx_ino;
    id.bornSec = sx.stx_btime.tv_sec;
    id.bornNsec = sx.stx_btime.tv_nsec;
    // Birth times are as coarse as the kernel's clock tick: a file made on
    // a just freed inode in the same tick differs only in its generation.
    long generation = 0;
    if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) id.generation = (uint32_t)generation;
    return true;
}

// The same through a writer's memo: a descriptor the file still holds
// names the file it named when it was noted.
bool Identify(FileSys *f, int fd, DbJournalSync::Memo *memo, Ident &id) {
    const uint64_t takes = memo ? f->DescriptorTakes() : 0;
    if (takes && memo->file == f && memo->fd == fd && memo->takes == takes) {
        id = memo->id;
        return true;
    }
    if (memo) memo->file = nullptr;
    if (!Identify(fd, id)) return false;
    if (takes) *memo = {f, fd, takes, id};
    return true;
}

bool Alive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

// Of the caller's process me (its getpid, which the caller has asked
// already).
uint64_t OwnStart(int32_t me) {
    static std::atomic<int32_t> of{0};
    static std::atomic<uint64_t> start{0};
    if (of.load() != me) {   // the first call, or a fork since
        char state;
        uint64_t began = 0;
        start = Process::Stat(me, state, began) ? began : 0;
        of = me;
    }
    return start.load();
}

// Whether the syncer that began as (pid, start) may still run: not when
// it is gone, a zombie its parent has not reaped yet, or its pid is
// another process's now.
bool StillSyncing(int32_t pid, uint64_t start) {
    if (!Alive(pid)) return false;
    char state;
    uint64_t began;
    if (!Process::Stat(pid, state, began)) return true;
    if (state == 'Z' || state == 'X') return false;
    return !start || began == start;
}

std::atomic<DbJournalSync::TestPoint> testPoint{nullptr};

void Point(const char *where) {
    if (DbJournalSync::TestPoint at = testPoint.load(std::memory_order_relaxed)) at(where);
}

// The wait of the group commit is a futex on a word of the shared object
// that every change of a slot bumps: a waiter that dies in it leaves
// nothing behind that a later waker would wait for (a process-shared
// condition variable does). The time is the kernel's old timespec, which
// two longs are on every ABI the call takes it in.
void FutexWait(std::atomic<uint32_t> *word, uint32_t seen, long nanos) {
    struct {
        long sec, nsec;
    } rel = {nanos / 1000000000, nanos % 1000000000};
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT, seen, &rel, nullptr, 0);
}

// A waiter counts itself in waiters before it reads the word's value
// for the last time (both under the state's mutex, as the bump is): a
// waker that found no one counted bumped the word before any waiter read
// it, and so no waiter sleeps on the old value.
void FutexWakeAll(std::atomic<uint32_t> *word, const std::atomic<uint32_t> &waiters) {
    word->fetch_add(1);
    if (waiters.load() == 0) return;
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void PlainSync(FileSys *f, Error *e) { f->Fsync(e); }

// The failure told to every writer and reader after a failed fsync.
void SetStopped(FileSys *f, const char *cause, Error *e) {
    StrPtr *path = f->Path();
    e->Set(MsgJournal::Stopped) << (path ? *path : StrRef("")) << StrRef(cause);
}

}   // namespace

struct DbJournalSync::Shm {
    pthread_mutex_t mu;
    // Bumped, and its waiters woken, at every change a waiter looks for.
    std::atomic<uint32_t> changed;
    static_assert(sizeof(std::atomic<uint32_t>) == 4, "a futex word");
    std::atomic<bool> usable;
    uint64_t clock;
    // Fsyncs begun so far; one numbered above a writer's look at it began
    // after that look.
    std::atomic<uint64_t> syncs;
    static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");
    Stats stats;
    Slot slots[Slots];
    // Fsyncs failed so far, on any file: the test before a look at slots.
    std::atomic<uint32_t> failures;
    std::atomic<uint64_t> published[DbJournalSync::Cells];
    // Processes inside a wait on changed (the waker skips the wake when
    // none is).
    std::atomic<uint32_t> waiters;
};

struct DbJournalSync::Guard {
    explicit Guard(Shm *s) : shm(s) {
        if (!shm || !shm->usable) return;
        int r = pthread_mutex_lock(&shm->mu);
        if (r == EOWNERDEAD) Recover();
        else if (r == 0) ok = true;
        else shm->usable = false;
    }
    ~Guard() { Release(); }
    void Release() {
        if (ok) pthread_mutex_unlock(&shm->mu);
        ok = false;
    }
    // Its holder died mid-update: forget what is known, every writer syncs;
    // a file whose fsync failed stays stopped.
    void Recover() {
        pthread_mutex_consistent(&shm->mu);
        for (Slot &s : shm->slots) {
            if (s.valid && s.failed) s.syncer = 0;
            else s.valid = false;
        }
        ok = true;
    }
    // Waits for a change of any slot, or a while; false when the mutex is
    // lost.
    bool Wait() {
        shm->waiters.fetch_add(1);
        uint32_t seen = shm->changed.load();
        Point("wait-locked");
        pthread_mutex_unlock(&shm->mu);
        ok = false;
        Point("wait-sleeping");
        FutexWait(&shm->changed, seen, WaitNanos);
        // A waiter killed before this leaves the count high: every later
        // waker then wakes, as all of them did before.
        shm->waiters.fetch_sub(1);
        Point("wait-woken");
        int r = pthread_mutex_lock(&shm->mu);
        if (r == EOWNERDEAD) Recover();
        else if (r != 0) return false;
        ok = true;
        Point("wait-relocked");
        return true;
    }
    Shm *shm;
    bool ok = false;
};

DbJournalSync *DbJournalSync::Default() {
    static DbJournalSync *made = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        void *m = mmap(nullptr, sizeof(Shm), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return;
        made = new DbJournalSync;
        made->shm = InitShm(m);
    });
    return made;
}

DbJournalSync::Shm *DbJournalSync::InitShm(void *m) {
    Shm *s = new (m) Shm();
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    s->usable = pthread_mutex_init(&s->mu, &ma) == 0;
    pthread_mutexattr_destroy(&ma);
    return s;
}

// The named objects, one per journal directory. The object's first bytes
// never change their meaning: a ready mark written last by its maker, the
// layout version and the size; the state follows.
namespace {

constexpr uint32_t ReadyMark = 0x51394a53;
constexpr uint32_t LayoutVersion = 3;
// Builds before the waiters' count use the name without the 3, with
// layout 2: each build keeps its own object, and neither misreads the
// other's (a waiter of theirs would not be counted, and so not woken).
constexpr const char *NamePrefix = "q9-jsync3-";
constexpr int ReadyWaitMs = 2000;   // for a maker between its create and its ready mark

struct Header {
    std::atomic<uint32_t> ready;
    uint32_t version;
    uint64_t size;
};

}   // namespace

struct SyncRegistry {
    struct Named {
        Header header;
        DbJournalSync::Shm shm;
    };
    struct Entry {
        uint64_t dev, ino;
        char name[64];
        int fd;         // holds a shared flock while the object is in use
        pid_t owner;    // the process whose descriptor (and lock) fd is
        bool removed;   // the name was let go already
        bool made;      // this process made the object
        int refs;
        Named *map;
        DbJournalSync *group;
    };
    std::mutex mu;
    std::vector<Entry> entries;

    static SyncRegistry &Get() {
        // Never destroyed: journal objects may close after static
        // destructors ran.
        static SyncRegistry *r = [] {
            auto *made = new SyncRegistry;
            pthread_atfork([] { Get().mu.lock(); }, [] { Get().mu.unlock(); }, [] { Get().AfterFork(); });
            atexit([] { Get().AtExit(); });
            return made;
        }();
        return *r;
    }

    // Whether fd is the object its name gives now (the last user may have
    // removed the name meanwhile, and another made a new object under it).
    static bool StillNamed(int fd, const char *name) {
        struct stat a, b;
        int other = shm_open(name, O_RDWR, 0);
        if (other < 0) return false;
        bool same = fstat(fd, &a) == 0 && fstat(other, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
        close(other);
        return same;
    }

    static bool WaitFor(const std::function<bool()> &cond) {
        for (int ms = 0; ms < ReadyWaitMs; ms++) {
            if (cond()) return true;
            struct timespec ts = {0, 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        return cond();
    }

    // Opens (making it when missing) the object of entry's name, under a
    // shared lock; false with why.
    static bool Open(Entry &en, StrBuf &why) {
        for (int attempt = 0; attempt < 16; attempt++) {
            bool made = true;
            int fd = shm_open(en.name, O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd < 0 && errno == EEXIST) {
                made = false;
                fd = shm_open(en.name, O_RDWR, 0);
                if (fd < 0 && errno == ENOENT) continue;   // removed meanwhile
            }
            if (fd < 0) {
                why.Set(strerror(errno));
                return false;
            }
            if (flock(fd, LOCK_SH) < 0 || !StillNamed(fd, en.name)) {
                close(fd);
                continue;
            }
            size_t size = sizeof(Named);
            if (made && ftruncate(fd, (off_t)size) < 0) {
                why.Set(strerror(errno));
                close(fd);
                return false;
            }
            struct stat st;
            // A maker sizes its object right after making it.
            if (!made && !WaitFor([&] { return fstat(fd, &st) == 0 && st.st_size != 0; })) {
                if (Abandoned(fd, en.name)) continue;
                why.Set("it was never set up");
                close(fd);
                return false;
            }
            if (!made && (uint64_t)st.st_size != size) {
                why.Set("it is another build's (size ");
                why << (int64_t)st.st_size << ", this build's " << (int64_t)size << ")";
                close(fd);
                return false;
            }
            void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (m == MAP_FAILED) {
                why.Set(strerror(errno));
                close(fd);
                return false;
            }
            Named *n = (Named *)m;
            if (made) {
                n->header.version = LayoutVersion;
                n->header.size = size;
                DbJournalSync::InitShm(&n->shm);
                n->header.ready.store(ReadyMark, std::memory_order_release);
            } else if (!WaitFor([&] { return n->header.ready.load(std::memory_order_acquire) == ReadyMark; })) {
                munmap(m, size);
                if (Abandoned(fd, en.name)) continue;
                why.Set("it was never set up");
                close(fd);
                return false;
            } else if (n->header.version != LayoutVersion || n->header.size != size) {
                why.Set("it is another build's (layout ");
                why << (int64_t)n->header.version << ", this build's " << (int64_t)LayoutVersion << ")";
                munmap(m, size);
                close(fd);
                return false;
            }
            en.fd = fd;
            en.map = n;
            en.owner = getpid();
            en.removed = false;
            en.made = made;
            return true;
        }
        why.Set("its name kept changing");
        return false;
    }

    // An object whose maker died before setting it up: removed when no one
    // else has it, so the next try makes it afresh (true); fd is closed then.
    static bool Abandoned(int fd, const char *name) {
        if (flock(fd, LOCK_EX | LOCK_NB) < 0) return false;
        shm_unlink(name);
        close(fd);
        return true;
    }

    // Objects whose last users were killed stay under their names (no
    // clean leave removed them), most of them of directories long gone.
    // One that no process holds, of this build and holding no stop, is
    // what a clean leave would have removed, and one no process holds
    // that was never set up lost its maker: both go. One that holds a stop
    // stays (the next process of its root must find it), as does another
    // build's. Looked for when this process makes an object, so a root's
    // first process pays one look at the directory of shared objects. A
    // process opening an object meanwhile finds it unnamed once it has its
    // lock, and tries again (Open).
    static void SweepUnused(const char *own) {
        DIR *d = opendir("/dev/shm");
        if (!d) return;
        while (struct dirent *de = readdir(d)) {
            if (strncmp(de->d_name, NamePrefix, strlen(NamePrefix)) != 0) continue;
            char name[300];
            snprintf(name, sizeof(name), "/%s", de->d_name);
            if (!strcmp(name, own)) continue;
            int fd = shm_open(name, O_RDWR, 0);
            if (fd < 0) continue;
            if (flock(fd, LOCK_EX | LOCK_NB) == 0 && Unused(fd)) shm_unlink(name);
            close(fd);
        }
        closedir(d);
    }

    // Of an object no process holds.
    static bool Unused(int fd) {
        struct stat st;
        if (fstat(fd, &st) != 0) return false;
        if (st.st_size == 0) return true;
        if ((uint64_t)st.st_size != sizeof(Named)) return false;
        void *m = mmap(nullptr, sizeof(Named), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) return false;
        Named *n = (Named *)m;
        bool unused = false;
        if (n->header.ready.load(std::memory_order_acquire) != ReadyMark) {
            unused = true;
        } else if (n->header.version == LayoutVersion && n->header.size == sizeof(Named)) {
            DbJournalSync view;
            view.shm = &n->shm;
            unused = !view.HoldsAStop();
        }
        munmap(m, sizeof(Named));
        return unused;
    }

    // The last process to leave an object removes its name, unless a
    // journal of it is stopped: the next process to start on the root must
    // find the stop (the tables may still hold the commit whose sync failed,
    // and a server mends them before it takes commits). A forked process
    // shares its parent's descriptor (and so its lock) until it takes its
    // own: only the owner may try.
    static void LetGo(Entry &en) {
        if (en.removed || en.owner != getpid() || en.group->HoldsAStop()) return;
        if (flock(en.fd, LOCK_EX | LOCK_NB) == 0) {
            shm_unlink(en.name);
            en.removed = true;
        }
    }

    DbJournalSync *Attach(const StrPtr &path) {
        StrBuf dir;
        const char *slash = strrchr(path.Text(), '/');
        if (!slash) dir.Set(".");
        else if (slash == path.Text()) dir.Set("/");
        else dir.Set(path.Text(), (int)(slash - path.Text()));
        struct stat st;
        // No directory: the journal's open fails anyway.
        if (stat(dir.Text(), &st) < 0) return DbJournalSync::Default();
        std::lock_guard<std::mutex> hold(mu);
        for (Entry &en : entries)
            if (en.dev == (uint64_t)st.st_dev && en.ino == (uint64_t)st.st_ino) {
                en.refs++;
                return en.group;
            }
        Entry en = {};
        en.dev = st.st_dev;
        en.ino = st.st_ino;
        snprintf(en.name, sizeof(en.name), "/%s%llx-%llx", NamePrefix, (unsigned long long)en.dev,
                 (unsigned long long)en.ino);
        StrBuf why;
        if (!Open(en, why)) return Private(dir, st, why.Text());
        en.refs = 1;
        en.group = new DbJournalSync;
        en.group->shm = &en.map->shm;
        entries.push_back(en);
        if (en.made) SweepUnused(en.name);
        return en.group;
    }

    void Detach(DbJournalSync *group) {
        std::lock_guard<std::mutex> hold(mu);
        for (size_t i = 0; i < entries.size(); i++) {
            Entry &en = entries[i];
            if (en.group != group || --en.refs > 0) continue;
            LetGo(en);
            munmap(en.map, sizeof(Named));
            close(en.fd);
            delete en.group;
            entries.erase(entries.begin() + (long)i);
            return;
        }
    }

    // The child takes descriptors of its own, so that its lock is its own
    // and it may be the last to leave. Without waiting: a parent leaving
    // meanwhile holds the lock exclusive to remove the name, and the
    // mapping this child inherited keeps that lock alive; the child then
    // leaves the name to it.
    void AfterFork() {
        for (Entry &en : entries) {
            int fd = en.removed ? -1 : shm_open(en.name, O_RDWR, 0);
            if (fd < 0) continue;
            struct stat a, b;
            if (flock(fd, LOCK_SH | LOCK_NB) == 0 && fstat(fd, &a) == 0 && fstat(en.fd, &b) == 0 &&
                a.st_ino == b.st_ino && dup3(fd, en.fd, O_CLOEXEC) >= 0)
                en.owner = getpid();
            close(fd);
        }
        mu.unlock();
    }

    // A clean exit leaves the objects no one else uses; their mappings stay
    // for what still runs.
    void AtExit() {
        std::lock_guard<std::mutex> hold(mu);
        for (Entry &en : entries) LetGo(en);
    }

    // Said once per directory and process (a system without shared memory
    // would say it at every journal open), for the first few directories.
    DbJournalSync *Private(const StrBuf &dir, const struct stat &st, const char *why) {
        std::pair<uint64_t, uint64_t> id(st.st_dev, st.st_ino);
        if (told.size() < 64 && std::find(told.begin(), told.end(), id) == told.end()) {
            told.push_back(id);
            Error e;
            e.Set(MsgJournal::NotShared) << dir << StrRef(why);
            ErrorLog::Process().Report(e);
        }
        return DbJournalSync::Default();
    }
    std::vector<std::pair<uint64_t, uint64_t>> told;
};

DbJournalSync *DbJournalSync::Attach(const StrPtr &journalPath) { return SyncRegistry::Get().Attach(journalPath); }

void DbJournalSync::Detach(DbJournalSync *group) {
    if (group && group != Default()) SyncRegistry::Get().Detach(group);
}

uint64_t DbJournalSync::Written() const {
    if (!shm || !shm->usable) return 0;
    return shm->syncs.load() + 1;
}

void DbJournalSync::Sync(FileSys *f, uint64_t ticket, Memo *memo, Error *e) { Run(f, ticket, true, memo, e); }

void DbJournalSync::Await(FileSys *f, uint64_t ticket, Error *e) {
    if (ticket) Run(f, ticket, false, nullptr, e);
}

bool DbJournalSync::Stopped(FileSys *f, uint32_t &seen, StrBuf *cause) {
    if (!shm || !shm->usable) return false;
    uint32_t failures = shm->failures.load();
    if (failures == seen) return false;
    int fd = f->GetFd();
    Ident id;
    if (fd < 0 || !Identify(fd, id)) {
        seen = failures;
        return false;
    }
    Guard g(shm);
    if (!g.ok) return false;
    for (Slot &c : shm->slots)
        if (c.valid && c.id == id && c.failed) {
            if (cause) cause->Set(c.cause);
            return true;
        }
    seen = failures;
    return false;
}

int DbJournalSync::TableCell(const StrPtr &name) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < name.Length(); i++) h = (h ^ (unsigned char)name.Text()[i]) * 16777619u;
    return (int)(h % Cells);
}

void DbJournalSync::Publish(int cell, uint64_t ticket) {
    if (!shm || cell < 0 || cell >= Cells || !ticket) return;
    std::atomic<uint64_t> &p = shm->published[cell];
    uint64_t was = p.load();
    while (was < ticket && !p.compare_exchange_weak(was, ticket)) {}
}

uint64_t DbJournalSync::Published(int cell) const {
    if (!shm || cell < 0 || cell >= Cells) return 0;
    return shm->published[cell].load();
}

void DbJournalSync::Run(FileSys *f, uint64_t ticket, bool counted, Memo *memo, Error *e) {
    int fd = f->GetFd();
    Ident id;
    if (fd < 0 || !Identify(f, fd, memo, id)) {
        PlainSync(f, e);
        return;
    }
    Guard g(shm);
    if (!g.ok) {
        PlainSync(f, e);
        return;
    }
    if (counted) shm->stats.calls++;
    int32_t me = (int32_t)getpid();
    for (;;) {
        // This file's entry, else a free one: an unused one, else the least
        // recently used idle one, one that saw a failure only when no other
        // is idle (it is kept as long as can be).
        // One whose syncer died (a zombie too, or a pid taken since) is idle.
        Slot *s = nullptr, *spare = nullptr;
        auto rank = [](const Slot &c) { return !c.valid ? 0 : c.failed ? 2 : 1; };
        for (Slot &c : shm->slots)
            if (c.valid && c.id == id) {
                s = &c;
                break;
            }
        for (Slot &c : shm->slots) {
            if (s) break;
            if (c.valid && c.syncer && StillSyncing(c.syncer, c.syncerStart)) continue;
            if (!spare || rank(c) < rank(*spare) || (rank(c) == rank(*spare) && c.used < spare->used)) spare = &c;
        }
        if (!s) {
            if (!spare) {
                // Every entry is in use: this writer syncs alone.
                g.Release();
                PlainSync(f, e);
                return;
            }
            s = spare;
            // Until one of its fsyncs completes, what was durable before is not
            // known.
            *s = Slot{true, id, 0, 0, 0, false, 0, {0}, -1, 0, 0, 0};
        }
        s->used = ++shm->clock;
        if (ticket && ticket >= s->lostFrom && ticket <= s->lostTo) {
            // Read before a mend took it out of the tables and the journal.
            SetStopped(f, s->cause, e);
            return;
        }
        if (ticket && s->done >= ticket) {
            if (counted) shm->stats.shared++;
            return;
        }
        if (s->failed) {
            // The system may have dropped blocks of any writer, and a later
            // fsync may succeed all the same: no one can tell what is
            // durable, so no one is told anything is.
            SetStopped(f, s->cause, e);
            return;
        }
        if (s->syncer && StillSyncing(s->syncer, s->syncerStart)) {
            // Another writer's fsync runs, perhaps begun before this
            // writer's write: wait for it, then look again.
            if (!g.Wait()) break;
            continue;
        }
        // This writer syncs for everyone who wrote before this point.
        uint64_t number = ++shm->syncs;
        s->syncer = me;
        s->syncerStart = OwnStart(me);
        // Every write that returned before this point is inside this size.
        int64_t size = FileSizeWithoutTimes(fd);
        // A file cut shorter in place since (a rotation that empties it):
        // what was written after the cut is not durable yet, and how much
        // of the file is cannot be told until this fsync completes.
        if (size >= 0 && size < s->durableEnd) s->durableEnd = -1;
        pthread_mutex_unlock(&shm->mu);
        g.ok = false;
        Point("sync-unlocked");
        Error fe;
        f->Fsync(&fe);
        int r = pthread_mutex_lock(&shm->mu);
        if (r == EOWNERDEAD) {
            g.Recover();
        } else if (r == 0) {
            g.ok = true;
        } else {
            shm->usable = false;
        }
        Point("sync-relocked");
        if (g.ok) {
            // The entry may have been dropped by a recovery meanwhile.
            if (s->valid && s->id == id && s->syncer == me) {
                s->syncer = 0;
                if (fe.Test() && !s->failed) {
                    s->failed = true;
                    StrBuf text;
                    fe.Fmt(text, Error::EF_PLAIN);
                    snprintf(s->cause, sizeof(s->cause), "%s", text.Text());
                    shm->failures++;
                } else if (!fe.Test() && s->done < number) {
                    s->done = number;
                }
                if (!fe.Test() && size >= 0 && number > s->durableBy) {
                    s->durableEnd = size;
                    s->durableBy = number;
                }
            }
            shm->stats.fsyncs++;
            FutexWakeAll(&shm->changed, shm->waiters);
        }
        if (fe.Test()) *e = fe;
        return;
    }
    // The mutex is gone: sync alone.
    g.ok = false;
    PlainSync(f, e);
}

uint32_t DbJournalSync::Failures() const { return shm && shm->usable ? shm->failures.load() : 0; }

bool DbJournalSync::HoldsAStop() {
    if (!Failures()) return false;
    Guard g(shm);
    if (!g.ok) return true;
    for (const Slot &c : shm->slots)
        if (c.valid && c.failed) return true;
    return false;
}

bool DbJournalSync::FailedEnd(FileSys *f, int64_t &durableEnd, StrBuf *cause) {
    int fd = f->GetFd();
    Ident id;
    if (!shm || fd < 0 || !Identify(fd, id)) return false;
    Guard g(shm);
    if (!g.ok) return false;
    for (Slot &c : shm->slots)
        if (c.valid && c.id == id && c.failed) {
            durableEnd = c.durableEnd;
            if (cause) cause->Set(c.cause);
            return true;
        }
    return false;
}

bool DbJournalSync::DurableEnd(FileSys *f, int64_t &durableEnd, bool &stopped, bool &syncing, bool *tracked) {
    durableEnd = -1;
    stopped = syncing = false;
    if (tracked) *tracked = false;
    int fd = f->GetFd();
    Ident id;
    if (!shm || !shm->usable || fd < 0 || !Identify(fd, id)) return false;
    Guard g(shm);
    if (!g.ok) return false;
    for (const Slot &c : shm->slots)
        if (c.valid && c.id == id) {
            durableEnd = c.durableEnd;
            stopped = c.failed;
            syncing = c.syncer && StillSyncing(c.syncer, c.syncerStart);
            if (tracked) *tracked = true;
            return true;
        }
    return true;
}

void DbJournalSync::NoteCut(const StrPtr &journalPath, int64_t size) {
    int fd = open(journalPath.Text(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    Ident id;
    DbJournalSync *group = Identify(fd, id) ? Attach(journalPath) : nullptr;
    close(fd);
    if (!group || !group->shm) {
        Detach(group);
        return;
    }
    Guard g(group->shm);
    for (Slot &c : group->shm->slots) {
        if (!g.ok || !c.valid || !(c.id == id)) continue;
        if (c.durableEnd > size) c.durableEnd = size;
        // An fsync running now may have begun before the cut, with the
        // longer size: its end is not taken when it completes.
        c.durableBy = std::max(c.durableBy, group->shm->syncs.load());
        break;
    }
    g.Release();
    Detach(group);
}

void DbJournalSync::Lift(FileSys *f) {
    int fd = f->GetFd();
    Ident id;
    if (!shm || fd < 0 || !Identify(fd, id)) return;
    Guard g(shm);
    if (!g.ok) return;
    for (Slot &c : shm->slots) {
        if (!c.valid || !(c.id == id) || !c.failed) continue;
        // Whoever read a commit whose fsync did not complete keeps failing
        // its wait: the mend took that commit away.
        c.lostFrom = c.done + 1;
        c.lostTo = shm->syncs.load();
        c.failed = false;
        c.syncer = 0;
        // Every table now holds only durable commits: no reader owes a
        // wait for what it reads from here on.
        for (std::atomic<uint64_t> &p : shm->published)
            if (p.load() > c.done) p.store(c.done);
        FutexWakeAll(&shm->changed, shm->waiters);
        return;
    }
}

namespace {
// Made when the program starts, so that every worker it forks shares it.
const bool madeAtStart = DbJournalSync::Default() != nullptr;
}   // namespace

void DbJournalSync::SetTestPoints(TestPoint at) { testPoint = at; }

DbJournalSync::Stats DbJournalSync::GetStats() {
    Guard g(shm);
    return g.ok ? shm->stats : Stats();
}
