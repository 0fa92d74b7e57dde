// ServerLocks: one worker's set of server locks.
//
// Each lock is a file under the server-locks directory, locked with a
// whole-file flock, so worker processes of one server (and servers sharing
// the directory) exclude each other: shared locks coexist, an exclusive one
// excludes all others. Only the operating system's lock decides; a lock
// file left behind by a dead worker is simply used again.
//
// Lock file path: <dir>/<type>[/<bucket>,d]/<escaped name>, the bucket
// being the escaped name's hash modulo the tunable "spec.hashbuckets" (no
// bucket when that is 0, nor for "meta"). While held exclusively the file
// holds the 17 bytes "Varnholt lockfile".
//
// Lock order: "clients" and "labels" 1, "change" 2, "meta" 3,
// "clientEntity" and "labelEntity" 4, any other type 0 (unordered). A set
// may take an ordered lock only at or above the highest order it holds;
// anything else is the fatal order failure and the lock is not taken.
//
// The two entity types may be taken again while held (counted); any other
// lock may be held once. A set belongs to one thread.
#pragma once

#include <cstdint>

#include "db/lockmode.h"
#include "dm/dmservices.h"
#include "support/error.h"
#include "support/msggroups.h"
#include "support/strbuf.h"
#include "support/timer.h"

class FileSys;
class ServerSettings;

struct MsgServerLocks {
    // clang-format off
    static constexpr ErrorId OrderFailure = {ErrorOf(MsgGroup::Dm, 895, E_FATAL, EV_FAULT, 4),
        "Server locking failure: %objectType% %objectName% %lockOrder% locked after %currentLockOrder%!"};
    static constexpr ErrorId AlreadyLocked = {ErrorOf(MsgGroup::Dm, 628, E_FATAL, EV_FAULT, 2),
        "Resource %objType%#%objName% is already locked!"};
    static constexpr ErrorId NeverLocked = {ErrorOf(MsgGroup::Dm, 629, E_FATAL, EV_FAULT, 2),
        "Resource %objType%#%objName% was never locked!"};
    // clang-format on
};

// Receives the report of a lock at the moment it is released.
class TrackReportCallback {
public:
    virtual ~TrackReportCallback() = default;
    // The track level to report at; 0 means no reports.
    virtual int GetLevel() = 0;
    virtual void Report(const StrPtr &text) = 0;
};

// One held lock.
class ServerLockFile {
public:
    // Opens (creating when missing) the lock file for the mode; failures
    // stay in e.
    ServerLockFile(const StrPtr &dir, const StrPtr &type, const StrPtr &name, int exclusive, Error *e);
    ~ServerLockFile();
    ServerLockFile(const ServerLockFile &) = delete;
    ServerLockFile &operator=(const ServerLockFile &) = delete;

    const StrPtr &Type() const { return type; }
    const StrPtr &Name() const { return name; }   // escaped
    const StrPtr &Path() const { return path; }
    int Order() const { return order; }
    int Exclusive() const { return exclusive; }
    int RefCount() const { return refCount; }
    bool Kept() const { return keep; }
    bool Marked() const { return marked; }
    int64_t ModTimeNs() const { return modTimeNs; }
    bool IsEntity() const;
    int Fd() const;
    void Close(Error *e);

    // Timing, in milliseconds on the set's timer.
    void AddWait(int64_t startMs, int64_t nowMs);
    void UpdateHeld(int64_t nowMs);
    bool Exceeds(int level) const;
    // "type/name(W|R)".
    void Describe(StrBuf &out) const;
    // Replaces out with "---   total lock wait+held read/write ...ms\n".
    void FormatTimes(StrBuf &out) const;
    // "--- " description "\n" then the times line (appended).
    void Report(StrBuf &out) const;

    int32_t WaitShared() const { return waitShared; }
    int32_t WaitExclusive() const { return waitExcl; }
    int32_t HeldShared() const { return heldShared; }
    int32_t HeldExclusive() const { return heldExcl; }

    // The escaped form of a lock name, the order of a type and the path of
    // a lock file.
    static void EscapeName(const StrPtr &name, StrBuf &out);
    static int LockOrder(const StrPtr &type);
    static void LockPath(const StrPtr &dir, const StrPtr &type, const StrPtr &escaped, StrBuf &out);

private:
    friend class ServerLocks;
    bool HoldsContent(Error *e);
    StrBuf type;
    StrBuf name;
    StrBuf path;
    FileSys *file = nullptr;
    ServerLockFile *next = nullptr;
    ServerLockFile *prev = nullptr;
    int refCount = 0;
    bool keep = false;
    bool marked = false;
    int order = 0;
    int exclusive = 0;
    int32_t waitShared = 0, waitExcl = 0, heldShared = 0, heldExcl = 0;
    int64_t takenAt = 0;
    int64_t modTimeNs = 0;
};

class ServerLocks : public EntityLocks {
public:
    explicit ServerLocks(const ServerSettings &settings);
    // Releases every lock still held, kept ones too.
    ~ServerLocks() override;
    ServerLocks(const ServerLocks &) = delete;
    ServerLocks &operator=(const ServerLocks &) = delete;

    // Descriptions of every held lock, newest first, joined by ",".
    virtual void ReportLocks(StrBuf &out);
    // Waits without limit while another worker holds a conflicting lock.
    void Lock(const StrPtr &type, const StrPtr &name, int exclusive, Error *e) override;
    // removeFile not 0 deletes the lock file afterwards; e may be null.
    void Unlock(const StrPtr &type, const StrPtr &name, int removeFile, Error *e) override;

    // The held lock (type exact, escaped name ignoring case), or null; with
    // e a missing lock reports NeverLocked.
    ServerLockFile *Find(const StrPtr &type, const StrPtr &name, Error *e);
    // Survives UnlockAll (until ReleaseAll(true) or destruction).
    void KeepHeld(const StrPtr &type, const StrPtr &name, Error *e);
    // Lock and Unlock of it do nothing until a release.
    void MarkLocked(const StrPtr &type, const StrPtr &name, Error *e);

    void ReleaseAll(bool all, Error *e);
    // The end of every command: all but the kept locks.
    void UnlockAll(Error *e) { ReleaseAll(false, e); }
    // Every entity lock, whatever its count, keep or mark.
    void UnlockEntities(Error *e);

    // Probes of other workers' locks; the held list is not touched.
    bool TestLock(const StrPtr &type, const StrPtr &name, int exclusive, Error *e);
    // None free (or disabled), Read held shared by another, Write held
    // exclusively.
    DbLockMode LockState(const StrPtr &type, const StrPtr &name, Error *e);
    // The lock file's modification time (ns); false when missing or 0.
    bool LockTimestamp(const StrPtr &type, const StrPtr &name, int64_t &timeNs, Error *e);

    // "meta" shorthands.
    void LockDbExclusive(Error *e);
    void LockDbShared(Error *e);
    void UnlockDb(Error *e);
    void LockCommitExclusive(Error *e);
    void UnlockCommit(Error *e);
    void LockJournalExclusive(Error *e);
    void LockJournalShared(Error *e);
    void UnlockJournal(Error *e);
    // These never fail: failures go to the process error log.
    void LockLogRotateExclusive();
    void LockLogRotateShared();
    void UnlockLogRotate();

    // Timing and tracking.
    void SetTracker(TrackReportCallback *t) { tracker = t; }
    TrackReportCallback *Tracker() const { return tracker; }
    void StartTiming() { timer.Start(); }
    bool AnyOverThreshold(int level);
    void ReportTimes(int level, StrBuf &out);

    bool IsDisabled() const { return disabled; }
    const StrPtr &Directory() const { return dir; }
    int HighestOrder() const { return highestOrder; }
    // Number of locks held (records on the list).
    int HeldCount() const;
    // Newest first; null at the end.
    ServerLockFile *First() const { return head; }
    static ServerLockFile *Next(const ServerLockFile *f) { return f->next; }

private:
    void Link(ServerLockFile *f);
    void Unlink(ServerLockFile *f);
    void RecomputeOrder();
    void ReleaseOne(ServerLockFile *f, Error *e);
    void LogRotateOp(int op);

    Timer timer;
    TrackReportCallback *tracker = nullptr;
    ServerLockFile *head = nullptr;
    StrBuf dir;
    bool disabled = false;
    int backupInterval = 0;
    int highestOrder = 0;
    bool touchClientLocks = false;
};
