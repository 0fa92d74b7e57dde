/*
 * Takes named locks through files that other worker processes lock too, and keeps the ones held on
 * a linked list. Lock looks the name up on that list, opens the file through a ServerLockFile,
 * checks the lock order, waits in FileSys::LockFd and only then links the record. Unlock and the
 * release calls undo this and then recompute highestOrder, which the next order check reads. The
 * escaped name is both file name and lookup key, so Find and the constructor must escape alike.
 * TestLock, LockState and LockTimestamp go to the files and leave the list alone.
 */
#include "server/frame/serverlocks.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "server/frame/serversettings.h"
#include "support/configurables.h"
#include "support/debug.h"
#include "support/errorlog.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "sys/filesys.h"
#include "sys/pathsys.h"

namespace {

const StrRef defaultDir("server.locks");
// A word of the directory setting, not a path: the ServerLocks constructor turns it into the
// disabled flag or into the default directory.
const StrRef disabledDir("disabled");
const StrRef metaType("meta");
const char lockContent[] = "Varnholt lockfile";
// The terminating null is left out, so 17 bytes are written and compared.
constexpr int lockContentLen = (int)sizeof(lockContent) - 1;
// Longer escaped names are cut to this length, so names whose first 128 escaped characters agree
// share one file and one record.
constexpr int maxEscaped = 128;

bool IsEntityType(const StrPtr &type) { return type == "clientEntity" || type == "labelEntity"; }

// Debug lines of the lock operations: "db" above 1, or "peek" above 3 for
// the entity types.
bool DebugLocks(const StrPtr &type) {
    return Tunables::Get(DT_DB) > 1 || (Tunables::Get(DT_PEEK) > 3 && IsEntityType(type));
}

// A clock that steps back gives 0 rather than a negative time, and sums stop at INT32_MAX (about
// 24 days) instead of wrapping.
int32_t ClampMs(int64_t ms) {
    if (ms < 0) return 0;
    return ms > INT32_MAX ? INT32_MAX : (int32_t)ms;
}

}   // namespace

// ---- ServerLockFile -------------------------------------------------------

void ServerLockFile::EscapeName(const StrPtr &n, StrBuf &out) {
    // Control characters and DEL become "_" first; bytes from 0x80 up pass unchanged, so UTF-8
    // names stay whole. The second pass escapes what has a meaning in paths, and "%" itself, so
    // that a literal "%2F" in a name cannot be taken for an escaped slash.
    StrBuf printable;
    for (int i = 0; i < n.Length(); ++i) {
        unsigned char c = (unsigned char)n[i];
        char ch = (c < 0x80 && (c < 0x20 || c == 0x7f)) ? '_' : (char)c;
        printable.Append(&ch, 1);
    }
    out.Clear();
    StrOps::EncodeChars(printable, out, "%/[]:|<>+;=.?\"\\");
    if (out.Length() > maxEscaped) out.SetLength(maxEscaped);
}

// Lock refuses a rank below the highest one held, not an equal one. So "clients" and "labels" may
// be taken in either order, while "change" (2) after "meta" (3) fails.
int ServerLockFile::LockOrder(const StrPtr &type) {
    if (type == "clients" || type == "labels") return 1;
    if (type == "change") return 2;
    if (type == "meta") return 3;
    if (IsEntityType(type)) return 4;
    return 0;
}

void ServerLockFile::LockPath(const StrPtr &dir, const StrPtr &type, const StrPtr &escaped, StrBuf &out) {
    // Names that differ only in case are one object on a server that
    // ignores case, so they must share one file there (the hex digits of
    // escapes stay upper case).
    StrBuf file(escaped);
    if (StrPtr::CaseFolds()) {
        for (int i = 0; i < file.Length(); ++i) {
            char c = file[i];
            // Steps over the two hex digits; the loop's own increment passes the last one.
            // "AB%2FC" becomes "ab%2Fc". If the length limit cut an escape short, the step runs
            // past the end and the loop stops.
            if (c == '%') i += 2;
            else if (c >= 'A' && c <= 'Z') file.Text()[i] = (char)(c - 'A' + 'a');
        }
    }
    out.Set(dir);
    out << "/" << type;
    int buckets = Tunables::Get(TN_SPEC_HASHBUCKETS);
    // The hash is taken from the folded name, so spellings that share a file also land in the same
    // bucket directory. With bucket 7, change 12 is at "<dir>/change/7,d/12".
    if (buckets > 0 && StrPtr::SCompare(type, metaType) != 0)
        out << "/" << (int64_t)StrPtr::Hash(file, buckets) << ",d";
    out << "/" << file;
}

// Opens the file but takes no lock: Lock and TestLock pass Fd() to LockFd afterwards. On a failure
// the object stays partly set up with e set, and the destructor still frees the file.
ServerLockFile::ServerLockFile(const StrPtr &dir, const StrPtr &t, const StrPtr &n, int excl, Error *e) {
    type.Set(t);
    EscapeName(n, name);
    order = LockOrder(type);
    LockPath(dir, type, name, path);
    exclusive = excl ? 1 : 0;

    file = FileSys::Create(FST_BINARY).release();
    file->Set(path);
    file->SetPerm(FPM_RW);
    // Unbuffered, so the content is on disk while the lock is held.
    file->SetBufferSize(1);
    // A missing file is first made empty and closed, because a shared lock opens it for reading
    // and needs it to exist.
    if (!(file->Stat() & FSF_EXISTS)) {
        file->MkDir(e);
        if (e->Test()) return;
        file->Open(FOM_WRITE, e);
        if (e->Test()) return;
        file->Close(e);
        if (e->Test()) return;
    }
    // Read before the write or futimens below moves the time, so for an existing file it tells of
    // the use before this one.
    modTimeNs = file->StatModTimeNs();
    if (!exclusive) {
        file->Open(FOM_READ, e);
        return;
    }
    // Restores write permission, without which the open for writing below could fail on an
    // existing file.
    file->Chmod(FPM_RW, e);
    if (e->Test()) return;
    // When the content is there already, the file is left open for reading. That is enough for an
    // exclusive lock, since flock does not look at the open mode.
    if (HoldsContent(e) || e->Test()) return;
    file->Open(FOM_WRITE, e);
    if (e->Test()) return;
    file->Write(lockContent, lockContentLen, e);
}

// A file that holds the content already is opened as it is, its times set
// as the write would set them (the client backup reads them): emptying it
// frees its block, which on a file system that discards freed blocks
// waits for the device on every exclusive lock.
bool ServerLockFile::HoldsContent(Error *e) {
    if (file->GetSize() != lockContentLen) return false;
    // Failures to open or read stay in this local Error: they only mean that the content is not
    // known to be right, and the caller then writes it.
    Error re;
    file->Open(FOM_READ, &re);
    // One byte larger than the content, so a file that grew after the size check reads as 18 bytes
    // and is turned down.
    char held[lockContentLen + 1];
    const int n = re.Test() ? -1 : file->Read(held, (int)sizeof held, &re);
    if (n != lockContentLen || memcmp(held, lockContent, (size_t)lockContentLen) != 0) {
        // Closed again because the caller reopens the same object for writing.
        Error ce;
        file->Close(&ce);
        return false;
    }
    // A null time argument sets both file times to now. A failure still returns true, since the
    // file is open and the error is in e.
    if (futimens(file->GetFd(), nullptr) < 0) e->Sys("utimes", path.Text());
    return true;
}

ServerLockFile::~ServerLockFile() {
    if (file) {
        // Also runs after Close and for records that were never linked, so the outcome of this
        // close is dropped.
        Error ignored;
        file->Close(&ignored);
        delete file;
    }
}

bool ServerLockFile::IsEntity() const { return IsEntityType(type); }

int ServerLockFile::Fd() const { return file ? file->GetFd() : -1; }

void ServerLockFile::Close(Error *e) {
    if (file) file->Close(e);
}

void ServerLockFile::AddWait(int64_t startMs, int64_t nowMs) {
    // Waiting from 1000 to 1250 adds 250 to the counter of the lock's mode. takenAt becomes 1250,
    // from which UpdateHeld later measures, so a release at 1900 gives 650 held.
    int32_t w = ClampMs(nowMs - startMs);
    int32_t &counter = exclusive ? waitExcl : waitShared;
    counter = ClampMs((int64_t)counter + w);
    takenAt = nowMs;
}

// Overwrites rather than adds, so refreshing a lock that is still held does not count time twice.
void ServerLockFile::UpdateHeld(int64_t nowMs) { (exclusive ? heldExcl : heldShared) = ClampMs(nowMs - takenAt); }

bool ServerLockFile::Exceeds(int level) const {
    // Levels 0 and 1 report without looking at thresholds; Unlock rules out level 0 itself before
    // it asks.
    if (level == 0 || level == 1) return true;
    return TrackThresholds::Exceeds(level, TM_SHARED_LOCK_WAIT_MS, waitShared) ||
           TrackThresholds::Exceeds(level, TM_SHARED_LOCK_HOLD_MS, heldShared) ||
           TrackThresholds::Exceeds(level, TM_EXCL_LOCK_WAIT_MS, waitExcl) ||
           TrackThresholds::Exceeds(level, TM_EXCL_LOCK_HOLD_MS, heldExcl);
}

void ServerLockFile::Describe(StrBuf &out) const {
    out << type << "/" << name << "(" << (exclusive ? "W" : "R") << ")";
}

void ServerLockFile::FormatTimes(StrBuf &out) const {
    out.Set("---   total lock wait+held read/write ");
    out << (int64_t)waitShared << "ms+" << (int64_t)heldShared << "ms/" << (int64_t)waitExcl << "ms+"
        << (int64_t)heldExcl << "ms\n";
}

void ServerLockFile::Report(StrBuf &out) const {
    out << "--- ";
    Describe(out);
    out << "\n";
    // FormatTimes replaces its argument, so it gets a buffer of its own to keep the text already
    // in out.
    StrBuf times;
    FormatTimes(times);
    out << times;
}

// ---- ServerLocks ----------------------------------------------------------

ServerLocks::ServerLocks(const ServerSettings &s) {
    dir.Set(s.LocksDir());
    backupInterval = s.BackupInterval();
    touchClientLocks = s.HasService(ServerSettings::SVC_LOCAL_OPENS) && s.HasService(ServerSettings::SVC_ZK_MANAGED);
    if (dir.IsEmpty()) dir.Set(defaultDir);
    if (dir == disabledDir) {
        // Database peeking and the distributed master need the locks, so for them "disabled" gives
        // way to the default directory.
        if (Tunables::Get(TN_DB_PEEKING) > 0 || s.HasService(ServerSettings::SVC_DISTRIBUTED_MASTER))
            dir.Set(defaultDir);
        else disabled = true;
    } else if (dir != defaultDir && !s.ServerId().IsEmpty()) {
        // Servers sharing one directory keep apart by their ids.
        std::unique_ptr<PathSys> p = PathSys::Create();
        p->SetLocal(dir, s.ServerId());
        dir.Set(*p);
    }
    timer.Start();
}

ServerLocks::~ServerLocks() {
    Error ignored;
    ReleaseAll(true, &ignored);
}

void ServerLocks::ReportLocks(StrBuf &out) {
    for (ServerLockFile *f = head; f; f = f->next) {
        if (f != head) out << ",";
        f->Describe(out);
    }
}

ServerLockFile *ServerLocks::Find(const StrPtr &type, const StrPtr &n, Error *e) {
    StrBuf escaped;
    ServerLockFile::EscapeName(n, escaped);
    // CCompare gives 0 for equal names. Lock passes a null e because a missing record is the
    // normal case there, while Unlock, KeepHeld and MarkLocked want it reported.
    for (ServerLockFile *f = head; f; f = f->next)
        if (f->type == type && !f->name.CCompare(escaped)) return f;
    if (e) { e->Set(MsgServerLocks::NeverLocked) << type << escaped; }
    return nullptr;
}

void ServerLocks::Lock(const StrPtr &type, const StrPtr &n, int exclusive, Error *e) {
    if (disabled) return;
    // Entity locks only count up and keep the mode they were first taken in. A marked lock is
    // accepted silently; any other repeat is an error.
    if (ServerLockFile *held = Find(type, n, nullptr)) {
        if (held->IsEntity()) {
            held->refCount++;
            return;
        }
        if (held->marked) return;
        e->Set(MsgServerLocks::AlreadyLocked) << type << n;
        return;
    }
    // The unique_ptr closes the file and frees the record on the early returns below, until Link
    // takes it over.
    std::unique_ptr<ServerLockFile> f(new ServerLockFile(dir, type, n, exclusive, e));
    if (e->Test()) return;
    // Checked before waiting: workers that take ranked locks in one order cannot end up waiting
    // for each other, so a wrong order fails here instead of hanging.
    if (f->order != 0 && f->order < highestOrder) {
        e->Set(MsgServerLocks::OrderFailure) << type << n << f->order << highestOrder;
        return;
    }
    int64_t before = timer.Time();
    if (FileSys::LockFd(f->Fd(), f->exclusive ? LOCKF_EX : LOCKF_SH) < 0) {
        e->Sys("lock", f->path.Text());
        return;
    }
    // A shared lock writes nothing to the file, so its times are set here explicitly, in whole
    // seconds. If that fails, e is set but the lock is still linked and held.
    if (touchClientLocks && backupInterval > 0 && type == "clientEntity") {
        if (Tunables::Get(DT_CLUSTER) > 4) DebugPrintf("Updating %s lock timestamp.\n", type.Text());
        int64_t now = Timer::NowMicros() / 1000000;
        f->file->SetUTimes(now, now, e);
    }
    if (!e->Test() && DebugLocks(type))
        DebugPrintf("ServerLocks: locked (%s) %s\n", f->exclusive ? "EX" : "SH", f->path.Text());
    f->refCount = 1;
    f->AddWait(before, timer.Time());
    Link(f.release());
}

void ServerLocks::Unlock(const StrPtr &type, const StrPtr &n, int removeFile, Error *e) {
    if (disabled) return;
    Error priv;
    // With no Error, or one that already holds a failure, a private one is used. The caller's
    // first failure is kept, and the tests below see only what this unlock did.
    if (!e || e->Test()) e = &priv;
    ServerLockFile *f = Find(type, n, e);
    if (!f) return;
    // Each Lock of an entity needs its own Unlock: after two locks the first unlock leaves a count
    // of 1 and returns, the second releases.
    if (f->IsEntity() && --f->refCount > 0) return;
    if (f->marked) return;
    if (FileSys::LockFd(f->Fd(), LOCKF_UN) < 0) e->Sys("unlock", f->path.Text());
    else if (!e->Test() && DebugLocks(type)) DebugPrintf("ServerLocks: unlocked %s\n", f->path.Text());
    f->Close(e);
    // Must come before Exceeds and Report, which read the held time set here.
    f->UpdateHeld(timer.Time());
    if (tracker && (!f->IsEntity() || Tunables::Get(DT_SERVER) >= 4)) {
        int level = tracker->GetLevel();
        if (level != 0 && f->Exceeds(level)) {
            StrBuf report;
            f->Report(report);
            tracker->Report(report);
        }
    }
    if (removeFile) f->file->Unlink(e);
    Unlink(f);
    delete f;
    // Unlink leaves highestOrder as it was. Without this, releasing "meta" while "change" is held
    // would keep it at 3 and refuse a further rank 2 lock.
    RecomputeOrder();
}

void ServerLocks::KeepHeld(const StrPtr &type, const StrPtr &n, Error *e) {
    if (disabled) return;
    if (ServerLockFile *f = Find(type, n, e)) f->keep = true;
}

void ServerLocks::MarkLocked(const StrPtr &type, const StrPtr &n, Error *e) {
    if (disabled) return;
    if (ServerLockFile *f = Find(type, n, e)) f->marked = true;
}

// Ignores count and keep flag and sends no report to the tracker. The record is deleted, so
// callers fetch next beforehand and recompute the order once after their loop.
void ServerLocks::ReleaseOne(ServerLockFile *f, Error *e) {
    f->marked = false;
    if (FileSys::LockFd(f->Fd(), LOCKF_UN) >= 0) {
        if (DebugLocks(f->type)) DebugPrintf("ServerLocks: unlocked %s\n", f->path.Text());
    }
    f->Close(e);
    Unlink(f);
    delete f;
}

void ServerLocks::ReleaseAll(bool all, Error *e) {
    ServerLockFile *f = head;
    while (f) {
        ServerLockFile *next = f->next;
        if (all || !f->keep) ReleaseOne(f, e);
        f = next;
    }
    RecomputeOrder();
}

void ServerLocks::UnlockEntities(Error *e) {
    ServerLockFile *f = head;
    while (f) {
        ServerLockFile *next = f->next;
        if (f->IsEntity()) ReleaseOne(f, e);
        f = next;
    }
    RecomputeOrder();
}

bool ServerLocks::TestLock(const StrPtr &type, const StrPtr &n, int exclusive, Error *e) {
    // The probe uses a file object of its own, and flock treats separate opens as rivals, so a
    // lock held by this very set also counts as taken. The constructor creates a missing file.
    // False with e unset means the lock is busy.
    ServerLockFile f(dir, type, n, exclusive, e);
    if (e->Test()) return false;
    if (FileSys::LockFd(f.Fd(), exclusive ? LOCKF_EX_NB : LOCKF_SH_NB) < 0) return false;
    FileSys::LockFd(f.Fd(), LOCKF_UN);
    return true;
}

DbLockMode ServerLocks::LockState(const StrPtr &type, const StrPtr &n, Error *e) {
    if (disabled) return DbLockMode::None;
    // If an exclusive probe succeeds, nobody holds the lock; if only a shared one does, the
    // holders are shared. A failure also returns None or Read, so e has to be looked at before the
    // answer.
    if (TestLock(type, n, 1, e) || e->Test()) return DbLockMode::None;
    if (TestLock(type, n, 0, e) || e->Test()) return DbLockMode::Read;
    return DbLockMode::Write;
}

bool ServerLocks::LockTimestamp(const StrPtr &type, const StrPtr &n, int64_t &timeNs, Error *e) {
    (void)e;
    timeNs = 0;
    StrBuf escaped, p;
    ServerLockFile::EscapeName(n, escaped);
    // Builds the path without a ServerLockFile, so asking for the time neither creates the file
    // nor changes its times.
    ServerLockFile::LockPath(dir, type, escaped, p);
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    f->Set(p);
    if (!(f->Stat() & FSF_EXISTS)) return false;
    timeNs = f->StatModTimeNs();
    return timeNs != 0;
}

// ---- shorthands -----------------------------------------------------------

void ServerLocks::LockDbExclusive(Error *e) { Lock(metaType, StrRef("db"), 1, e); }
// The "meta" locks all have rank 3, so the order check does not rank "db", "commit", "journal" and
// "logrotate" among themselves.
void ServerLocks::LockDbShared(Error *e) { Lock(metaType, StrRef("db"), 0, e); }
void ServerLocks::UnlockDb(Error *e) { Unlock(metaType, StrRef("db"), 0, e); }
void ServerLocks::LockCommitExclusive(Error *e) { Lock(metaType, StrRef("commit"), 1, e); }
void ServerLocks::UnlockCommit(Error *e) { Unlock(metaType, StrRef("commit"), 0, e); }
void ServerLocks::LockJournalExclusive(Error *e) { Lock(metaType, StrRef("journal"), 1, e); }
void ServerLocks::LockJournalShared(Error *e) { Lock(metaType, StrRef("journal"), 0, e); }
void ServerLocks::UnlockJournal(Error *e) { Unlock(metaType, StrRef("journal"), 0, e); }

// A failure goes to the process error log without its hook: the hook may
// log a structured event, which takes this very lock again.
void ServerLocks::LogRotateOp(int op) {
    Error e;
    const StrRef logrotate("logrotate");
    // 0 unlocks, 1 locks shared and 2 exclusively.
    if (op == 0) Unlock(metaType, logrotate, 0, &e);
    else Lock(metaType, logrotate, op == 2, &e);
    if (e.Test()) ErrorLog::Process().Report(&e, ErrorLog::REPORT_FULL);
}

void ServerLocks::LockLogRotateExclusive() { LogRotateOp(2); }
void ServerLocks::LockLogRotateShared() { LogRotateOp(1); }
void ServerLocks::UnlockLogRotate() { LogRotateOp(0); }

// ---- timing ---------------------------------------------------------------

bool ServerLocks::AnyOverThreshold(int level) {
    int64_t now = timer.Time();
    bool any = false;
    for (ServerLockFile *f = head; f; f = f->next) {
        // The loop does not stop at the first hit, because ReportTimes relies on the held time of
        // each record being fresh.
        f->UpdateHeld(now);
        if (f->Exceeds(level)) any = true;
    }
    return any;
}

void ServerLocks::ReportTimes(int level, StrBuf &out) {
    if (!AnyOverThreshold(level)) return;
    for (ServerLockFile *f = head; f; f = f->next)
        if (f->Exceeds(level)) f->Report(out);
}

// ---- the held list --------------------------------------------------------

int ServerLocks::HeldCount() const {
    int n = 0;
    for (ServerLockFile *f = head; f; f = f->next) n++;
    return n;
}

void ServerLocks::Link(ServerLockFile *f) {
    f->prev = nullptr;
    f->next = head;
    if (head) head->prev = f;
    head = f;
    if (f->order > highestOrder) highestOrder = f->order;
}

void ServerLocks::Unlink(ServerLockFile *f) {
    if (f->prev) f->prev->next = f->next;
    else head = f->next;
    if (f->next) f->next->prev = f->prev;
    f->next = f->prev = nullptr;
}

void ServerLocks::RecomputeOrder() {
    highestOrder = 0;
    for (ServerLockFile *f = head; f; f = f->next)
        if (f->order > highestOrder) highestOrder = f->order;
}
