/*
 * Moves bytes between callers and files through line-end translation, gzip, a buffer and the raw
 * descriptor, and does the path work: rename, stat, sync and directories. Reads pass from Read or
 * ReadLine through TranslatedRead and DecodedRead to RawRead; writes pass from Write through
 * EncodedWrite and BufferedWrite to RawWrite, while plain append-locked files skip the buffer and
 * write under a lock. Open resets the state these layers share, and Close ends the gzip stream
 * before it flushes, since the stream's tail goes through the same buffer. An fd of -1 means
 * closed and -2 an open symlink without a descriptor.
 */
#include "sys/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "support/strarray.h"

int FileSysUmask();

FileIO::FileIO(int t) : FileSys(t), bufSize(FileSys::BufferSize()) {}

FileIO::~FileIO() {
    Error e;
    // A file about to be removed need not be flushed. Errors here end in a local Error, so a
    // caller who must know the outcome calls Close first.
    if (fd >= 0 && mode != FOM_READ && !(deleteOnClose || isTemp)) {
        // An object destroyed while open still gets its bytes out.
        FinishDeflate(&e);
        FlushWrite(&e);
    }
    FreeZ();
    CloseFd();
    RemoveOnDestroy();
}

void FileIO::CloseFd() {
    // Standard input and output are used without being owned and stay open.
    if (fd >= 0 && ownFd) close(fd);
    fd = -1;
}

void FileIO::FreeZ() {
    if (!zs) return;
    // mode picks the end function that matches the init call in Open, so the stream has to be
    // freed before mode changes.
    if (mode == FOM_READ) inflateEnd(zs);
    else deflateEnd(zs);
    delete zs;
    zs = nullptr;
}

// ---- open ---------------------------------------------------------------

void FileIO::Open(int m, Error *e) {
    if (fd >= 0) {
        FreeZ();
        CloseFd();
    }
    mode = m;
    // takes numbers the descriptors this object has held; AppendLocked compares it with fdFileOf
    // to see whether the remembered device and inode belong to the present one.
    takes++;
    written = atEof = heldCR = zEnd = false;
    wlen = rpos = rlen = lpos = llen = 0;
    logicalPos = 0;
    linkText.Clear();
    linkPos = 0;
    ownFd = true;

    if (Kind() == FST_SYMLINK) {
        if (m == FOM_READ) {
            char buf[4096];
            ssize_t n = readlink(path.Text(), buf, sizeof(buf));
            if (n < 0) {
                e->Sys("readlink", path.Text());
                return;
            }
            linkText.Set(buf, (int)n);
        }
        // -2 passes the fd == -1 tests in Read, Write and Close but fails the fd >= 0 tests that
        // guard descriptor calls.
        fd = -2;   // open, but no descriptor
        ownFd = false;
        return;
    }

    bool isStd = path == "-";
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (m == FOM_READ) {
        if (isStd) {
            fd = 0;
            ownFd = false;
        } else fd = open(path.Text(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            e->Sys("open", path.Text());
            return;
        }
        struct stat sb;
        // Opening a directory read-only succeeds, so it is refused here and not at the first read.
        if (fstat(fd, &sb) == 0 && S_ISDIR(sb.st_mode)) {
            e->Sys("open", path.Text(), EISDIR);
            CloseFd();
            return;
        }
    } else {
        // An append-locked file is opened for appending even under FOM_WRITE; its content is never
        // truncated by an open.
        if (Kind() == FST_ATEXT || m == FOM_APPEND) flags |= O_APPEND;
        else flags |= O_TRUNC;
        int perm = (type & FST_M_EXEC) ? 0777 : 0666;
        if (isStd) {
            fd = 1;
            ownFd = false;
        } else if (tempFresh) {
            // A temporary name in a shared directory: create it ourselves,
            // never through a link someone planted there. The names in
            // use (those of a dead process whose pid came again) are
            // passed over here, as many as the look of each name and these
            // tries together passed before.
            for (int tries = 0; tries < 100; ++tries) {
                fd = open(path.Text(), flags | O_EXCL | O_NOFOLLOW, perm);
                if (fd >= 0 || errno != EEXIST) break;
                StrBuf near(path);
                MakeLocalTemp(near, true);
            }
            // The file now exists under this name, so a later open must take the ordinary branch;
            // O_EXCL would refuse it.
            if (fd >= 0) tempFresh = false;
        } else {
            fd = open(path.Text(), flags, perm);
        }
        if (fd < 0) {
            e->Sys("open", path.Text());
            return;
        }
    }
    if (Kind() == FST_EMPTY) return;
    if (m != FOM_READ && (flags & O_APPEND) && !Compressed()) {
        // Appending: positions count from the end of what is there.
        struct stat sb;
        // Appending to a file of 500 bytes makes Tell start at 500. Compressed files are left at
        // 0, since their positions count uncompressed bytes.
        if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) logicalPos = (int64_t)sb.st_size;
    }

    if (Compressed()) {
        zs = new z_stream;
        memset(zs, 0, sizeof(*zs));
        // In zlib's window bits, 15 + 32 accepts a gzip or zlib header on reading, and 15 + 16
        // writes a gzip header.
        int r = m == FOM_READ ? inflateInit2(zs, 15 + 32)
                              : deflateInit2(zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        if (r != Z_OK) {
            delete zs;
            zs = nullptr;
            e->Set(m == FOM_READ ? MsgFile::BadGzip : MsgFile::DeflateFail) << path << r;
            CloseFd();
            return;
        }
    }
}

// ---- raw level ------------------------------------------------------------

int FileIO::RawRead(char *buf, int len, Error *e) {
    // Returns 0 both at the end of the file and on failure; only e tells the two apart. A read
    // broken off by a signal is tried again.
    for (;;) {
        ssize_t n = read(fd, buf, (size_t)len);
        if (n >= 0) return (int)n;
        if (errno == EINTR) continue;
        e->Sys("read", path.Text());
        return 0;
    }
}

int FileIO::RawWrite(const char *buf, int len, Error *e) {
    // An armed tear serves one write: with tearBytes 50 and len 100, 50 bytes land, the callback
    // runs, the error is set and 50 is returned.
    if (tearBytes >= 0) {
        int n = tearBytes < len ? tearBytes : len;
        tearBytes = -1;
        if (n > 0 && write(fd, buf, (size_t)n) < 0) n = 0;
        // The callback is emptied before it runs, so it cannot run a second time.
        if (tearLanded) std::exchange(tearLanded, nullptr)();
        e->Sys("write", path.Text(), tearErrno);
        return n > 0 ? n : 0;
    }
    // write may take fewer bytes than asked, so the loop goes on with the rest. The count of bytes
    // landed is returned even on failure, because AppendLocked cuts off exactly that many.
    int landed = 0;
    while (len > 0) {
        ssize_t n = write(fd, buf, (size_t)len);
        if (n < 0) {
            if (errno == EINTR) continue;
            e->Sys("write", path.Text());
            return landed;
        }
        buf += n;
        len -= (int)n;
        landed += (int)n;
    }
    return landed;
}

void FileIO::FlushWrite(Error *e) {
    if (wlen && fd >= 0) RawWrite(wbuf.data(), wlen, e);
    // The buffer is emptied even when the write failed: the bytes are not tried again, and the
    // error is the only sign of it.
    wlen = 0;
}

void FileIO::BufferedWrite(const char *buf, int len, Error *e) {
    if ((int)wbuf.size() < bufSize) wbuf.resize((size_t)bufSize);
    // With bufSize 4096 and 4000 bytes waiting, 200 more do not fit: the 4000 are flushed, then
    // the 200 are copied. A piece of bufSize or more goes straight out after the flush, which
    // keeps the order.
    if (wlen + len > bufSize) {
        FlushWrite(e);
        if (e->Test()) return;
        if (len >= bufSize) {
            RawWrite(buf, len, e);
            return;
        }
    }
    memcpy(wbuf.data() + wlen, buf, (size_t)len);
    wlen += len;
}

// ---- gzip level -------------------------------------------------------------

int FileIO::DecodedRead(char *buf, int len, Error *e) {
    if ((int)rbuf.size() < bufSize) rbuf.resize((size_t)bufSize);
    if (!zs) {
        // Buffered bytes are handed out first, even if they are fewer than asked for; callers must
        // expect short reads.
        if (rpos < rlen) {
            int n = std::min(len, rlen - rpos);
            memcpy(buf, rbuf.data() + rpos, (size_t)n);
            rpos += n;
            return n;
        }
        // A large read bypasses the buffer, which is allowed only because the buffer is empty
        // here.
        if (len >= bufSize) return RawRead(buf, len, e);
        rlen = RawRead(rbuf.data(), bufSize, e);
        rpos = 0;
        if (rlen <= 0) {
            rlen = 0;
            return 0;
        }
        int n = std::min(len, rlen);
        memcpy(buf, rbuf.data(), (size_t)n);
        rpos = n;
        return n;
    }
    // Inflate; a second gzip member after the first is read on.
    zs->next_out = (Bytef *)buf;
    zs->avail_out = (uInt)len;
    // Goes round until at least one byte comes out, so that 0 is returned only at the end or on an
    // error.
    while (zs->avail_out == (uInt)len) {
        if (rpos >= rlen && !atEof) {
            rlen = RawRead(rbuf.data(), bufSize, e);
            rpos = 0;
            if (e->Test()) return 0;
            if (rlen <= 0) {
                rlen = 0;
                atEof = true;
            }
        }
        // zEnd outlives the call that set it. Input left after a finished member starts another
        // member; no input left is the proper end of the file.
        if (zEnd) {
            if (rpos >= rlen) break;
            inflateReset(zs);
            zEnd = false;
        }
        // At the end of the file inflate still runs without input: it
        // hands out output it holds, or tells that the member is cut short.
        zs->next_in = (Bytef *)rbuf.data() + rpos;
        zs->avail_in = (uInt)(rlen - rpos);
        int r = inflate(zs, Z_NO_FLUSH);
        // avail_in is what inflate did not use: with rlen 4096 and 96 left, reading resumes at
        // 4000.
        rpos = rlen - (int)zs->avail_in;
        if (r == Z_STREAM_END) {
            zEnd = true;
            continue;
        }
        if (r == Z_BUF_ERROR && atEof) {
            // Input ended inside a member.
            e->Set(MsgFile::BadGzip) << path << r;
            return 0;
        }
        // Z_BUF_ERROR before the end of the file only means that no progress was possible yet; the
        // next round brings more input.
        if (r != Z_OK && r != Z_BUF_ERROR) {
            e->Set(MsgFile::BadGzip) << path << r;
            return 0;
        }
    }
    return len - (int)zs->avail_out;
}

void FileIO::EncodedWrite(const char *buf, int len, Error *e) {
    if (!zs) {
        BufferedWrite(buf, len, e);
        return;
    }
    char out[16384];
    zs->next_in = (Bytef *)buf;
    zs->avail_in = (uInt)len;
    // deflate may keep everything to itself for a while, so a round that yields no output is
    // normal.
    while (zs->avail_in) {
        zs->next_out = (Bytef *)out;
        zs->avail_out = sizeof(out);
        int r = deflate(zs, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_BUF_ERROR) {
            e->Set(MsgFile::DeflateFail) << path << r;
            return;
        }
        int n = (int)(sizeof(out) - zs->avail_out);
        if (n) BufferedWrite(out, n, e);
        if (e->Test()) return;
    }
}

void FileIO::FinishDeflate(Error *e) {
    if (!zs || mode == FOM_READ) return;
    char out[16384];
    zs->next_in = nullptr;
    zs->avail_in = 0;
    // One round yields at most 16384 bytes, so Z_FINISH is repeated until the stream reports its
    // end.
    for (;;) {
        zs->next_out = (Bytef *)out;
        zs->avail_out = sizeof(out);
        int r = deflate(zs, Z_FINISH);
        int n = (int)(sizeof(out) - zs->avail_out);
        if (n) BufferedWrite(out, n, e);
        if (r == Z_STREAM_END) break;
        if (r != Z_OK && r != Z_BUF_ERROR) {
            e->Set(MsgFile::DeflateFail) << path << r;
            break;
        }
        if (e->Test()) break;
    }
    // Frees the stream and clears zs, which makes a second call, as from the destructor, do
    // nothing.
    FreeZ();
}

// ---- line-end level ------------------------------------------------------

int FileIO::TranslatedRead(char *buf, int len, Error *e) {
    int form = LineForm();
    // Here each "\r" becomes one "\n", so no look ahead is needed and the length stays the same.
    if (form == 2) {
        int n = DecodedRead(buf, len, e);
        for (int i = 0; i < n; ++i)
            if (buf[i] == '\r') buf[i] = '\n';
        return n;
    }
    if (form != 3) return DecodedRead(buf, len, e);
    // "\r\n" becomes "\n"; a "\r" at the end of a piece waits for the next.
    for (;;) {
        int off = 0;
        // The held "\r" goes in front of the new bytes, so a split pair is still seen: pieces
        // "a\r" and "\nb" come out as "a" and "\nb".
        if (heldCR) {
            buf[0] = '\r';
            off = 1;
        }
        // With len 1 and a held "\r" there is no room to read the byte that decides its fate, and
        // the "\r" would go out as it is; hence the line buffer of at least 16 bytes in Read and
        // ReadLine.
        int n = len - off > 0 ? DecodedRead(buf + off, len - off, e) : 0;
        if (e->Test()) return 0;
        if (n == 0) {
            heldCR = false;
            return off;   // a lone "\r" at the very end stays
        }
        heldCR = false;
        int total = off + n, o = 0;
        for (int i = 0; i < total; ++i) {
            if (buf[i] == '\r') {
                if (i + 1 < total) {
                    if (buf[i + 1] == '\n') continue;   // drop the "\r"
                } else {
                    heldCR = true;
                    break;
                }
            }
            buf[o++] = buf[i];
        }
        // A piece that was only a "\r" yields nothing yet. Returning 0 would look like the end of
        // the file, so another piece is read.
        if (o > 0) return o;
    }
}

// ---- public read/write ------------------------------------------------------

int FileIO::Read(char *buf, int len, Error *e) {
    if (fd == -1 || mode != FOM_READ) {
        e->Set(MsgFile::NotOpen) << path;
        return 0;
    }
    if (Kind() == FST_EMPTY || len <= 0) return 0;
    if (Kind() == FST_SYMLINK) {
        int n = std::min(len, linkText.Length() - linkPos);
        memcpy(buf, linkText.Text() + linkPos, (size_t)n);
        linkPos += n;
        return n;
    }
    if (lpos >= llen && LineForm() == 3 && len < 16) {
        // "\r\n" needs room to look one byte ahead: small reads go
        // through the line buffer.
        if ((int)lbuf.size() < std::max(bufSize, 16)) lbuf.resize((size_t)std::max(bufSize, 16));
        llen = TranslatedRead(lbuf.data(), (int)lbuf.size(), e);
        lpos = 0;
        if (llen < 0) llen = 0;
    }
    int n;
    // The line buffer may hold bytes from an earlier ReadLine; serving them first lets the two
    // calls be mixed.
    if (lpos < llen) {
        n = std::min(len, llen - lpos);
        memcpy(buf, lbuf.data() + lpos, (size_t)n);
        lpos += n;
    } else {
        n = TranslatedRead(buf, len, e);
    }
    logicalPos += n;
    return n;
}

// Returns 1 for a line that ended in "\n", which is dropped, -1 for text cut off by the end of the
// file or an error, 0 when there was nothing to return, and LINE_TOO_LONG at the limit.
int FileIO::ReadLine(StrBuf *line, Error *e) {
    line->Clear();
    if (fd == -1 || mode != FOM_READ) {
        e->Set(MsgFile::NotOpen) << path;
        return 0;
    }
    if (Kind() == FST_SYMLINK || Kind() == FST_EMPTY) return FileSys::ReadLine(line, e);
    if ((int)lbuf.size() < std::max(bufSize, 16)) lbuf.resize((size_t)std::max(bufSize, 16));
    for (;;) {
        if (lpos >= llen) {
            llen = TranslatedRead(lbuf.data(), (int)lbuf.size(), e);
            lpos = 0;
            if (e->Test() || llen <= 0) {
                llen = 0;
                return line->Length() ? -1 : 0;
            }
        }
        char *start = lbuf.data() + lpos;
        char *nl = (char *)memchr(start, '\n', (size_t)(llen - lpos));
        if (nl) {
            line->Append(start, (int)(nl - start));
            int used = (int)(nl - start) + 1;
            lpos += used;
            logicalPos += used;
            return 1;
        }
        // No line end in what is buffered: this part is kept and the search goes on in the next
        // piece.
        line->Append(start, llen - lpos);
        logicalPos += llen - lpos;
        lpos = llen;
        if (limitLines && line->Length() >= bufSize) {
            line->SetLength(bufSize);
            return LINE_TOO_LONG;
        }
    }
}

// A file's device and inode, its times not asked: a stat that reads them
// makes the file's next write take a fine-grained time, and so dirty the
// inode at every append. A system without statx (or a sandbox refusing
// it) gets the plain stat.
static bool FileId(int dir, const char *path, int flags, uint64_t &dev, uint64_t &ino) {
    struct statx sx;
    // stx_mask says whether the inode was really supplied; if not, the plain stat is asked.
    if (statx(dir, path, flags, STATX_INO, &sx) == 0 && (sx.stx_mask & STATX_INO)) {
        dev = ((uint64_t)sx.stx_dev_major << 32) | sx.stx_dev_minor;
        ino = sx.stx_ino;
        return true;
    }
    struct stat sb;
    if (fstatat(dir, path, &sb, flags) < 0) return false;
    // Packed just as in the statx branch, major number above minor, so that ids from either branch
    // compare equal.
    dev = ((uint64_t)major(sb.st_dev) << 32) | minor(sb.st_dev);
    ino = (uint64_t)sb.st_ino;
    return true;
}

int64_t FileSizeWithoutTimes(int fd) {
    struct statx sx;
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself. The result is -1 only
    // when the plain fstat fails too.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &sx) == 0 && (sx.stx_mask & STATX_SIZE)) return (int64_t)sx.stx_size;
    struct stat st;
    return fstat(fd, &st) == 0 ? (int64_t)st.st_size : -1;
}

void FileIO::AppendLocked(const char *buf, int len, Error *e) {
    // Lock, make sure the path still names our file (it may have been
    // renamed away: then write a new file there), write once, unlock.
    for (int tries = 0; tries < 100; ++tries) {
        if (LockFd(fd, LOCKF_EX) < 0) {
            e->Sys("flock", path.Text());
            return;
        }
        // The descriptor's file is asked once: it never changes. The path
        // is asked at every append: whoever renamed the file away (an
        // operator, a process of another user or of an older build) told
        // no one, and only the path shows it.
        uint64_t dev, ino;
        if (fdFileOf != takes && FileId(fd, "", AT_EMPTY_PATH, dev, ino)) {
            fdDev = dev;
            fdIno = ino;
            fdFileOf = takes;
        }
        // Inode numbers are unique only within a device, so both must agree. A path that no longer
        // exists fails here as well and leads to the reopening below.
        if (fdFileOf == takes && FileId(AT_FDCWD, path.Text(), 0, dev, ino) && ino == fdIno && dev == fdDev) {
            const int landed = RawWrite(buf, len, e);
            // A write that failed part-way (no space) leaves nothing: the
            // file ends where the last whole block ended, landed bytes
            // before its end now (no one else appends under the lock). A
            // cut that fails too leaves the caller's error, and the caller
            // stops. Another process's fsync may have begun inside the torn
            // bytes and taken them as durable: it is told of the cut before
            // any writer appends again.
            if (e->Test()) {
                struct stat fs;
                // For example, a block of 300 bytes on a file of 1000 fails after 120: the size is
                // 1120, landed is 120, and the cut restores 1000. The lock is still held, so no
                // append under it can fall in between.
                if (fstat(fd, &fs) < 0 || fs.st_size < landed || ftruncate(fd, fs.st_size - landed) < 0)
                    e->Sys("truncate", path.Text());
                else if (cutNotice) cutNotice(path, (int64_t)fs.st_size - landed);
            }
            LockFd(fd, LOCKF_UN);
            return;
        }
        LockFd(fd, LOCKF_UN);
        // The new file is not written yet: the next round locks it and compares again, as it may
        // have been renamed away in the meantime.
        int nfd = open(path.Text(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (nfd < 0) {
            e->Sys("open", path.Text());
            return;
        }
        close(fd);
        fd = nfd;
        // A new descriptor makes the remembered device and inode stale.
        takes++;
    }
    // After 100 rounds in which the path kept changing, the append gives up without having written
    // anything.
    e->Sys("write", path.Text(), EAGAIN);
}

void FileIO::Write(const char *buf, int len, Error *e) {
    if (fd == -1 || mode == FOM_READ) {
        e->Set(MsgFile::NotOpen) << path;
        return;
    }
    if (len <= 0) return;
    // Close looks at written: a file opened but never written to gets no fsync, times or
    // permissions there.
    written = true;
    // Positions count the caller's bytes, before line ends or compression change their number.
    logicalPos += len;
    if (Kind() == FST_EMPTY) return;
    if (Kind() == FST_SYMLINK) {
        linkText.Append(buf, len);
        return;
    }
    // These appends reach the file at once as one block; compressed or translated ones go through
    // the buffer like other files.
    if (Kind() == FST_ATEXT && ownFd && !Compressed() && !Translating()) {
        AppendLocked(buf, len, e);
        return;
    }
    int form = LineForm();
    if (form == 2 || form == 3) {
        char tmp[8192];
        int t = 0;
        for (int i = 0; i < len; ++i) {
            // One input byte can become two, so room for two is kept; the 8192-byte piece is sent
            // on once 8191 are used.
            if (t + 2 > (int)sizeof(tmp)) {
                EncodedWrite(tmp, t, e);
                t = 0;
                if (e->Test()) return;
            }
            // "a\nb" becomes "a\r\nb" in form 3 and "a\rb" in form 2.
            if (buf[i] == '\n') {
                if (form == 3) tmp[t++] = '\r';
                tmp[t++] = form == 2 ? '\r' : '\n';
            } else {
                tmp[t++] = buf[i];
            }
        }
        EncodedWrite(tmp, t, e);
        return;
    }
    EncodedWrite(buf, len, e);
}

// ---- close ------------------------------------------------------------------

void FileIO::Close(Error *e) {
    if (fd == -1) return;
    if (Kind() == FST_SYMLINK) {
        if (mode != FOM_READ && written) {
            // symlink refuses an existing name, so the old entry has to go first.
            unlink(path.Text());
            if (symlink(linkText.Text(), path.Text()) < 0) e->Sys("symlink", path.Text());
        }
        fd = -1;
        mode = -1;
        return;
    }
    bool wrote = mode != FOM_READ && written;
    if (mode != FOM_READ) {
        FinishDeflate(e);
        FlushWrite(e);
        if (!e->Test() && wrote && (type & FST_M_SYNC) && ownFd && fsync(fd) < 0) e->Sys("fsync", path.Text());
    }
    FreeZ();
    if (cacheHint && CacheHintTunable() && ownFd) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (deleteOnClose && ownFd) {
        // Keeps its descriptor until destruction; reading starts over.
        lseek(fd, 0, SEEK_SET);
        int keep = fd;
        mode = FOM_READ;
        rpos = rlen = lpos = llen = 0;
        atEof = heldCR = false;
        fd = keep;
        return;
    }
    // CloseKeepingFd sets keepFd to have the descriptor left open and handed over in keptFd.
    if (keepFd) keptFd = fd;
    else if (ownFd && close(fd) < 0 && !e->Test()) e->Sys("close", path.Text());
    fd = -1;
    mode = -1;
    if (!wrote || path == "-") return;
    // Set after the last write, which would otherwise move the modification time again.
    if (storedMtime) SetUTimes(storedMtime, storedMtime, e);
    if (storedPerm >= 0) Chmod(storedPerm, e);
    else if (type & FST_M_EXEC) Chmod(FPM_RW, e);
}

int FileIO::CloseKeepingFd(Error *e) {
    // Only a descriptor of its own that Close would close is handed on.
    if (fd < 0 || !ownFd || deleteOnClose || Kind() == FST_SYMLINK) return FileSys::CloseKeepingFd(e);
    keepFd = true;
    Close(e);
    keepFd = false;
    // keptFd is reset while it is handed out, so the descriptor, now the caller's to close, is
    // given out once.
    return std::exchange(keptFd, -1);
}

// ---- path operations --------------------------------------------------------

int FileIO::Stat() {
    struct stat sb;
    // lstat describes a link itself. A link to a directory also gets FSF_DIRECTORY, while a
    // dangling one still counts as existing.
    if (lstat(path.Text(), &sb) < 0) return 0;
    int f = FSF_EXISTS;
    if (S_ISLNK(sb.st_mode)) {
        f |= FSF_SYMLINK | FSF_SPECIAL;
        struct stat tb;
        if (stat(path.Text(), &tb) == 0 && S_ISDIR(tb.st_mode)) f |= FSF_DIRECTORY;
        return f;
    }
    if (S_ISDIR(sb.st_mode)) f |= FSF_DIRECTORY;
    if (!S_ISREG(sb.st_mode)) f |= FSF_SPECIAL;
    if (sb.st_mode & S_IWUSR) f |= FSF_WRITEABLE;
    if (sb.st_mode & S_IXUSR) f |= FSF_EXECUTABLE;
    if (S_ISREG(sb.st_mode) && sb.st_size == 0) f |= FSF_EMPTY;
    return f;
}

int64_t FileIO::StatModTime() {
    struct stat sb;
    if (stat(path.Text(), &sb) < 0) return 0;
    return (int64_t)sb.st_mtim.tv_sec;
}

int64_t FileIO::StatModTimeNs() {
    struct stat sb;
    if (stat(path.Text(), &sb) < 0) return 0;
    // 5 seconds and 20 nanoseconds give 5000000020; 0 stands for a file that could not be looked
    // up.
    return (int64_t)sb.st_mtim.tv_sec * 1000000000 + sb.st_mtim.tv_nsec;
}

void FileIO::Truncate(Error *e) {
    if (fd >= 0 && mode != FOM_READ) {
        // Bytes still in the buffer belong to the content being cut and are dropped with it.
        wlen = 0;
        if (ftruncate(fd, 0) < 0) e->Sys("truncate", path.Text());
        return;
    }
    // A file that is not there is already empty enough: no error.
    if (!FileExists(path.Text())) return;
    if (truncate(path.Text(), 0) == 0) return;
    int t = open(path.Text(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (t < 0) {
        e->Sys("truncate", path.Text());
        return;
    }
    close(t);
}

void FileIO::Unlink(Error *e) {
    // A caller that passes null does not learn of a failure.
    if (unlink(path.Text()) < 0 && e) e->Sys("unlink", path.Text());
}

void FileIO::Rename(FileSys *target, Error *e) {
    StrBuf to(*target->Path());
    if (rename(path.Text(), to.Text()) < 0) {
        if (errno != EXDEV) {
            e->Sys("rename", path.Text());
            return;
        }
        // Another file system: copy beside the target, then rename there.
        FileIO tmp(FST_BINARY);
        // The copy is made beside the target so that the final rename stays within one file system
        // and swaps the file in one step.
        tmp.MakeLocalTemp(to);
        FileIO src(FST_BINARY);
        src.Set(path);
        struct stat sb;
        int perm = stat(path.Text(), &sb) == 0 ? (int)(sb.st_mode & 07777) : 0666;
        FileSys::Copy(&src, &tmp, FPM_RW, e);
        if (e->Test()) return;
        chmod(tmp.Path()->Text(), (mode_t)perm);
        if (rename(tmp.Path()->Text(), to.Text()) < 0) {
            e->Sys("rename", path.Text());
            return;
        }
        // The temporary name has become the target, so tmp must not remove anything when it is
        // destroyed.
        tmp.ClearDeleteOnClose();
        // The source goes last: a failure in any step above leaves it in place.
        unlink(path.Text());
    }
    Unregister();
    // The object now stands for the target file, which must outlive it even if the old name was
    // temporary.
    deleteOnClose = isTemp = false;
    path.Set(to);
}

bool FileSys::RenameNoReplace(FileSys *target, Error *e) {
    const char *from = Path()->Text(), *to = target->Path()->Text();
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    // A taken target returns false without an error, so callers can tell it from a failure.
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) {
        e->Sys("rename", from);
        return false;
    }
    // Used where the kernel or file system does not know RENAME_NOREPLACE. link itself refuses an
    // existing name, so no separate check is needed that another process could slip past.
    if (link(from, to) < 0) {
        if (errno != EEXIST) e->Sys("rename", from);
        return false;
    }
    // If the old name cannot be removed, both names remain, and the result is false with the error
    // set.
    if (unlink(from) < 0) e->Sys("rename", from);
    return !e->Test();
}

bool FileIO::RenameNoReplace(FileSys *target, Error *e) {
    if (!FileSys::RenameNoReplace(target, e)) return false;
    Unregister();
    deleteOnClose = isTemp = false;
    path.Set(*target->Path());
    return true;
}

void FileIO::Chmod(int perm, Error *e) {
    struct stat sb;
    // chmod follows links, so a symlink is passed over to leave the file it points to unchanged.
    if (lstat(path.Text(), &sb) == 0 && S_ISLNK(sb.st_mode)) return;
    mode_t bits = (mode_t)(PermBits(perm, type) & ~FileSysUmask());
    if (chmod(path.Text(), bits) < 0) e->Sys("chmod", path.Text());
}

void FileIO::SetUTimes(int64_t atime, int64_t mtime, Error *e) {
    struct timespec ts[2];
    ts[0].tv_sec = (time_t)atime;
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = (time_t)mtime;
    ts[1].tv_nsec = 0;
    if (utimensat(AT_FDCWD, path.Text(), ts, 0) < 0) e->Sys("utimes", path.Text());
}

void FileIO::Fsync(Error *e) {
    if (fd < 0) return;
    // fsync covers only what the system has been given, so the buffer is written out first.
    FlushWrite(e);
    if (e->Test()) return;
    if (fsync(fd) < 0) e->Sys("fsync", path.Text());
}

int64_t FileIO::GetSize() {
    struct stat sb;
    if (fd >= 0) {
        if (Kind() == FST_ATEXT) {
            // The shared lock waits for an appender to finish, so the size does not include part
            // of a block being written or cut off.
            LockFd(fd, LOCKF_SH);
            int r = fstat(fd, &sb);
            LockFd(fd, LOCKF_UN);
            return r < 0 ? -1 : (int64_t)sb.st_size + wlen;
        }
        // Buffered bytes count as well: 1000 in the file and 24 waiting give 1024.
        return fstat(fd, &sb) < 0 ? -1 : (int64_t)sb.st_size + wlen;
    }
    if (Kind() == FST_ATEXT) {
        int t = open(path.Text(), O_RDONLY | O_CLOEXEC);
        if (t < 0) return -1;
        LockFd(t, LOCKF_SH);
        int r = fstat(t, &sb);
        // Closing the descriptor also gives up its lock.
        close(t);
        return r < 0 ? -1 : (int64_t)sb.st_size;
    }
    return stat(path.Text(), &sb) < 0 ? -1 : (int64_t)sb.st_size;
}

void FileIO::Seek(int64_t offset, Error *e) {
    if (fd < 0) {
        e->Set(MsgFile::NotOpen) << path;
        return;
    }
    // Offsets in the file do not match the caller's positions here, so only a seek to the present
    // position is accepted.
    if (zs || Translating()) {
        if (offset == logicalPos) return;
        e->Set(MsgFile::CantSeek) << path;
        return;
    }
    // Waiting bytes belong at the old position and must be written before the descriptor moves.
    if (mode != FOM_READ) FlushWrite(e);
    if (e->Test()) return;
    if (lseek(fd, (off_t)offset, SEEK_SET) < 0) {
        e->Sys("lseek", path.Text());
        return;
    }
    // What was read ahead comes from the old position and would be handed out wrongly after the
    // move.
    rpos = rlen = lpos = llen = 0;
    atEof = false;
    logicalPos = offset;
}

int64_t FileIO::Tell() { return logicalPos; }

// ---- directories --------------------------------------------------------------

namespace {

// The directory holding path, opened for a flush; -1 with the error set.
int OpenParentDir(const StrPtr &path, Error *e) {
    std::string dir(path.Text(), (size_t)path.Length());
    size_t slash = dir.rfind('/');
    // "a/b" gives "a", "/a" gives "/" and "a" gives ".".
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) e->Sys("open", dir.c_str());
    return fd;
}

}   // namespace

void FileSys::SyncDirectory(Error *e) {
    int fd = OpenParentDir(path, e);
    if (fd < 0) return;
    // Syncing the directory makes the names in it durable, such as a new file or a rename, but not
    // the files' contents.
    if (fsync(fd) < 0) e->Sys("fsync", path.Text());
    close(fd);
}

void FileSys::SyncFileSystem(Error *e) {
    int fd = OpenParentDir(path, e);
    if (fd < 0) return;
    // The descriptor only tells which file system is meant; syncfs writes out all of it.
    if (syncfs(fd) < 0) e->Sys("fsync", path.Text());
    close(fd);
}

std::unique_ptr<StrArray> FileSys::ScanDir(Error *e) {
    DIR *d = opendir(path.Text());
    if (!d) {
        e->Sys("opendir", path.Text());
        return nullptr;
    }
    std::vector<std::string> v;
    while (struct dirent *de = readdir(d)) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
        v.emplace_back(de->d_name);
    }
    closedir(d);
    // readdir promises no order, so sorting makes the list the same from run to run.
    std::sort(v.begin(), v.end());
    auto names = std::make_unique<StrArray>();
    for (auto &s : v) names->Put(StrRef(s.data(), (int)s.size()));
    return names;
}

void FileSys::MkDir(const StrPtr &p, Error *e) {
    // The directories above the file named by p.
    std::string s(p.Text(), (size_t)p.Length());
    size_t slash = s.rfind('/');
    // A bare name or one directly under the root has no directory to make.
    if (slash == std::string::npos || slash == 0) return;
    s.resize(slash);
    struct stat sb;
    if (stat(s.c_str(), &sb) == 0) {
        if (S_ISDIR(sb.st_mode)) return;
        e->Sys("mkdir", s.c_str(), ENOTDIR);
        return;
    }
    for (size_t i = 1; i <= s.size(); ++i) {
        // Stops at each "/" and at the end: "a/b/c" makes "a", "a/b" and "a/b/c" in turn. Starting
        // at 1 skips a leading "/".
        if (i < s.size() && s[i] != '/') continue;
        std::string part = s.substr(0, i);
        if (mkdir(part.c_str(), 0777) < 0) {
            // Already there, or made by another process just now. It may also be a plain file,
            // which the next mkdir or the check after the loop reports.
            if (errno == EEXIST) continue;
            e->Sys("mkdir", part.c_str());
            return;
        }
        // A directory made is durable in its parent before anything is
        // put in it: a file synced in a directory that is lost is lost.
        std::unique_ptr<FileSys> made = FileSys::Create(FST_BINARY);
        made->Set(StrRef(part.data(), (int)part.size()));
        made->SyncDirectory(e);
        if (e->Test()) return;
    }
    if (stat(s.c_str(), &sb) < 0 || !S_ISDIR(sb.st_mode)) e->Sys("mkdir", s.c_str(), ENOTDIR);
}

static void PurgeTree(const std::string &dir, Error *e) {
    DIR *d = opendir(dir.c_str());
    if (!d) {
        e->Sys("opendir", dir.c_str());
        return;
    }
    while (struct dirent *de = readdir(d)) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
        std::string p = dir + "/" + de->d_name;
        struct stat sb;
        // lstat keeps a link to a directory from being entered: the link is unlinked and its
        // target stays. An entry that has vanished meanwhile is passed over.
        if (lstat(p.c_str(), &sb) < 0) continue;
        if (S_ISDIR(sb.st_mode)) PurgeTree(p, e);
        else if (unlink(p.c_str()) < 0) e->Sys("unlink", p.c_str());
        if (e->Test()) break;
    }
    closedir(d);
    // The directory can go only once it is empty, so an error further down leaves it standing.
    if (!e->Test() && rmdir(dir.c_str()) < 0) e->Sys("rmdir", dir.c_str());
}

void FileSys::PurgeDir(const StrPtr &dir, Error *e) {
    // Trailing slashes are dropped so that joined paths stay plain: "a/b//" becomes "a/b".
    std::string s(dir.Text(), (size_t)dir.Length());
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    PurgeTree(s, e);
}
