#include "db/journaltail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "db/journalsync.h"
#include "db/journaltx.h"
#include "sys/filesys.h"

namespace {

bool IsMarkerLine(const StrBuf &line) {
    return line.Length() > 5 && (!memcmp(line.Text(), "@ex@ ", 5) || !memcmp(line.Text(), "@mx@ ", 5));
}

// Adds the bytes [p, end) to line and calls done() after each whole line,
// then starts the next; a line cut at end waits in line for more bytes.
template <class F>
void GatherLines(const char *p, const char *end, StrBuf &line, F &&done) {
    while (p < end) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        const char *next = nl ? nl + 1 : end;
        line.Append(p, (int)(next - p));
        p = next;
        if (!nl) return;
        done();
        line.Clear();
    }
}

}   // namespace

bool DbJournalFindTail(const StrPtr &name, DbJournalTail &tail, Error *e) {
    tail = DbJournalTail();
    std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY);
    f->Set(name);
    f->Open(FOM_READ, e);
    if (e->Test()) return false;
    JournalTxTracker tracker;
    StrBuf line;   // the line being gathered
    int64_t lineStart = 0;
    int lineNo = 1;
    auto isMarker = [&]() { return IsMarkerLine(line) && line.End()[-1] == '\n'; };
    auto scan = [&]() {
        bool atStart = tracker.AtRecordStart();
        const char *end;
        tracker.Scan(line.Text(), line.Length(), &end);
        if (!isMarker()) return;
        if (atStart && tracker.AtRecordStart()) {
            tail.markers = true;
            tail.whole = lineStart + line.Length();
            tail.line = lineNo + 1;
            tail.damaged = false;
        } else {
            // A marker where the quoting says a string goes on: the text
            // before it is damaged, not torn.
            tail.damaged = true;
        }
    };
    char buf[65536];
    for (;;) {
        int n = f->Read(buf, (int)sizeof(buf), e);
        if (e->Test()) break;
        if (n <= 0) break;
        GatherLines(buf, buf + n, line, [&]() {
            scan();
            lineStart += line.Length();
            lineNo++;
        });
    }
    Error ce;
    f->Close(&ce);
    if (e->Test()) return false;
    if (line.Length()) scan();
    tail.size = lineStart + line.Length();
    return true;
}

namespace {

// The first free side name of the cut bytes.
StrBuf SideName(const StrPtr &name) {
    StrBuf side(name);
    side << ".torn";
    for (int i = 1; FileSys::FileExists(side.Text()); i++) {
        side.Set(name);
        side << ".torn." << StrNum(i);
    }
    return side;
}

}   // namespace

namespace {

// Whether the text ends in a whole marker line: "@ex@ " or "@mx@ ", two
// numbers and the newline (the end of every whole block).
bool EndsInMarker(int fd, int64_t size) {
    char buf[96];
    int64_t from = size > (int64_t)sizeof(buf) ? size - (int64_t)sizeof(buf) : 0;
    ssize_t n = pread(fd, buf, (size_t)(size - from), (off_t)from);
    if (n != size - from || n < 2 || buf[n - 1] != '\n') return false;
    int start = (int)n - 1;
    while (start > 0 && buf[start - 1] != '\n') start--;
    if (start == 0 && from > 0) return false;
    const char *p = buf + start, *end = buf + n - 1;
    if (end - p < 5 || (memcmp(p, "@ex@ ", 5) && memcmp(p, "@mx@ ", 5))) return false;
    p += 5;
    for (int word = 0; word < 2; word++) {
        if (p < end && *p == '-') p++;
        const char *digits = p;
        while (p < end && *p >= '0' && *p <= '9') p++;
        if (p == digits || p >= end || *p != ' ') return false;
        p++;
    }
    return p == end;
}

// Copies [from, to) of the file to a new side file and makes it durable.
void KeepBytes(const StrPtr &name, int64_t from, const StrPtr &side, Error *e) {
    std::unique_ptr<FileSys> in = FileSys::Create(FST_BINARY);
    in->Set(name);
    in->Open(FOM_READ, e);
    if (e->Test()) return;
    in->Seek(from, e);
    std::unique_ptr<FileSys> out = FileSys::Create(FST_BINARY);
    out->Set(side);
    if (!e->Test()) out->Open(FOM_WRITE, e);
    char buf[65536];
    while (!e->Test()) {
        int n = in->Read(buf, (int)sizeof(buf), e);
        if (n <= 0 || e->Test()) break;
        out->Write(buf, n, e);
    }
    if (!e->Test()) out->Fsync(e);
    Error ce;
    out->Close(e->Test() ? &ce : e);
    in->Close(&ce);
}

}   // namespace

int64_t DbJournalCutTornTail(const StrPtr &name, Error *report, Error *e) {
    int fd = open(name.Text(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 0;
    // Writers append under this lock: while it is held every block of a
    // writer at work is whole.
    FileSys::LockFd(fd, LOCKF_EX);
    int64_t cut = 0;
    struct stat st;
    DbJournalTail tail;
    if (fstat(fd, &st) == 0 && st.st_size && !EndsInMarker(fd, st.st_size) && DbJournalFindTail(name, tail, e) &&
        tail.markers && tail.whole < tail.size) {
        if (tail.damaged) {
            if (report) report->Set(MsgJournalTail::Damaged) << name << (int64_t)tail.line;
        } else {
            // The cut bytes are durable beside the journal before the
            // journal loses them.
            StrBuf side = SideName(name);
            KeepBytes(name, tail.whole, side, e);
            if (!e->Test() && ftruncate(fd, (off_t)tail.whole) < 0) e->Sys("truncate", name.Text());
            // The cut may go below the durable end (a mend's cut to it can
            // end inside a block).
            if (!e->Test()) DbJournalSync::NoteCut(name, tail.whole);
            if (!e->Test() && fsync(fd) < 0) e->Sys("fsync", name.Text());
            if (!e->Test()) {
                cut = tail.size - tail.whole;
                if (report) report->Set(MsgJournalTail::Cut) << name << cut << (int64_t)tail.line << tail.whole << side;
            }
        }
    }
    FileSys::LockFd(fd, LOCKF_UN);
    close(fd);
    return cut;
}

namespace {

// Where a journal of size bytes, ending in a whole marker line, has its
// last block start when that block is a journal trailer alone: the note
// line ("@nx@ 3 ", whose texts are empty: short) and its marker, after
// another block's marker or at the file's start. -1 otherwise.
int64_t LoneTrailerAt(int fd, int64_t size) {
    char buf[512];
    int64_t from = size > (int64_t)sizeof(buf) ? size - (int64_t)sizeof(buf) : 0;
    ssize_t n = pread(fd, buf, (size_t)(size - from), (off_t)from);
    if (n != size - from || n < 2) return -1;
    // The starts of the last three lines.
    int starts[3] = {-1, -1, -1};
    int found = 0;
    for (int i = (int)n - 1; i > 0 && found < 3; i--)
        if (buf[i - 1] == '\n') starts[found++] = i;
    if (found < 3 && from == 0) starts[found++] = 0;
    if (found < 2) return -1;
    const int marker = starts[0], note = starts[1];
    if (marker - note < 7 || memcmp(buf + note, "@nx@ 3 ", 7)) return -1;
    if (found == 2 && from + note != 0) return -1;
    if (found == 3) {
        const char *before = buf + starts[2];
        if (note - starts[2] < 5 || (memcmp(before, "@ex@ ", 5) && memcmp(before, "@mx@ ", 5))) return -1;
    }
    return from + note;
}

}   // namespace

int64_t DbJournalLoneTrailerAt(const StrPtr &name, int64_t end) {
    int fd = open(name.Text(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int64_t at = -1;
    if (fstat(fd, &st) == 0) {
        const int64_t size = end >= 0 && end <= (int64_t)st.st_size ? end : (int64_t)st.st_size;
        if (EndsInMarker(fd, size)) at = LoneTrailerAt(fd, size);
    }
    close(fd);
    return at;
}

namespace {

struct Range {
    int64_t from, to;
};

// Writes head and then the bytes of fd (size long) outside the ranges (in
// order) to "<name>.mend", synced, and renames it over name. The caller
// holds fd's writers' lock: a writer waiting on it then finds another file
// under the name and appends there (sys/fileio.cc). Nothing changes on a
// failure.
void RewriteLocked(int fd, const StrPtr &name, const StrPtr &head, const std::vector<Range> &cuts, int64_t size,
                   Error *e) {
    StrBuf mend(name);
    mend << ".mend";
    struct stat st;
    const mode_t mode = fstat(fd, &st) == 0 ? (st.st_mode & 07777) : 0666;
    const int out = open(mend.Text(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0) {
        e->Sys("open", mend.Text());
        return;
    }
    auto put = [&](const char *p, size_t n) {
        while (n && !e->Test()) {
            const ssize_t w = write(out, p, n);
            if (w < 0) {
                e->Sys("write", mend.Text());
            } else {
                p += w;
                n -= (size_t)w;
            }
        }
    };
    put(head.Text(), (size_t)head.Length());
    std::vector<char> buf((size_t)1 << 16);
    int64_t at = 0;
    auto copy = [&](int64_t to) {
        while (at < to && !e->Test()) {
            const ssize_t r = pread(fd, buf.data(), (size_t)std::min<int64_t>(to - at, (int64_t)buf.size()), (off_t)at);
            if (r <= 0) {
                e->Sys("read", name.Text());
            } else {
                put(buf.data(), (size_t)r);
                at += r;
            }
        }
    };
    for (const Range &c : cuts) {
        copy(c.from);
        at = c.to;
    }
    copy(size);
    if (!e->Test() && fsync(out) < 0) e->Sys("fsync", mend.Text());
    if (close(out) < 0 && !e->Test()) e->Sys("close", mend.Text());
    if (!e->Test() && rename(mend.Text(), name.Text()) < 0) e->Sys("rename", mend.Text());
    if (e->Test()) {
        unlink(mend.Text());
        return;
    }
    std::unique_ptr<FileSys> dir = FileSys::Create(FST_BINARY);
    dir->Set(name);
    dir->SyncDirectory(e);
}

// The blocks of fd (size long) that are a trailer note alone with more
// text after them.
std::vector<Range> InnerTrailers(int fd, int64_t size) {
    std::vector<Range> found;
    JournalTxTracker tracker;
    StrBuf line;
    int64_t lineStart = 0, noteStart = -1;
    bool afterBlock = true;   // the line starts a block: after a marker, or the file's start
    std::vector<char> buf((size_t)1 << 16);
    int64_t at = 0;
    auto scan = [&]() {
        const bool atStart = tracker.AtRecordStart();
        const char *end;
        tracker.Scan(line.Text(), line.Length(), &end);
        const bool marker = atStart && IsMarkerLine(line) && tracker.AtRecordStart();
        if (marker && noteStart >= 0 && lineStart + line.Length() < size)
            found.push_back({noteStart, lineStart + line.Length()});
        noteStart = atStart && afterBlock && line.Length() > 7 && !memcmp(line.Text(), "@nx@ 3 ", 7) ? lineStart : -1;
        afterBlock = marker;
    };
    while (at < size) {
        const ssize_t n = pread(fd, buf.data(), (size_t)std::min<int64_t>(size - at, (int64_t)buf.size()), (off_t)at);
        if (n <= 0) return {};
        at += n;
        GatherLines(buf.data(), buf.data() + n, line, [&]() {
            scan();
            lineStart += line.Length();
        });
    }
    return found;
}

}   // namespace

bool DbJournalEachLoneRecord(const StrPtr &name, const std::function<void(const StrBuf &line)> &each) {
    const int fd = open(name.Text(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    JournalTxTracker tracker;
    StrBuf line, lone;
    bool afterBlock = true, held = false;
    auto scan = [&]() {
        const bool atStart = tracker.AtRecordStart();
        const char *end;
        tracker.Scan(line.Text(), line.Length(), &end);
        const bool whole = line.Length() && line.End()[-1] == '\n' && atStart && tracker.AtRecordStart();
        const bool marker = whole && IsMarkerLine(line);
        if (marker && held) each(lone);
        held = !marker && whole && afterBlock;
        if (held) lone.Set(line);
        afterBlock = marker;
    };
    std::vector<char> buf((size_t)1 << 16);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        GatherLines(buf.data(), buf.data() + n, line, scan);
    }
    close(fd);
    return n == 0;
}

bool DbJournalCutInnerTrailers(const StrPtr &name, Error *report, Error *e) {
    int fd = open(name.Text(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    FileSys::LockFd(fd, LOCKF_EX);
    struct stat st;
    std::vector<Range> cuts;
    if (fstat(fd, &st) == 0) cuts = InnerTrailers(fd, (int64_t)st.st_size);
    if (!cuts.empty()) RewriteLocked(fd, name, StrRef(""), cuts, (int64_t)st.st_size, e);
    const bool cut = !cuts.empty() && !e->Test();
    if (cut && report)
        for (const Range &c : cuts) report->Set(MsgJournalTail::StrayTrailer) << name << c.from;
    FileSys::LockFd(fd, LOCKF_UN);
    close(fd);
    return cut;
}

bool DbJournalReplaceStart(const StrPtr &name, int64_t bytes, const StrPtr &head, Error *e) {
    int fd = open(name.Text(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        e->Sys("open", name.Text());
        return false;
    }
    FileSys::LockFd(fd, LOCKF_EX);
    struct stat st;
    const bool longer = fstat(fd, &st) == 0 && (int64_t)st.st_size > bytes;
    if (longer) RewriteLocked(fd, name, head, {{0, bytes}}, (int64_t)st.st_size, e);
    FileSys::LockFd(fd, LOCKF_UN);
    close(fd);
    return longer && !e->Test();
}

bool DbJournalCutStrayTrailer(const StrPtr &name, Error *report, Error *e) {
    int fd = open(name.Text(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    FileSys::LockFd(fd, LOCKF_EX);
    bool cut = false;
    struct stat st;
    const int64_t at = fstat(fd, &st) == 0 && EndsInMarker(fd, st.st_size) ? LoneTrailerAt(fd, st.st_size) : -1;
    if (at >= 0) {
        if (ftruncate(fd, (off_t)at) < 0) e->Sys("truncate", name.Text());
        if (!e->Test()) DbJournalSync::NoteCut(name, at);
        // The note was durable: its cut must be too.
        if (!e->Test() && fsync(fd) < 0) e->Sys("fsync", name.Text());
        cut = !e->Test();
        if (cut && report) report->Set(MsgJournalTail::StrayTrailer) << name << at;
    }
    FileSys::LockFd(fd, LOCKF_UN);
    close(fd);
    return cut;
}

bool DbJournalCutBack(const StrPtr &name, int64_t size, int64_t expect, Error *e) {
    int fd = open(name.Text(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        e->Sys("open", name.Text());
        return false;
    }
    FileSys::LockFd(fd, LOCKF_EX);
    struct stat st;
    bool cut = fstat(fd, &st) == 0 && (int64_t)st.st_size == expect && size < expect;
    if (cut && ftruncate(fd, (off_t)size) < 0) {
        e->Sys("truncate", name.Text());
        cut = false;
    }
    if (cut) DbJournalSync::NoteCut(name, size);
    // What was cut may have been durable (a rotation's synced trailer).
    if (cut && fsync(fd) < 0) e->Sys("fsync", name.Text());
    FileSys::LockFd(fd, LOCKF_UN);
    close(fd);
    return cut;
}
