#include "server/journal/jnlengine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "db/ckpnames.h"
#include "db/env.h"
#include "db/journal.h"
#include "db/journalfile.h"
#include "db/journalsync.h"
#include "db/journaltail.h"
#include "db/journaltx.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/msgdm.h"
#include "dm/remote/dmreplayhooks.h"
#include "dm/upgrade/dmckphist.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/msgserver.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/journal/jnlfilter.h"
#include "server/replica/replayhooks.h"
#include "support/datetime.h"
#include "support/digest.h"
#include "support/errorlog.h"
#include "support/options.h"
#include "support/strdict.h"
#include "support/tunables.h"
#include "sys/childcmd.h"
#include "sys/filesys.h"
#include "sys/readfile.h"

namespace {

// Trigger types of the journal rotation.
constexpr int TriggerRotateLock = 26;

void Print(int quiet, const char *fmt, const StrPtr &a, const StrPtr *b = nullptr) {
    if (quiet) return;
    if (b) ErrorLog::Console(fmt, a.Text(), b->Text());
    else ErrorLog::Console(fmt, a.Text());
}

void LogAndClear(Error *e) {
    if (e->GetSeverity() > E_EMPTY) ErrorLog::Process().Report(e);
    e->Clear();
}

int64_t FileSize(const StrPtr &path) {
    struct stat st;
    return stat(path.Text(), &st) == 0 ? (int64_t)st.st_size : -1;
}

bool IsFile(const StrPtr &path) {
    struct stat st;
    return stat(path.Text(), &st) == 0 && S_ISREG(st.st_mode);
}

// Makes the names in the directory holding path durable.
void SyncNames(const StrPtr &path, Error *e) {
    std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY);
    f->Set(path);
    f->SyncDirectory(e);
}

// Makes the live journal at path durable through its group commit, with
// whatever any writer appended to it, so that its shared sync state knows
// its durable end from here on.
void SyncLive(const StrPtr &path, Error *e) {
    DbJournalFile live(DbJournalFile::Append);
    live.SetName(path);
    live.Open(1, e);
    if (!e->Test()) live.SyncAll(e);
    Error ce;
    live.Close(&ce);
}

// Where a rotation makes the next journal's opening before it turns over:
// beside the live journal, so that a rename puts it in place.
StrBuf OpeningName(const StrPtr &journal) {
    StrBuf name(journal);
    name.Append(".opening");
    return name;
}

bool SameDirectory(const StrPtr &a, const StrPtr &b) {
    const char *sa = strrchr(a.Text(), '/'), *sb = strrchr(b.Text(), '/');
    const int la = sa ? (int)(sa - a.Text()) : -1, lb = sb ? (int)(sb - b.Text()) : -1;
    return la == lb && (la < 0 || !memcmp(a.Text(), b.Text(), (size_t)la));
}

// Where a compressed rotation writes its copy until the copy is whole and
// synced: only a whole copy ever has the rotated journal's name.
StrBuf PartName(const StrPtr &rotated) {
    StrBuf name(rotated);
    name.Append(".part");
    return name;
}

// Whether p, at most end, starts with word; p is moved past it.
bool Eat(const char *&p, const char *end, const char *word) {
    const size_t n = strlen(word);
    if ((size_t)(end - p) < n || memcmp(p, word, n)) return false;
    p += n;
    return true;
}

// A number of digits at p; -1 without one. p is moved past it.
int64_t EatNumber(const char *&p, const char *end) {
    const char *digits = p;
    int64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9' && p - digits < 12) v = v * 10 + (*p++ - '0');
    return p == digits ? -1 : v;
}

// The journal counter's value in a record line "@pv@ " or "@vv@ " (as
// kind), version, "@db.counters@ @journal@ @N@ ": N, or -1. past, when
// given, is set past the line's newline.
int64_t CounterRowValue(const char *p, const char *end, const char *kind, const char **past = nullptr) {
    if (!Eat(p, end, kind) || EatNumber(p, end) < 0) return -1;
    if (!Eat(p, end, " @db.counters@ @journal@ @")) return -1;
    const int64_t v = EatNumber(p, end);
    if (v < 0 || !Eat(p, end, "@ ") || p >= end || *p != '\n') return -1;
    if (past) *past = p + 1;
    return v;
}

// The journal number a live journal opens with: its header note, then the
// journal counter's row, as a rotation writes them. -1 without them.
// length, when given, is set to their length with the marker that ends
// their block.
int64_t OpeningNumber(const StrPtr &path, int64_t *length = nullptr) {
    char buf[2048];
    const int fd = open(path.Text(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = pread(fd, buf, sizeof buf, 0);
    close(fd);
    if (n <= 0) return -1;
    const char *p = buf, *end = buf + n;
    if (!Eat(p, end, "@nx@ 2 ")) return -1;
    const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
    const char *past = nullptr;
    const int64_t number = nl ? CounterRowValue(nl + 1, end, "@vv@ ", &past) : -1;
    if (number < 0 || !length) return number;
    // Cut without its marker, the opening would join the next block.
    const char *marker = past;
    if (Eat(marker, end, "@ex@ ") && (nl = (const char *)memchr(marker, '\n', (size_t)(end - marker)))) past = nl + 1;
    *length = past - buf;
    return number;
}

// The values the journal's last two blocks set the journal counter to,
// each when that block is the counter's row alone (a rotation's move of
// the counter, made durable before the counter's table is, or a failed
// rotation's move back); -1 for a block that is not, -2 for a block
// before that is a closing note alone.
void LastCounterBlocks(const StrPtr &path, int64_t &last, int64_t &before) {
    last = before = -1;
    char buf[1024];
    const int fd = open(path.Text(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    int64_t from = -1;
    ssize_t n = -1;
    if (fstat(fd, &st) == 0) {
        from = st.st_size > (off_t)sizeof buf ? (int64_t)st.st_size - (int64_t)sizeof buf : 0;
        n = pread(fd, buf, (size_t)(st.st_size - from), (off_t)from);
    }
    close(fd);
    if (n < 2 || buf[n - 1] != '\n') return;
    // The starts of the last five lines: two blocks of a row and its
    // marker, and the marker before them (or the file's start).
    int starts[5] = {-1, -1, -1, -1, -1}, found = 0;
    for (int i = (int)n - 1; i > 0 && found < 5; i--)
        if (buf[i - 1] == '\n') starts[found++] = i;
    if (found < 5 && from == 0) starts[found++] = 0;
    auto marker = [&](int line) {
        return line < found && (!memcmp(buf + starts[line], "@ex@ ", 5) || !memcmp(buf + starts[line], "@mx@ ", 5));
    };
    auto opens = [&](int line) { return line == found - 1 && from + starts[line] == 0; };
    // A block: line row + 1 is its marker; the line before the row ends
    // another block or the row opens the file.
    auto row = [&](int line) -> int64_t {
        if (line >= found || !marker(line - 1) || !(marker(line + 1) || opens(line))) return -1;
        return CounterRowValue(buf + starts[line], buf + starts[line - 1], "@pv@ ");
    };
    last = row(1);
    if (last < 0) return;
    before = row(3);
    if (before < 0 && found > 3 && marker(2) && (marker(4) || opens(3)) && !memcmp(buf + starts[3], "@nx@ 3 ", 7))
        before = -2;
}

// Of a journal read whole: the values of its last two blocks that are the
// journal counter's row alone (as LastCounterBlocks) or a closing note
// alone (-2), whatever blocks lie between or after them; -1 for none.
void LastMoveBlocks(const StrPtr &path, int64_t &last, int64_t &before) {
    last = before = -1;
    DbJournalEachLoneRecord(path, [&](const StrBuf &line) {
        const char *p = line.Text(), *end = p + line.Length();
        const int64_t v = CounterRowValue(p, end, "@pv@ ");
        if (v < 0 && (line.Length() <= 7 || memcmp(p, "@nx@ 3 ", 7))) return;
        before = last;
        last = v >= 0 ? v : -2;
    });
}

// Whether the live journal is still the one before counter, which a
// rotation moved the counter from and then did not write its closing
// note: its opening says so, or, for the first journal (0, which opens
// with nothing), it ends in that move, and not in one back of a failed
// rotation (after the move up, or after the closing note it did not take
// out). Writers that went on after the rotation died append after the
// move (or after its note): with deep the first journal is read whole for
// it, which a journal request does only when it asks for journal 0 and
// there is none. Another journal without an opening (one a restore
// began, or whose counter was set by hand) tells it only by the next
// journal's opening, which a rotation makes before it moves the counter.
bool CounterMovedAlone(const StrPtr &live, int counter, bool deep) {
    const int64_t opening = OpeningNumber(live);
    // The next journal's opening, made before the move, still names it.
    if (opening != counter && OpeningNumber(OpeningName(live)) == counter) return true;
    if (opening >= 0) return opening == counter - 1;
    if (counter != 1) return false;
    int64_t last, before;
    LastCounterBlocks(live, last, before);
    if (last == counter) return before != counter + 1 && before != -2;
    if (!deep) return false;
    LastMoveBlocks(live, last, before);
    // The move and writers after it, or the move, its note (no failed
    // rotation leaves the note with writers after it: they wait for its
    // end) and writers after that.
    return (last == counter && before != counter + 1 && before != -2) || (last == -2 && before == counter);
}

// Whether the files show any of what a rotation cut short leaves (the
// cases Engine::RecoverRotation looks at, without its locks).
bool LooksCutShort(const StrPtr &live, const StrPtr &prefix, int counter, bool deep) {
    if (IsFile(OpeningName(live))) return true;
    if (!IsFile(live)) return false;
    if (DbJournalLoneTrailerAt(live) >= 0) return true;
    if (counter < 1) return false;
    const StrBuf plain = CkpNames::Journal(prefix, counter - 1, false);
    const StrBuf packed = CkpNames::Journal(prefix, counter - 1, true);
    if (IsFile(PartName(packed))) return true;
    // A compressed copy whole under its name, and writers appended to
    // the live journal it was not emptied of: that one opens as before.
    if (IsFile(packed) && !IsFile(plain) && CounterMovedAlone(live, counter, deep)) return true;
    if (IsFile(plain) || IsFile(packed)) return FileSize(live) == 0;
    return CounterMovedAlone(live, counter, deep);
}

// How a compressed copy stands to the live journal: the same text, whole;
// whole and the live journal's start, which goes on after it (copied is
// its length); cut short (what it inflates to is the live journal's start,
// then it fails); or another text.
enum class CopyMatch { Same, Start, CutShort, Other };

CopyMatch CompareCopy(const StrPtr &live, const StrPtr &copy, int64_t *copied = nullptr) {
    std::unique_ptr<FileSys> z = FileSys::Create(FST_GZIP);
    z->Set(copy);
    std::unique_ptr<FileSys> l = FileSys::Create(FST_BINARY);
    l->Set(live);
    Error ze, le;
    z->Open(FOM_READ, &ze);
    l->Open(FOM_READ, &le);
    if (copied) *copied = 0;
    CopyMatch match = le.Test() ? CopyMatch::Other : CopyMatch::CutShort;
    std::vector<char> a((size_t)1 << 16), b((size_t)1 << 16);
    while (!ze.Test() && !le.Test()) {
        const int got = z->Read(a.data(), (int)a.size(), &ze);
        if (ze.Test() || got < 0) break;
        int have = 0;
        while (have < got && !le.Test()) {
            const int r = l->Read(b.data() + have, got - have, &le);
            if (r <= 0) break;
            have += r;
        }
        if (le.Test() || have != got || memcmp(a.data(), b.data(), (size_t)got)) {
            match = CopyMatch::Other;
            break;
        }
        if (got == 0) {
            char c;
            const int more = l->Read(&c, 1, &le);
            match = le.Test() ? CopyMatch::Other : more == 0 ? CopyMatch::Same : CopyMatch::Start;
            break;
        }
        if (copied) *copied += got;
    }
    Error ce;
    z->Close(&ce);
    l->Close(&ce);
    return match;
}

// Whether a journal file ends in a whole block.
bool EndsWhole(const StrPtr &path) {
    DbJournalTail tail;
    Error e;
    return DbJournalFindTail(path, tail, &e) && tail.markers && tail.whole == tail.size;
}

// The whole of a small file (a journal's opening).
void ReadSmallFile(const StrPtr &path, StrBuf &text, Error *e) {
    text.Clear();
    const int fd = open(path.Text(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        e->Sys("open", path.Text());
        return;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.Append(buf, (int)n);
    if (n < 0) e->Sys("read", path.Text());
    close(fd);
}

// Renames from over to, through the file layer (and its fault doubles).
void RenameOver(const StrPtr &from, const StrPtr &to, Error *e) {
    std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY);
    f->Set(from);
    std::unique_ptr<FileSys> t = FileSys::Create(FST_BINARY);
    t->Set(to);
    f->Rename(t.get(), e);
}

// Puts the next journal's opening (made whole and durable under opening)
// in place as the live journal, true once it is. The rename refuses to
// replace: note writers, which the rotation's read locks do not hold off,
// may have made the live journal again since it was renamed away, and
// their text is the next journal's. It then follows the opening, copied
// under their lock, and that file takes the live name; a writer waiting
// for the lock finds its file renamed away and appends to the new one.
bool PlaceOpening(const StrPtr &opening, const StrPtr &live, Error *e) {
    for (int tries = 0; tries < 100; tries++) {
        {
            std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY);
            f->Set(opening);
            std::unique_ptr<FileSys> t = FileSys::Create(FST_BINARY);
            t->Set(live);
            if (f->RenameNoReplace(t.get(), e)) return true;
            if (e->Test()) return false;
        }
        const int fd = open(live.Text(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;   // gone again: the rename may go through now
        FileSys::LockFd(fd, LOCKF_EX);
        struct stat ps, fs;
        if (stat(live.Text(), &ps) != 0 || fstat(fd, &fs) != 0 || ps.st_ino != fs.st_ino || ps.st_dev != fs.st_dev) {
            close(fd);
            continue;
        }
        std::unique_ptr<FileSys> to = FileSys::Create(FST_BINARY);
        to->Set(opening);
        to->Open(FOM_APPEND, e);
        std::vector<char> buf((size_t)1 << 16);
        for (off_t at = 0; !e->Test() && at < fs.st_size;) {
            const ssize_t n = pread(fd, buf.data(), std::min(buf.size(), (size_t)(fs.st_size - at)), at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                e->Sys("read", live.Text());
                break;
            }
            to->Write(buf.data(), (int)n, e);
            at += n;
        }
        if (!e->Test()) to->Fsync(e);
        Error ce;
        to->Close(&ce);
        if (!e->Test()) RenameOver(opening, live, e);
        close(fd);
        return !e->Test();
    }
    e->Sys("rename", opening.Text(), EAGAIN);
    return false;
}

// Removes path when it is there, and makes the removal durable.
void RemoveDurably(const StrPtr &path) {
    if (unlink(path.Text()) != 0) return;
    Error se;
    SyncNames(path, &se);
    if (se.Test()) ErrorLog::Process().Report(&se);
}

// Whether the checkpoint history has a "journal" row for rotated journal
// jnum in file (failed ones too, with failedToo). The table is keyed by
// start time first: this reads all of it.
bool HasJournalRow(const StrPtr &file, int jnum, bool failedToo) {
    CkpHistReader rows(nullptr);
    Error re;
    rows.Open(&re);
    DmrCkpHist row;
    while (!re.Test() && rows.Next(row, &re))
        if (row.CKtype == CKH_JOURNAL && row.CKjnum == jnum && row.CKjfile == file && (failedToo || !row.CKfailed))
            return true;
    return false;
}

// The "journal" row of the checkpoint history for rotated journal jnum in
// file, unless the rotation that made it wrote one.
void WriteJournalRow(const StrPtr &file, int jnum, bool compressed) {
    if (HasJournalRow(file, jnum, false)) return;
    DmrCkpHist row;
    row.Begin();
    DbJournalFile named(compressed ? DbJournalFile::Gzip : DbJournalFile::Text);
    named.SetName(file);
    const StrRef mode("j");
    Error none;
    row.SetJournal(&named, jnum, compressed, nullptr, &mode, &none);
    CkpHistWrite(nullptr, row);
}

// Whether journal n is there under prefix's rotated name: plain,
// compressed, or a compressed copy being made.
bool RotatedThere(const StrPtr &prefix, int n) {
    return IsFile(CkpNames::Journal(prefix, n, false)) || IsFile(CkpNames::Journal(prefix, n, true)) ||
           IsFile(PartName(CkpNames::Journal(prefix, n, true)));
}

// The prefix a rotation cut short wrote journal n under. A rotation may
// be given its own prefix (q9d -jj P, admin journal P) and died before its
// history row: the configured one's names hold nothing of n, so the
// prefixes of the journals the history names are looked at too (the
// history is keyed by time first: this reads all of it). prefix when none
// holds n.
StrBuf RotationPrefix(const StrPtr &prefix, int n) {
    if (n < 0 || RotatedThere(prefix, n)) return StrBuf(prefix);
    CkpHistReader rows(nullptr);
    Error re;
    rows.Open(&re);
    DmrCkpHist row;
    StrBuf tried;
    while (!re.Test() && rows.Next(row, &re)) {
        if (row.CKtype != CKH_JOURNAL) continue;
        const StrPtr &file = row.CKjfile;
        const char *jnl = strstr(file.Text(), ".jnl.");
        for (const char *more = jnl; more; more = strstr(more + 1, ".jnl.")) jnl = more;
        if (!jnl || jnl == file.Text()) continue;
        const StrBuf given(StrRef(file.Text(), (int)(jnl - file.Text())));
        if (given == tried || given == prefix) continue;
        tried = given;
        if (RotatedThere(given, n)) return given;
    }
    return StrBuf(prefix);
}

// The rotated journal of a turn that is whole on disk: the live journal
// opens with the counter, and the journal before it is there under its
// rotated name, ending in its closing note (a compressed copy is named
// only once whole). Empty when the files show no such turn.
StrBuf TurnedJournal(const StrPtr &live, const StrPtr &prefix, int counter, bool *compressed) {
    if (counter < 1 || OpeningNumber(live) != counter) return StrBuf();
    const StrBuf plain = CkpNames::Journal(prefix, counter - 1, false);
    const StrBuf packed = CkpNames::Journal(prefix, counter - 1, true);
    *compressed = !IsFile(plain);
    if (!*compressed) return DbJournalLoneTrailerAt(plain) >= 0 ? plain : StrBuf();
    return IsFile(packed) && !IsFile(PartName(packed)) ? packed : StrBuf();
}

// A turn whole on disk whose rotation died before it wrote its history
// row: nothing else is left of it to finish.
bool TurnLacksRow(const StrPtr &live, const StrPtr &prefix, int counter) {
    bool compressed = false;
    const StrBuf turned = TurnedJournal(live, prefix, counter, &compressed);
    return turned.Length() && !HasJournalRow(turned, counter - 1, true);
}

struct Engine {
    const StrPtr *journal;
    ServerSettings *settings;
    const StrPtr &mode;
    const Options *opts;
    const StrPtr &root;
    int argc;
    const StrPtr *argv;
    int coordinated;
    int quiet;
    RhTrigger *triggers;
    Dm &dm;
    DbLockSet &ls;
    JournalRecordFilter &filter;
    bool gz = false;      // -z: every file compressed
    bool gzCkp = false;   // -Z (or -z): the checkpoint compressed
    bool newDb = false;
    int rotated = 0;
    // The files a checkpoint or rotation makes, once named; whether its
    // checkpoint, and its rotation, stand.
    StrBuf ckpFile{}, rotatedFile{};
    bool filesNamed = false, ckpKept = false, rotationKept = false;
    int counterStuck = 0;   // the counter a failed roll-back left, when one did
    // The counter's move is durable in the live journal (a replica may
    // have replayed it); a failure that did not turn over kept it.
    bool moveServable = false;
    int moveKept = 0;
    // The next journal's opening is made (under OpeningName) before the
    // counter moves, and named it until the turn.
    bool marked = false;

    int CheckpointAndRotate(Error *e);
    // What a rotation cut short by its process's death left of itself is
    // finished (below). moves: the counter moved with that rotation (it
    // was not a replica's); packedIntent: it was a compressed one.
    bool RecoverRotation(const StrPtr &prefix, bool moves, bool *packedIntent, Error *e);
    bool adopt = false;    // the live journal turns over as the counter's number
    bool locked = false;   // every table locked already
    void OpenNewJournal(bool opened, Error *e);
    int CheckpointAndRotateSteps(Error *e);
    // What of a failed checkpoint or rotation stands, told with its cause.
    void TellWhatStands(Error *e);
    void WriteOpening(DbJournal *to, Error *e, int number = -1);
    bool PrepareOpening(const StrBuf &name, Error *e, int number = -1);
    int Dump(Error *e);
    int Replay(Error *e);
    int Verify(Error *e);
    int VerifyFile(const StrPtr &file, Error *e);
    bool InSequence(const StrPtr &file, int type, Error *e);
    void RollBackCounter(int n, Error *e);
    void UndoMove(int n, Error *e);
    DbTable *Counters() { return ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE); }
};

void Engine::RollBackCounter(int n, Error *e) {
    Error re;
    if (!dm.Env()->StoredError().Test()) {
        dm.SetCounterInt(StrRef("journal"), n, 1, 0, &re);
        if (!re.Test()) Counters()->Flush(&re);
        if (!re.Test()) Counters()->Harden(&re);
    } else {
        // A failed journal write stopped this environment for good (no
        // text of it may follow): the counter goes back through one of its
        // own, and only from the number this call moved it to.
        ls.Release(TBL_COUNTERS);
        Dm fresh(GetTableList(), nullptr, nullptr, nullptr);
        if (journal) fresh.OpenJournal(journal->Text(), &re);
        DbLockSet back(fresh.Env());
        DbTable *t = back.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
        if (!re.Test() && back.Lock(&re)) {
            StrBuf moved(StrNum(n + 1));
            fresh.SetCounter(StrRef("journal"), StrNum(n), &moved, 1, 1, 0, &re);
            if (re.CheckId(MsgDm::NewValueNotSet)) {
                re.Clear();   // another process moved it since: not ours
            } else if (!re.Test()) {
                t->Flush(&re);
                if (!re.Test()) t->Harden(&re);
            }
        }
    }
    if (re.Test()) {
        ErrorLog::Process().Report(&re);
        if (!e->Test()) *e = re;
        counterStuck = n + 1;
    }
}

// A rotation that failed before it turned over, having moved the counter
// to n: the move goes back when no replica can have read it. A replica's
// replay never lowers the counter, so one that took the move would stay
// at n while this server went back to n - 1. Kept, the live journal is
// left as a rotation cut short between the move and its note, and turned
// over as n - 1 by the next rotation, the next journal request or the
// next start (RecoverRotation): the next journal's opening, made before
// the move and left in place, tells them so also of a live journal with
// no opening of its own (a server's first, a restored one's).
void Engine::UndoMove(int n, Error *e) {
    if (moveServable && (marked || OpeningNumber(*journal) == n - 1)) moveKept = n;
    else RollBackCounter(n - 1, e);
}

// The new journal's first records: its header note and the journal
// counter's row as the table holds it (or as number, when given).
void Engine::WriteOpening(DbJournal *to, Error *e, int number) {
    DbJournalNote header;
    header.type = 2;
    header.n[0] = JournalNoteFlags(&dm, e);
    header.s[0].Set(root);
    header.s[1].Set(*journal);
    if (!e->Test()) to->WriteNote(header, e);
    DbTable *counters = Counters();
    DmrCounter row;
    row.COname.Set("journal");
    if (!e->Test() && !counters->Get(&row, e)) row.COvalue.Set("0");
    row.COname.Set("journal");
    if (number >= 0) row.COvalue.Set(StrNum(number));
    if (!e->Test()) to->WriteRecord(counters->Name(), *counters->Layout(), JNL_VV, &row, e);
}

// The opening written whole and durable under name; false (with why, and
// nothing left) when it cannot be.
bool Engine::PrepareOpening(const StrBuf &name, Error *e, int number) {
    DbJournalFile opening(DbJournalFile::Text);
    opening.SetName(name);
    opening.Open(1, e);
    if (!e->Test()) WriteOpening(&opening, e, number);
    if (!e->Test()) opening.Flush(e);
    if (!e->Test()) opening.Sync(e);
    Error ce;
    opening.Close(&ce);
    if (!e->Test() && ce.Test()) *e = ce;
    if (e->Test()) unlink(name.Text());
    return !e->Test();
}

// The new journal's opening (unless a renamed file put it in place) and
// its checksum notes, durable with the journal's name.
void Engine::OpenNewJournal(bool opened, Error *e) {
    if (!opened) WriteOpening(dm.Journal(), e);
    // Replicas compare these with their own tables as they replay the
    // new journal's start.
    if (!e->Test()) dm.NoteTableChecksums(nullptr, nullptr, -1, e);
    if (!e->Test()) dm.JournalFlush(e);
    // The new journal is durable with its opening, and known to its
    // shared sync state from its start, before the rotation is told done.
    if (!e->Test()) SyncLive(*journal, e);
    if (!e->Test() && !opened) SyncNames(*journal, e);
}

// A rotation cut short by its process's death is finished, so that each
// journal's text is in one file: what it made whole under its rotated
// name is kept (a reader may have taken the turn there) and the live
// journal emptied or put in place; a live journal that did not turn over
// is turned over as the number the counter was moved to (true: the caller
// does, taking the counter as it is). Runs under db.counters, which a
// rotation holds from its counter's move to its end.
bool Engine::RecoverRotation(const StrPtr &given, bool moves, bool *packedIntent, Error *e) {
    const StrPtr &live = *journal;
    const StrBuf opening = OpeningName(live);
    const int counter = dm.GetCounterInt(StrRef("journal"), 0, e);
    if (e->Test()) return false;
    const StrBuf prefix = RotationPrefix(given, counter - 1);
    const StrBuf plain = CkpNames::Journal(prefix, counter - 1, false);
    const StrBuf packed = CkpNames::Journal(prefix, counter - 1, true);
    if (packedIntent) *packedIntent = IsFile(PartName(packed)) || IsFile(packed);
    const bool liveThere = IsFile(live);
    const int64_t trailerAt = liveThere ? DbJournalLoneTrailerAt(live) : -1;
    StrBuf made;
    bool turn = false;
    if (counter < 1) {
        // No rotation moved the counter: a note can only be stray.
    } else if (!liveThere) {
        // A plain rotation renamed the journal but not its successor's
        // opening into place.
        if (IsFile(plain) && DbJournalLoneTrailerAt(plain) >= 0) {
            made = plain;
            bool opened = false;
            if (IsFile(opening) && EndsWhole(opening)) {
                Error re;
                opened = PlaceOpening(opening, live, &re);
            }
            // Both renames durable, as the rotation would have made them.
            SyncNames(plain, e);
            if (!e->Test() && opened) SyncNames(live, e);
            if (!e->Test()) OpenNewJournal(opened, e);
        }
    } else if (trailerAt >= 0) {
        const bool copied = IsFile(packed) && !IsFile(plain);
        const CopyMatch match = copied ? CompareCopy(live, packed) : CopyMatch::Other;
        if (match == CopyMatch::Same) {
            // The copy is whole under its name: a reader may have read it
            // through to the next journal, which the live journal is now.
            made = packed;
            DbJournalCutBack(live, 0, FileSize(live), e);
            if (!e->Test()) OpenNewJournal(false, e);
        } else if (!IsFile(plain) && (!copied || match == CopyMatch::CutShort)) {
            // A copy cut short under the final name (as a rotation once
            // wrote it) is no reader's: one that is not whole is never
            // served.
            if (copied) RemoveDurably(packed);
            turn = true;
        }
    } else if (int64_t copied = 0;
               moves && IsFile(packed) && !IsFile(plain) && CounterMovedAlone(live, counter, true) &&
               CompareCopy(live, packed, &copied) == CopyMatch::Start && DbJournalLoneTrailerAt(live, copied) >= 0) {
        // The copy is whole under its name, through its closing note, and
        // writers appended to the live journal after it: a reader may have
        // read the copy, so what follows it is the next journal's, and its
        // opening takes the copy's place.
        made = packed;
        StrBuf head;
        if (PrepareOpening(opening, e)) ReadSmallFile(opening, head, e);
        if (!e->Test()) DbJournalReplaceStart(live, copied, head, e);
        if (!e->Test()) OpenNewJournal(true, e);
    } else if (moves && !IsFile(plain) && !IsFile(packed) && CounterMovedAlone(live, counter, true)) {
        // Cut short between the counter's move and its closing note.
        turn = true;
    } else if (FileSize(live) == 0 && (IsFile(plain) || IsFile(packed))) {
        // A compressed rotation emptied the live journal, and did not open
        // the next; or a plain one renamed it away, and the start's open
        // made it again empty. The rotated name is made durable too: in a
        // directory of its own, the live journal's sync does not.
        made = IsFile(packed) ? packed : plain;
        SyncNames(made, e);
        if (!e->Test()) OpenNewJournal(false, e);
    } else if (IsFile(opening) && IsFile(plain) && !IsFile(packed) && OpeningNumber(live) < 0 &&
               DbJournalLoneTrailerAt(plain) >= 0) {
        // A plain rotation renamed the journal, and writers made it again
        // before its opening was renamed into place: it is the next
        // journal. While the opening names the counter no journal request
        // serves the live file, so no reader holds a position in their
        // text, and the opening goes in front of it as the rotation would
        // have put it. The opening is cut back to its own records first:
        // a rotation or a mend that died inside the copy, or a power cut
        // that took the rename, left their text after it. Both names, the
        // rotated one and the live one, are made durable, as the rotation
        // would have made them. Until the opening is in place nothing goes
        // after their text and the opening stays: a placement that fails
        // fails the start or the request, and the next try starts from
        // here again. An opening that does not name the counter (damaged)
        // is made again.
        made = plain;
        int64_t own = -1;
        if (OpeningNumber(opening, &own) != counter) {
            // Made beside it, then over it: a failure leaves the damaged
            // one, which tells the next try this journal is still to open.
            const StrBuf fresh = PartName(opening);
            if (PrepareOpening(fresh, e)) RenameOver(fresh, opening, e);
        } else if (truncate(opening.Text(), (off_t)own) != 0) e->Sys("truncate", opening.Text());
        if (!e->Test()) PlaceOpening(opening, live, e);
        if (!e->Test()) SyncNames(plain, e);
        if (!e->Test()) SyncNames(live, e);
        if (!e->Test()) OpenNewJournal(true, e);
    }
    if (e->Test()) return false;
    Error report;
    bool takeOver = false;
    if (turn) {
        // The counter moved for a turn that did not come: the journal is
        // turned over as that number (a replica that replayed the move
        // keeps it; a counter put back would not be) unless a failed
        // rotation put the counter back and only its note was left.
        takeOver = moves && OpeningNumber(live) != counter;
        // Its note, and any writers appended after (then it lies inside).
        Error cut;
        DbJournalCutInnerTrailers(live, &cut, e);
        if (!e->Test() && trailerAt >= 0) DbJournalCutStrayTrailer(live, &cut, e);
        if (!takeOver) report = cut;
        if (e->Test()) return false;
        // A checkpoint of the rotation cut short is not whole or no longer
        // the start of its journal: it goes, as when a rotation fails.
        const int number = moves && !takeOver ? counter + 1 : counter;
        const StrBuf base = CkpNames::Checkpoint(prefix, number, false);
        for (const StrBuf &f : {base, CkpNames::Checkpoint(prefix, number, true), CkpNames::DigestFile(base)})
            RemoveDurably(f);
    } else if (made.Length()) {
        report.Set(MsgJournalTail::RotationFinished) << live << made;
        WriteJournalRow(made, counter - 1, made == packed);
    } else if (trailerAt >= 0) {
        DbJournalCutStrayTrailer(live, &report, e);
    } else if (TurnLacksRow(live, prefix, counter)) {
        bool compressed = false;
        const StrBuf turned = TurnedJournal(live, prefix, counter, &compressed);
        WriteJournalRow(turned, counter - 1, compressed);
    }
    if (e->Test()) return false;
    // What the rotation made and did not use.
    if (counter >= 1) RemoveDurably(PartName(packed));
    RemoveDurably(opening);
    if (report.GetSeverity() > E_EMPTY) ErrorLog::Process().Report(&report);
    return takeOver;
}

int Engine::CheckpointAndRotate(Error *e) {
    int result = CheckpointAndRotateSteps(e);
    if (e->Test()) TellWhatStands(e);
    return result;
}

void Engine::TellWhatStands(Error *e) {
    if (!filesNamed) return;
    if (counterStuck) e->Set(MsgJnl::CounterNotBack) << counterStuck;
    const bool checkpoint = mode.Text()[0] == 'c';
    const bool rotating = journal && dm.Journal();
    if (rotationKept && checkpoint) e->Set(MsgJnl::CheckpointMade) << ckpFile << rotatedFile;
    else if (rotationKept) e->Set(MsgJnl::RotationMade) << *journal << rotatedFile;
    else if (moveKept) {
        if (checkpoint) e->Set(MsgJnl::CheckpointOnlyNotMade) << ckpFile;
        if (rotating) e->Set(MsgJnl::CounterKept) << StrNum(moveKept) << *journal << StrNum(moveKept - 1);
    } else if (ckpKept) e->Set(MsgJnl::CheckpointOnlyMade) << ckpFile;
    else if (checkpoint && rotating) e->Set(MsgJnl::CheckpointNotMade) << ckpFile << *journal;
    else if (checkpoint) e->Set(MsgJnl::CheckpointOnlyNotMade) << ckpFile;
    else if (rotating) e->Set(MsgJnl::RotationNotMade) << *journal;
}

int Engine::CheckpointAndRotateSteps(Error *e) {
    bool checkpoint = mode.Text()[0] == 'c';
    DmrCkpHist hist;
    hist.Begin();
    if (!locked) ls.LockAll(DbLockSet::READ, e);
    // Tables whose commits the live journal alone makes durable are synced
    // before it is rotated.
    if (!e->Test()) dm.Env()->HardenTables(e);
    if (e->Test()) return 1;
    StrBuf prefix;
    if (argc > 0) prefix.Set(argv[0]);
    else if (settings) prefix.Set(settings->Text(ST_JOURNAL_PREFIX));
    // An earlier rotation cut short is finished before this one looks at
    // the counter and writes its own text; one that did not turn over
    // makes this one take the counter as it is, as a coordinated one does.
    bool adopting = adopt;
    if (!adopting && journal && dm.Journal()) {
        adopting = RecoverRotation(prefix, !coordinated, nullptr, e);
        if (e->Test()) return 1;
    }

    // The journal number: a coordinated call takes the counter as it is.
    StrRef counter("journal");
    int n = dm.GetCounterInt(counter, 0, e);
    if (e->Test()) return 1;
    if (!coordinated && !adopting) n++;
    StrBuf rotatedName = CkpNames::Journal(prefix, n - 1, gz);
    StrBuf digestBase = CkpNames::Checkpoint(prefix, n, false);
    StrBuf ckpName = CkpNames::Checkpoint(prefix, n, gzCkp);
    StrRef modeWord(mode.Text(), 1);
    ckpFile = ckpName;
    rotatedFile = rotatedName;
    filesNamed = true;

    // A counter that went back (a restore, a lost bump) must not cost the
    // files of the earlier numbers. Looked at before the counter moves: a
    // move a replica may have taken is not undone (UndoMove).
    const StrBuf digestName = CkpNames::DigestFile(digestBase);
    std::vector<StrBuf> kept;
    if (checkpoint) kept = {ckpName, CkpNames::Checkpoint(prefix, n, !gzCkp), digestName};
    if (journal && dm.Journal()) {
        kept.push_back(rotatedName);
        kept.push_back(CkpNames::Journal(prefix, n - 1, !gz));
    }
    for (const StrBuf &f : kept) {
        if (!IsFile(f)) continue;
        e->Set(MsgJnl::FileExists) << f;
        return 1;
    }

    // The next journal's opening is made, durable, before the counter
    // moves: while it is there and names the counter, a rotation to that
    // number is under way or was cut short, which a live journal without
    // an opening of its own cannot tell (its move reads as a counter set
    // by hand). It goes once the turn is made, or with a move put back.
    const StrBuf openingName = journal ? OpeningName(*journal) : StrBuf();
    auto dropOpening = [&] {
        if (marked && !moveKept) RemoveDurably(openingName);
    };
    if (journal && dm.Journal()) {
        marked = PrepareOpening(openingName, e, n);
        // Its name too is durable before the move: a power cut after the
        // move would otherwise take the file that tells it a rotation's.
        if (marked) SyncNames(openingName, e);
        if (e->Test()) {
            dropOpening();
            return 1;
        }
    }

    // The bump is made durable in the table itself: its journal record
    // goes with the journal being rotated away. Under the counter's write
    // lock, it moves the counter to n.
    bool bumped = false;
    if (!coordinated && !adopting) {
        dm.NextCounter(counter, 0, e);
        bumped = !e->Test();
        // The move's record is durable in the live journal before the move
        // is: a rotation cut short after the move is known by it.
        if (!e->Test() && dm.Journal()) dm.JournalFlush(e);
        if (!e->Test() && dm.Journal()) dm.Journal()->SyncAll(e);
        // From here a replica may have replayed the move.
        moveServable = bumped && !e->Test() && journal && dm.Journal();
        if (!e->Test()) Counters()->Flush(e);
        if (!e->Test()) Counters()->Harden(e);
        if (e->Test() && bumped) UndoMove(n, e);
        if (e->Test()) {
            dropOpening();
            return 1;
        }
    }

    if (checkpoint) {
        Print(quiet, "Checkpointing to %s...\n", ckpName);
        if (settings && settings->HasService(ServerSettings::SVC_JOURNALCOPY)) ls.Release(TBL_MONITOR);
        DbJournalFile out((int)(gzCkp ? DbJournalFile::Gzip : DbJournalFile::Text) | FST_M_SYNC);
        CkpDigest digest;
        out.SetName(ckpName);
        out.SetDigest(&digest);
        if (!out.NoWrite()) out.Open(1, e);
        DbJournalNote head;
        head.type = 0;
        head.n[0] = JournalNoteFlags(&dm, e);
        head.s[0].Set(root);
        if (journal) head.s[1].Set(*journal);
        if (!e->Test()) out.WriteNote(head, e);
        dm.Env()->Checkpoint(&out, 0, e);
        DbJournalNote tail;
        tail.type = 1;
        if (!e->Test()) out.WriteNote(tail, e);
        if (!e->Test()) out.Flush(e);
        Error ce;
        out.Close(&ce);
        if (!e->Test() && ce.Test()) *e = ce;
        StrBuf hex;
        digest.Final(hex);
        hist.SetCheckpoint(&out, n, gzCkp, hex, opts, &modeWord, e);
        CkpHistWrite(nullptr, hist);
        if (e->Test()) {
            // Nothing of a failed checkpoint is kept: not its file, not
            // its journal number.
            unlink(ckpName.Text());
            if (bumped) UndoMove(n, e);
            dropOpening();
            return 1;
        }
        WriteDigestFile(hex, digestBase, ckpName, quiet);
        // The checkpoint and its digest file are in their directory before
        // the journal they replace goes.
        SyncNames(ckpName, e);
        if (e->Test()) {
            unlink(ckpName.Text());
            unlink(digestName.Text());
            if (bumped) UndoMove(n, e);
            dropOpening();
            return 1;
        }
        ckpKept = true;
        if (triggers) triggers->SetVar("checkpoint", ckpName);
    }

    if (journal && dm.Journal()) {
        int64_t before = FileSize(*journal);
        DbJournalNote trailer;
        trailer.type = 3;
        dm.Journal()->WriteNote(trailer, e);
        if (!e->Test()) dm.JournalFlush(e);
        int64_t withTrailer = FileSize(*journal);
        // The text and its closing note are durable before the file goes
        // under its rotated name: a replica inside it after a power loss
        // would otherwise find it ended without its note, for good.
        if (!e->Test()) dm.Journal()->SyncAll(e);
        // A renamed journal's successor opens with the opening made above
        // (a disk too full for it failed the rotation with nothing kept).
        bool opened = false, remade = false;
        Print(quiet, "Rotating %s to %s...\n", *journal, &rotatedName);
        bool turned = false;   // the live journal is the rotated one now
        if (!e->Test()) {
            std::unique_ptr<FileSys> live = FileSys::Create(FST_ATEXT);
            live->Set(*journal);
            if (!gz) {
                std::unique_ptr<FileSys> to = FileSys::Create(FST_ATEXT);
                to->Set(rotatedName);
                // Under the journal's lock, so that no writer appends
                // between; writers then continue in a new file, the one
                // with the opening once it is in place.
                int fd = open(journal->Text(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) FileSys::LockFd(fd, LOCKF_EX);
                live->Rename(to.get(), e);
                turned = !e->Test();
                if (turned) {
                    Error re;
                    opened = PlaceOpening(openingName, *journal, &re);
                    // Else the first write makes the file, as it does
                    // after a rename (the opening below); a file writers
                    // made keeps their text first, with no opening.
                    if (!opened) remade = IsFile(*journal) && FileSize(*journal) > 0;
                    if (re.Test()) ErrorLog::Process().Report(&re);
                }
                if (fd >= 0) close(fd);
            } else {
                // The copy is durable, name and data, before the
                // journal is emptied; under the journal's lock, so that no
                // writer appends between the copy and the cut.
                // It is made under another name and renamed once whole,
                // so that a copy cut short never has the rotated name.
                const StrBuf partName = PartName(rotatedName);
                std::unique_ptr<FileSys> to = FileSys::Create(FST_GZIP | FST_M_SYNC);
                to->Set(partName);
                int fd = open(journal->Text(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) FileSys::LockFd(fd, LOCKF_EX);
                FileSys::Copy(live.get(), to.get(), FPM_RW, e);
                bool named = false;
                if (!e->Test()) {
                    RenameOver(partName, rotatedName, e);
                    named = !e->Test();
                }
                if (!e->Test()) SyncNames(rotatedName, e);
                if (!e->Test()) live->Truncate(e);
                turned = !e->Test();
                if (turned) DbJournalSync::NoteCut(*journal, 0);
                // A copy of a rotation that did not turn goes while the
                // lock still holds off the readers waiting for it: one let
                // in first would read the whole copy, its closing note
                // and the move to a journal that never comes. Its name's
                // removal is durable too, or a power loss would bring it
                // back to refuse every later rotation.
                if (!turned) RemoveDurably(named ? rotatedName : partName);
                if (fd >= 0) close(fd);
            }
            rotationKept = turned;
            if (!e->Test() && !gz) {
                SyncNames(rotatedName, e);
                if (!e->Test() && !SameDirectory(rotatedName, *journal)) SyncNames(*journal, e);
            }
        }
        {
            DbJournalFile named(gz ? DbJournalFile::Gzip : DbJournalFile::Text);
            named.SetName(rotatedName);
            hist.SetJournal(&named, n - 1, gz, opts, &modeWord, e);
            CkpHistWrite(nullptr, hist);
        }
        // A failure once the journal turned over keeps the rotation, its
        // counter and its checkpoint: undone, the next rotation would find
        // this one's file.
        if (e->Test() && turned) {
            dropOpening();
            return 1;
        }
        if (e->Test()) {
            // The live journal keeps its content without the trailer.
            // Only while nothing was appended after the trailer. A
            // compressed copy is gone already (under the journal's lock):
            // a replica's reader takes the copy's name with the trailer
            // gone for a rotation that turned.
            if (before >= 0 && withTrailer > before) {
                Error te;
                DbJournalCutBack(*journal, before, withTrailer, &te);
                if (te.Test()) ErrorLog::Process().Report(&te);
            }
            if (checkpoint) {
                // Its journal number goes back, so the checkpoint goes too.
                unlink(ckpName.Text());
                unlink(CkpNames::DigestFile(digestBase).Text());
                ckpKept = false;
            }
            if (bumped) UndoMove(n, e);
            dropOpening();
            return 1;
        }
        OpenNewJournal(opened || remade, e);
        // Only now, a compressed rotation's (its live journal opens as
        // the next one).
        dropOpening();
        if (e->Test()) return 1;
        rotated = 1;
        if (adopting) {
            Error report;
            report.Set(MsgJournalTail::RotationFinished) << *journal << rotatedName;
            ErrorLog::Process().Report(&report);
        }
    }
    if (checkpoint && !coordinated) {
        SetLastCheckpointAction(&dm, "completed", e);
        // Its journal text now, not at the last unlock, where a failure
        // would be told to no one.
        if (!e->Test()) dm.JournalFlush(e);
    }
    if (triggers) {
        triggers->SetVar("journal", rotatedName);
        if (!e->Test()) triggers->RunType(TriggerRotateLock, e);
    }
    int result = 0;
    if (const StrPtr *cmd = opts ? opts->GetValue('c') : nullptr) {
        if (!e->Test()) result = ChildCommand::RunShell(*cmd, e);
    }
    return e->Test() ? 1 : result;
}

int Engine::Dump(Error *e) {
    if (argc < 1) {
        e->Set(MsgJnl::NoDumpFile);
        return 1;
    }
    if (argv[0].StartsWith("db.", 3)) {
        Error te;
        if (dm.Env()->TableIndex(argv[0], &te) >= 0) {
            e->Set(MsgJnl::DumpIsTable) << argv[0];
            return 1;
        }
    }
    // Options come before the file: one after it, or a word past the
    // table, would otherwise be taken for a table and dump nothing.
    if (argc > 2 || (argc == 2 && argv[1].StartsWith("-", 1))) {
        e->Set(MsgServer::Usage);
        return 1;
    }
    if (argc > 1 && dm.Env()->CurrentTableIndex(argv[1], e) < 0) return 1;
    DmrCkpHist hist;
    hist.Begin();
    StrBufDict inc, exc;
    StrDict *incOut = nullptr, *excOut = nullptr;
    int flags = 0;
    ParseTableLists(&dm, opts, argc, argv, &inc, &exc, &incOut, &excOut, &flags, e);
    if (e->Test()) return 1;
    ls.LockAll(DbLockSet::READ, e);
    if (e->Test()) return 1;
    DbJournalFilteredFile out(gz ? DbJournalFile::Gzip : DbJournalFile::Text, &filter);
    StrBuf name(argv[0]);
    bool toStdout = name == "-";
    if (gz && !toStdout && !name.EndsWith(".gz", 3)) name << ".gz";
    out.SetName(name);
    CkpDigest digest;
    if (!toStdout) out.SetDigest(&digest);
    // The progress line must not mix with a dump on standard output.
    Print(quiet, "Dumping to %s...\n", name);
    if (!out.NoWrite()) out.Open(1, e);
    if (e->Test()) return 1;
    const StrPtr *p = opts ? opts->GetValue('p') : nullptr;
    int level = p ? p->Atoi() : 0;
    bool notes = !p || level >= 30;
    bool sequential = mode.Length() > 1 && mode.Text()[1] == 's';
    if (sequential) flags |= DbEnv::CF_SEQUENTIAL;
    if (notes) {
        DbJournalNote head;
        head.type = 2;
        head.n[0] = JournalNoteFlags(&dm, e);
        head.n[1] = sequential ? 2 : 1;
        head.s[0].Set(root);
        head.s[1].Set(name);
        if (level) {
            head.level.Set(StrNum(level));
            head.s[2].Set("44");
        }
        if (!e->Test()) out.WriteNote(head, e);
    }
    if (level) out.SetLevel(level);
    dm.Env()->Checkpoint(&out, flags, e, level, incOut, excOut);
    if (notes && !e->Test()) {
        DbJournalNote tail;
        tail.type = 3;
        out.WriteNote(tail, e);
    }
    if (!e->Test()) out.Flush(e);
    Error ce;
    out.Close(&ce);
    if (!e->Test() && ce.Test()) *e = ce;
    if (!toStdout) {
        StrBuf hex;
        digest.Final(hex);
        hist.SetDump(&out, hex, opts, argc > 1 ? &argv[1] : nullptr, e);
        CkpHistWrite(nullptr, hist);
        if (!e->Test()) WriteDigestFile(hex, StrRef(argv[0]), name, quiet);
    }
    return e->Test() ? 1 : 0;
}

// A journal that starts with the journal counter's row (a rotated
// journal's "vv") belongs after the database only when that row matches.
bool Engine::InSequence(const StrPtr &file, int type, Error *e) {
    DbJournalFile in(type);
    in.SetName(file);
    Error oe;
    in.Open(0, &oe);
    if (oe.Test()) return true;   // the replay reports it
    in.BeginRead();
    int op;
    Error re;
    for (int records = 0; records < 64 && in.ReadOp(op, &re); records++) {
        if (op == JNL_NX) {
            DbJournalNote note;
            if (!in.ReadNote(note, &re) || !in.EndRead(&re)) break;
            continue;
        }
        if (op == JNL_MX || op == JNL_EX) {
            DbJournalMarker m;
            if (!in.ReadMarker(m, &re) || !in.EndRead(&re)) break;
            continue;
        }
        if (op != JNL_VV) break;
        int version;
        StrBuf table;
        if (!in.ReadTable(version, table, &re)) break;
        if (table != "db.counters") break;
        const DbSchema *v = DbSchema::FindVersion(GetSchemas().counter, version);
        if (!v) break;
        DmrCounter row;
        if (!in.ReadFields(*v, &row, &re) || !in.EndRead(&re)) break;
        StrBuf have;
        dm.GetCounter(row.COname, have, 0, e);
        if (e->Test()) return true;
        if (have.IsEmpty()) have.Set("0");
        return have == row.COvalue;
    }
    return true;
}

// The digest that arg's digest file (arg + ".md5", or the name without
// ".gz" + ".md5") gives; false without a readable one.
bool ExpectedDigest(const StrPtr &arg, StrBuf &expected, bool verbose) {
    bool check = false;
    StrBuf md5(arg);
    md5 << ".md5";
    std::unique_ptr<FileSys> f = FileSys::Create(FST_TEXT);
    f->Set(md5);
    Error oe;
    f->Open(FOM_READ, &oe);
    if (oe.Test() && arg.EndsWith(".gz", 3)) {
        md5.Set(arg.Text(), arg.Length() - 3);
        md5 << ".md5";
        f->Set(md5);
        oe.Clear();
        f->Open(FOM_READ, &oe);
    }
    StrBuf line;
    if (!oe.Test() && f->ReadLine(&line, &oe) != 0 && !oe.Test()) {
        const char *eq = strstr(line.Text(), "= ");
        if (line.StartsWith("MD5 (", 5) && eq) {
            expected.Set(eq + 2);
            // A digest file written with CR LF line ends.
            while (expected.Length() && (expected.End()[-1] == '\r' || expected.End()[-1] == ' '))
                expected.SetLength(expected.Length() - 1);
            check = true;
        } else if (verbose) {
            ErrorLog::Console("%s: parse failure on %s\n", md5.Text(), line.Text());
        }
    } else if (verbose) {
        ErrorLog::Console("Unable to open/read %s\n", md5.Text());
    }
    Error ce;
    f->Close(&ce);
    return check;
}

// A checkpoint (its first record the header note) is replayed only whole:
// its rows are applied as they are read, so one a killed -jc cut short
// would leave the target half restored. The check reads the file once
// before the replay does. A file whose digest file says it is not what
// was written (a flipped byte would replay as a wrong row) is refused too.
void RefuseCutOrAltered(const StrPtr &file, bool gz, Error *e) {
    StrBuf expected;
    bool check = ExpectedDigest(file, expected, false);
    std::unique_ptr<FileSys> f = FileSys::Create(gz ? FST_GZIP : FST_TEXT);
    f->Set(file);
    Error re;
    f->Open(FOM_READ, &re);
    if (re.Test()) return;   // the replay reports it
    JournalTxTracker tracker;
    MD5 asRead, crlf;
    int lines = 0;
    bool first = true, trailer = false, checkpoint = false;
    StrBuf line;
    int got;
    while ((got = f->ReadLine(&line, &re)) != 0 && !re.Test()) {
        bool whole = got == 1;
        if (whole) {
            lines++;
            line.Extend('\n');
        }
        if (check) {
            asRead.Update(line.Text(), line.Length());
            crlf.Update(line.Text(), line.Length() - (whole ? 1 : 0));
            if (whole) crlf.Update("\r\n", 2);
        }
        if (tracker.AtRecordStart()) {
            bool note = line.StartsWith("@nx@ ", 5);
            int type = note ? atoi(line.Text() + 5) : -1;
            if (first) checkpoint = type == 0;
            if (first && !checkpoint && !check) break;   // nothing more to look at
            first = false;
            if (type == 1) trailer = true;
        }
        const char *end;
        tracker.Scan(line.Text(), line.Length(), &end);
    }
    Error ce;
    f->Close(&ce);
    if (re.Test()) return;
    if (check) {
        StrBuf a, c;
        asRead.Final(a);
        crlf.Final(c);
        if (a.SCompare(expected) && c.SCompare(expected)) {
            e->Set(MsgJnl::DigestMismatch) << file << expected << a;
            return;
        }
    }
    if (checkpoint && !trailer) e->Set(MsgReplay::CheckpointCut) << file << (int64_t)lines;
}

int Engine::Replay(Error *e) {
    StrBufDict inc, exc;
    StrDict *incOut = nullptr, *excOut = nullptr;
    int unused = 0;
    ParseTableLists(&dm, opts, 0, nullptr, &inc, &exc, &incOut, &excOut, &unused, e);
    if (e->Test()) return 1;
    if (opts && opts->GetValue('s') && journal) dm.OpenJournal(journal->Text(), e);
    if (e->Test()) return 1;
    if (argc < 1) {
        e->Set(MsgJnl::NoFiles);
        return 1;
    }
    // -m: replayed as a replica keeps its tables, archive copies and
    // archive deletions.
    std::unique_ptr<DmServices> services;
    if (opts && opts->GetValue('m')) {
        services = std::make_unique<DmServices>(&dm, settings, e);
        if (e->Test()) return 1;
    }
    char variant = mode.Length() > 1 ? mode.Text()[1] : 0;
    const StrPtr *b = opts ? opts->GetValue('b') : nullptr;
    int batch = b && b->Atoi() > 0 ? b->Atoi() : 5000;
    int outOfSequence = 0;
    // One operation: every file's row has the same start and pid.
    DmrCkpHist hist;
    hist.Begin();
    for (int i = 0; i < argc && !e->Test(); i++) {
        int flags = (opts && opts->GetValue('f')) ? DbEnv::RF_FORCE : 0;
        if (newDb) flags |= DbEnv::RF_NEWDB;
        flags |= variant == 0     ? 0x22
                 : variant == 'c' ? DbEnv::RF_TRANSACTIONS
                 : variant == 'F' ? DbEnv::RF_UPFRONT
                                  : 0x22;
        int type = gz ? DbJournalFile::Gzip : DbJournalFile::Text;
        DbJournalFile in(type);
        in.SetName(argv[i]);
        if (variant == 'c') in.SetLineReading(true);
        else in.SetReadSize(Tunables::Get(TN_DBJOURNAL_WORDSIZE));
        Print(quiet, "Recovering from %s...\n", argv[i]);
        in.Open(0, e);
        if (!e->Test()) RefuseCutOrAltered(argv[i], gz, e);
        if (!e->Test() && dm.Journal()) {
            DbJournalNote note;
            note.type = 11;
            note.n[0] = flags;
            note.s[0].Set(argv[i]);
            dm.Journal()->WriteNote(note, e);
        }
        int64_t ckpBefore = dm.Env()->CheckpointTime();
        if (!e->Test() && !InSequence(argv[i], type, e) && !e->Test()) {
            e->Set(MsgJnl::FileOutOfSequence) << argv[i];
        } else if (!e->Test()) {
            // Replaying under a running server (its commands peek): the
            // clients and labels a batch rewrites are held under their
            // entity locks meanwhile.
            bool entities = variant == 'c' && Tunables::Get(TN_DB_PEEKING) > 0;
            std::unique_ptr<ServerLocks> locks;
            if (entities && settings) locks = std::make_unique<ServerLocks>(*settings);
            EntityNames names;
            LabelEntityHook labels(&names, locks.get());
            HaveEntityHook haves(&names, locks.get());
            WorkingEntityHook workings(&names, locks.get());
            ResolveEntityHook resolves(&names, locks.get());
            const std::pair<int, DbJnlHook *> hooks[] = {
                {TBL_LABEL, &labels}, {TBL_HAVE, &haves}, {TBL_WORKING, &workings}, {TBL_RESOLVE, &resolves}};
            if (entities)
                for (const auto &h : hooks) dm.Env()->SetJnlHook(h.first, h.second);
            DmReplicaHooks::Choice choice;
            choice.users = choice.revisions = choice.shelvedRevisions = choice.archives = services != nullptr;
            // rdb.lbr lies in the root, the working directory by now.
            const StrPtr &hookRoot = settings && settings->AbsRoot().Length() ? settings->AbsRoot() : root;
            DmReplicaHooks replica(dm.Env(), hookRoot, services.get(), dm.Journal(), choice);
            int64_t applied = 0, scanned = 0;
            dm.Env()->Replay(&in, flags, batch, &applied, &scanned, incOut, excOut, e);
            if (entities)
                for (const auto &h : hooks) dm.Env()->SetJnlHook(h.first, nullptr);
        }
        hist.SetReplay(&in, gz, opts, e);
        CkpHistWrite(nullptr, hist);
        if (!e->Test() && dm.Env()->CheckpointTime() != ckpBefore) SetLastCheckpointAction(&dm, "restored", e);
        // Other warnings (an unfinished tail) are logged, not counted.
        if (e->GetSeverity() == E_WARN) {
            if (e->CheckId(MsgJnl::FileOutOfSequence) || e->CheckId(MsgDbEnv::OutOfSequence)) outOfSequence++;
            LogAndClear(e);
        }
        Error ce;
        in.Close(&ce);
    }
    if (!e->Test() && outOfSequence) e->Set(MsgJnl::OutOfSequence) << outOfSequence;
    return e->Test() ? 1 : 0;
}

int Engine::VerifyFile(const StrPtr &arg, Error *e) {
    bool verbose = Tunables::Get(DT_DB) > 0;
    StrBuf file(arg);
    if (gz && !file.EndsWith(".gz", 3)) file << ".gz";
    int failures = 0;
    // The expected digest.
    StrBuf expected;
    bool check = ExpectedDigest(arg, expected, verbose);
    if (verbose) ErrorLog::Console("%s: scanning; digest will %sbe checked\n", file.Text(), check ? "" : "not ");
    std::unique_ptr<FileSys> f = FileSys::Create(gz ? FST_GZIP : FST_TEXT);
    f->Set(file);
    Error re;
    f->Open(FOM_READ, &re);
    // A compressed file's lines come through a buffer over its inflated bytes.
    std::optional<FileSysBufferedLineReader> inflated;
    if (gz) inflated.emplace(f.get());
    MD5 asRead, crlf;
    JournalTxTracker tracker;
    int bits = 0, lines = 0, headerLine = 0, trailerLine = 0;
    // Where the last record began, and the line after the last
    // transaction marker (0: no marker yet): a torn write leaves a record
    // cut short, or records no marker ends.
    int recordLine = 1, afterMarker = 0;
    // The lines of the last "mx" and "ex" markers.
    int mxLine = 0, exLine = 0;
    StrBuf line;
    int got;
    while (!re.Test() && (got = inflated ? inflated->ReadLine(&line, &re) : f->ReadLine(&line, &re)) != 0 &&
           !re.Test()) {
        // Read as text, a compressed file is only a torn record and a
        // wrong digest: say what it is instead.
        if (!gz && !lines && line.Length() >= 2 && (unsigned char)line[0] == 0x1f && (unsigned char)line[1] == 0x8b) {
            Error ce;
            f->Close(&ce);
            ErrorLog::Console("%s: the file is compressed: verify it with -z\n", file.Text());
            fflush(stdout);
            return 1;
        }
        bool whole = got == 1;
        if (tracker.AtRecordStart()) {
            recordLine = lines + 1;
            if (line.StartsWith("@mx@ ", 5) || line.StartsWith("@ex@ ", 5)) afterMarker = lines + 2;
            if (line.StartsWith("@mx@ ", 5)) mxLine = lines + 1;
            if (line.StartsWith("@ex@ ", 5)) exLine = lines + 1;
        }
        if (whole) lines++;
        if (whole) line.Extend('\n');
        if (check) {
            asRead.Update(line.Text(), line.Length());
            if (whole) {
                crlf.Update(line.Text(), line.Length() - 1);
                crlf.Update("\r\n", 2);
            } else {
                crlf.Update(line.Text(), line.Length());
            }
        }
        if (tracker.AtRecordStart() && line.Length() > 7 && line.StartsWith("@nx@ ", 5)) {
            int type = atoi(line.Text() + 5);
            if (type >= 0 && type <= 3) {
                bits |= 1 << type;
                if (type == 0 || type == 2) headerLine = lines;
                else trailerLine = lines;
            }
        }
        const char *end;
        tracker.Scan(line.Text(), line.Length(), &end);
    }
    Error ce;
    f->Close(&ce);
    if (re.Test()) {
        StrBuf msg;
        re.Fmt(msg, Error::EF_PLAIN);
        ErrorLog::Console("%s: read failed: %s", file.Text(), msg.Text());
        fflush(stdout);
        return 1;
    }
    if (check) {
        StrBuf a, c;
        asRead.Final(a);
        crlf.Final(c);
        if (!a.SCompare(expected) || !c.SCompare(expected)) {
            if (verbose) ErrorLog::Console("%s: digest (%s) verified\n", file.Text(), expected.Text());
        } else {
            failures++;
            ErrorLog::Console("%s: digest mismatch! Expected %s, actual %s\n", file.Text(), expected.Text(), a.Text());
        }
    }
    // Said as such; the count stays that of the header, trailer and digest
    // checks, which a torn file fails too.
    if (!tracker.AtRecordStart()) {
        ErrorLog::Console("%s: torn record at line %d: the file ends inside it\n", file.Text(), recordLine);
    } else if (afterMarker && afterMarker <= lines) {
        ErrorLog::Console("%s: partial block: the records from line %d on are ended by no transaction marker\n",
                          file.Text(), afterMarker);
    }
    if (!bits) {
        failures++;
        ErrorLog::Console("%s: header and trailer are missing\n", file.Text());
    } else if (bits == (1 | 2) || bits == (4 | 8) || bits == 8) {
        // A server's first journal gets no header (none is written until a
        // rotation starts the next one) but ends with the trailer.
        if (verbose && bits == 8)
            ErrorLog::Console("%s: Trailer present (a first journal, without header)\n", file.Text());
        else if (verbose) ErrorLog::Console("%s: Header and trailer present\n", file.Text());
        if (bits != 8 && headerLine != 1) {
            failures++;
            ErrorLog::Console("%s: header found on line %d\n", file.Text(), headerLine);
        }
        // The final flush puts one marker after the trailer. Files of
        // earlier writers may hold two when the trailer filled a block:
        // that block's "mx", then the flush's "ex".
        bool oneMarker = trailerLine == lines - 1;
        bool blockEnd = trailerLine == lines - 2 && mxLine == lines - 1 && exLine == lines;
        if (!oneMarker && !blockEnd) {
            failures++;
            ErrorLog::Console("%s: trailer found on line %d\n", file.Text(), trailerLine);
        }
    } else {
        failures++;
        ErrorLog::Console("%s: header/trailer mismatch (%x)\n", file.Text(), bits);
    }
    fflush(stdout);
    (void)e;
    return failures;
}

int Engine::Verify(Error *e) {
    if (argc < 1) {
        e->Set(MsgJnl::NoFiles);
        return 1;
    }
    int failures = 0;
    for (int i = 0; i < argc && !e->Test(); i++) failures += VerifyFile(argv[i], e);
    // The count becomes an exit status: 256 failures must not read as 0.
    return failures > 255 ? 255 : failures;
}

}   // namespace

void RecoverJournalRotation(const StrPtr &journal, ServerSettings *settings, const StrPtr &root, Error *e) {
    StrBuf prefix;
    if (settings) prefix.Set(settings->Text(ST_JOURNAL_PREFIX));
    // Nothing of a journal there: no rotation to finish, and no table to
    // open for its counter.
    if (!IsFile(journal) && !IsFile(OpeningName(journal))) return;
    {
        // A look without the tables' locks first: a start that finds
        // nothing of a rotation makes no table it has not made yet.
        Dm peek(GetTableList(), nullptr, nullptr, nullptr);
        Error pe;
        const int counter = peek.GetCounterInt(StrRef("journal"), 0, &pe);
        // A turn without its history row is looked for here, at the
        // start, and by each rotation; not on a journal request, where it
        // would read all of db.ckphist each time.
        if (!pe.Test() && !LooksCutShort(journal, prefix, counter, true) && !TurnLacksRow(journal, prefix, counter))
            return;
    }
    Dm dm(GetTableList(), nullptr, settings ? &settings->StateFile() : nullptr, nullptr);
    dm.OpenJournal(journal.Text(), e);
    DbLockSet ls(dm.Env());
    // As a rotation locks them: what the new journal's opening reads is
    // locked with db.counters, in the tables' order.
    ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    if (!e->Test()) ls.LockAll(DbLockSet::READ, e);
    if (e->Test()) return;
    JournalRecordFilter filter;
    const StrRef mode("j");
    Engine eng{&journal, settings, mode, nullptr, root, 0, nullptr, 0, 1, nullptr, dm, ls, filter};
    // A replica's rotations take the counter as their master moved it.
    const bool moves = !settings || !settings->GetReplicaFlags();
    bool packed = false;
    if (eng.RecoverRotation(prefix, moves, &packed, e) && !e->Test()) {
        eng.adopt = eng.locked = true;
        eng.gz = eng.gzCkp = packed;
        eng.CheckpointAndRotate(e);
    }
    ls.UnlockAll();
}

void FinishDeadRotation(Dm *dm, const StrPtr &journal, ServerSettings *settings, const StrPtr &root, int wanted,
                        Error *e) {
    if (journal.IsEmpty() || !settings || settings->GetReplicaFlags() ||
        settings->HasService(ServerSettings::SVC_JOURNALCOPY))
        return;
    Error pe;
    {
        // A rotation under way holds it from its counter's move to its end.
        DbLockSet probe(dm->Env());
        if (probe.LockState(TBL_COUNTERS, &pe) == DbLockSet::WRITE || pe.Test()) return;
    }
    const int counter = dm->GetCounterInt(StrRef("journal"), 0, &pe);
    const StrRef prefix(settings->Text(ST_JOURNAL_PREFIX));
    // A request for the journal before the counter that is under no name
    // would wait for it in vain: only it pays for reading a first journal
    // whole.
    const bool deep = wanted == counter - 1 && !IsFile(CkpNames::Journal(prefix, wanted, false)) &&
                      !IsFile(CkpNames::Journal(prefix, wanted, true));
    if (pe.Test() || !LooksCutShort(journal, prefix, counter, deep)) return;
    RecoverJournalRotation(journal, settings, root, e);
}

bool RotationPending(const StrPtr &journal, int counter) {
    return !journal.IsEmpty() && OpeningNumber(OpeningName(journal)) == counter;
}

bool TurnedTo(const StrPtr &journal, int counter) {
    return !journal.IsEmpty() && !RotationPending(journal, counter) && OpeningNumber(journal) == counter;
}

int JournalNoteFlags(Dm *dm, Error *e) {
    int mode = StrPtr::CaseFolding();
    int flags = mode == 0 ? 1 : mode == 1 ? 2 : 4;
    StrBuf v;
    dm->GetCounter(StrRef("unicode"), v, 0, e);
    if (v.Atoi()) flags |= 8;
    return flags;
}

int NoteNewDatabase(int quiet, Dm *dm, const StrPtr &root, int alsoLog, Error *e) {
    StrBuf v;
    dm->GetCounter(StrRef("upgrade"), v, 0, e);
    if (e->Test() || v.Atoi() != 0) return 0;
    if (!quiet) {
        e->Set(MsgJnl::NewDatabase) << root;
        StrBuf text;
        e->Fmt(text, Error::EF_NEWLINE);
        ErrorLog::Console("%s", text.Text());
        if (alsoLog) ErrorLog::Process().Report(e);
        e->Clear();
    }
    return 1;
}

void WriteDigestFile(const StrPtr &digest, const StrPtr &baseName, const StrPtr &writtenPath, int quiet) {
    StrBuf line = CkpNames::DigestLine(baseName, digest);
    if (!quiet) { ErrorLog::Console("%s", line.Text()); }
    struct stat st;
    if (stat(writtenPath.Text(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    Error e;
    CkpNames::WriteDigestFile(baseName, digest, &e);
    if (e.Test()) ErrorLog::Process().Report(&e);
}

void SetLastCheckpointAction(Dm *dm, const char *action, Error *e) {
    int64_t when = DateTime::Now();
    if (!strcmp(action, "restored") && dm->Env()->CheckpointTime()) when = dm->Env()->CheckpointTime();
    char date[64];
    DateTime::Fmt(when, date);
    StrBuf zone;
    DateTime::FmtTzOffset(when, zone);
    StrBuf text;
    text << StrNum(when) << " (" << date << " " << zone << ") checkpoint " << action;
    dm->SetCounter(StrRef("lastCheckpointAction"), text, nullptr, 0, 1, 0, e);
}

void ParseTableLists(Dm *dm, const Options *opts, int argc, const StrPtr *argv, StrDict *include, StrDict *exclude,
                     StrDict **includeOut, StrDict **excludeOut, int *ckpFlags, Error *e) {
    *includeOut = *excludeOut = nullptr;
    const StrPtr *k = opts ? opts->GetValue('k') : nullptr;
    const StrPtr *K = opts ? opts->GetValue('K') : nullptr;
    if (argc >= 2) {
        if (k || K) {
            e->Set(MsgServer::Usage);
            return;
        }
        include->SetVar(argv[1], StrRef("1"));
        *includeOut = include;
        *ckpFlags |= DbEnv::CF_ALL;
        dm->Env()->SetOfflineRelaxed(false);
        return;
    }
    auto fill = [&](const StrPtr *list, StrDict *dict, StrDict **out) {
        if (!list) return;
        StrBuf text(*list);
        for (char *p = text.Text(); *p; p++)
            if (*p == ',') *p = ' ';
        int words = 0;
        const char *p = text.Text();
        while (*p && !e->Test() && words <= dm->Env()->Count()) {
            while (*p == ' ' || *p == '\t') p++;
            const char *q = p;
            while (*q && *q != ' ' && *q != '\t') q++;
            if (q == p) break;
            StrBuf word;
            word.Set(p, (int)(q - p));
            p = q;
            if (dm->Env()->CurrentTableIndex(word, e) < 0) return;
            dict->SetVar(word, StrRef("1"));
            words++;
        }
        if (words && !e->Test()) *out = dict;
    };
    fill(k, include, includeOut);
    if (!e->Test()) fill(K, exclude, excludeOut);
}

int RunJournalOperation(const StrPtr *journal, ServerSettings *settings, const StrPtr &mode, const Options *opts,
                        const StrPtr &root, int argc, const StrPtr *argv, int coordinated, int *rotated, int quiet,
                        RhTrigger *triggers, Error *e) {
    if (rotated) *rotated = 0;
    Dm dm(GetTableList(), nullptr, settings ? &settings->StateFile() : nullptr, nullptr);
    dm.SetPeeking(Tunables::Get(TN_DB_PEEKING));
    DbLockSet ls(dm.Env());
    JournalRecordFilter filter;
    Engine eng{journal,  settings, mode, opts,  root, argc, argv, coordinated, quiet || (opts && opts->GetValue('q')),
               triggers, dm,       ls,   filter};
    bool z = opts && opts->GetValue('z'), Z = opts && opts->GetValue('Z');
    if (z && Z) {
        e->Set(MsgJnl::BothZ);
        return 1;
    }
    eng.gz = z;
    eng.gzCkp = z || Z;
    dm.Env()->ClearStats();
    char letter = mode.Length() ? mode.Text()[0] : 0;
    switch (letter) {
    case 'c':
    case 'j':
        if (journal) dm.OpenJournal(journal->Text(), e);
        ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
        if (!e->Test() && settings && settings->GetReplicaFlags() && !coordinated) e->Set(MsgJnl::ReplicaDirect);
        if (!e->Test()) eng.newDb = NoteNewDatabase(eng.quiet, &dm, root, 0, e);
        break;
    case 'r': eng.newDb = NoteNewDatabase(eng.quiet, &dm, root, 0, e); break;
    case 'd':
    case 'v': dm.Env()->SetOffline(true); break;
    default: e->Set(MsgJnl::UnknownFlag); return 1;
    }
    if (e->Test()) return 1;
    {
        std::vector<StrBuf> patterns;
        JournalRecordFilter::LoadFilters(nullptr, opts, 'P', &dm, patterns, e);
        for (size_t i = 0; i < patterns.size() && !e->Test(); i++) filter.AddPattern(patterns[i], e);
        if (e->Test()) return 1;
    }
    int result = 0;
    const char *what = "";
    switch (letter) {
    case 'c':
    case 'j':
        what = letter == 'c' ? "checkpoint" : "journal rotation";
        result = eng.CheckpointAndRotate(e);
        break;
    case 'd':
        what = "checkpoint dump";
        result = eng.Dump(e);
        break;
    case 'r':
        what = "journal replay";
        result = eng.Replay(e);
        break;
    case 'v':
        what = "journal verify";
        result = eng.Verify(e);
        break;
    }
    if (rotated) *rotated = eng.rotated;
    int track = Tunables::Get(DT_TRACK);
    if (track > 0 && dm.Env()->HasTracking(track)) {
        StrBuf text;
        dm.Env()->TrackingText(track, text);
        Error te;
        te.Set(MsgJnl::Tracking) << what << text;
        ErrorLog::Process().Report(&te);
    }
    ls.UnlockAll();
    return e->Test() ? 1 : result;
}
