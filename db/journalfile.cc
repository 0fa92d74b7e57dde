#include "db/journalfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int> defaultReadSize{4096};

bool IsStdio(const StrPtr &name) { return name == "-"; }

}  // namespace

void DbJournalFile::SetDefaultReadSize(int n) { defaultReadSize = n > 0 ? n : 4096; }

DbJournalFile::DbJournalFile(int t) : type(t), readSize(defaultReadSize) { mode = 0666; }

DbJournalFile::~DbJournalFile() {
    Error e;
    Close(&e);
}

void DbJournalFile::Open(int how, Error *e) {
    Error ce;
    Close(&ce);
    writing = how != 0;
    ResetReader();
    pending.Clear();
    if (IsStdio(name)) {
        fd = writing ? 1 : 0;
        ownFd = false;
    } else {
        int flags = writing ? O_WRONLY | O_CREAT | (type == Append ? O_APPEND : O_TRUNC) : O_RDONLY;
        fd = open(name.Text(), flags | O_CLOEXEC, mode);
        if (fd < 0) {
            e->Sys(writing ? "open for write" : "open for read", name.Text());
            return;
        }
        ownFd = true;
    }
    if (type == Gzip) {
        int gfd = dup(fd);
        gz = gfd >= 0 ? gzdopen(gfd, writing ? "wb" : "rb") : nullptr;
        if (!gz) {
            if (gfd >= 0) close(gfd);
            e->Set(MsgJournal::GzipFailed) << name << "cannot start the stream";
            e->Snap();
            return;
        }
    }
}

void DbJournalFile::Close(Error *e) {
    if (writing && (fd >= 0 || gz)) Flush(e);
    if (gz) {
        int r = gzclose(gz);
        gz = nullptr;
        if (r != Z_OK && !e->Test()) {
            e->Set(MsgJournal::GzipFailed) << name << "close failed";
            e->Snap();
        }
    }
    if (fd >= 0 && ownFd && close(fd) < 0 && !e->Test()) e->Sys("close", name.Text());
    fd = -1;
    ownFd = false;
    writing = false;
}

int64_t DbJournalFile::Size(Error *e) {
    if (IsStdio(name)) return 0;
    struct stat st;
    if (fd >= 0 && type == Append) {
        // The appenders hold the exclusive lock while they write.
        flock(fd, LOCK_SH);
        int r = fstat(fd, &st);
        flock(fd, LOCK_UN);
        if (r == 0) return st.st_size;
    }
    if (stat(name.Text(), &st) < 0) {
        if (errno == ENOENT) return 0;
        e->Sys("stat", name.Text());
        return 0;
    }
    return st.st_size;
}

void DbJournalFile::WriteBuffer(const StrPtr &block, Error *e) {
    if (fd < 0 && !gz) {
        e->Set(MsgJournal::NotOpen) << name;
        e->Snap();
        return;
    }
    if (digest) digest->Update(block.Text(), block.Length());
    if (gz) {
        if (gzwrite(gz, block.Text(), (unsigned)block.Length()) != block.Length()) {
            e->Set(MsgJournal::GzipFailed) << name << "write failed";
            e->Snap();
        }
        return;
    }
    bool lock = type == Append && ownFd;
    if (lock && flock(fd, LOCK_EX) < 0) {
        e->Sys("lock", name.Text());
        return;
    }
    const char *p = block.Text();
    int left = block.Length();
    while (left > 0) {
        ssize_t w = write(fd, p, (size_t)left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            e->Sys("write", name.Text());
            break;
        }
        p += w;
        left -= (int)w;
    }
    if (lock) flock(fd, LOCK_UN);
}

int DbJournalFile::RawRead(char *p, int n, Error *e) {
    if (gz) {
        int r = gzread(gz, p, (unsigned)n);
        if (r < 0) {
            e->Set(MsgJournal::GzipFailed) << name << "read failed";
            e->Snap();
        }
        return r;
    }
    for (;;) {
        ssize_t r = read(fd, p, (size_t)n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) e->Sys("read", name.Text());
        return (int)r;
    }
}

int DbJournalFile::FillBuffer(StrBuf &buf, Error *e) {
    if (fd < 0 && !gz) {
        e->Set(MsgJournal::NotOpen) << name;
        e->Snap();
        return 0;
    }
    if (!byLine) {
        char *p = buf.Alloc(readSize);
        int r = RawRead(p, readSize, e);
        buf.SetLength(buf.Length() - readSize + (r > 0 ? r : 0));
        return r > 0 ? r : 0;
    }
    // One line at a time: hand out through the next newline.
    for (;;) {
        const char *nl = (const char *)memchr(pending.Text(), '\n', (size_t)pending.Length());
        if (nl) {
            int n = (int)(nl - pending.Text() + 1);
            buf.Append(pending.Text(), n);
            StrBuf rest(pending.Text() + n, pending.Length() - n);
            pending = rest;
            return n;
        }
        char *p = pending.Alloc(readSize);
        int r = RawRead(p, readSize, e);
        pending.SetLength(pending.Length() - readSize + (r > 0 ? r : 0));
        if (r <= 0) {
            int n = pending.Length();
            buf.Append(pending);
            pending.Clear();
            return n;
        }
    }
}

void DbJournalFile::Rewind(Error *e) {
    ResetReader();
    pending.Clear();
    if (gz) {
        if (gzrewind(gz) < 0) {
            e->Set(MsgJournal::GzipFailed) << name << "rewind failed";
            e->Snap();
        }
    } else if (fd >= 0 && lseek(fd, 0, SEEK_SET) < 0) {
        e->Sys("seek", name.Text());
    }
}

void DbJournalFileLimited::Open(int how, Error *e) {
    DbJournalFile::Open(0, e);
    (void)how;
    if (e->Test()) return;
    Rewind(e);
}

void DbJournalFileLimited::Rewind(Error *e) {
    DbJournalFile::Rewind(e);
    at = from;
    if (fd >= 0 && lseek(fd, from, SEEK_SET) < 0) e->Sys("seek", name.Text());
}

int DbJournalFileLimited::FillBuffer(StrBuf &buf, Error *e) {
    if (fd < 0) {
        e->Set(MsgJournal::NotOpen) << name;
        e->Snap();
        return 0;
    }
    int want = readSize;
    if (to >= 0) {
        if (at >= to) return 0;
        if (to - at < want) want = (int)(to - at);
    }
    char *p = buf.Alloc(want);
    int r = RawRead(p, want, e);
    buf.SetLength(buf.Length() - want + (r > 0 ? r : 0));
    if (r <= 0) return 0;
    at += r;
    return r;
}
