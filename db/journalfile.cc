#include "db/journalfile.h"

#include <pthread.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>

#include "db/journalsync.h"
#include "support/tunables.h"
#include "sys/filesys.h"

namespace {

bool IsStdio(const StrPtr &name) { return name == "-"; }

// Whether a file of this type is synced through the group commit (the
// live journal).
bool Grouped(int type) { return (type & FST_MASK) == FST_ATEXT && !(type & FST_M_COMPRESSED); }

// How many forks this process is from the first journal opened in its
// line: counted in each child, so that an object opened before a fork is
// known to be the parent's, at no system call per block.
std::atomic<uint32_t> forks{0};

uint32_t Forks() {
    static const int counting = pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
    (void)counting;
    return forks.load(std::memory_order_relaxed);
}

}   // namespace

DbJournalFile::DbJournalFile(int t) : type(t), readSize(Tunables::Get(TN_DBJOURNAL_WORDSIZE)) {
    mode = 0666;
    if (readSize <= 0) readSize = 4096;
}

DbJournalFile::~DbJournalFile() {
    Error e;
    Close(&e);
    DbJournalSync::Detach(group);
}

void DbJournalFile::Open(int how, Error *e) {
    Error ce;
    Close(&ce);
    writing = how != 0;
    unsynced = syncFailed = writeFailed = false;
    failure.Clear();
    syncTicket = 0;
    seenFailures = 0;
    memo = {};
    ResetReader();
    ClearPending();
    // The group of the file's directory, shared with every process that
    // writes there; a reopen in the same directory keeps the one it has.
    DbJournalSync *was = group;
    group = writing && Grouped(type) && !IsStdio(name) ? DbJournalSync::Attach(name) : nullptr;
    DbJournalSync::Detach(was);
    if (!IsStdio(name)) {
        forksAtOpen = Forks();
        file = FileSys::Create(type).release();
        file->Set(name);
        // A write of ours that fails part-way is cut back out under the
        // appenders' lock: the shared durable end must not keep its bytes.
        if (group) file->SetCutNotice(&DbJournalSync::NoteCut);
        file->Open(writing ? FOM_WRITE : FOM_READ, e);
        if (e->Test()) {
            delete file;
            file = nullptr;
        }
        return;
    }
    fd = writing ? 1 : 0;
    if (type & FST_M_COMPRESSED) {
        int gfd = dup(fd);
        gz = gfd >= 0 ? gzdopen(gfd, writing ? "wb" : "rb") : nullptr;
        if (!gz) {
            if (gfd >= 0) close(gfd);
            fd = -1;
            e->Set(MsgJournal::GzipFailed) << name << "cannot start the stream";
        }
    }
}

void DbJournalFile::Close(Error *e) {
    if (writing && IsOpen()) Flush(e);
    if (file) {
        file->Close(e);
        delete file;
        file = nullptr;
        memo = {};
    }
    if (gz) {
        int r = gzclose(gz);
        gz = nullptr;
        if (r != Z_OK && !e->Test()) { e->Set(MsgJournal::GzipFailed) << name << "close failed"; }
    }
    fd = -1;
    writing = false;
}

int64_t DbJournalFile::Size(Error *) {
    if (IsStdio(name)) return 0;
    if (file) {
        int64_t n = file->GetSize();
        return n > 0 ? n : 0;
    }
    FileSys *f = FileSys::Create(type).release();
    f->Set(name);
    int64_t n = f->GetSize();
    delete f;
    return n > 0 ? n : 0;
}

void DbJournalFile::WriteBuffer(const StrPtr &block, Error *e) {
    if (!IsOpen()) {
        // A block that never reached the file: no sync may vouch for it.
        syncFailed = true;
        e->Set(MsgJournal::NotOpen) << name;
        return;
    }
    if (writeFailed) {
        // Nothing more goes after a failed write from this object: its
        // transaction is lost, and a block of it may be in the file.
        if (failure.Test() && !e->Test()) *e = failure;
        e->Set(MsgJournal::SyncFailed) << name;
        return;
    }
    if (file) {
        if (forksAtOpen != Forks()) {
            writeFailed = syncFailed = true;
            failure.Clear();
            failure.Set(MsgJournal::Inherited) << name;
            *e = failure;
            return;
        }
        StrBuf cause;
        if (group && group->Stopped(file, seenFailures, &cause)) {
            // Text after a failed fsync would follow blocks the system may
            // have dropped.
            syncFailed = writeFailed = true;
            failure.Clear();
            failure.Set(MsgJournal::Stopped) << name << cause;
            *e = failure;
            return;
        }
    }
    if (digest) digest->Update(block.Text(), block.Length());
    if (file) {
        unsynced = true;
        Error we;
        file->Write(block.Text(), block.Length(), &we);
        if (group) syncTicket = group->Written();
        // Some of the block may be in the file, some lost: no later sync
        // may vouch for it.
        if (we.Test()) {
            syncFailed = writeFailed = true;
            failure = we;
            *e = we;
        }
        return;
    }
    if (gz) {
        if (gzwrite(gz, block.Text(), (unsigned)block.Length()) != block.Length()) {
            syncFailed = true;
            e->Set(MsgJournal::GzipFailed) << name << "write failed";
        }
        return;
    }
    const char *p = block.Text();
    int left = block.Length();
    while (left > 0) {
        ssize_t w = write(fd, p, (size_t)left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            syncFailed = true;
            e->Sys("write", name.Text());
            failure = *e;
            break;
        }
        p += w;
        left -= (int)w;
    }
}

int DbJournalFile::RawRead(char *p, int n, Error *e) {
    if (file) return file->Read(p, n, e);
    if (gz) {
        int r = gzread(gz, p, (unsigned)n);
        if (r < 0) { e->Set(MsgJournal::GzipFailed) << name << "read failed"; }
        return r;
    }
    for (;;) {
        ssize_t r = read(fd, p, (size_t)n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) e->Sys("read", name.Text());
        return (int)r;
    }
}

int DbJournalFile::FillBuffer(StrBuf &into, Error *e) {
    if (!IsOpen()) {
        e->Set(MsgJournal::NotOpen) << name;
        return 0;
    }
    if (!byLine) {
        char *p = into.Alloc(readSize);
        int r = RawRead(p, readSize, e);
        into.SetLength(into.Length() - readSize + (r > 0 ? r : 0));
        return r > 0 ? r : 0;
    }
    // One line at a time: hand out through the next newline.
    for (;;) {
        const char *at = pending.Text() + pendingAt;
        int have = pending.Length() - pendingAt;
        const char *nl = (const char *)memchr(at + scanned, '\n', (size_t)(have - scanned));
        if (nl) {
            int n = (int)(nl - at + 1);
            into.Append(at, n);
            pendingAt += n;
            scanned = 0;
            return n;
        }
        scanned = have;
        if (pendingAt) {
            // Drop what is handed out before reading on.
            StrBuf rest(at, have);
            pending = rest;
            pendingAt = 0;
        }
        char *p = pending.Alloc(readSize);
        int r = RawRead(p, readSize, e);
        pending.SetLength(pending.Length() - readSize + (r > 0 ? r : 0));
        if (r <= 0) {
            int n = pending.Length();
            into.Append(pending);
            ClearPending();
            return n;
        }
    }
}

void DbJournalFile::Sync(Error *e) {
    if (syncFailed) {
        // After a failed fsync the system may have dropped the blocks and
        // a later one may still succeed: the journal stays failed, and
        // each report says why it failed first.
        if (failure.Test() && !e->Test()) *e = failure;
        e->Set(MsgJournal::SyncFailed) << name;
        return;
    }
    if (!file || !writing || !unsynced || (type & FST_M_COMPRESSED)) return;
    Error se;
    if (group) group->Sync(file, syncTicket, &memo, &se);
    else file->Fsync(&se);
    if (se.Test()) {
        syncFailed = true;
        failure = se;
        *e = se;
        e->Set(MsgJournal::SyncFailed) << name;
        return;
    }
    unsynced = false;
}

void DbJournalFile::SyncAll(Error *e) {
    if (file && writing && !syncFailed && !(type & FST_M_COMPRESSED)) {
        // A ticket taken now: an fsync numbered from it covers every
        // writer's blocks already in the file.
        if (group) syncTicket = group->Written();
        unsynced = true;
    }
    Sync(e);
}

void DbJournalFile::PublishCommit(int cell) {
    if (!WriteAhead()) return;
    if (group) group->Publish(cell, syncTicket);
}

uint64_t DbJournalFile::PublishedCommit(int cell) const {
    if (!WriteAhead()) return 0;
    return group ? group->Published(cell) : 0;
}

void DbJournalFile::AwaitDurable(uint64_t ticket, Error *e) {
    // Whether others' commits are durable is the group's to tell, whatever
    // this object's own writes met.
    if (!ticket || !WriteAhead()) return;
    if (group) group->Await(file, ticket, e);
}

void DbJournalFile::Rewind(Error *e) {
    ResetReader();
    ClearPending();
    if (file) {
        file->Seek(0, e);
    } else if (gz) {
        if (gzrewind(gz) < 0) { e->Set(MsgJournal::GzipFailed) << name << "rewind failed"; }
    } else if (fd >= 0 && lseek(fd, 0, SEEK_SET) < 0) {
        e->Sys("seek", name.Text());
    }
}

void DbJournalFileLimited::Open(int how, Error *e) {
    (void)how;
    DbJournalFile::Open(0, e);
    if (e->Test()) return;
    Rewind(e);
}

void DbJournalFileLimited::Rewind(Error *e) {
    ResetReader();
    ClearPending();
    at = from;
    if (file) file->Seek(from, e);
    else if (fd >= 0 && lseek(fd, from, SEEK_SET) < 0) e->Sys("seek", name.Text());
}

int DbJournalFileLimited::FillBuffer(StrBuf &into, Error *e) {
    if (!IsOpen()) {
        e->Set(MsgJournal::NotOpen) << name;
        return 0;
    }
    int want = readSize;
    if (to >= 0) {
        if (at >= to) return 0;
        if (to - at < want) want = (int)(to - at);
    }
    char *p = into.Alloc(want);
    int r = RawRead(p, want, e);
    into.SetLength(into.Length() - want + (r > 0 ? r : 0));
    if (r <= 0) return 0;
    at += r;
    return r;
}
