// "rmt-Journal" and "rmt-JournalPos": a pulling server asks for the size of
// one journal file, or for journal text from a position. Text goes out in
// chunks cut at table changes and at every marker or note line, each with
// the MD5 of its data; the chunk whose last line ends a transaction
// carries "complete" and "pos", so the puller moves its position only at
// transaction ends. When a rotated journal has been read to its end, the
// advance message names the next journal. The live journal goes out only
// as far as it is durable.
#include "server/replica/rmtjournal.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "db/ckpnames.h"
#include "db/env.h"
#include "db/journal.h"
#include "db/journalsync.h"
#include "db/journaltx.h"
#include "db/table.h"
#include "dm/dm.h"
#include "schema/dmrrows.h"
#include "schema/dmvtypes.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabserver.h"
#include "server/frame/crashpoint.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhtagged.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/journal/jnlengine.h"
#include "server/journal/jnlfilter.h"
#include "server/replica/msgforward.h"
#include "server/replica/msgjournal.h"
#include "server/replica/rmtservice.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/tunables.h"
#include "sys/filesys.h"

namespace {

// Whether text (n bytes) begins a rotated journal's closing note.
bool StartsClosingNote(const char *text, size_t n) { return n >= 7 && !memcmp(text, "@nx@ 3 ", 7); }

constexpr int MaxExcludedTables = 40;

// The handler writes nothing to its journal while it serves one (the
// acknowledgement row is this server's own business); the journal is open
// again for what the connection does next.
struct JournalPause {
    Rh *rh;
    explicit JournalPause(Rh *r) : rh(r) { rh->dm->CloseJournal(); }
    ~JournalPause() {
        Error e;
        if (!rh->settings->Journal().IsEmpty()) rh->dm->OpenJournal(rh->settings->Journal().Text(), &e);
    }
};

int64_t ParseInt64(const StrPtr *v) { return v ? v->Atoi64() : 0; }

// One round of a wait for the journal (rpl.awaitjnl.interval, in ms; at
// least 1 ms, so a zero setting never spins).
void PauseRound(int interval) { usleep((useconds_t)(interval > 0 ? interval : 1) * 1000); }

// The resolved directory of a path's parent ("." for a bare name), or
// empty when it cannot be resolved.
std::string ResolvedParent(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char *real = realpath(dir.c_str(), nullptr);
    if (!real) return std::string();
    std::string out(real);
    free(real);
    return out;
}

// A puller may name the prefix of the rotated journals (pull -J), but only
// one in a place this server's own rotation writes them: beside its
// journal, beside its configured prefix, or in its root (the working
// directory). Any other name would have this server open and send
// whatever "<path>.jnl.N" it can read. The place is judged resolved, so
// neither ".." nor a symlinked directory leads out of it.
bool OwnRotatedPrefix(Rh *rh, const StrPtr &given) {
    const std::string prefix(given.Text(), (size_t)given.Length());
    if (prefix.empty()) return true;
    if (prefix.find('\0') != std::string::npos || prefix.back() == '/') return false;
    size_t at = 0;
    while (at <= prefix.size()) {
        const size_t end = std::min(prefix.find('/', at), prefix.size());
        if (prefix.compare(at, end - at, "..") == 0) return false;
        at = end + 1;
    }
    const std::string dir = ResolvedParent(prefix);
    if (dir.empty()) return false;
    std::vector<std::string> places = {ResolvedParent("./x")};
    const StrPtr &journal = rh->settings->Journal();
    if (!journal.IsEmpty()) places.push_back(ResolvedParent(journal.Text()));
    const StrPtr &own = rh->settings->Text(ST_JOURNAL_PREFIX);
    if (!own.IsEmpty()) places.push_back(ResolvedParent(own.Text()));
    return std::find(places.begin(), places.end(), dir) != places.end();
}

StrBuf RotatedPrefix(Rh *rh, const StrPtr *given) {
    if (given) return StrBuf(*given);
    return StrBuf(rh->settings->Text(ST_JOURNAL_PREFIX));
}

// The journal counter; a replica that serves its own journal downstream
// reads it under the shared journal lock that its replays take
// exclusively while they move it.
int CurrentJournal(Rh *rh, Error *e) {
    const bool locked = rh->settings->GetReplicaFlags() &&
                        !rh->settings->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER) && rh->locks;
    if (locked) {
        rh->locks->LockJournalShared(e);
        if (e->Test()) return 0;
    }
    const int n = rh->dm->GetCounterInt(StrRef("journal"), 0, e);
    if (locked) {
        Error ue;
        rh->locks->UnlockJournal(&ue);
    }
    return n;
}

// The name a request for journal n reads: the live journal while n is
// current (and this server does not copy its journals), else the rotated
// name.
StrBuf JournalFileName(Rh *rh, const StrPtr &prefix, int n, int current) {
    if (n == current && !rh->settings->HasService(ServerSettings::SVC_JOURNALCOPY))
        return StrBuf(rh->settings->Journal());
    return CkpNames::Journal(prefix, n, false);
}

std::unique_ptr<FileSys> OpenJournalFile(const StrPtr &name, Error *e) {
    std::unique_ptr<FileSys> f = FileSys::Create(FST_ATEXT);
    f->Set(name);
    f->Open(FOM_READ, e);
    if (e->Test()) return nullptr;
    return f;
}

// A rotated journal that a compressed rotation left only as its ".gz"
// copy is served from the copy, as the text it holds: sizes and offsets
// are those of the uncompressed journal, so a puller's positions and the
// wire are the same whichever way the journal was rotated. The copy can
// only be read from its start.
constexpr int TailBytes = 4096;

// Opens the journal file name, or the compressed copy of a rotated one
// when the file itself is gone (name then names the copy, gz is set).
std::unique_ptr<FileSys> OpenServedJournal(Rh *rh, StrBuf &name, bool &gz, Error *e) {
    gz = false;
    Error oe;
    std::unique_ptr<FileSys> f = OpenJournalFile(name, &oe);
    if (f) return f;
    const StrPtr &liveName = rh->settings->Journal();
    StrBuf copy(name);
    copy << ".gz";
    if (name == liveName || access(name.Text(), F_OK) == 0 || access(copy.Text(), F_OK) != 0) {
        *e = oe;
        return nullptr;
    }
    // The rotation writes the copy under the live journal's lock: a shared
    // look at the live journal waits until the copy is whole and the live
    // journal emptied, or the copy of a rotation that failed is gone.
    if (liveName.Length()) {
        std::unique_ptr<FileSys> live = FileSys::Create(FST_ATEXT);
        live->Set(liveName);
        live->GetSize();
    }
    f = FileSys::Create(FST_GZIP);
    f->Set(copy);
    f->Open(FOM_READ, e);
    if (e->Test()) return nullptr;
    name = copy;
    gz = true;
    return f;
}

// Whether journal n is there under its rotated name, plain or compressed.
bool RotatedNamed(const StrPtr &prefix, int n) {
    return access(CkpNames::Journal(prefix, n, false).Text(), F_OK) == 0 ||
           access(CkpNames::Journal(prefix, n, true).Text(), F_OK) == 0;
}

// A rotation that a worker of this server died in is finished
// (server/journal), when no writer holds db.counters. wanted: the journal
// asked for, -1 for none (no first journal is read whole for it).
void FinishDeadTurn(Rh *rh, int wanted, Error *e) {
    const StrPtr &root = rh->settings->AbsRoot();
    FinishDeadRotation(rh->dm, rh->settings->Journal(), rh->settings, root.Length() ? root : StrRef("."), wanted, e);
}

// A rotation moves the counter before it renames the live journal or
// makes its compressed copy: a request for the journal just before the
// counter can come while neither is there, and the journal it wants is
// whole, only not under its rotated name yet. It waits for the turn as a
// growth wait does (a failed rotation that puts the counter back makes the
// live journal the one wanted again); an open that still fails after the
// wait fails the request. A dead rotation that a writer of db.counters
// kept the request's start from finishing is finished within the wait.
std::unique_ptr<FileSys> OpenWantedJournal(Rh *rh, const StrPtr &prefix, int journal, int &current, StrBuf &name,
                                           bool &gz, Error *e) {
    const int interval = Tunables::Get(TN_RPL_AWAITJNL_INTERVAL);
    const int count = Tunables::Get(TN_RPL_AWAITJNL_COUNT);
    bool named = false;
    for (int round = 0;; round++) {
        name = JournalFileName(rh, prefix, journal, current);
        Error oe;
        std::unique_ptr<FileSys> f = OpenServedJournal(rh, name, gz, &oe);
        if (f) return f;
        // A turn that named the journal after its open failed is opened
        // again, once: the name is there now.
        const bool wasNamed = named;
        named = RotatedNamed(prefix, journal);
        if (named && !wasNamed && round < count) continue;
        const bool turning =
            journal == current - 1 && !rh->settings->HasService(ServerSettings::SVC_JOURNALCOPY) && !named;
        if (!turning || round >= count || rh->IsTerminated()) {
            *e = oe;
            return nullptr;
        }
        PauseRound(interval);
        FinishDeadTurn(rh, -1, e);
        if (!e->Test()) current = CurrentJournal(rh, e);
        if (e->Test()) return nullptr;
    }
}

// Whether a request for journal n, the counter, would read the live file
// while a rotation to n is under way or was cut short: that file is still
// the journal before n (a dead rotation is left so when a writer held
// db.counters at the request's start), and none of it is n's.
bool LiveIsTheJournalBefore(Rh *rh, const StrPtr &prefix, int n, int current) {
    const StrPtr &liveName = rh->settings->Journal();
    return n == current && JournalFileName(rh, prefix, n, current) == liveName && RotationPending(liveName, current);
}

// Reads a compressed journal through to its end: its uncompressed size and
// its last bytes. A copy that is cut short or damaged fails here, before
// any of it goes out: a puller would otherwise replay the transactions
// before the damage and stop there for good.
int64_t InflatedSize(const StrPtr &name, std::string &tail, Error *e) {
    tail.clear();
    std::unique_ptr<FileSys> f = FileSys::Create(FST_GZIP);
    f->Set(name);
    f->Open(FOM_READ, e);
    if (e->Test()) return -1;
    std::vector<char> buf((size_t)1 << 20);
    int64_t size = 0;
    for (;;) {
        const int got = f->Read(buf.data(), (int)buf.size(), e);
        if (e->Test() || got <= 0) break;
        size += got;
        if (got >= TailBytes) {
            tail.assign(buf.data() + got - TailBytes, TailBytes);
        } else {
            tail.append(buf.data(), (size_t)got);
            if (tail.size() > (size_t)TailBytes) tail.erase(0, tail.size() - TailBytes);
        }
    }
    Error ce;
    f->Close(&ce);
    if (!e->Test()) return size;
    e->Set(MsgRplJournal::DamagedCopy) << name;
    return -1;
}

// Moves a compressed journal's reader forward to offset by reading; false
// when the file ends first.
bool SkipCompressed(FileSys *f, int64_t offset, Error *e) {
    std::vector<char> buf((size_t)1 << 20);
    while (f->Tell() < offset) {
        const int64_t left = offset - f->Tell();
        const int got = f->Read(buf.data(), (int)std::min<int64_t>(left, (int64_t)buf.size()), e);
        if (e->Test() || got <= 0) return false;
    }
    return true;
}

// The live journal is served only up to its durable end: text past it may
// still be cut by the mend after a failed fsync, and a puller that had
// replayed it would hold a commit this server no longer has. Every look
// is at the journal directory's shared state, not at the disk.
class LiveEnd {
public:
    explicit LiveEnd(const StrPtr &liveName) : group(DbJournalSync::Attach(liveName)) {}
    ~LiveEnd() { DbJournalSync::Detach(group); }
    LiveEnd(const LiveEnd &) = delete;
    LiveEnd &operator=(const LiveEnd &) = delete;

    // How much of f, size bytes long now, may go out.
    int64_t Servable(FileSys *f, int64_t size) {
        if (!group) return SyncedHere(f, size);
        for (int look = 0;; look++) {
            // Taken before the look: an fsync numbered from it began after
            // the size was read, so it covers all of it.
            const uint64_t ticket = group->Written();
            int64_t end;
            bool stopped, syncing;
            if (!group->DurableEnd(f, end, stopped, syncing)) return SyncedHere(f, size);
            if (stopped) return Within(end, size);
            if (end == size) return size;
            // An end past the size: the file was cut in place since (a
            // rotation, a mend's torn tail), and nothing of what it holds
            // now is known durable.
            const int64_t known = end >= 0 && end < size ? end : 0;
            if (syncing) return known;
            if (!look) {
                // No fsync covers the text and none runs: a writer still
                // appending, or just before its sync, syncs it itself.
                const int interval = Tunables::Get(TN_RPL_AWAITJNL_INTERVAL);
                PauseRound(interval);
                if (f->GetSize() != size) return known;
                continue;
            }
            // The text stayed as it was a round with no fsync (notes, whose
            // writer syncs nothing): this reader syncs it, and a writer
            // just behind shares that fsync.
            Error ae;
            group->Await(f, ticket, &ae);
            bool tracked = false;
            if (!group->DurableEnd(f, end, stopped, syncing, &tracked)) return SyncedHere(f, size);
            if (stopped) return Within(end, size);
            if (end >= size) return size;
            // Every entry of the shared state busy with other files: no end
            // of this one is kept, and the wait synced it alone.
            if (!tracked && !ae.Test()) return SyncedHere(f, size);
            return Within(end, size);
        }
    }

private:
    static int64_t Within(int64_t end, int64_t size) { return std::max<int64_t>(0, std::min(end, size)); }
    // Where the shared state cannot tell (no state, a file it cannot tell
    // apart, every entry busy): what an fsync of this reader's own makes
    // durable, all the size read before it; nothing when it fails.
    static int64_t SyncedHere(FileSys *f, int64_t size) {
        Error fe;
        f->Fsync(&fe);
        return fe.Test() ? 0 : size;
    }
    DbJournalSync *group;
};

// Whether offset is a place in the file of size bytes a reader can have
// reached: at most its end, and at a line's start.
bool AtLineStart(FileSys *f, int64_t offset, int64_t size) {
    if (offset < 0 || offset > size) return false;
    if (offset == 0) return true;
    char before = 0;
    const int fd = f->GetFd();
    return fd >= 0 && pread(fd, &before, 1, (off_t)(offset - 1)) == 1 && before == '\n';
}

// Whether the journal's last record is its closing note (type 3), with
// only transaction markers after it (rotation ends the note's block with
// "@ex@"): a rotated journal read to its end by earlier requests is
// terminated even though this one never saw the note. tail is the end of
// the journal; whole when it is all of it.
bool TailEndsWithClosingNote(const std::string &tail, bool whole) {
    const int got = (int)tail.size();
    if (got <= 1 || tail[(size_t)got - 1] != '\n') return false;
    int end = got;   // one past the current line's newline
    for (;;) {
        int start = end - 1;
        while (start > 0 && tail[(size_t)start - 1] != '\n') start--;
        if (start == 0 && !whole) return false;   // a last line longer than what was read
        const int length = end - start;
        if (length <= 7) return false;
        const char *line = tail.data() + start;
        if (StartsClosingNote(line, (size_t)length)) return true;
        if (memcmp(line, "@ex@ ", 5) && memcmp(line, "@mx@ ", 5)) return false;
        if (start == 0) return false;
        end = start;
    }
}

bool EndsWithClosingNote(const StrPtr &name, int64_t size) {
    std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY);
    f->Set(name);
    Error e;
    f->Open(FOM_READ, &e);
    if (e.Test()) return false;
    const int64_t want = size < TailBytes ? size : TailBytes;
    std::string tail((size_t)want, '\0');
    f->Seek(size - want, &e);
    const int got = e.Test() ? 0 : f->Read(tail.data(), (int)want, &e);
    Error ce;
    f->Close(&ce);
    if (e.Test() || got < 0) return false;
    tail.resize((size_t)got);
    return TailEndsWithClosingNote(tail, want == size);
}

// Whether a pinned request for journal from offset may get any of it now:
// the LEOF lies past the offset. A request that is held there reads
// nothing of a compressed copy (a whole inflate each time); one that
// waits is held up to the usual wait for the LEOF to move.
bool PinnedPast(Rh *rh, int required, int minimum, int journal, int64_t offset, bool wait) {
    const int interval = Tunables::Get(TN_RPL_AWAITJNL_INTERVAL);
    const int count = wait ? Tunables::Get(TN_RPL_AWAITJNL_COUNT) : 0;
    for (int round = 0;; round++) {
        Error le;
        const JournalPos leof = ComputeLeof(rh, required, minimum, &le);
        if (le.Test() || leof > JournalPos(journal, offset)) return true;
        if (round >= count || rh->IsTerminated()) return false;
        PauseRound(interval);
    }
}

class Sender {
public:
    Sender(Rh *r, const JournalSendRequest &req) : rh(r), q(req), out(r) {}
    void Run(Error *e);

private:
    void Flush(Error *e);
    void Advance();
    int64_t Grow(int64_t past, Error *e);
    enum class Held { End, Reopened, Send };
    Held HoldClosingNote(Error *e);
    bool OpenCompressed(int64_t from, Error *e);
    int64_t FileSize() { return gz ? gzSize : file->GetSize(); }
    bool StillThisJournal(Error *e);

    Rh *rh;
    const JournalSendRequest &q;
    RhTagged out;
    std::unique_ptr<FileSys> file;
    std::unique_ptr<LiveEnd> live;   // reading the live journal
    StrBuf prefix, name;
    int current = 0;
    int64_t limit = 0, size = 0, at = 0, sent = 0;
    int sequence = 1;
    StrBuf chunk, table;
    bool tableDue = false;
    bool noteLast = false;   // a compressed rotation's note went out last
    // Text read from the live file since the counter was last seen at
    // this journal: a compressed rotation empties the file in place after
    // it moves the counter and the next journal's writers refill it, so
    // what was read after the move may be theirs (as may a file the live
    // name gave after a whole rotation between the request's look at the
    // counter and its open). Only text read before a look that found the
    // counter unmoved goes out; stale: one found it moved, and the request
    // ends there (the puller asks again from its last transaction's end,
    // and is served from the rotated journal).
    bool unchecked = false, stale = false;
    // How far the live file had been read from the system (its offset:
    // lines come from a buffer filled ahead) before the last look that
    // found the counter unmoved: a chunk ending there needs no look of its
    // own, so a catch-up looks once per buffer, not once per chunk.
    int64_t checkedTo = -1;
    int64_t ReadFromSystem() {
        const int fd = file ? file->GetFd() : -1;
        return fd >= 0 ? (int64_t)lseek(fd, 0, SEEK_CUR) : -1;
    }
    // Reading a rotated journal's compressed copy: its uncompressed size
    // and last bytes.
    bool gz = false;
    int64_t gzSize = 0;
    std::string gzTail;
    StrBuf complete, pos;
    JournalTxTracker tracker;
};

void Sender::Advance() {
    rh->SetVar("counter", StrNum(q.journal + 1));
    rh->Invoke(q.confirm.Text());
}

// Waits until the journal holds more than past bytes a reader may have;
// the size it may have then.
int64_t Sender::Grow(int64_t past, Error *e) {
    if (gz) return gzSize;
    if (!live) return AwaitJournalGrowth(rh, file, prefix, q.journal, past, e);
    // The live journal grows for a reader as its durable end moves.
    const int interval = Tunables::Get(TN_RPL_AWAITJNL_INTERVAL);
    const int count = Tunables::Get(TN_RPL_AWAITJNL_COUNT);
    for (int round = 0;; round++) {
        const int64_t now = file->GetSize();
        if (now < 0) {
            e->Sys("GetSize", file->Path()->Text());
            return -1;
        }
        const int64_t end = live->Servable(file.get(), now);
        const bool grown = end > past;
        if (!grown && (rh->IsTerminated() || round >= count)) return end;
        if (!grown) PauseRound(interval);
        // Growth is this journal's text only while the counter has not
        // moved: a compressed rotation that emptied the file may be behind
        // it, and the next journal's writers.
        const int64_t through = ReadFromSystem();
        const int journal = rh->dm->GetCounterInt(StrRef("journal"), 0, e);
        if (e->Test()) return -1;
        if (journal == q.journal) {
            unchecked = false;
            checkedTo = through;
            if (grown) return end;
            continue;
        }
        // Rotated meanwhile: the rest of this journal is its rotated file,
        // made durable by the rotation. The counter moves before the
        // rename or the copy: until one of them is there, the live file
        // is still this journal, and its rest is read once it is.
        if (!RotatedNamed(prefix, q.journal)) {
            if (!grown) continue;
            if (rh->IsTerminated() || round >= count) return past;
            PauseRound(interval);
            continue;
        }
        if (unchecked) {
            // Read after the move, perhaps after the emptying: not sent.
            stale = true;
            return past;
        }
        StrBuf turnedName = CkpNames::Journal(prefix, q.journal, false);
        bool turnedGz = false;
        Error oe;
        std::unique_ptr<FileSys> turned = OpenServedJournal(rh, turnedName, turnedGz, &oe);
        if (!turned) {
            // A compressed rotation that failed removed its copy under the
            // lock the open waited on: the live file is this journal still.
            if (!RotatedNamed(prefix, q.journal)) continue;
            *e = oe;
            return -1;
        }
        live.reset();
        Error ce;
        file->Close(&ce);
        file = std::move(turned);
        name = turnedName;
        gz = turnedGz;
        if (gz) return OpenCompressed(at, e) ? gzSize : -1;
        file->Seek(at, e);
        const int64_t whole = file->GetSize();
        if (whole < 0 && !e->Test()) e->Sys("GetSize", file->Path()->Text());
        return e->Test() ? -1 : whole;
    }
}

// The live journal's closing note goes out only once its rotation turned
// over: a rotation that fails after writing it takes it back out of the
// live journal, and a puller that had it would move on to a journal that
// never comes, past what is appended here instead. Waits a while for the
// rotation: Reopened once a plain rotation turned over (file is the
// rotated journal, at the note); Send once a compressed one did (its
// rotated file exists and the live journal was emptied after it was made
// durable: the note as read is the journal's last line); End when this
// request ends before the note (no turn yet, or the rotation failed and
// took the note out).
Sender::Held Sender::HoldClosingNote(Error *e) {
    const int interval = Tunables::Get(TN_RPL_AWAITJNL_INTERVAL);
    const int count = std::max(1, Tunables::Get(TN_RPL_AWAITJNL_COUNT));
    for (int round = 0; round < count && !rh->IsTerminated(); round++) {
        PauseRound(interval);
        const int journal = rh->dm->GetCounterInt(StrRef("journal"), 0, e);
        if (e->Test()) return Held::End;
        const bool moved = journal != q.journal;
        if (moved) {
            // The counter moves before the rename: the rotated file may
            // not be there yet.
            Error oe;
            std::unique_ptr<FileSys> rotated = OpenJournalFile(CkpNames::Journal(prefix, q.journal, false), &oe);
            if (rotated) {
                rotated->Seek(at, e);
                const int64_t end = rotated->GetSize();
                if (e->Test() || end < 0) return Held::End;
                live.reset();
                Error ce;
                file->Close(&ce);
                file = std::move(rotated);
                size = end;
                limit = q.pin ? std::min(limit, end) : end;
                current = journal;
                return Held::Reopened;
            }
        }
        char head[7];
        const int fd = file->GetFd();
        if (fd >= 0 && pread(fd, head, sizeof(head), (off_t)at) == (ssize_t)sizeof(head) &&
            StartsClosingNote(head, sizeof(head)))
            continue;
        // The note is gone. A failed compressed rotation removes its
        // rotated file before it cuts the note out, so the file's name
        // with the note gone means the turn.
        if (moved && access(CkpNames::Journal(prefix, q.journal, true).Text(), F_OK) == 0) {
            current = journal;
            return Held::Send;
        }
        return Held::End;
    }
    return Held::End;
}

// The compressed copy just opened: checked whole and its size taken, then
// read forward to from, which must be a line's start (the byte before it
// ends a line).
bool Sender::OpenCompressed(int64_t from, Error *e) {
    gzSize = InflatedSize(name, gzTail, e);
    if (gzSize < 0) return false;
    char before = '\n';
    const bool there = from >= 0 && from <= gzSize && SkipCompressed(file.get(), from - (from > 0), e) &&
                       (!from || file->Read(&before, 1, e) == 1);
    if (e->Test()) return false;
    if (there && (before == '\n' || !q.checkPosition)) return true;
    e->Set(MsgRplJournal::NotAPosition) << JournalPos(q.journal, from).Bare() << name << StrNum(gzSize);
    return false;
}

// Whether the counter still names this journal, so that what was read of
// the live file before this look is its text; else the request is stale.
bool Sender::StillThisJournal(Error *e) {
    if (stale) return false;
    const int64_t through = ReadFromSystem();
    const int journal = rh->dm->GetCounterInt(StrRef("journal"), 0, e);
    if (e->Test()) return false;
    stale = journal != q.journal;
    if (!stale) {
        unchecked = false;
        checkedTo = through;
    }
    return !stale;
}

void Sender::Flush(Error *e) {
    if (!chunk.Length()) return;
    // The chunk's text ends at the position read to.
    if (unchecked && at > checkedTo && !StillThisJournal(e)) {
        chunk.Clear();
        return;
    }
    // A chunk holds one table's rows (or a marker): only a table with
    // secrets is rewritten.
    const bool blank = q.blankSecrets && (table.IsEmpty() || JournalTableHasSecrets(rh->dm, table));
    if (q.records || blank) FilterJournalText(rh->dm, chunk, q.records, e, blank);
    if (e->Test()) return;
    if (chunk.Length()) {
        if (tableDue) out.SetVar("table", table);
        if (q.token) {
            out.SetVar("token", *q.token);
            out.SetVar("sequence", StrNum(sequence++));
        }
        if (pos.Length()) {
            if (complete.Length()) out.SetVar("complete", complete);
            out.SetVar("pos", pos);
        }
        MD5 md5;
        md5.Update(chunk);
        StrBuf digest;
        md5.Final(digest);
        out.SetVar("digest", digest);
        out.SetVar("data", chunk);
        out.Emit(q.confirm.Text());
        sent += chunk.Length();
    }
    tableDue = false;
    complete.Clear();
    pos.Clear();
    chunk.Clear();
}

void Sender::Run(Error *e) {
    current = CurrentJournal(rh, e);
    if (e->Test()) return;
    if (q.filter) {
        out.SetFilter(*q.filter, e);
        if (e->Test()) return;
    }
    prefix = RotatedPrefix(rh, q.prefix);
    // Nothing goes out, as when nothing is new: the puller asks again,
    // and its next request finishes a dead rotation. Looked at after the
    // counter (the opening is made before the move) and before the open
    // (a rotation finished in between would leave the file opened the one
    // before).
    if (LiveIsTheJournalBefore(rh, prefix, q.journal, current)) return;
    file = OpenWantedJournal(rh, prefix, q.journal, current, name, gz, e);
    if (!file) return;
    const int required = Tunables::Get(TN_RPL_JOURNAL_ACK);
    const int minimum = Tunables::Get(TN_RPL_JOURNAL_ACK_MIN);
    if (gz && q.pin && !PinnedPast(rh, required, minimum, q.journal, q.offset, q.wait)) return;
    if (gz && !OpenCompressed(q.offset, e)) return;
    size = gz ? gzSize : file->GetSize();
    if (!gz && q.checkPosition && !AtLineStart(file.get(), q.offset, size)) {
        // A rotation between the counter's read and the open leaves the
        // next journal under the live name: the puller asks again.
        const int now = CurrentJournal(rh, e);
        if (e->Test() || now != current) return;
        e->Set(MsgRplJournal::NotAPosition) << JournalPos(q.journal, q.offset).Bare() << name << StrNum(size);
        return;
    }
    if (name == rh->settings->Journal()) {
        live = std::make_unique<LiveEnd>(name);
        size = live->Servable(file.get(), size);
    }
    limit = size;
    if (q.pin) limit = PinJournalSequence(rh, required, minimum, q.journal, &q.offset, limit, e);
    at = q.offset;
    file->Seek(at, e);
    if (e->Test()) return;

    if (q.wait && at >= limit) {
        if (q.journal < current && !(q.pin && size != limit)) {
            Advance();
            return;
        }
        // Growth counts from the size the limit was read at: a line
        // appended since is new data, not the size to wait past.
        const int64_t grown = Grow(at, e);
        if (grown < 0 || grown <= size) return;
        size = grown;
        limit = q.pin ? PinJournalSequence(rh, required, minimum, q.journal, nullptr, grown, e) : grown;
        current = CurrentJournal(rh, e);
        if (e->Test()) return;
    }

    bool lineRead = false, lastEnded = false, extended = false, flushAfter = false, skip = false;
    StrBuf line;
    for (;;) {
        if (rh->IsTerminated()) break;
        if (at >= limit) {
            if (!lineRead || lastEnded) break;
            // The data ends inside a transaction: wait for its rest.
            const int64_t grown = Grow(at, e);
            if (grown < 0 || grown <= size) break;
            size = limit = grown;
            extended = true;
        }
        Error re;
        const int got = file->ReadLine(&line, &re);
        if (re.Test()) {
            // A short read is no end of the journal.
            *e = re;
            break;
        }
        if (!got) break;
        if (live) unchecked = true;
        if (got == 1) line.Extend('\n');
        bool lastLine = false;
        if (live && tracker.AtRecordStart() && line.Length() > 7 &&
            StartsClosingNote(line.Text(), (size_t)line.Length())) {
            const Held held = HoldClosingNote(e);
            if (held == Held::End || e->Test()) break;
            // The note was read before the turn took it away: what came
            // before it is this journal's, as is a plain rotation's file.
            unchecked = false;
            // Read again, from the rotated journal.
            if (held == Held::Reopened) continue;
            // The live file holds the next journal now: nothing after the
            // note is this journal's.
            lastLine = noteLast = true;
        }
        if (live && !lastLine && at + line.Length() > size) {
            // The durable end lies inside this line: it goes once all of
            // it is durable (its last line would end a transaction).
            const int64_t grown = Grow(at + line.Length() - 1, e);
            if (grown < 0 || grown < at + line.Length()) break;
            // A rotation meanwhile reopened the file at the line's start.
            if (!live && gz && !SkipCompressed(file.get(), at + line.Length(), e) && !e->Test())
                e->Set(MsgRplJournal::NotAPosition)
                    << JournalPos(q.journal, at + line.Length()).Bare() << name << StrNum(gzSize);
            if (!live && !gz) file->Seek(at + line.Length(), e);
            if (e->Test()) break;
            size = limit = grown;
        }
        if (tracker.AtRecordStart() && line.Length() > 7 && line.Text()[0] == '@') {
            if (line.Text()[2] == 'v') {
                if (tracker.SawTrailer()) {
                    e->Set(MsgRplJournal::BeyondRotation) << line;
                    break;
                }
                const char *db = strstr(line.Text(), "db.");
                const char *end = db ? strchr(db, '@') : nullptr;
                if (end) {
                    const StrRef tableName(db, (int)(end - db));
                    if (table.Length() && table != tableName) {
                        Flush(e);
                        if (e->Test() || stale) break;
                        table.Clear();
                        skip = false;
                    }
                    if (!table.Length()) {
                        table.Set(tableName);
                        skip = q.excluded && q.excluded->count(std::string(tableName.Text(), tableName.Length()));
                        tableDue = !skip;
                    }
                }
            } else {
                Flush(e);
                if (e->Test() || stale) break;
                flushAfter = true;
                table.Clear();
                skip = false;
            }
        }
        const char *lineEnd;
        const bool ended = tracker.Scan(line.Text(), line.Length(), &lineEnd);
        at += line.Length();
        if (ended) {
            complete.Set(StrNum(line.Length()));
            pos.Set(JournalPos(q.journal, at).Bare());
        }
        if (!skip) chunk.Append(line);
        if (flushAfter) {
            Flush(e);
            if (e->Test() || stale) break;
            flushAfter = false;
        }
        lineRead = true;
        lastEnded = ended;
        if (lastLine) break;
        if (extended && ended) break;
        // A compressed copy is read from its start by every request: a
        // request for it goes on to its end, not a batch at a time.
        if (q.batch > 0 && !gz && sent > q.batch && ended) break;
    }
    if (e->Test() || stale) return;
    if (chunk.Length()) {
        if (!lastEnded) {
            complete.Clear();
            pos.Set(JournalPos(q.journal, at).Bare());
        }
        Flush(e);
        if (e->Test() || stale) return;
    }
    if (noteLast) {
        Advance();
        return;
    }
    // A batch or a stop can end the request short of a pinned limit that
    // is the file's end: that is not the end of the journal either.
    const bool atEnd = at >= limit && (!q.pin || FileSize() == limit);
    if (!atEnd || q.journal >= current) return;
    auto closed = [&] {
        return gz ? TailEndsWithClosingNote(gzTail, gzSize <= TailBytes) : EndsWithClosingNote(name, at);
    };
    if (tracker.SawTrailer() || q.rotatedEndOptional || closed()) Advance();
    else e->Set(MsgRplJournal::NotTerminated) << name;
}

void SendJournalSize(Rh *rh, const JournalSendRequest &q, Error *e) {
    const StrBuf prefix = RotatedPrefix(rh, q.prefix);
    StrBuf name;
    bool gz = false;
    int n = 0;
    bool before = false;
    std::unique_ptr<FileSys> f;
    // A rotation between the look at the counter and the open leaves the
    // live file the journal after n: the counter is looked at again once
    // the live file is open (its size is its descriptor's), and a moved
    // one starts over. A few rounds: rotations do not come that fast.
    for (int round = 0;; round++) {
        int current = CurrentJournal(rh, e);
        if (e->Test()) return;
        n = q.journal ? q.journal : current;
        // As the text request, which sends none of it: journal n has
        // nothing yet. Looked at after the counter and before the open.
        before = LiveIsTheJournalBefore(rh, prefix, n, current);
        // A test may rotate here (off unless set in the environment).
        RhHoldPoint("Q9_JOURNAL_SIZE_HOLD");
        f = before ? nullptr : OpenWantedJournal(rh, prefix, n, current, name, gz, e);
        if (!f || e->Test() || round >= 3 || name != rh->settings->Journal()) break;
        const int now = CurrentJournal(rh, e);
        if (e->Test() || now == current) break;
    }
    std::string tail;
    const int64_t size = before ? 0 : !f ? -1 : gz ? InflatedSize(name, tail, e) : f->GetSize();
    if ((!f && !before) || e->Test()) {
        rh->ReportIfError(e);
        rh->Release(e);
        return;
    }
    rh->SetVar("fileSize", StrRef(""));
    rh->SetVar("counter", StrNum(n));
    rh->SetVar("sequence", StrNum(size));
    if (q.pin) {
        JournalPos pinned(n, size);
        const JournalPos leof =
            ComputeLeof(rh, Tunables::Get(TN_RPL_JOURNAL_ACK), Tunables::Get(TN_RPL_JOURNAL_ACK_MIN), e);
        if (leof < pinned) pinned = leof;
        rh->SetVar("leofNum", StrNum(pinned.Journal()));
        rh->SetVar("leofSequence", StrNum(pinned.Offset()));
        if (Tunables::Get(DT_RPL) > 3)
            DebugPrintf("SendJournalSize: %d/%lld %d/%lld\n", n, (long long)size, pinned.Journal(),
                        (long long)pinned.Offset());
    }
    rh->Invoke(q.confirm.Text());
    Error ce;
    if (f) f->Close(&ce);
    rh->Release(e);
}

// The caller's server spec must name the request's user as its service
// user (or none); its data filters then apply to what is sent.
bool CheckReplicaAccess(Rh *rh, const StrPtr *user, JournalRecordFilter &specFilter, bool &haveSpecFilter, Error *e) {
    const StrRef who(user ? user->Text() : "");
    auto refuse = [&]() {
        e->Set(MsgRplJournal::ReplicaAccess) << rh->peerServerId << who;
        return false;
    };
    if (!rh->replicaLevel || rh->peerServerId.IsEmpty()) return refuse();
    StrBuf id;
    Error ne;
    DmvSetSpecName(id, rh->peerServerId, &ne);
    DmrServer sv;
    if (ne.Test() || !rh->dm->GetServer(id, sv, 0, &ne) || ne.Test()) return refuse();
    if (sv.SVuser.Length() && sv.SVuser.SCompare(who)) return refuse();
    std::vector<StrBuf> patterns;
    JournalRecordFilter::LoadFilters(&id, nullptr, 'P', rh->dm, patterns, e);
    if (e->Test()) return false;
    for (const StrBuf &p : patterns) {
        specFilter.AddPattern(p, e);
        if (e->Test()) return false;
    }
    haveSpecFilter = true;
    return true;
}

}   // namespace

int64_t AwaitJournalGrowth(Rh *rh, std::unique_ptr<FileSys> &file, const StrPtr &prefix, int journal, int64_t pos,
                           Error *e) {
    const int interval = Tunables::Get(TN_RPL_AWAITJNL_INTERVAL);
    const int count = Tunables::Get(TN_RPL_AWAITJNL_COUNT);
    int64_t size = file->GetSize();
    for (int round = 0; size >= 0 && !e->Test(); round++) {
        if (rh->IsTerminated() || pos < size || round >= count) break;
        PauseRound(interval);
        const int now = rh->dm->GetCounterInt(StrRef("journal"), 0, e);
        if (e->Test()) break;
        if (now == journal) {
            size = file->GetSize();
            continue;
        }
        // Rotated meanwhile: what is left of this journal is in its
        // rotated file.
        Error ce;
        file->Close(&ce);
        const StrBuf rotated = CkpNames::Journal(prefix, journal, false);
        file = OpenJournalFile(rotated, e);
        if (!file) return -1;
        file->Seek(pos, e);
        size = file->GetSize();
        break;
    }
    if (size < 0 && !e->Test()) e->Sys("GetSize", file->Path()->Text());
    return e->Test() ? -1 : size;
}

namespace {

bool HasSecrets(const DbSchema &layout) {
    for (int i = 0; i < layout.Count(); i++)
        if (layout.Field(i).type == DmvTypePassword::Get()) return true;
    return false;
}

void BlankSecrets(const DbSchema &layout, void *row) {
    for (int i = 0; i < layout.Count(); i++)
        if (layout.Field(i).type == DmvTypePassword::Get()) static_cast<StrBuf *>(layout.Value(row, i))->Clear();
}

}   // namespace

bool JournalTableHasSecrets(Dm *dm, const StrPtr &table) {
    Error te;
    const int t = dm->Env()->TableIndex(table, &te);
    return t >= 0 && !te.Test() && HasSecrets(*GetTableList()[t].layout);
}

int FilterJournalText(Dm *dm, StrBuf &text, JournalRecordFilter *filter, Error *e, bool blankSecrets) {
    if (filter && !filter->ColumnFilterCount()) filter = nullptr;
    if (!filter && !blankSecrets) return text.Length();
    const DbTableDesc *list = GetTableList();
    DbJournalStrPtr in(text);
    in.BeginRead();
    StrBuf kept;
    auto copyRecord = [&](int64_t from) { kept.Append(text.Text() + from, (int)(in.Offset() - from)); };
    int op;
    Error re;
    while (!e->Test() && in.ReadOp(op, &re)) {
        const int64_t from = in.RecordStart();
        if (op == JNL_MX || op == JNL_EX) {
            DbJournalMarker m;
            if (!in.ReadMarker(m, &re) || !in.EndRead(&re)) e->Set(MsgJournal::BadMarker);
            else copyRecord(from);
            continue;
        }
        if (op == JNL_NX || op == JNL_DL || op == JNL_PK) {
            DbJournalNote n;
            DbJournalArchiveNote a;
            const int ok = op == JNL_NX ? in.ReadNote(n, &re) : in.ReadArchiveNote(a, &re);
            if (!ok || !in.EndRead(&re)) e->Set(MsgJournal::BadMarker);
            else copyRecord(from);
            continue;
        }
        int version;
        StrBuf table;
        if (!in.ReadTable(version, table, &re)) {
            if (op == JNL_VER) {
                re.Clear();
                if (in.SkipRecord(&re)) continue;
            }
            // Dropping the rest while the position moves on would lose
            // these records for the puller for good.
            const char *nl = strchr(text.Text() + from, '\n');
            const int len = nl ? (int)(nl - (text.Text() + from)) : text.Length() - (int)from;
            e->Set(MsgRplJournal::UnreadableRecord) << StrRef(text.Text() + from, len < 200 ? len : 200);
            break;
        }
        if (op == JNL_VER) {
            if (!in.SkipRecord(&re)) break;
            copyRecord(from);
            continue;
        }
        Error te;
        const int t = dm->Env()->TableIndex(table, &te);
        const DbSchema *layout = t >= 0 ? DbSchema::FindVersion(list[t].layout, version) : nullptr;
        if (!layout) {
            e->Set(MsgRplJournal::UnknownVersion);
            break;
        }
        void *row = list[t].layout->NewRecord();
        if (!in.ReadFields(*layout, row, &re) || !in.EndRead(&re)) {
            list[t].layout->FreeRecord(row);
            break;
        }
        const bool secrets = blankSecrets && HasSecrets(*list[t].layout);
        if (!filter && !secrets) {
            list[t].layout->FreeRecord(row);
            copyRecord(from);
            continue;
        }
        const bool accept = !filter || filter->Accept(table, row, e);
        if (secrets) BlankSecrets(*list[t].layout, row);
        if (accept && !e->Test()) {
            DbJournalStrBufNoMX w;
            w.WriteRecord(table, *list[t].layout, op, row, e);
            StrBuf one;
            w.GetText(one, e);
            kept.Append(one);
        }
        list[t].layout->FreeRecord(row);
    }
    if (re.Test() && !e->Test()) *e = re;
    text.Set(kept);
    return text.Length();
}

void rmtJournal(Rh *rh, Error *e) {
    StrPtr *userV = rh->GetVar("user");
    const StrBuf user(userV ? StrRef(*userV) : StrRef(""));
    JournalPause pause(rh);
    if (!rh->CheckRemoteCaller(userV ? &user : nullptr, e)) return;
    JournalRecordFilter specFilter;
    bool haveSpecFilter = false;
    if (rh->settings->Security() >= 4 &&
        !CheckReplicaAccess(rh, userV ? &user : nullptr, specFilter, haveSpecFilter, e))
        return;
    StrPtr *confirmV = rh->GetVar("confirm", e);
    if (!confirmV) return;
    if (!RmtRoleCheck(rh, SvcRmtJournal, e)) return;
    // A rotation that a worker of this server died in is finished first:
    // else a puller could read a compressed copy and then the live journal
    // it was made of, or wait for a rotated journal no one will make.
    FinishDeadTurn(rh, rh->GetVar("counter") ? rh->GetVar("counter")->Atoi() : 0, e);
    if (e->Test()) return;

    JournalSendRequest q;
    q.confirm.Set(*confirmV);
    q.journal = rh->GetVar("counter") ? rh->GetVar("counter")->Atoi() : 0;
    q.offset = ParseInt64(rh->GetVar("sequence"));
    q.batch = ParseInt64(rh->GetVar("jnlBatchSize"));
    StrBuf token, prefix, filter;
    auto take = [&](const char *var, StrBuf &into, const StrPtr *&slot) {
        if (StrPtr *v = rh->GetVar(var)) {
            into.Set(*v);
            slot = &into;
        }
    };
    take("token", token, q.token);
    take("file", prefix, q.prefix);
    if (q.prefix && !OwnRotatedPrefix(rh, *q.prefix)) {
        e->Set(MsgRplJournal::ForeignPrefix) << *q.prefix;
        return;
    }
    take("filter", filter, q.filter);
    std::set<std::string> excluded;
    if (StrPtr *v = rh->GetVar("tableexcludelist")) {
        std::string words(v->Text(), v->Length());
        for (char &c : words)
            if (c == ',') c = ' ';
        size_t i = 0;
        while ((int)excluded.size() < MaxExcludedTables) {
            i = words.find_first_not_of(" \t", i);
            if (i == std::string::npos) break;
            const size_t j = words.find_first_of(" \t", i);
            excluded.insert(words.substr(i, j == std::string::npos ? std::string::npos : j - i));
            i = j;
        }
        if (!excluded.empty()) q.excluded = &excluded;
    }
    JournalRecordFilter requestFilter;
    for (int i = 0;; i++) {
        StrRef n, v;
        if (!rh->GetVar(i, n, v)) break;
        if (n != "depotFile") continue;
        requestFilter.AddPattern(v, e);
        if (e->Test()) return;
    }
    q.records = haveSpecFilter ? &specFilter : &requestFilter;
    StrPtr *flagsV = rh->GetVar("journalcopyFlags");
    q.pin = ((flagsV ? flagsV->Atoi() : 2) & 2) != 0;
    q.wait = rh->GetVar("wait") != nullptr;
    q.blankSecrets = !RmtCallerIsReplica(rh);
    q.checkPosition = true;

    if (rh->GetVar("fileSize")) {
        SendJournalSize(rh, q, e);
        return;
    }
    if (!rh->peerServerId.IsEmpty()) {
        RecordJournalAck(rh, e);
        if (e->Test()) return;
    }
    SendJournal(rh, q, e);
    if (e->Test()) return;
    rh->Release(e);
}

void rmtJournalPos(Rh *rh, Error *e) { rmtJournal(rh, e); }

void SendJournal(Rh *rh, const JournalSendRequest &q, Error *e) {
    Sender s(rh, q);
    s.Run(e);
}
