#include "sys/readfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

// ---- Guarded mappings ------------------------------------------------------------

namespace {

// This thread's guarded mappings. Only its own thread changes it, and a
// fault in one of them is taken by that thread, so the handler reads it
// without a lock; initial-exec, so reading it allocates nothing.
thread_local MapGuard *guards __attribute__((tls_model("initial-exec"))) = nullptr;

// What SIGBUS did before ours: set once, before ours is in place.
struct sigaction busBefore;

void Forward(int sig, siginfo_t *info, void *ctx) {
    const bool sent = info && info->si_code <= 0;
    // Ignored stays ignored for one sent; a fault cannot be ignored.
    if (busBefore.sa_handler == SIG_IGN && sent) return;
    if (busBefore.sa_handler != SIG_DFL && busBefore.sa_handler != SIG_IGN) {
        if (busBefore.sa_flags & SA_SIGINFO) busBefore.sa_sigaction(sig, info, ctx);
        else busBefore.sa_handler(sig);
        return;
    }
    // As the default would: a fault comes again once we return, and ends
    // the process; one sent is sent again.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    if (sent) raise(sig);
}

// A fault inside a guarded mapping of this thread is its file cut under
// it: zero pages take the place of the whole mapping, so the read goes on
// to its end over bytes nobody will trust, and the cut is noted.
void OnBus(int sig, siginfo_t *info, void *ctx) {
    const int saved = errno;
    if (info && info->si_code == BUS_ADRERR) {
        const char *at = (const char *)info->si_addr;
        for (MapGuard *g = guards; g; g = g->next) {
            if (at < g->start || at >= g->start + g->len) continue;
            void *m =
                mmap(const_cast<char *>(g->start), g->len, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED) break;
            g->cut = 1;
            errno = saved;
            return;
        }
    }
    errno = saved;
    Forward(sig, info, ctx);
}

void InstallBusGuard() {
    static std::once_flag once;
    std::call_once(once, [] {
        sigaction(SIGBUS, nullptr, &busBefore);
        struct sigaction sa = {};
        sa.sa_sigaction = OnBus;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, nullptr);
    });
}

}   // namespace

void MapGuard::Take(const char *at, size_t n, int file, int64_t bytes) {
    Drop();
    InstallBusGuard();
    start = at;
    len = n;
    cut = 0;
    fd = file;
    size = bytes;
    list = &guards;
    next = guards;
    // Whole before the handler can see it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    guards = this;
}

void MapGuard::Drop() {
    if (list) {
        for (MapGuard **p = list; *p; p = &(*p)->next) {
            if (*p != this) continue;
            *p = next;
            break;
        }
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    list = nullptr;
    next = nullptr;
    start = nullptr;
    cut = 0;
    fd = -1;
}

bool MapGuard::CutShort() const {
    if (!start) return false;
    if (cut) return true;
    struct stat now;
    return fd >= 0 && fstat(fd, &now) == 0 && (int64_t)now.st_size < size;
}

bool MapGuard::CutBefore(int64_t end) const {
    if (!start) return false;
    if (!cut && end > 0) {
        const int64_t page = sysconf(_SC_PAGESIZE);
        const int64_t following = ((end - 1) / page + 1) * page;
        if (following >= size) return CutShort();
        (void)*(volatile const char *)(start + following);
        if (!cut) return false;
    }
    return CutShort();
}

// ---- MappedFile -----------------------------------------------------------------

void MappedFile::Open(FileSys *f, Error *e, bool map, bool guarded) {
    Close();
    path.Set(*f->Path());
    if (f->ContentInObject()) {
        // A view of text in memory: read it whole into the window.
        f->Open(FOM_READ, e);
        if (e->Test()) return;
        buf.clear();
        char piece[65536];
        int n;
        while ((n = f->Read(piece, (int)sizeof(piece), e)) > 0) buf.insert(buf.end(), piece, piece + n);
        f->Close(e);
        data = buf.data();
        size = (int64_t)buf.size();
        winLen = (int)size;
        whole = true;
        return;
    }
    // Not held up by a FIFO that no writer opens: it reads as ended.
    fd = open(path.Text(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        e->Sys("open", path.Text());
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    struct stat &sb = st;
    if (fstat(fd, &sb) < 0) {
        e->Sys("fstat", path.Text());
        Close();
        return;
    }
    opened = true;
    regular = S_ISREG(sb.st_mode);
    size = (int64_t)sb.st_size;
    winStart = 0;
    winLen = cur = 0;
    if (map && S_ISREG(sb.st_mode) && size > 0 && size <= ReadWholeBytes) {
        ReadWhole(e);
        return;
    }
    // Map regular files whose size an int window can hold.
    if (map && S_ISREG(sb.st_mode) && size > 0 && size < (int64_t)0x7fffffff) {
        void *m = mmap(nullptr, (size_t)size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m != MAP_FAILED) {
            data = (const char *)m;
            mapped = true;
            winLen = (int)size;
            if (guarded) guard.Take(data, (size_t)size, fd, size);
            return;
        }
    }
    buf.resize((size_t)std::max(FileSys::BufferSize(), 65536));
    data = buf.data();
}

// The file's bytes as the open found its size, in one window; the
// descriptor is not needed after. Fewer bytes than that size means the
// file was cut meanwhile: what is there is not the file that was opened.
void MappedFile::ReadWhole(Error *e) {
    buf.resize((size_t)size);
    int64_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf.data() + got, (size_t)(size - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            e->Sys("read", path.Text());
            Close();
            return;
        }
        if (n == 0) {
            Shrank(e);
            return;
        }
        got += n;
    }
    close(fd);
    fd = -1;
    data = buf.data();
    winLen = (int)got;
    whole = true;
}

void MappedFile::Shrank(Error *e) {
    e->Set(MsgReader::Shrank) << path;
    Close();
}

void MappedFile::OpenMemory(const char *bytes, int64_t n) {
    Close();
    path.Set("(memory)");
    data = n > 0 ? bytes : "";
    size = n > 0 ? n : 0;
    winLen = (int)size;
    inMemory = true;
}

bool MappedFile::CutShort(Error *e) const {
    if (!mapped || !guard.Held() || !guard.CutShort()) return false;
    if (e && !e->Test()) e->Set(MsgReader::Shrank) << path;
    return true;
}

bool MappedFile::CutBefore(int64_t end, Error *e) const {
    if (!mapped || !guard.Held() || !guard.CutBefore(end)) return false;
    if (e && !e->Test()) e->Set(MsgReader::Shrank) << path;
    return true;
}

void MappedFile::Close() {
    guard.Drop();
    if (mapped && data) munmap(const_cast<char *>(data), (size_t)size);
    mapped = inMemory = whole = opened = regular = false;
    data = nullptr;
    if (fd >= 0) close(fd);
    fd = -1;
    winStart = 0;
    winLen = cur = 0;
    size = 0;
}

int MappedFile::Fill(Error *e) {
    if (cur < winLen) return winLen - cur;
    if (mapped || fd < 0) return 0;
    winStart += winLen;
    winLen = cur = 0;
    if (needSeek && lseek(fd, (off_t)winStart, SEEK_SET) < 0) {
        e->Sys("lseek", path.Text());
        return 0;
    }
    needSeek = false;
    // A regular file is read as far as the size it had at the open: bytes
    // added since are not the file opened, and an end before that size is
    // a cut, not the file's end. Other inputs (a pipe) end where they end.
    size_t want = buf.size();
    if (regular) {
        if (winStart >= size) return 0;
        want = (size_t)std::min<int64_t>((int64_t)want, size - winStart);
    }
    for (;;) {
        ssize_t n = read(fd, buf.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            e->Sys("read", path.Text());
            return 0;
        }
        if (n == 0 && regular) {
            e->Set(MsgReader::Shrank) << path;
            return 0;
        }
        winLen = (int)n;
        if (!regular) size = std::max(size, winStart + winLen);
        return winLen;
    }
}

void MappedFile::Seek(int64_t offset, Error *) {
    offset = std::clamp<int64_t>(offset, 0, size);
    if (mapped) {
        cur = (int)offset;
        return;
    }
    if (offset >= winStart && offset <= winStart + winLen) {
        cur = (int)(offset - winStart);
        return;
    }
    winStart = offset;
    winLen = cur = 0;
    needSeek = true;
}

int MappedFile::Read(char *out, int n, Error *e) {
    int got = 0;
    while (got < n) {
        int avail = Fill(e);
        if (avail <= 0) break;
        int k = std::min(avail, n - got);
        memcpy(out + got, data + cur, (size_t)k);
        cur += k;
        got += k;
    }
    return got;
}

int MappedFile::Compare(MappedFile &o, int n, Error *e) {
    int done = 0;
    while (done < n) {
        int a = Fill(e), b = o.Fill(e);
        if (a <= 0 || b <= 0) return a > 0 ? 1 : (b > 0 ? -1 : 0);
        int k = std::min({a, b, n - done});
        const unsigned char *p = (const unsigned char *)data + cur, *q = (const unsigned char *)o.data + o.cur;
        for (int i = 0; i < k; ++i) {
            if (p[i] != q[i]) {
                cur += i;
                o.cur += i;
                return (int)p[i] - (int)q[i];
            }
        }
        cur += k;
        o.cur += k;
        done += k;
    }
    return 0;
}

int MappedFile::Copy(StrBuf *out, int n, Error *e) {
    int got = 0;
    while (got < n) {
        int avail = Fill(e);
        if (avail <= 0) break;
        int k = std::min(avail, n - got);
        out->Append(data + cur, k);
        cur += k;
        got += k;
    }
    return got;
}

void MappedFile::CopyTo(StrBuf *out, int64_t end, int mode, Error *e) {
    while (Tell() < end) {
        int avail = Fill(e);
        if (avail <= 0) return;
        int k = (int)std::min<int64_t>(avail, end - Tell());
        const char *p = data + cur;
        if (mode == LE_NONE) {
            out->Append(p, k);
            cur += k;
            continue;
        }
        int i = 0;
        for (; i < k; ++i) {
            char ch = p[i];
            if (ch == '\r') {
                if (mode == LE_CR) {
                    out->Extend('\n');
                    continue;
                }
                if (i + 1 >= k) break;   // decided once the next piece is in
                if (p[i + 1] == '\n') continue;
            }
            out->Extend(ch);
        }
        cur += i;
        if (i < k) {
            // A "\r" ends the piece: drop it when a "\n" follows.
            cur += 1;
            if (Tell() < end && Fill(e) > 0 && data[cur] == '\n') continue;
            out->Extend('\r');
        }
    }
}

// ---- FileStrPtr -----------------------------------------------------------------

FileStrPtr::FileStrPtr(const StrPtr &t) : FileSys(FST_TEXT), text(t) {}

void FileStrPtr::Refuse(Error *e) { e->Set(MsgReader::ReadOnly) << path; }

void FileStrPtr::Open(int mode, Error *e) {
    if (mode != FOM_READ) {
        Refuse(e);
        return;
    }
    open = true;
    pos = 0;
}

void FileStrPtr::Write(const char *, int, Error *e) { Refuse(e); }

int FileStrPtr::Read(char *buf, int len, Error *e) {
    if (!open) {
        e->Set(MsgFile::NotOpen) << path;
        return 0;
    }
    int n = std::min(len, text.Length() - pos);
    if (n <= 0) return 0;
    memcpy(buf, text.Text() + pos, (size_t)n);
    pos += n;
    return n;
}

void FileStrPtr::Seek(int64_t offset, Error *) { pos = (int)std::clamp<int64_t>(offset, 0, text.Length()); }

int FileStrPtr::ReadLine(StrBuf *line, Error *e) {
    line->Clear();
    if (!open) {
        e->Set(MsgFile::NotOpen) << path;
        return 0;
    }
    if (pos >= text.Length()) return 0;
    const char *p = text.Text() + pos, *end = text.End();
    const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
    if (!nl) {
        line->Set(p, (int)(end - p));
        pos = text.Length();
        return -1;
    }
    line->Set(p, (int)(nl - p));
    pos += (int)(nl - p) + 1;
    return 1;
}

// ---- FileSysBufferedLineReader ------------------------------------------------------

bool FileSysBufferedLineReader::Load(Error *e) {
    if (eof) return false;
    len = file->Read(buf.data(), (int)buf.size(), e);
    pos = 0;
    if (len <= 0 || e->Test()) {
        len = 0;
        eof = true;
        return false;
    }
    return true;
}

int FileSysBufferedLineReader::ReadLine(StrBuf *line, Error *e) {
    line->Clear();
    for (;;) {
        if (pos >= len && !Load(e)) return line->Length() ? -1 : 0;
        const char *p = buf.data() + pos;
        const char *nl = (const char *)memchr(p, '\n', (size_t)(len - pos));
        if (nl) {
            line->Append(p, (int)(nl - p));
            pos += (int)(nl - p) + 1;
            return 1;
        }
        line->Append(p, len - pos);
        pos = len;
    }
}
