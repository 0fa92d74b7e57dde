/*
 * Implements the parts of FileSys that need no descriptor layer: object creation, temporary names,
 * path folding and conversion, and helpers for copying, locking, disk space and type sniffing.
 * Objects come from Create, through a hook if one is set, and each may own one slot in a
 * process-wide list of paths to unlink at shutdown. Register and Unregister change that list under
 * a mutex, while CleanupRegistered walks it without one, so slots and chunk links are atomics. The
 * slot holds its own copy of the path, so the path must be set before registering, and Set renews
 * the entry when the path changes.
 */
#include "sys/filesys.h"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <locale.h>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <string>
#include <vector>

#include "support/charset.h"
#include "support/tunables.h"
#include "sys/fileio.h"

// ---- process-wide settings (set once at start-up) ----------------------

namespace {

std::atomic<FileSys::CreateHook> createHook{nullptr};
// Shared by all threads, so two temporary names made in one process differ even in the same
// directory; the pid separates processes.
std::atomic<unsigned> tempCounter{0};

// ---- shutdown cleanup list ----------------------------------------------
// Chunks of slots, never freed, so a signal handler can walk them while
// other threads register. A slot holds a strdup'ed path and the pid that
// registered it: a forked child never removes its parent's files.

constexpr int kSlots = 256;

// A null path marks the slot as free; pid means something only while path is set.
struct CleanupSlot {
    std::atomic<char *> path{nullptr};
    std::atomic<pid_t> pid{0};
};

struct CleanupChunk {
    CleanupSlot slots[kSlots];
    std::atomic<CleanupChunk *> next{nullptr};
};

CleanupChunk cleanupFirst;
std::mutex cleanupMu;

// A fork while another thread holds the list's lock must not leave the
// child with a lock nobody will release.
const int atforkDone = pthread_atfork([] { cleanupMu.lock(); }, [] { cleanupMu.unlock(); }, [] { cleanupMu.unlock(); });

// Turns a list-wide index into a slot by stepping over whole chunks: 600 becomes 344, then 88, so
// it is slot 88 of the third chunk. Null if the chain is too short.
CleanupSlot *SlotAt(int idx) {
    CleanupChunk *c = &cleanupFirst;
    while (idx >= kSlots) {
        c = c->next.load();
        if (!c) return nullptr;
        idx -= kSlots;
    }
    return &c->slots[idx];
}

}   // namespace

int FileSysUmask() {
    // Read without changing it: umask() would race with other threads.
    static const int mask = [] {
        FILE *f = fopen("/proc/self/status", "re");
        int m = -1;
        if (f) {
            char line[256];
            while (fgets(line, sizeof(line), f))
                if (!strncmp(line, "Umask:", 6)) {
                    // The kernel prints the mask in octal, so "0022" becomes 18. strtol skips the
                    // blank before the digits.
                    m = (int)strtol(line + 6, nullptr, 8);
                    break;
                }
            fclose(f);
        }
        // Without a readable mask line the only way left is to set a mask and put the old one
        // back. For that moment other threads create files under 022. The static holds the result,
        // so this happens at most once, and later umask changes are not seen.
        if (m < 0) {
            m = umask(022);
            umask(m);
        }
        return m;
    }();
    return mask;
}

// ---- construction --------------------------------------------------------

int FileSys::CloseKeepingFd(Error *e) {
    // The duplicate must be taken before Close, while the number is still valid. It shares the
    // open file description, so the offset carries over. The result is -1 if nothing was open or
    // the duplication failed; the caller owns any other result even when Close sets e.
    const int copy = GetFd() >= 0 ? fcntl(GetFd(), F_DUPFD_CLOEXEC, 3) : -1;
    Close(e);
    return copy;
}

void FileSys::SetCreateHook(CreateHook h) { createHook.store(h); }

std::unique_ptr<FileSys> FileSys::Create(int type) {
    CreateHook h = createHook.load();
    if (h) return std::unique_ptr<FileSys>(h(type));
    return CreatePlain(type);
}

std::unique_ptr<FileSys> FileSys::CreatePlain(int type) { return std::make_unique<FileIO>(type); }

FileSys::FileSys(int t) : type(t) {}

// Gives up the list entry but does not unlink; RemoveOnDestroy does that and has to run first if
// the file should go.
FileSys::~FileSys() { Unregister(); }

void FileSys::Set(const StrPtr &p) {
    // The slot holds a copy of the old path, so it is released before the path changes.
    // deleteOnClose carries over to the new name, but the temporary flags do not: an entry held
    // only because of isTemp is not renewed.
    bool reg = cleanupSlot >= 0;
    if (reg) Unregister();
    path.Set(p);
    isTemp = tempFresh = false;
    if (reg && deleteOnClose) Register();
}

// ---- cleanup list ---------------------------------------------------------

void FileSys::Register() { Register(getpid()); }

void FileSys::Register(pid_t me) {
    // One object holds at most one slot, and an empty path is not listed. If the copy below cannot
    // be allocated, the object just stays unregistered.
    if (cleanupSlot >= 0 || path.IsEmpty()) return;
    char *copy = strdup(path.Text());
    if (!copy) return;
    std::lock_guard<std::mutex> g(cleanupMu);
    CleanupChunk *c = &cleanupFirst;
    int base = 0;
    for (;;) {
        for (int i = 0; i < kSlots; ++i) {
            char *expect = nullptr;
            if (c->slots[i].path.load() == nullptr) {
                // The pid goes in before the path is published, so a walker that sees the new path
                // does not pair it with the pid of the slot's previous user.
                c->slots[i].pid.store(me);
                if (c->slots[i].path.compare_exchange_strong(expect, copy)) {
                    // The index counts across chunks: slot 3 of the second chunk is 256 + 3 = 259,
                    // which SlotAt undoes.
                    cleanupSlot = base + i;
                    return;
                }
            }
        }
        CleanupChunk *n = c->next.load();
        if (!n) {
            // The chunk is fully built before it is linked, since walkers may follow next at once
            // without the lock.
            n = new CleanupChunk;
            c->next.store(n);
        }
        c = n;
        base += kSlots;
    }
}

void FileSys::Unregister() {
    if (cleanupSlot < 0) return;
    std::lock_guard<std::mutex> g(cleanupMu);
    CleanupSlot *s = SlotAt(cleanupSlot);
    cleanupSlot = -1;
    if (!s) return;
    char *p = s->path.exchange(nullptr);
    free(p);
}

void FileSys::CleanupRegistered() {
    pid_t me = getpid();
    // Slots stay filled, so a second call only repeats unlinks that fail, and their results are
    // ignored.
    for (CleanupChunk *c = &cleanupFirst; c; c = c->next.load())
        for (auto &s : c->slots) {
            char *p = s.path.load();
            if (p && s.pid.load() == me) unlink(p);
        }
}

int FileSys::RegisteredCount() {
    pid_t me = getpid();
    int n = 0;
    for (CleanupChunk *c = &cleanupFirst; c; c = c->next.load())
        for (auto &s : c->slots)
            if (s.path.load() && s.pid.load() == me) ++n;
    return n;
}

void FileSys::RemoveOnDestroy() {
    if ((deleteOnClose || isTemp) && !path.IsEmpty()) unlink(path.Text());
    // Clearing the flags makes a second call harmless to a file created later under the same name.
    deleteOnClose = isTemp = false;
    Unregister();
}

// ---- temporary names and delete-on-close ------------------------------------

// Without look, the first name is taken as it is: the caller's exclusive
// create finds a name in use and asks again.
static void TempNameIn(const std::string &dir, StrBuf &out, pid_t me, bool look = true) {
    for (int tries = 0; tries < 10; ++tries) {
        out.Clear();
        out << StrRef(dir.data(), (int)dir.size());
        if (!dir.empty() && dir.back() != '/') out << "/";
        out << "tmp." << (int64_t)me << "." << (int64_t)tempCounter.fetch_add(1);
        struct stat sb;
        // lstat rather than stat, so a dangling symlink counts as a name in use. For directory
        // "/a", pid 42 and counter 7 the name is "/a/tmp.42.7".
        if (!look || (lstat(out.Text(), &sb) < 0 && errno == ENOENT)) return;
    }
}

void FileSys::MakeLocalTemp(const StrPtr &near, bool opened) {
    std::string p(near.Text(), (size_t)near.Length());
    size_t slash = p.rfind('/');
    // The name lands beside near: "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    StrBuf name;
    const pid_t me = getpid();
    TempNameIn(dir, name, me, !opened);
    // Set comes first because it clears both temporary flags, and Register copies the path it
    // finds.
    Set(name);
    isTemp = tempFresh = true;
    Register(me);
}

void FileSys::MakeGlobalTemp() {
    const char *d = getenv("TEMP");
    // An empty variable counts as unset, so TEMP, then TMP, then /tmp is tried.
    if (!d || !*d) d = getenv("TMP");
    if (!d || !*d) d = "/tmp";
    StrBuf name;
    const pid_t me = getpid();
    TempNameIn(d, name, me);
    Set(name);
    isTemp = tempFresh = true;
    Register(me);
}

void FileSys::SetDeleteOnClose() {
    // Set the path first: with an empty path only the flag is raised, and a later Set adds no list
    // entry.
    deleteOnClose = true;
    Register();
}

void FileSys::ClearDeleteOnClose() {
    deleteOnClose = false;
    // A temporary file is kept too after this, as RemoveOnDestroy looks at both flags.
    isTemp = false;
    Unregister();
}

// ---- helpers -----------------------------------------------------------

int FileSys::PermBits(int perm, int t) {
    // The exec bit of the type matters only for FPM_RO, FPM_RW and unknown values; the owner-only
    // modes are fixed. The umask is not applied here.
    bool x = (t & FST_M_EXEC) != 0;
    switch (perm) {
    case FPM_RO: return x ? 0555 : 0444;
    case FPM_RW: return x ? 0777 : 0666;
    case FPM_ROO: return 0400;
    case FPM_RXO: return 0500;
    case FPM_RWO: return 0600;
    case FPM_RWXO: return 0700;
    default: return x ? 0777 : 0666;
    }
}

bool FileSys::HasOnlyPerm(int perm) {
    struct stat sb;
    if (stat(path.Text(), &sb) < 0) return false;
    // An exact match, including setuid, setgid and sticky bits: a plain file at 0644 does not
    // match FPM_RW, which is 0666.
    return (int)(sb.st_mode & 07777) == PermBits(perm, type);
}

void FileSys::ReadFile(StrBuf *out, Error *e) {
    out->Clear();
    Open(FOM_READ, e);
    if (e->Test()) return;
    int n;
    do {
        char *p = out->Alloc(65536);
        n = Read(p, 65536, e);
        // Alloc has lengthened the buffer by the full 65536, so the unused part is taken back: 100
        // bytes held and 10 read go to 65636, then to 110. An error or end of file takes back all
        // of it.
        out->SetLength(out->Length() - 65536 + (n > 0 ? n : 0));
    } while (n > 0 && !e->Test());
    Error ce;
    Close(&ce);
    // The close error is passed on only if reading had none, so the first failure is the one
    // reported.
    if (!e->Test() && ce.Test()) *e = ce;
}

int FileSys::ReadLine(StrBuf *line, Error *e) {
    // Plain fallback one byte at a time; FileIO reads from its buffer.
    line->Clear();
    char c;
    int n;
    while ((n = Read(&c, 1, e)) == 1) {
        if (c == '\n') return 1;
        line->Extend(c);
    }
    // 1 above means a line whose newline was dropped, -1 a last line without one, and 0 nothing
    // left. A read error also ends the loop, so e must be checked as well.
    return line->Length() ? -1 : 0;
}

void FileSys::FoldPathCase() {
    if (!CharSetApi::IsUnicode(charset)) {
        // Only ASCII letters change, in place; bytes above 0x7F stay as they are.
        for (char *p = path.Text(); *p; ++p)
            if (*p >= 'A' && *p <= 'Z') *p = (char)(*p + 32);
        return;
    }
    // Unicode (paths are UTF-8 in memory): decode, fold, encode.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    StrBuf out;
    const unsigned char *p = (const unsigned char *)path.Text();
    const unsigned char *end = p + path.Length();
    while (p < end) {
        int n = UTF8SeqLength(p, end);
        if (n <= 0) {
            // A byte that starts no valid sequence is copied unchanged, so malformed names keep
            // those bytes.
            out.Extend((char)*p++);
            continue;
        }
        // The lead byte gives its payload bits and each following byte six more: C3 89 gives 3 <<
        // 6 | 9 = 0xC9, which folds to 0xE9 and is written as C3 A9.
        uint32_t cp = n == 1 ? p[0] : n == 2 ? (p[0] & 0x1Fu) : n == 3 ? (p[0] & 0x0Fu) : (p[0] & 0x07u);
        for (int i = 1; i < n; ++i) cp = cp << 6 | (p[i] & 0x3Fu);
        // If the locale could not be made, only ASCII letters are folded.
        uint32_t lo = loc ? (uint32_t)towlower_l((wint_t)cp, loc) : (cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        char enc[4];
        int m;
        // The length follows the folded character, not n, since folding can change it; this is why
        // the result is built in a separate buffer.
        if (lo < 0x80) {
            enc[0] = (char)lo;
            m = 1;
        } else if (lo < 0x800) {
            enc[0] = (char)(0xC0 | lo >> 6);
            enc[1] = (char)(0x80 | (lo & 0x3F));
            m = 2;
        } else if (lo < 0x10000) {
            enc[0] = (char)(0xE0 | lo >> 12);
            enc[1] = (char)(0x80 | (lo >> 6 & 0x3F));
            enc[2] = (char)(0x80 | (lo & 0x3F));
            m = 3;
        } else {
            enc[0] = (char)(0xF0 | lo >> 18);
            enc[1] = (char)(0x80 | (lo >> 12 & 0x3F));
            enc[2] = (char)(0x80 | (lo >> 6 & 0x3F));
            enc[3] = (char)(0x80 | (lo & 0x3F));
            m = 4;
        }
        out.Append(enc, m);
        p += n;
    }
    path.Set(out);
}

void FileSys::TranslatePath(Error *e) {
    // Paths arrive in UTF-8; a file in another set is named in that set.
    if (charset == 0 || CharSetApi::IsUTF8(charset)) return;
    const char *to = CharSetApi::IconvName(charset);
    if (!to) return;
    iconv_t cd = iconv_open(to, "UTF-8");
    if (cd == (iconv_t)-1) {
        e->Sys("iconv_open", to);
        return;
    }
    StrBuf out;
    char *in = path.Text();
    size_t inLeft = (size_t)path.Length();
    while (inLeft) {
        char *o = out.Alloc(256);
        size_t oLeft = 256;
        char *op = o;
        size_t r = iconv(cd, &in, &inLeft, &op, &oLeft);
        out.SetLength(out.Length() - 256 + (int)(op - o));
        // E2BIG only means the 256-byte window is full, so the loop goes on with a new one. Other
        // errors return before path is set, leaving the old path whole.
        if (r == (size_t)-1 && errno != E2BIG) {
            e->Sys("iconv", path.Text());
            iconv_close(cd);
            return;
        }
    }
    iconv_close(cd);
    path.Set(out);
}

// ---- statics -----------------------------------------------------------

bool FileSys::FileExists(const char *p) {
    struct stat sb;
    return p && stat(p, &sb) == 0;
}

int FileSys::BufferSize() {
    int n = Tunables::Get(TN_FILESYS_BUFSIZE);
    return n > 0 ? n : 4096;
}
bool FileSys::CacheHintTunable() { return Tunables::Get(TN_FILESYS_CACHEHINT) != 0; }

void FileSys::Copy(FileSys *source, FileSys *target, int mode, Error *e) {
    source->Open(FOM_READ, e);
    if (e->Test()) return;
    target->Open(FOM_WRITE, e);
    if (e->Test()) {
        Error ce;
        source->Close(&ce);
        return;
    }
    std::vector<char> buf((size_t)BufferSize());
    int n;
    while ((n = source->Read(buf.data(), (int)buf.size(), e)) > 0) {
        target->Write(buf.data(), n, e);
        if (e->Test()) break;
    }
    Error ce;
    source->Close(&ce);
    target->SetPerm(mode);
    // Closing the target can report a late write error, so it goes to e, unless e already holds
    // the first failure. The target is closed either way and may be left with partial contents.
    target->Close(e->Test() ? &ce : e);
}

int FileSys::LockFd(int fd, int mode) {
    int op;
    switch (mode) {
    case LOCKF_UN: op = LOCK_UN; break;
    case LOCKF_SH: op = LOCK_SH; break;
    case LOCKF_EX: op = LOCK_EX; break;
    case LOCKF_SH_NB: op = LOCK_SH | LOCK_NB; break;
    case LOCKF_EX_NB: op = LOCK_EX | LOCK_NB; break;
    default: return -1;
    }
    int r;
    // A signal can interrupt a blocking wait, so the call is repeated. With the NB modes a lock
    // held elsewhere returns -1 at once.
    do r = flock(fd, op);
    while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : 0;
}

int FileSys::AvoidStdFd(int fd) {
    if (fd < 0 || fd > 2) return fd;
    // Moves the file to 3 or above, so that stray output to a standard stream cannot land in it.
    // If no duplicate can be made, the low descriptor is returned as it is.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return fd;
    int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
        // Fills the old number with /dev/null, otherwise the next open would get it. dup2 also
        // closes the original there.
        dup2(nul, fd);
        if (nul != fd) close(nul);
    }
    return copy;
}

void FileSys::GetDiskSpace(const StrPtr &p, DiskSpaceInfo *info, Error *e) {
    // The directory that holds the path; a bare name is in the cwd.
    std::string s(p.Text(), (size_t)p.Length());
    size_t slash = s.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : s.substr(0, slash));
    struct stat sb;
    // A path that is itself a directory is measured directly, which matters when it is a mount
    // point.
    if (stat(s.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) dir = s;
    struct statvfs v;
    if (statvfs(dir.c_str(), &v) < 0) {
        e->Sys("statvfs", dir.c_str());
        return;
    }
    int64_t frs = (int64_t)(v.f_frsize ? v.f_frsize : v.f_bsize);
    info->blockSize = frs;
    info->totalBytes = (int64_t)v.f_blocks * frs;
    // f_bavail leaves out blocks reserved for root, while used space is counted from f_bfree, so
    // used plus free can be less than the total.
    info->freeBytes = (int64_t)v.f_bavail * frs;
    info->usedBytes = (int64_t)(v.f_blocks - v.f_bfree) * frs;
    int64_t denom = info->usedBytes + info->freeBytes;
    // Rounded up, with reserved blocks left out: 100 blocks with 30 free and 25 available give 70
    // used of 95, which is 73.7 and becomes 74.
    info->pctUsed = denom > 0 ? (int)((info->usedBytes * 100 + denom - 1) / denom) : 0;
    struct statfs f;
    if (statfs(dir.c_str(), &f) < 0) {
        e->Sys("statfs", dir.c_str());
        return;
    }
    const char *name = "unknown";
    switch ((unsigned long)f.f_type) {
    case 0xEF53: name = "ext2"; break;   // ext2, ext3 and ext4 share it
    case 0x58465342: name = "xfs"; break;
    case 0x01021994: name = "tmpfs"; break;
    case 0x858458f6: name = "ramfs"; break;
    case 0x6969: name = "nfs"; break;
    case 0x52654973: name = "reiserfs"; break;
    case 0x00011954: name = "ufs"; break;
    }
    info->fsType.Set(name);
}

int FileSys::CheckType(const StrPtr &p) {
    struct stat sb;
    if (lstat(p.Text(), &sb) < 0) return 0;
    if (S_ISLNK(sb.st_mode)) return FST_SYMLINK;
    int x = (sb.st_mode & S_IXUSR) && S_ISREG(sb.st_mode) ? FST_M_EXEC : 0;
    // Other kinds return before the open below, which could block on a FIFO.
    if (!S_ISREG(sb.st_mode)) return FST_BINARY;
    if (sb.st_size == 0) return FST_EMPTY | x;
    int fd = open(p.Text(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FST_BINARY | x;
    char buf[CheckTypeBytes];
    ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    // A failed read passes 0 and so is reported as FST_EMPTY, unlike a failed open, which gives
    // FST_BINARY.
    return CheckType(buf, n > 0 ? (int)n : 0) | x;
}

int FileSys::CheckType(const char *data, int n) {
    const auto *b = (const unsigned char *)data;
    if (n <= 0) return FST_EMPTY;
    // The byte order marks are tested before the search for zero bytes, because UTF-16 text is
    // full of them: FF FE 41 00 would otherwise be binary.
    if (n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) return FST_UTF16;
    if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return FST_UTF8;
    // Only the first CheckTypeBytes bytes count, so a longer buffer gets the same answer as the
    // path version, which reads no more than that.
    if (memchr(b, 0, (size_t)(n < CheckTypeBytes ? n : CheckTypeBytes))) return FST_BINARY;
    return FST_TEXT;
}
