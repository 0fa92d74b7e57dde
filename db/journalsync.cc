#include "db/journalsync.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>

#include "db/journal.h"

#include "sys/filesys.h"

namespace {

constexpr int Slots = 32;
constexpr long WaitNanos = 100 * 1000 * 1000;   // a look at a syncer's pid this often

struct Ident {
    uint64_t dev = 0, ino = 0;
    int64_t bornSec = 0;
    uint32_t bornNsec = 0;
    uint32_t generation = 0;   // of the inode, where the file system keeps one
    bool operator==(const Ident &o) const {
        return dev == o.dev && ino == o.ino && bornSec == o.bornSec && bornNsec == o.bornNsec &&
               generation == o.generation;
    }
};

struct Slot {
    bool valid;
    Ident id;
    uint64_t done;    // number of the newest fsync known to have completed
    int32_t syncer;   // pid of the process syncing it, 0 none
    bool failed;      // an fsync failed: the file takes nothing more
    uint64_t used;
    char cause[240];   // the failed fsync's message
    // The file's size when the newest completed fsync (number durableBy)
    // began: everything before it is durable.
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

bool Alive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

void PlainSync(FileSys *f, Error *e) { f->Fsync(e); }

// The failure told to every writer and reader after a failed fsync.
void SetStopped(FileSys *f, const char *cause, Error *e) {
    StrPtr *path = f->Path();
    e->Set(MsgJournal::Stopped) << (path ? *path : StrRef("")) << StrRef(cause);
}

}   // namespace

struct DbJournalSync::Shm {
    pthread_mutex_t mu;
    pthread_cond_t cv;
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
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        ts.tv_nsec += WaitNanos;
        if (ts.tv_nsec >= 1000000000) {
            ts.tv_sec++;
            ts.tv_nsec -= 1000000000;
        }
        int r = pthread_cond_timedwait(&shm->cv, &shm->mu, &ts);
        if (r == EOWNERDEAD) Recover();
        else if (r != 0 && r != ETIMEDOUT) return false;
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
        Shm *s = new (m) Shm();
        pthread_mutexattr_t ma;
        pthread_mutexattr_init(&ma);
        pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
        pthread_condattr_t ca;
        pthread_condattr_init(&ca);
        pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
        pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
        s->usable = pthread_mutex_init(&s->mu, &ma) == 0 && pthread_cond_init(&s->cv, &ca) == 0;
        pthread_mutexattr_destroy(&ma);
        pthread_condattr_destroy(&ca);
        made = new DbJournalSync;
        made->shm = s;
    });
    return made;
}

uint64_t DbJournalSync::Written() const {
    if (!shm || !shm->usable) return 0;
    return shm->syncs.load() + 1;
}

void DbJournalSync::Sync(FileSys *f, uint64_t ticket, Error *e) { Run(f, ticket, true, e); }

void DbJournalSync::Await(FileSys *f, uint64_t ticket, Error *e) {
    if (ticket) Run(f, ticket, false, e);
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

void DbJournalSync::Run(FileSys *f, uint64_t ticket, bool counted, Error *e) {
    int fd = f->GetFd();
    Ident id;
    if (fd < 0 || !Identify(fd, id)) {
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
        Slot *s = nullptr, *spare = nullptr;
        auto rank = [](const Slot &c) { return !c.valid ? 0 : c.failed ? 2 : 1; };
        for (Slot &c : shm->slots) {
            if (c.valid && c.id == id) {
                s = &c;
                break;
            }
            if (c.valid && c.syncer && Alive(c.syncer)) continue;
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
            *s = Slot{true, id, 0, 0, false, 0, {0}, 0, 0, 0, 0};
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
        if (s->syncer && Alive(s->syncer)) {
            // Another writer's fsync runs, perhaps begun before this
            // writer's write: wait for it, then look again.
            if (!g.Wait()) break;
            continue;
        }
        // This writer syncs for everyone who wrote before this point.
        uint64_t number = ++shm->syncs;
        s->syncer = me;
        // Every write that returned before this point is inside this size.
        struct stat st;
        int64_t size = fstat(fd, &st) == 0 ? (int64_t)st.st_size : -1;
        // A file cut shorter in place since (a rotation that empties it)
        // has nothing durable beyond its new size.
        if (size >= 0 && size < s->durableEnd) s->durableEnd = size;
        pthread_mutex_unlock(&shm->mu);
        Error fe;
        f->Fsync(&fe);
        int r = pthread_mutex_lock(&shm->mu);
        if (r == EOWNERDEAD) {
            g.Recover();
        } else if (r != 0) {
            g.ok = false;
            shm->usable = false;
        }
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
            pthread_cond_broadcast(&shm->cv);
        }
        if (fe.Test()) *e = fe;
        return;
    }
    // The mutex is gone: sync alone.
    g.ok = false;
    PlainSync(f, e);
}

uint32_t DbJournalSync::Failures() const { return shm && shm->usable ? shm->failures.load() : 0; }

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
        pthread_cond_broadcast(&shm->cv);
        return;
    }
}

namespace {
// Made when the program starts, so that every worker it forks shares it.
const bool madeAtStart = DbJournalSync::Default() != nullptr;
}   // namespace

DbJournalSync::Stats DbJournalSync::GetStats() {
    Guard g(shm);
    return g.ok ? shm->stats : Stats();
}
