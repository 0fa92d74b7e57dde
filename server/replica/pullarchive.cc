// The archive modes of "pull" over the transfer table. Every step takes
// its rows from the table under the table's lock and unlocks it before it
// copies, so several pulls and the on-demand fetches of client commands
// share one table: each row has one owner at a time.
#include "server/replica/pullarchive.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/msgdmcontent.h"
#include "lbr/lbr.h"
#include "lbr/lbrdone.h"
#include "lbr/lbrrcs.h"
#include "lbr/lbrstatus.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "server/frame/crashpoint.h"
#include "server/frame/rh.h"
#include "server/frame/rhmonitor.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serversettings.h"
#include "server/replica/msgforward.h"
#include "server/replica/msgpullarchive.h"
#include "server/replica/pullloop.h"
#include "server/replica/rhforward.h"
#include "support/debug.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "sys/filesys.h"

namespace {

constexpr int64_t BigFile = 10485760;
constexpr int PullArchiveTrigger = 33;   // "pull-archive"

bool Rpl(int level) { return Tunables::Get(DT_RPL) >= level; }

bool HasDigest(const LbrStatusEntry &row) {
    for (unsigned char b : row.digest)
        if (b) return true;
    return false;
}

// A graph depot keeps a file as its raw object; null for other files.
Lbr *GraphRawObject(Rh *rh, const StrPtr &file) {
    Error ge;
    return rh->services ? rh->services->OpenGraphPackArchive(file, &ge) : nullptr;
}

bool NeedsNoCopy(const LbrStatusEntry &row) { return row.action == ActPurge || row.action == ActArchive; }

// What is fetched for a row, and how its stored form is read as content.
int StoredType(int type) {
    const bool converted = (type & 0x10d0000) == 0x10000 && (type & 0x3f) == 3;
    return converted ? (type & ~8) | 0x400007 : type;
}
int ContentType(int type) {
    const int stored = StoredType(type);
    return (stored & 0xf) == 7 ? (stored & ~0xf) | 3 : stored;
}

// The RCS revisions of one claim, by archive (LbrRcsBatchTexts): a row's
// archive is here when its revision's digest matches. Only revisions the
// archive holds are walked to: a replica behind holds few of those it
// claims, and each absent one took the walk to the archive's oldest. An archive about to
// be written drops what was read of it: a later row reads it again as it
// is then.
class ClaimTexts {
public:
    ClaimTexts() = default;
    explicit ClaimTexts(const std::vector<LbrStatusEntry> &rows) {
        for (const LbrStatusEntry &row : rows)
            if (!NeedsNoCopy(row) && HasDigest(row) && (ContentType(row.type) & 0xf) == 0)
                groups.try_emplace(Key(row.file), true).first->second.Add(row.rev);
    }
    // Reads of the row's archive come from the claim's texts when the
    // claim holds more revisions of it than this one.
    void Use(Lbr *lbr, const LbrStatusEntry &row) {
        auto it = groups.find(Key(row.file));
        if (it == groups.end() || it->second.Count() < 2) return;
        if (it->second.Use(lbr) && Rpl(4))
            DebugPrintf("Pull command %d read %d revisions of %s in one walk\n", (int)getpid(), (int)it->second.Count(),
                        row.file.Text());
    }
    void Changing(const StrPtr &file) {
        auto it = groups.find(Key(file));
        if (it != groups.end()) it->second.Forget();
    }
    void Clear() { groups.clear(); }

private:
    static std::string Key(const StrPtr &file) { return std::string(file.Text(), (size_t)file.Length()); }
    std::map<std::string, LbrRcsBatchTexts> groups;
};

bool ArchiveIsCurrent(Rh *rh, bool digest, const LbrStatusEntry &row, ClaimTexts *texts, const LbrRcsKeptTexts *kept);

const char *ActionName(const LbrStatusEntry &row, StrBuf &buf) {
    buf = DmvFmtAction(row.action, SchemaServerLevel);
    return buf.Text();
}
const char *TypeName(const LbrStatusEntry &row, StrBuf &buf) {
    buf = DmvFileType::Fmt(row.type);
    return buf.Text();
}

struct WaitingCopies;

struct ArchivePull {
    Rh *rh;
    const PullArchiveArgs &a;
    LbrStatus status;
    std::unique_ptr<RhMasterConnection> master;
    StrBuf description;

    ArchivePull(Rh *r, const PullArchiveArgs &args)
        : rh(r), a(args), status(0, r->settings->AbsRoot().Length() ? &r->settings->AbsRoot() : nullptr) {
        master = std::make_unique<RhMasterConnection>(rh, 0);
        if (a.target.Length()) master->SetTarget(a.target);
        const int argc = rh->GetArgc();
        std::vector<StrRef> words;
        for (int i = 0; i < argc; i++)
            if (StrPtr *w = rh->GetArgv(i)) words.emplace_back(*w);
        StrOps::JoinShortened(description, (int)words.size(), words.data(), 40, ' ', nullptr);
    }

    void Monitor(const StrPtr &text) {
        if (!rh->monitorRow) return;
        Error ignored;
        rh->monitorRow->SetArgs(text, &ignored);
    }

    void Tracking() { status.ReportTracking(rh->settings->TrackLevel(), rh->commandText, rh->settings->GetErrorLog()); }

    // A failure goes to the log; a client's command also tells the client.
    void Failed(Error *e) {
        if (!e->Test()) return;
        Error logged(*e);
        rh->LogError(&logged);
        if (!rh->IsBackground()) rh->ReportError(e);
        e->Clear();
    }

    void DiskSpace(Error *e) {
        if (rh->services) rh->services->CheckDiskSpace(DmServices::FS_TEMP | DmServices::FS_DEPOTS, 0, e);
    }

    void Housekeeping(Error *e) { rh->WaitWhilePaused(e); }

    // Between cycles; false when the loop is to end.
    bool Pause(Error *e) {
        if (a.interval <= 0) return false;
        PullSleep(rh, a.interval);
        Housekeeping(e);
        return !e->Test() && !rh->IsTerminated();
    }

    void Fetch(const LbrStatusEntry &row, Error *e, LbrDoneBatch *into = nullptr) {
        StrBuf hex;
        if (HasDigest(row)) StrOps::OtoX(row.digest, 16, hex);
        master->FetchFile(row.file, row.rev, row.type, hex, e, row.size, into);
        // A broken connection is made again for the next row.
        if (e->Test()) PullReconnect(rh, master, a.target);
    }

    void Single(Error *e);
    void Continuous(Error *e);
    bool Copy(const std::vector<LbrStatusEntry> &rows, WaitingCopies &waiting);
    void FetchAlone(const LbrStatusEntry &row, WaitingCopies &waiting, Error *e);
    void Batches(Error *e);
    void ChangeBatches(Error *e);
    void Trigger(Error *e);
    void Retry(Error *e);
    void Cancel(Error *e);
    void Report(Error *e);

    // A row that needs no copy, or whose archive is here already, is done
    // at once; true then.
    bool FinishedWithoutCopy(LbrStatusEntry &row, ClaimTexts &texts) {
        if (NeedsNoCopy(row)) {
            if (Rpl(4)) DebugPrintf("Purge/Archive %s#%s\n", row.file.Text(), row.rev.Text());
        } else if (!ArchiveIsCurrent(rh, true, row, &texts, master->Kept())) {
            return false;
        }
        Error de;
        status.Do(LS_DONE, row, &de);
        status.Unlock();
        Failed(&de);
        return true;
    }

    void Xfering(const LbrStatusEntry &row) {
        StrBuf b1, b2;
        if (Rpl(3))
            DebugPrintf("Pull command %d xfering %s#%s (%s, %s)\n", (int)getpid(), row.file.Text(), row.rev.Text(),
                        ActionName(row, b1), TypeName(row, b2));
    }
};

// The copies of consecutive cycles wait in one flush batch, their rows
// finished once it made them durable: when a cycle finds nothing to do,
// when this many wait, or this long after the first of them.
constexpr size_t SingleWaitingLimit = LbrFlushBatch::Limit;
constexpr int64_t SingleWaitingMs = 1000;
// A full claim takes more rows of small texts, up to this many in all:
// each claim is a request, a walk of its archives on the master and a
// rewrite of each here, while the texts of an archive's run wait in
// memory until it is written, so only small ones join (the flush batch
// still holds at most its limit of files).
constexpr size_t SmallClaimRows = 4 * SingleWaitingLimit;
constexpr int64_t SmallText = 32 << 10;

struct WaitingCopies {
    ArchivePull &pull;
    LbrDoneBatch batch;
    std::chrono::steady_clock::time_point first;

    explicit WaitingCopies(ArchivePull &p) : pull(p), batch(&p.status) {
        batch.SetCheck([&p](const LbrStatusEntry &row, Error *ce) { p.master->CheckStored(row, ce); });
    }
    size_t Waiting() const { return batch.Waiting(); }
    // The batch copies go into; the clock starts with the first.
    LbrDoneBatch *Joining() {
        if (!batch.Waiting()) first = std::chrono::steady_clock::now();
        return &batch;
    }
    void Done(const LbrStatusEntry &row, const Error &failure) { Joining()->Done(row, failure); }
    bool Due() const {
        return batch.Waiting() >= SingleWaitingLimit ||
               std::chrono::steady_clock::now() - first >= std::chrono::milliseconds(SingleWaitingMs);
    }
    void Finish() {
        if (!batch.Waiting()) return;
        Error fe;
        batch.Finish(&fe);
        pull.Failed(&fe);
    }
};

// One archive fetched into the waiting copies (a big one named on the
// monitor row meanwhile); its outcome is the caller's to record.
void ArchivePull::FetchAlone(const LbrStatusEntry &row, WaitingCopies &waiting, Error *e) {
    const bool big = row.size >= BigFile;
    if (big) Monitor(row.file);
    Fetch(row, e, waiting.Joining());
    if (big) Monitor(description);
}

void ArchivePull::Single(Error *e) {
    int change = -1;
    if (a.change) {
        Error ce;
        DmvParseChange(change, *a.change, &ce);
        if (ce.Test()) change = -1;
    }
    WaitingCopies waiting(*this);
    // A row waiting in the batch is this process's still: not to be taken
    // again.
    std::set<std::string> waitingRows;
    auto key = [](const StrPtr &file, const StrPtr &rev) { return std::string(file.Text()) + "#" + rev.Text(); };
    const LbrStatus::Skip stillWaiting = [&](const LbrStatusRow &r) {
        return waitingRows.count(key(r.LSfile, r.LSrev)) > 0;
    };
    auto finish = [&] {
        waiting.Finish();
        waitingRows.clear();
    };
    do {
        bool idle = false;
        LbrStatusEntry row;
        Error te;
        const int got = status.Claim(row, change, 0, 0, 0, &te, stillWaiting);
        if (te.Test()) {
            finish();
            Tracking();
            *e = te;
            return;
        }
        if (got != 1) {
            idle = true;
        } else {
            RhHoldPoint("Q9_XFER_HOLD");
            Error fe;
            DiskSpace(&fe);
            bool copied = false;
            if (fe.Test()) {
                idle = true;
            } else if (NeedsNoCopy(row)) {
                if (Rpl(4)) DebugPrintf("Purge/Archive %s#%s\n", row.file.Text(), row.rev.Text());
            } else if (!ArchiveIsCurrent(rh, true, row, nullptr, master->Kept())) {
                Xfering(row);
                FetchAlone(row, waiting, &fe);
                if (fe.Test() && row.retries > 0) idle = true;
                copied = true;
            }
            if (copied) {
                waiting.Done(row, fe);
                waitingRows.insert(key(row.file, row.rev));
            } else {
                status.Do(LS_DONE, row, &fe);
                status.Unlock();
            }
            Failed(&fe);
        }
        if (idle || waiting.Due()) finish();
        if (idle) {
            master->Idle();
            Tracking();
            status.ClearStats();
            if (change != -1) break;
            if (a.interval && !Pause(e)) break;
        }
    } while (a.interval > 0 && !rh->IsTerminated() && !e->Test());
    finish();
    Tracking();
}

// Rows of one batch, taken under one lock of the table.
bool TakeBatch(LbrStatus &status, int change, int count, int64_t minSize, int64_t maxSize,
               std::vector<LbrStatusEntry> &out, Error *e, const LbrStatus::Skip &skip = nullptr) {
    std::unique_ptr<DbArray> rows(status.NewArray());
    if (status.ClaimBatch(rows.get(), change, count, minSize, maxSize, e, skip) != 1) return false;
    for (int i = 0; i < rows->Count(); i++) {
        LbrStatusEntry en;
        en.FromRow(*static_cast<const LbrStatusRow *>(rows->Get(i)));
        out.push_back(en);
    }
    return !out.empty();
}

// A row tried before: it failed, or was taken again after a failure.
bool Retried(const LbrStatusRow &r) { return r.LSstatus == LS_ERROR || r.LSretries > 0; }

// A row the batch claim takes: never tried, and not this process's own
// still active (a claim of one row takes those back).
bool NeverTried(const LbrStatusRow &r) { return !Retried(r) && !(r.LSwho == (int)getpid() && r.LSstatus != LS_NEW); }

// -u with an interval and no change. Each cycle takes the rows due that
// were never tried, as many as the flush batch has room for (a full claim
// more, of small texts), under one lock of the table, and fetches them in
// one request; their copies wait
// in the flush batch as one at a time they would. A row tried before is
// taken alone, and only when no new row is due, as one at a time takes
// it: a failing archive does not hold up new ones, and failing again it
// makes the cycle idle.
void ArchivePull::Continuous(Error *e) {
    WaitingCopies waiting(*this);
    do {
        bool idle = false;
        Error fe;
        DiskSpace(&fe);
        std::vector<LbrStatusEntry> rows;
        if (fe.Test()) {
            idle = true;
        } else {
            Error te;
            const size_t room = SingleWaitingLimit - std::min(waiting.Waiting(), SingleWaitingLimit - 1);
            // A full claim goes on past the room with small texts only. The
            // rows counted are those the claim looks at, some of which it
            // does not take: the bound on the others holds all the same.
            const size_t claim = room == SingleWaitingLimit ? SmallClaimRows : room;
            size_t seen = 0;
            const LbrStatus::Skip skip = [&](const LbrStatusRow &r) {
                if (Retried(r)) return true;
                return ++seen > room && (r.LSsize < 1 || r.LSsize > SmallText);
            };
            TakeBatch(status, -1, (int)claim, 0, 0, rows, &te, skip);
            if (!te.Test() && rows.empty()) {
                // A claim of one row takes this process's own active rows
                // as due: none may be waiting then. A new row scheduled
                // since the batch claim is left to the next one, not
                // fetched alone.
                waiting.Finish();
                LbrStatusEntry row;
                if (status.Claim(row, -1, 0, 0, 0, &te, NeverTried) == 1) rows.push_back(row);
            }
            if (te.Test()) {
                waiting.Finish();
                Tracking();
                *e = te;
                return;
            }
            if (rows.empty()) {
                idle = true;
            } else {
                const bool failed = Copy(rows, waiting);
                idle = failed &&
                       std::any_of(rows.begin(), rows.end(), [](const LbrStatusEntry &r) { return r.retries > 0; });
            }
        }
        Failed(&fe);
        if (idle || waiting.Due()) waiting.Finish();
        if (idle) {
            master->Idle();
            Tracking();
            status.ClearStats();
            if (!Pause(e)) break;
        }
    } while (!rh->IsTerminated() && !e->Test());
    waiting.Finish();
    Tracking();
}

// Copies the rows taken into the waiting batch: a row that needs no copy,
// or whose archive is here, is done at once; an archive that needs a
// request of its own, or the only one to fetch, is fetched alone, the
// others in one request. True when a copy failed (each failure reported).
bool ArchivePull::Copy(const std::vector<LbrStatusEntry> &rows, WaitingCopies &waiting) {
    std::vector<LbrStatusEntry> batch;
    StrBuf big;
    bool failed = false;
    const bool one = rows.size() == 1;
    ClaimTexts texts(rows);
    for (const LbrStatusEntry &row : rows) {
        if (NeedsNoCopy(row)) {
            if (Rpl(4)) DebugPrintf("Purge/Archive %s#%s\n", row.file.Text(), row.rev.Text());
            waiting.Done(row, Error());
            continue;
        }
        if (ArchiveIsCurrent(rh, true, row, &texts, master->Kept())) {
            waiting.Done(row, Error());
            continue;
        }
        Xfering(row);
        if (!one && !master->FetchesAlone(row)) {
            if (big.IsEmpty() && row.size >= BigFile) big.Set(row.file);
            batch.push_back(row);
            continue;
        }
        // The fetch may bring the whole archive (a transfer service
        // copies it): its later rows read it again.
        texts.Changing(row.file);
        Error fe;
        FetchAlone(row, waiting, &fe);
        waiting.Done(row, fe);
        failed |= fe.Test();
        Failed(&fe);
    }
    texts.Clear();
    if (batch.empty()) return failed;
    if (big.Length()) Monitor(big);
    Error fe;
    master->FetchFiles(batch, &status, &fe, waiting.Joining());
    if (big.Length()) Monitor(description);
    if (fe.Test()) PullReconnect(rh, master, a.target);
    failed |= fe.Test();
    Failed(&fe);
    return failed;
}

void ArchivePull::Batches(Error *e) {
    for (;;) {
        Error fe;
        DiskSpace(&fe);
        if (!fe.Test()) {
            std::vector<LbrStatusEntry> taken, batch;
            status.ClearStats();
            Error te;
            TakeBatch(status, -1, a.batch, a.minSize, a.maxSize, taken, &te);
            if (te.Test()) {
                Tracking();
                *e = te;
                return;
            }
            StrBuf big;
            ClaimTexts texts(taken);
            for (LbrStatusEntry &row : taken) {
                if (FinishedWithoutCopy(row, texts)) continue;
                Xfering(row);
                if (big.IsEmpty() && row.size >= BigFile) big.Set(row.file);
                batch.push_back(row);
            }
            texts.Clear();
            if (!batch.empty()) {
                if (big.Length()) Monitor(big);
                master->FetchFiles(batch, &status, &fe);
                if (big.Length()) Monitor(description);
                if (fe.Test()) PullReconnect(rh, master, a.target);
            } else {
                master->Idle();
            }
        }
        Failed(&fe);
        Tracking();
        if (!Pause(e)) break;
    }
}

void ArchivePull::ChangeBatches(Error *e) {
    int change = 0;
    DmvParseChange(change, *a.change, e);
    if (e->Test()) return;
    while (!rh->IsTerminated()) {
        DiskSpace(e);
        if (e->Test()) break;
        std::vector<LbrStatusEntry> batch;
        if (!TakeBatch(status, change, a.batch, 0, 0, batch, e)) break;
        master->FetchFiles(batch, &status, e);
        if (e->Test()) break;
    }
    if (e->Test()) {
        Error logged(*e);
        rh->LogError(&logged);
    }
    Tracking();
}

// The transfer list of a trigger cycle: per file the archive's path under
// the master's root, then under this server's, one a line.
struct TransferList {
    StrBuf path;
    int fd = -1;
    int pairs = 0;
    ~TransferList() {
        Close();
        if (path.Length()) unlink(path.Text());
    }
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    bool Open(const StrPtr &dir) {
        if (fd >= 0) return true;
        StrBuf name(dir);
        if (mkdir(name.Text(), 0700) != 0 && errno != EEXIST) {
            if (Rpl(4)) DebugPrintf("MkDir failed %s\n", name.Text());
            return false;
        }
        name << "/transferXXXXXX";
        std::string buf(name.Text());
        fd = mkstemp(buf.data());
        if (fd < 0) {
            if (Rpl(4)) DebugPrintf("Open failed %s\n", buf.c_str());
            return false;
        }
        path.Set(buf.c_str());
        if (Rpl(4)) DebugPrintf("Transfer file created %s\n", path.Text());
        return true;
    }
    bool Line(const StrPtr &text) {
        StrBuf line(text);
        line << "\n";
        const char *p = line.Text();
        int left = line.Length();
        while (left > 0) {
            const ssize_t n = write(fd, p, (size_t)left);
            if (n <= 0) {
                if (Rpl(4)) DebugPrintf("Write failed %s\n", path.Text());
                return false;
            }
            p += n;
            left -= (int)n;
        }
        return true;
    }
};

// A path as this server's root names it.
void UnderRoot(Rh *rh, const char *local, StrBuf &out) {
    out.Clear();
    if (local[0] != '/' && rh->settings->AbsRoot().Length()) out << rh->settings->AbsRoot() << "/";
    out << local;
}

void ArchivePull::Trigger(Error *e) {
    const StrPtr &dir = rh->settings->Text(ST_PULL_TRIGGER_DIR);
    if (dir.IsEmpty()) {
        e->Set(MsgPullArchive::TriggerNeedsDir);
        return;
    }
    RhTrigger triggers(rh, StrRef("pull"), e);
    if (e->Test()) return;
    if (!triggers.FindType(PullArchiveTrigger)) {
        e->Set(MsgPullArchive::TriggerNeedsTrigger);
        return;
    }
    // RCS rows cannot go to the trigger: they are left for a plain -u pull,
    // and later cycles of this process pass them by.
    std::set<std::string> leftForPlain;
    auto key = [](const StrPtr &file, const StrPtr &rev) { return std::string(file.Text()) + "#" + rev.Text(); };
    const LbrStatus::Skip passed = [&](const LbrStatusRow &r) {
        return leftForPlain.count(key(r.LSfile, r.LSrev)) > 0;
    };
    for (;;) {
        Error fe;
        DiskSpace(&fe);
        if (fe.Test()) {
            Failed(&fe);
            break;
        }
        if (Rpl(5)) DebugPrintf("Grabbing batch for trigger\n");
        std::vector<LbrStatusEntry> rows;
        Error te;
        TakeBatch(status, -1, a.batch, a.minSize, a.maxSize, rows, &te, passed);
        if (te.Test()) {
            *e = te;
            break;
        }
        if (rows.empty()) {
            if (!Pause(e)) break;
            continue;
        }
        if (Rpl(4)) DebugPrintf("Found files for trigger to fetch\n");
        TransferList list;
        std::vector<LbrStatusEntry *> listed;
        bool listFailed = false;
        ClaimTexts texts(rows);
        for (LbrStatusEntry &row : rows) {
            if (FinishedWithoutCopy(row, texts)) continue;
            if ((StoredType(row.type) & 0xf) == 0) {
                if (Rpl(4)) DebugPrintf("Cannot transfer RCS file %s#%s\n", row.file.Text(), row.rev.Text());
                leftForPlain.insert(key(row.file, row.rev));
                Error de;
                status.Unclaim(row, &de);
                continue;
            }
            if (Rpl(4)) {
                if (row.rev.IsEmpty()) DebugPrintf("Adding to transfer list %s\n", row.file.Text());
                else DebugPrintf("Adding to transfer list %s#%s\n", row.file.Text(), row.rev.Text());
            }
            std::unique_ptr<Lbr> lbr(GraphRawObject(rh, row.file));
            if (!lbr) lbr.reset(rh->services->MakeLbr(row.file, row.rev, StoredType(row.type), &fe));
            if (!lbr || fe.Test()) {
                listed.push_back(&row);
                continue;
            }
            // The archive's path as the roots name it (the master's
            // archive has the same one under its root), then under this
            // server's root.
            const StrRef there(lbr->FileName());
            StrBuf here;
            UnderRoot(rh, lbr->FileName(), here);
            if (Rpl(4)) DebugPrintf("Copy [%s] to [%s]\n", there.Text(), here.Text());
            listed.push_back(&row);
            if (memchr(there.Text(), '\n', (size_t)there.Length()) ||
                memchr(here.Text(), '\n', (size_t)here.Length())) {
                // The list holds a path a line: a name from the master's
                // rows with a line break in it would hand the program
                // other paths than its own, outside the root as well.
                // Not listed, it fails as a copy not made.
                Error bad;
                bad.Set(MsgDmContent::BadArchivePath) << row.file;
                rh->LogError(&bad);
                continue;
            }
            if (listFailed || !list.Open(dir) || !list.Line(there) || !list.Line(here)) {
                listFailed = true;
                continue;
            }
            list.pairs++;
        }
        texts.Clear();
        fe.Clear();
        list.Close();
        Error trig;
        int copied = 0;
        if (!listed.empty()) {
            if (list.pairs) {
                triggers.SetVar("archiveList", list.path);
                triggers.RunType(PullArchiveTrigger, &trig);
                if (trig.Test() && Rpl(1)) DebugPrintf("pull trigger failed!\n");
            }
            for (LbrStatusEntry *row : listed) {
                Error re;
                if (ArchiveIsCurrent(rh, false, *row, nullptr, nullptr)) {
                    copied++;
                } else {
                    if (Rpl(4)) DebugPrintf("Transfer failed %s\n", row->file.Text());
                    re.Set(MsgForward::TransferFailed) << row->file;
                }
                status.Do(LS_DONE, *row, &re);
                status.Unlock();
            }
        }
        if (!listed.empty() && !copied && trig.Test()) fe = trig;
        // A failure a client was told is left to it: its loop ends there.
        // A background pull's is only logged, and it goes on.
        const bool told = fe.Test() && !rh->IsBackground();
        Failed(&fe);
        if (told || !Pause(e)) break;
    }
    if (Rpl(4)) DebugPrintf("Finished pull --trigger\n");
}

void ArchivePull::Retry(Error *e) {
    int total = 0;
    std::vector<const StrPtr *> patterns;
    for (const StrBuf &f : a.files) patterns.push_back(&f);
    if (patterns.empty()) patterns.push_back(nullptr);
    for (const StrPtr *pattern : patterns) {
        if (pattern) {
            StrBuf name(*pattern);
            DmvValidateName(name, VN_ALLOW_SLASH | VN_NO_PATH_CHECK, e);
            if (e->Test()) return;
        }
        DiskSpace(e);
        if (e->Test()) return;
        Error re;
        total += status.ResetRetries(nullptr, pattern, &re);
        if (re.Test()) {
            Error logged(re);
            rh->LogError(&logged);
            rh->ReportError(&re);
        }
    }
    Error m;
    if (total == 0) m.Set(MsgPullArchive::NoFailures);
    else m.Set(MsgPullArchive::WillRetry) << StrNum(total);
    rh->ReportError(&m);
}

void ArchivePull::Cancel(Error *e) {
    LbrStatusEntry row;
    row.file.Set(*a.file);
    row.rev.Set(*a.rev);
    bool cancelled = false;
    if (status.TransferPending(row, e) && !e->Test()) cancelled = true;
    if (cancelled) status.Do(LS_DONE, row, e);
    status.Unlock();
    Tracking();
    if (e->Test()) return;
    if (!cancelled) {
        e->Set(MsgPullArchive::NotScheduled) << *a.file << *a.rev;
        return;
    }
    Error m;
    m.Set(MsgPullArchive::Cancelled);
    rh->ReportError(&m);
}

void ArchivePull::Report(Error *e) {
    int64_t total = 0, active = 0, bytes = 0, activeBytes = 0;
    int oldest = 0;
    bool any = false;
    for (;;) {
        LbrStatusEntry row;
        if (status.Next(row, e) == 2 || e->Test()) break;
        total++;
        if (row.size != -1) bytes += row.size;
        if (row.status == LS_ACTIVE) {
            active++;
            if (row.size != -1) activeBytes += row.size;
        }
        if (!any || row.change < oldest) oldest = row.change;
        any = true;
        if (!a.summary) {
            Error line;
            status.Report(row, &line);
            rh->ReportError(&line);
        }
    }
    status.Unlock();
    Tracking();
    if (e->Test() || !a.summary) return;
    if (rh->taggedOutput) {
        rh->SetVar("replicaTransfersActive", StrNum(active));
        rh->SetVar("replicaTransfersTotal", StrNum(total));
        rh->SetVar("replicaBytesActive", StrNum(activeBytes));
        rh->SetVar("replicaBytesTotal", StrNum(bytes));
        if (any) rh->SetVar("replicaOldestChange", StrNum(oldest));
        rh->Invoke("client-FstatInfo");
        return;
    }
    Error m;
    m.Set(MsgPullArchive::Summary) << StrNum(active) << StrNum(total) << StrNum(activeBytes) << StrNum(bytes);
    rh->ReportError(&m);
    if (!any) return;
    m.Clear();
    m.Set(MsgPullArchive::OldestChange) << StrNum(oldest);
    rh->ReportError(&m);
}

}   // namespace

namespace {

bool ArchiveIsCurrent(Rh *rh, bool digest, const LbrStatusEntry &row, ClaimTexts *texts, const LbrRcsKeptTexts *kept) {
    Error e;
    StrBuf name(row.file);
    DmvValidateName(name, VN_LENGTH_ONLY, &e);
    if (e.Test() || !rh->services) return false;
    if (digest && !HasDigest(row)) return false;
    const int type = digest ? ContentType(row.type) : StoredType(row.type);
    std::unique_ptr<Lbr> lbr(GraphRawObject(rh, row.file));
    if (!lbr) lbr.reset(rh->services->MakeLbr(row.file, row.rev, type, &e));
    if (!lbr || e.Test()) return false;
    if (!digest) return lbr->Exists();
    rh->AttachArchiveTrigger(lbr.get(), row.file, type, &e);
    if (e.Test()) return false;
    // An RCS revision absent from the archive as this pull last wrote it
    // is not here: reading the archive would tell no more.
    auto *rcs = dynamic_cast<LbrRcs *>(lbr.get());
    if (rcs && kept && kept->Absent(*rcs)) return false;
    if (texts) texts->Use(lbr.get(), row);
    StrBuf have, want, b1, b2;
    if (!Lbr::Digest(lbr.get(), &have, nullptr, nullptr, &e) || e.Test()) return false;
    StrOps::OtoX(row.digest, 16, want);
    if (have == want) {
        if (Rpl(3))
            DebugPrintf("Pull command %d found %s#%s (%s, %s)\n", (int)getpid(), row.file.Text(), row.rev.Text(),
                        ActionName(row, b1), TypeName(row, b2));
        return true;
    }
    if (Rpl(1))
        DebugPrintf("Pull command %d digest re-fetch %s#%s (%s, %s)\n", (int)getpid(), row.file.Text(), row.rev.Text(),
                    ActionName(row, b1), TypeName(row, b2));
    return false;
}

}   // namespace

bool ArchiveIsCurrent(Rh *rh, bool digest, const LbrStatusEntry &row) {
    return ArchiveIsCurrent(rh, digest, row, nullptr, nullptr);
}

void PullArchive(Rh *rh, const PullArchiveArgs &a, Error *e) {
    ArchivePull p(rh, a);
    if (a.status) p.Report(e);
    else if (a.cancel) p.Cancel(e);
    else if (a.retry) p.Retry(e);
    else if (a.trigger) p.Trigger(e);
    else if (a.batch > 1 && a.change && a.target.Length()) p.ChangeBatches(e);
    else if (a.batch > 1) p.Batches(e);
    else if (a.interval > 0 && !a.change) p.Continuous(e);
    else p.Single(e);
    p.master.reset();
    if (!e->Test()) rh->Release(e);
}
