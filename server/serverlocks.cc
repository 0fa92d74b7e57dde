/*
 * Provides the server's lock interface in a form that takes no locks: the calls return at once and
 * leave their Error untouched. ServerLockFile only records a type, a name and whether the lock is
 * exclusive. ServerLocks marks itself disabled when constructed, and its queries give fixed
 * answers. Callers therefore get no mutual exclusion between processes from these calls.
 */
#include "server/serverlocks.h"

#include "server/serversettings.h"
#include "sys/filesys.h"

// The type is stored before anything else uses the object, since IsEntity compares it. The name
// passes through EscapeName, which copies it unchanged.
ServerLockFile::ServerLockFile(const StrPtr &d, const StrPtr &t, const StrPtr &n, int excl, Error *e) {
    (void)d; (void)e;
    type.Set(t);
    EscapeName(n, name);
    exclusive = excl;
}

// The object owns file; deleting a null pointer does nothing.
ServerLockFile::~ServerLockFile() { delete file; }

// An exact match on two type names; other types, including those differing only in case, are not
// entities.
bool ServerLockFile::IsEntity() const { return type == "clientEntity" || type == "labelEntity"; }
// The value -1 is no valid descriptor, so it must not be passed to system calls.
int ServerLockFile::Fd() const { return -1; }
void ServerLockFile::Close(Error *e) { (void)e; }
void ServerLockFile::AddWait(int64_t, int64_t) {}
void ServerLockFile::UpdateHeld(int64_t) {}
bool ServerLockFile::Exceeds(int) const { return false; }
void ServerLockFile::Describe(StrBuf &) const {}
void ServerLockFile::FormatTimes(StrBuf &out) const { out.Clear(); }
void ServerLockFile::Report(StrBuf &) const {}
void ServerLockFile::EscapeName(const StrPtr &n, StrBuf &out) { out.Set(n); }
int ServerLockFile::LockOrder(const StrPtr &) { return 0; }
void ServerLockFile::LockPath(const StrPtr &, const StrPtr &, const StrPtr &, StrBuf &out) { out.Clear(); }

ServerLocks::ServerLocks(const ServerSettings &s) { (void)s; disabled = true; }
ServerLocks::~ServerLocks() {}
void ServerLocks::ReportLocks(StrBuf &) {}
void ServerLocks::Lock(const StrPtr &, const StrPtr &, int, Error *) {}
void ServerLocks::Unlock(const StrPtr &, const StrPtr &, int, Error *) {}
// Null for any type and name, so the result must be tested before use.
ServerLockFile *ServerLocks::Find(const StrPtr &, const StrPtr &, Error *) { return nullptr; }
void ServerLocks::KeepHeld(const StrPtr &, const StrPtr &, Error *) {}
void ServerLocks::MarkLocked(const StrPtr &, const StrPtr &, Error *) {}
void ServerLocks::ReleaseAll(bool, Error *) {}
void ServerLocks::UnlockEntities(Error *) {}
// True whatever is asked, whereas LockState answers 0 for the same lock; neither reflects an
// earlier Lock call.
bool ServerLocks::TestLock(const StrPtr &, const StrPtr &, int, Error *) { return true; }
int ServerLocks::LockState(const StrPtr &, const StrPtr &, Error *) { return 0; }
// Sets t to 0 as well as returning false, so the caller's variable never stays uninitialised.
bool ServerLocks::LockTimestamp(const StrPtr &, const StrPtr &, int64_t &t, Error *) { t = 0; return false; }
void ServerLocks::LockDbExclusive(Error *) {}
void ServerLocks::LockDbShared(Error *) {}
void ServerLocks::UnlockDb(Error *) {}
void ServerLocks::LockCommitExclusive(Error *) {}
void ServerLocks::UnlockCommit(Error *) {}
void ServerLocks::LockJournalExclusive(Error *) {}
void ServerLocks::LockJournalShared(Error *) {}
void ServerLocks::UnlockJournal(Error *) {}
void ServerLocks::LockLogRotateExclusive() {}
void ServerLocks::LockLogRotateShared() {}
void ServerLocks::UnlockLogRotate() {}
bool ServerLocks::AnyOverThreshold(int) { return false; }
void ServerLocks::ReportTimes(int, StrBuf &) {}
int ServerLocks::HeldCount() const { return 0; }
void ServerLocks::Link(ServerLockFile *) {}
void ServerLocks::Unlink(ServerLockFile *) {}
void ServerLocks::RecomputeOrder() {}
void ServerLocks::ReleaseOne(ServerLockFile *, Error *) {}
void ServerLocks::LogRotateOp(int) {}
