#include "dmc/submit/dmsubmitcommit.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "db/journal.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/dmworkrows.h"
#include "dm/forms/dmjob.h"
#include "dm/msgdm.h"
#include "dmc/submit/dmsubmitint.h"
#include "dmc/submit/msgdmsubmit.h"
#include "lbr/lbr.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "support/digest.h"

namespace {

// Pending revisions of a change that a content trigger run cut off by a
// crash left behind. The table holds only such in-flight rows: a scan is
// cheap.
void DelPendingRevs(DbTable *px, int change, Error *e) {
    std::vector<DmrRev> stale;
    DbCursor c(px);
    DmrRev r;
    while (c.Next(&r, e) && !e->Test()) {
        if (r.REchange == change) stale.push_back(r);
        r = DmrRev();
    }
    for (const DmrRev &s : stale) {
        if (e->Test()) return;
        px->Delete(&s, e);
    }
}

// Visits the opened-file rows of the client: its client files all begin
// with "//client/".
template <class Visit>
void ScanClient(DbTable *work, const StrPtr &client, Visit &&visit, Error *e) {
    StrBuf prefix;
    prefix << "//" << client << "/";
    DmScanPrefix(work, &DmrWorking::WOcfile, prefix, visit, e);
}

// The how of the record written for an integration's source, by the
// target's how and its contributors (0, 1, 2 or more).
DmIntegHow ReverseHow(DmIntegHow how, int contributors) {
    // clang-format off
    static const struct { DmIntegHow how, rev[3]; } table[] = {
        {HowMergeFrom,       {HowEditInto,        HowMergeInto,       HowEditInto}},
        {HowBranchFrom,      {HowEditInto,        HowBranchInto,      HowAddInto}},
        {HowCopyFrom,        {HowEditInto,        HowCopyInto,        HowEditInto}},
        {HowIgnored,         {HowIgnoredBy,       HowEditInto,        HowEditInto}},
        {HowDeleteFrom,      {HowDeleteInto,      HowDeleteInto,      HowDeleteInto}},
        {HowAddFrom,         {HowEditInto,        HowAddInto,         HowAddInto}},
        {HowMovedFrom,       {HowMovedInto,       HowMovedInto,       HowMovedInto}},
        {HowIgnoredDelete,   {HowIgnoredByDelete, HowIgnoredByDelete, HowIgnoredByDelete}},
        {HowIgnoredOther,    {HowIgnoredByOther,  HowEditInto,        HowEditInto}},
        {HowBranchFrom2,     {HowDeleteInto2,     HowDeleteInto2,     HowDeleteInto2}},
        {HowUndid,           {HowUndoneBy,        HowUndoneBy,        HowEditInto}},
        {HowMovedFromUndid,  {HowMovedIntoUndone, HowMovedIntoUndone, HowMovedIntoUndone}},
    };
    // clang-format on
    int col = std::min(std::max(contributors, 0), 2);
    for (const auto &t : table)
        if (t.how == how) return t.rev[col];
    return HowEditInto;
}

}   // namespace

void DmSubmitIntegRecords(DmSubmitData &plan, int change, std::vector<DmrInteged> &out, Error *e) {
    out.clear();
    std::vector<DmrInteged> reverse;
    auto put = [&](const DmpSubmit &row, const DmrResolve &r, int endFrom, DmIntegHow how, DmIntegHow revHow) {
        DmrInteged f;
        f.INtfile.Set(row.rev.REdfile);
        f.INffile.Set(r.RSffile);
        f.INsfrev = r.RSsfrev;
        f.INefrev = endFrom;
        f.INstrev = row.rev.RErev - 1;
        f.INetrev = row.rev.RErev;
        f.INhow = how;
        f.INchange = change;
        out.push_back(f);
        DmrInteged b;
        DmrInteged::Reverse(b, f);
        b.INhow = revHow;
        reverse.push_back(b);
    };
    plan.SetRowCursor(0);
    while (const DmpSubmit *rowAt = plan.Next(e)) {
        const DmpSubmit &row = *rowAt;
        if (row.excluded) continue;
        while (DmpSubmitResolve *at = plan.NextResolve()) {
            const DmrResolve &r = at->resolve;
            if (r.RSstate & 0x1555) {
                e->Set(MsgDmSubmit::GotUnresolved) << row.rev.REdfile;
                return;
            }
            if (!DmSubmitData::ResolveIsIntegration(row.work, r)) continue;
            // A run of "moved from" records between the same two files is
            // one integration, up to the run's last source revision.
            int runEnd = plan.LastMovedFrom(at)->resolve.RSefrev;
            bool split = r.RShow == HowMovedFromUndid && r.RSefrev != runEnd;
            put(row, r, runEnd, split ? HowMovedFrom : r.RShow,
                split ? HowMovedInto : ReverseHow(r.RShow, row.contributors));
            // The record's own range is also an undo of what the rest of
            // the run moved.
            if (split) put(row, r, r.RSefrev, HowUndid, ReverseHow(HowUndid, row.contributors));
        }
    }
    out.insert(out.end(), reverse.begin(), reverse.end());
}

namespace {

// The revision tables a head is read from, read-locked in a lock pass.
struct DmSubmitHeadTables {
    DbTable *hx, *dx, *tx;
    DmSubmitHeadTables(DbLockSet &ls, int taskStream)
        : hx(ls.GetDb(TBL_REVHX, DbLockSet::READ)),
          dx(ls.GetDb(TBL_REVDX, DbLockSet::READ)),
          tx(taskStream ? ls.GetDb(TBL_REVTX, DbLockSet::READ) : nullptr) {}
};

// The plan read the tables in an earlier lock set: each row is checked
// again under the lock pass's own locks (another workspace's lock, a head
// that moved on, an opened-file row that changed in wt).
void RecheckLockable(DbTable *lt, DbTable *wt, int workingTable, const DmSubmitHeadTables &heads,
                     const std::vector<DmpSubmit *> &rows, std::vector<DmSubmitLockRefusal> &refused, Error *e) {
    using DmSubmitInt::Head;
    using DmSubmitInt::Same;
    for (size_t i = 0; i < rows.size(); i++) {
        const DmrWorking &w = rows[i]->work;
        DmSubmitLockRefusal r;
        r.row = i;
        bool stop = false;
        for (const DmrLocks &l : DmRowsUnder(lt, w.WOdfile, &DmrLocks::LOdfile, e)) {
            if (!l.LOislocked || (Same(l.LOclient, w.WOclient) && Same(l.LOuser, w.WOuser))) continue;
            r.lock = l;
            stop = true;
            break;
        }
        if (e->Test()) return;
        if (stop) {
            refused.push_back(r);
            continue;
        }
        DmrRev head;
        int at = Head(heads.hx, heads.dx, heads.tx, w.WOdfile, head, e) ? head.RErev : 0;
        if (e->Test()) return;
        if (at != rows[i]->rev.RErev - 1) {
            r.why = DmSubmitLockRefusal::HeadMoved;
            refused.push_back(r);
            continue;
        }
        DmrWorking stored;
        stored.WOcfile.Set(w.WOcfile);
        int found = DmGetWorking(wt, workingTable, stored, e);
        if (e->Test()) return;
        if (!found || stored.WOchange != w.WOchange || stored.WOaction != w.WOaction || stored.WOtype != w.WOtype ||
            !Same(stored.WOdfile, w.WOdfile) || !Same(stored.WOclient, w.WOclient)) {
            r.why = DmSubmitLockRefusal::OpenedChanged;
            refused.push_back(r);
        }
    }
}

}   // namespace

void DmSubmitLockShelf(Dm *dm, std::vector<DmpSubmit *> &rows, int taskStream,
                       std::vector<DmSubmitLockRefusal> &refused, Error *e) {
    refused.clear();
    if (rows.empty()) return;
    DbLockSet ls(dm->Env());
    DbTable *lt = ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
    DbTable *wt = ls.GetDb(TBL_WORKINGX, DbLockSet::READ);
    DmSubmitHeadTables heads(ls, taskStream);
    if (!ls.Lock(e)) return;
    RecheckLockable(lt, wt, TBL_WORKINGX, heads, rows, refused, e);
    if (e->Test() || !refused.empty()) return;
    for (const DmpSubmit *row : rows) {
        DmrLocks l;
        DmrLocks::SetFromWorking(l, row->work);
        l.LOislocked = 1;
        lt->Put(&l, e);
        if (e->Test()) return;
    }
}

void DmSubmitUnlockShelf(Dm *dm, const std::vector<DmrWorking> &rows, Error *e) {
    if (rows.empty()) return;
    DbLockSet ls(dm->Env());
    DbTable *lt = ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (const DmrWorking &w : rows) {
        DmrLocks l;
        DmrLocks::SetFromWorking(l, w);
        l.LOislocked = 1;
        lt->Delete(&l, e);
        if (e->Test()) return;
    }
}

void DmSubmitOpenedFiles(Dm *dm, const StrPtr &client, int change, std::vector<DmrWorking> &rows, Error *e) {
    rows.clear();
    DbLockSet ls(dm->Env());
    DbTable *work = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return;
    // Only the client's own rows: they lie under its name.
    ScanClient(
        work, client,
        [&](DmrWorking &w) {
            if (w.WOchange == change && !StrPtr::SCompare(w.WOclient, client)) rows.push_back(w);
            return true;
        },
        e);
}

void DmSubmitChecksum(const std::vector<DmpSubmit> &rows, StrBuf &out) {
    MD5 md;
    for (const DmpSubmit &row : rows) {
        StrBuf line;
        line << row.work.WOdfile << "\n"
             << (int)row.work.WOaction << " " << row.work.WOtype << " " << row.work.WOhrev << " " << row.rev.RErev
             << "\n";
        md.Update(line);
    }
    StrBuf count;
    count << (int)rows.size();
    md.Update(count);
    out.Clear();
    md.Final(out);
}

void DmSubmitChangeRoot(const std::vector<DmpSubmit> &rows, StrBuf &out) {
    out.Clear();
    int deeper = 0;
    for (const DmpSubmit &row : rows)
        if (!row.excluded) out.CommonPath(deeper, row.rev.REdfile);
    if (out.IsEmpty()) return;
    if (out.Text()[out.Length() - 1] != '/') out.Append("/");
    out.Append(deeper ? "..." : "*");
}

int DmSubmitNumber(Dm *dm, int origChange, Error *e) { return dm->NextCounter(StrRef("change"), origChange, e); }

void DmSubmitStampRev(const DmpSubmit &row, int change, int date, DmrRev &out) {
    const DmrWorking &w = row.work;
    out = row.rev;
    out.REchange = change;
    out.REdate = date;
    out.REtraitlot = w.WOtraitlot;
    // A Unicode file's revision keeps the character set it was opened
    // with; other types record none.
    int kind = out.REtype & DmvFileType::KindMask;
    out.REalazy &= ~(0x7f << 24);
    if (kind == 0x80000 || kind == 0x1040000 || kind == 0x1080000) out.REalazy |= ((w.WOstatus >> 24) & 0x7f) << 24;
    bool fromClient = row.transfer == DmpSubmit::FromClient || row.transfer == DmpSubmit::FromShelf;
    if (fromClient) {
        out.REmodtime = w.WOmodtime ? w.WOmodtime : date;
        if (row.digestComputed) return;
        // Keyword-expanded files keep no digest: the stored text differs
        // from the workspace's. The plan's row still holds the head's
        // digest for an edit.
        bool keywords = (out.REtype & 0x30) != 0;
        if (!keywords && DmvDigest::IsSet(w.WOdigest)) memcpy(out.REdigest, w.WOdigest, sizeof out.REdigest);
        else memset(out.REdigest, 0, sizeof out.REdigest);
        out.REsize = !keywords ? w.WOsize : -1;
    } else if (row.transfer == DmpSubmit::NoContent || !out.REmodtime) {
        // Copies keep their source's time.
        out.REmodtime = date;
    }
}

namespace {

// One commit's write: the change as stored, the tables of its one lock
// set, and the rows it writes.
struct SubmitWrite {
    SubmitWrite(Dm *d, std::vector<DmpSubmit> &r, int orig, int number, int when, const StrPtr &root, int reopening,
                EntityLocks *l, std::vector<DmrRev> &purges, const std::function<void()> &fixes, DmSubmitExtra &x)
        : dm(d),
          rows(r),
          origChange(orig),
          change(number),
          date(when),
          changeRoot(root),
          reopen(reopening),
          locks(l),
          purged(purges),
          jobs(fixes),
          extra(x) {}

    Dm *dm;
    std::vector<DmpSubmit> &rows;
    int origChange, change, date;
    const StrPtr &changeRoot;
    int reopen;
    EntityLocks *locks;
    std::vector<DmrRev> &purged;
    const std::function<void()> &jobs;
    DmSubmitExtra &extra;

    DmrChange ch;
    DmrDesc desc;
    DbTable *rev = nullptr, *cx = nullptr, *dx = nullptr, *hx = nullptr, *lt = nullptr, *wt = nullptr, *ht = nullptr,
            *rt = nullptr, *ct = nullptr, *ctx = nullptr, *ix = nullptr, *dt = nullptr, *co = nullptr, *fx = nullptr,
            *fr = nullptr, *px = nullptr, *it = nullptr, *itx = nullptr, *tx = nullptr, *wx = nullptr, *rx = nullptr,
            *sh = nullptr, *unshelved = nullptr, *xt = nullptr;
    DmSubmitData *task = nullptr;

    bool ReadChange(Error *e);
    bool LockTables(DbLockSet &ls, Error *e);
    bool RevsAreNew(Error *e);
    bool MarkPurged(Error *e);
    bool WriteFile(DmpSubmit &row, Error *e);
    bool WriteRevision(const DmrRev &r, bool deleted, Error *e);
    bool DropShelved(const DmrWorking &w, Error *e);
    bool ReopenOrClose(DmrWorking &w, const DmrRev &r, bool deleted, Error *e);
    bool WriteHave(const DmpSubmit &row, bool deleted, Error *e);
    bool DropResolves(const DmrWorking &w, Error *e);
    bool WriteArchMap(Error *e);
    bool WriteIntegs(Error *e);
    void WriteChange(Error *e);
};

bool SubmitWrite::ReadChange(Error *e) {
    if (!dm->GetChange(origChange, ch, 0, e) || e->Test()) return false;
    desc.DEkey = ch.CHkey;
    dm->GetDesc(desc, 0, e);
    return !e->Test();
}

// The revision, opened-file, have and change tables in one set: the
// files' revisions and the submitted change commit together.
bool SubmitWrite::LockTables(DbLockSet &ls, Error *e) {
    rev = ls.GetDb(TBL_REV, DbLockSet::WRITE);
    cx = ls.GetDb(TBL_REVCX, DbLockSet::WRITE);
    dx = ls.GetDb(TBL_REVDX, DbLockSet::WRITE);
    hx = ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
    lt = ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
    wt = ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
    ht = ls.GetDb(dm->HaveTable(), DbLockSet::WRITE);
    rt = ls.GetDb(dm->ResolveTable(), DbLockSet::WRITE);
    ct = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
    ctx = ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE);
    ix = ls.GetDb(TBL_CHANGEIDX, DbLockSet::WRITE);
    dt = ls.GetDb(TBL_DESC, DbLockSet::WRITE);
    // The fixes, the committed-change snapshot and the pending revisions
    // go with the change: a crash after this lock set must not leave
    // fixes of a number that is gone, a submitted change that lockless
    // reads hide, or pending copies of what is now submitted.
    co = ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    fx = ls.GetDb(TBL_FIX, DbLockSet::WRITE);
    fr = ls.GetDb(TBL_FIXREV, DbLockSet::WRITE);
    px = ls.GetDb(TBL_REVPX, DbLockSet::WRITE);
    ls.GetDb(TBL_ARCHMAP, DbLockSet::WRITE);
    task = extra.task;
    // A task stream keeps its revisions and integration records apart;
    // what it promotes goes to the ordinary tables in this same set.
    bool anyTaskSource = false;
    for (const DmpSubmit &row : rows)
        if (!row.excluded && row.taskPromote > 0) anyTaskSource = true;
    anyTaskSource = anyTaskSource && !extra.integs.empty();
    it = extra.integs.empty() && !task ? nullptr : ls.GetDb(TBL_INTEGED, DbLockSet::WRITE);
    itx = task || anyTaskSource ? ls.GetDb(TBL_INTEGTX, DbLockSet::WRITE) : nullptr;
    tx = task ? ls.GetDb(TBL_REVTX, DbLockSet::WRITE) : nullptr;
    wx = extra.shelf ? ls.GetDb(TBL_WORKINGX, DbLockSet::WRITE) : nullptr;
    rx = extra.shelf ? ls.GetDb(TBL_RESOLVEX, DbLockSet::WRITE) : nullptr;
    sh = extra.shelf ? ls.GetDb(TBL_REVSH, DbLockSet::WRITE) : nullptr;
    // Workspaces that unshelved a file keep its resolve from the shelf;
    // with the shelf gone it has nothing left to resolve against. Other
    // clients' rows are written only where no entity lock guards them.
    unshelved = extra.shelf && !locks ? ls.GetDb(TBL_RESOLVE, DbLockSet::WRITE) : nullptr;
    if (jobs) {
        ls.GetDb(TBL_JOB, DbLockSet::WRITE);
        ls.GetDb(TBL_BODTEXT, DbLockSet::WRITE);
        ls.GetDb(TBL_IXTEXT, DbLockSet::WRITE);
    }
    // An exclusive file's reservation ends with its opened row (a commit
    // server keeps one for every +l open it coordinates).
    bool anyExclusive = false;
    for (const DmpSubmit &row : rows)
        if (!row.excluded && (row.work.WOtype & 0x40)) anyExclusive = true;
    xt = anyExclusive ? ls.GetDb(TBL_EXCL, DbLockSet::WRITE) : nullptr;
    return ls.Lock(e);
}

// Every check before the first write, so a refusal writes nothing. A
// task stream's new revision must be new to its own table, and also to
// db.rev when it is to be promoted there.
bool SubmitWrite::RevsAreNew(Error *e) {
    for (const DmpSubmit &row : rows) {
        if (row.excluded) continue;
        for (DbTable *t : {tx ? tx : rev, tx && (row.rev.REalazy & 2) ? rev : nullptr}) {
            if (!t) continue;
            DmrRev old;
            old.REdfile.Set(row.rev.REdfile);
            old.RErev = row.rev.RErev;
            if (t->Get(&old, e)) {
                e->Set(MsgDm::RevExists) << row.rev.REdfile << row.rev.RErev;
                return false;
            }
            if (e->Test()) return false;
        }
    }
    return true;
}

// The plan read the purged revisions before these locks: each is marked
// as it is stored now, and one that is gone is not made again.
bool SubmitWrite::MarkPurged(Error *e) {
    std::vector<DmrRev> marked;
    for (const DmrRev &planned : purged) {
        DmrRev p;
        p.REdfile.Set(planned.REdfile);
        p.RErev = planned.RErev;
        if (!rev->Get(&p, e)) {
            if (e->Test()) return false;
            continue;
        }
        if (DmActionDeletes(p.REaction)) continue;
        p.REaction = ActPurge;
        marked.push_back(p);
        rev->Put(&p, e);
        DmrRevCx x;
        if (!e->Test()) DmrRevCx::SetFromRev(x, p);
        if (!e->Test()) cx->Put(&x, e);
        // The task stream's own copy of a promoted revision says so too.
        DmrRev own;
        own.REdfile.Set(p.REdfile);
        own.RErev = p.RErev;
        if (!e->Test() && tx && tx->Get(&own, e) && !e->Test()) {
            own.REaction = ActPurge;
            tx->Put(&own, e);
        }
        if (e->Test()) return false;
    }
    purged.swap(marked);
    return true;
}

// One file of the change: its new revision, then its shelved rows gone
// or its workspace's rows settled.
bool SubmitWrite::WriteFile(DmpSubmit &row, Error *e) {
    DmrWorking &w = row.work;
    DmrRev &r = row.rev;
    DmrRev stamped;
    DmSubmitStampRev(row, change, date, stamped);
    r = stamped;
    const bool deleted = DmActionDeletes(r.REaction);
    if (!WriteRevision(r, deleted, e)) return false;
    if (extra.shelf) return DropShelved(w, e);
    return ReopenOrClose(w, r, deleted, e) && WriteHave(row, deleted, e) && DropResolves(w, e);
}

bool SubmitWrite::WriteRevision(const DmrRev &r, bool deleted, Error *e) {
    if (tx) {
        // The task stream's own table has no head or change index.
        tx->Put(&r, e);
        return !e->Test();
    }
    rev->Put(&r, e);
    DmrRev head;
    head.REdfile.Set(r.REdfile);
    if (!e->Test() && deleted) {
        hx->Delete(&head, e);
        if (!e->Test()) dx->Put(&r, e);
    } else if (!e->Test()) {
        hx->Put(&r, e);
        bool restarts = DmActionAdds(r.REaction);
        if (!e->Test() && restarts && r.RErev > 1) dx->Delete(&head, e);
    }
    if (!e->Test()) {
        DmrRevCx x;
        DmrRevCx::SetFromRev(x, r);
        cx->Put(&x, e);
    }
    return !e->Test();
}

// The shelf goes with its submit: the shelved file, its revision and its
// resolves. No workspace holds the files.
bool SubmitWrite::DropShelved(const DmrWorking &w, Error *e) {
    DmrLocks l;
    DmrLocks::SetFromWorking(l, w);
    DmrRev key;
    DmrRev::SetFromWorking(key, w);
    lt->Delete(&l, e);
    if (!e->Test()) sh->Delete(&key, e);
    for (DmrResolve &res : DmRowsUnder(rx, w.WOcfile, &DmrResolve::RStfile, e)) {
        if (e->Test()) break;
        rx->Delete(&res, e);
        // A note that a workspace unshelved the file is stored with its
        // two files swapped; the workspace's own record is the note
        // turned round.
        if (!e->Test() && res.RSefrev <= 0) {
            DmrResolve own = res;
            own.RStfile.Set(res.RSffile);
            own.RSffile.Set(res.RStfile);
            if (unshelved) unshelved->Delete(&own, e);
            else extra.unshelved.push_back(own);
        }
        if (e->Test()) break;
    }
    if (!e->Test()) wx->Delete(&w, e);
    return !e->Test();
}

// -r keeps the file open for edit at its new revision; otherwise the
// opened row, its lock and an exclusive file's reservation go.
bool SubmitWrite::ReopenOrClose(DmrWorking &w, const DmrRev &r, bool deleted, Error *e) {
    DmrLocks l;
    if (reopen && !deleted) {
        w.WOhrev = w.WOwrev = r.RErev;
        w.WOaction = ActEdit;
        w.WOislocked = 0;
        w.WOchange = 0;
        w.WOvirtual = 0;
        w.WOtampered = 0;
        w.WOmfile.Clear();
        DmrLocks::SetFromWorking(l, w);
        lt->Put(&l, e);
        if (!e->Test()) DmPutWorking(wt, dm->WorkingTable(), w, e);
    } else {
        DmrLocks::SetFromWorking(l, w);
        lt->Delete(&l, e);
        if (!e->Test()) DmDelWorking(wt, dm->WorkingTable(), w, e);
        if (!e->Test() && xt && (w.WOtype & 0x40)) {
            DmrExcl x;
            DmrExcl::SetFromWorking(x, w);
            xt->Delete(&x, e);
        }
    }
    return !e->Test();
}

// A keyword file's have row comes back with its refresh.
bool SubmitWrite::WriteHave(const DmpSubmit &row, bool deleted, Error *e) {
    const DmrWorking &w = row.work;
    DmrHave h;
    h.HAcfile.Set(w.WOcfile);
    h.HAdfile.Set(w.WOdfile);
    h.HArev = row.rev.RErev;
    h.HAtype = row.rev.REtype;
    h.HAtime = row.rev.REmodtime;
    if (deleted || DmSubmitHasKeywords(row)) ht->Delete(&h, e);
    else ht->Put(&h, e);
    return !e->Test();
}

// The file's resolves are settled by its new revision; left behind they
// would speak for the next change of the file.
bool SubmitWrite::DropResolves(const DmrWorking &w, Error *e) {
    for (DmrResolve &res : DmRowsUnder(rt, w.WOcfile, &DmrResolve::RStfile, e)) {
        if (e->Test()) return false;
        rt->Delete(&res, e);
        if (e->Test()) return false;
    }
    return !e->Test();
}

// A lazy copy names another file's archive: the archive map says where
// such copies lie, so that what removes an archive revision can find
// every revision that still reads it.
bool SubmitWrite::WriteArchMap(Error *e) {
    ViewMap lazy;
    for (const DmpSubmit &row : rows)
        if (!row.excluded && !row.rev.REafile.IsEmpty() && !DmSubmitInt::Same(row.rev.REafile, row.rev.REdfile))
            lazy.InsertPathPair(row.rev.REdfile, row.rev.REafile, MapInclude);
    if (lazy.Count()) dm->PutArchMap(&lazy, e);
    return !e->Test();
}

// A task stream keeps its files' records apart, as their revisions; a
// file it promoted before has them public too (one promoted now gets them
// with the promotion). Elsewhere a file integrated from task-stream
// content also leaves them beside the task stream's.
bool SubmitWrite::WriteIntegs(Error *e) {
    std::map<std::string, const DmpSubmit *> byFile;
    if (itx)
        for (const DmpSubmit &row : rows)
            if (!row.excluded) byFile[std::string(row.rev.REdfile.Text(), (size_t)row.rev.REdfile.Length())] = &row;
    // A record is the file's whose new revision is its target range
    // (forward) or its source range (reverse): the other file may be in
    // the change too.
    auto rowOf = [&](const DmrInteged &i) -> const DmpSubmit * {
        auto find = [&](const StrBuf &f, int lo, int hi) -> const DmpSubmit * {
            auto at = byFile.find(std::string(f.Text(), (size_t)f.Length()));
            bool match = at != byFile.end() && at->second->rev.RErev == hi && lo == hi - 1;
            return match ? at->second : nullptr;
        };
        const DmpSubmit *forward = find(i.INtfile, i.INstrev, i.INetrev);
        return forward ? forward : find(i.INffile, i.INsfrev, i.INefrev);
    };
    for (const DmrInteged &i : extra.integs) {
        const DmpSubmit *row = itx ? rowOf(i) : nullptr;
        bool own = task || (row && row->taskPromote > 0);
        bool open = !task || (row && (row->rev.REalazy & 2) && row->taskPromote == 0);
        if (own) itx->Put(&i, e);
        if (open && !e->Test()) it->Put(&i, e);
        if (e->Test()) return false;
    }
    return true;
}

// The submitted change under its number (the pending one's row gone when
// it was renumbered), its identity's index row, description, fixes, and
// the task stream's promotion; the fixed jobs last.
void SubmitWrite::WriteChange(Error *e) {
    DmrChange key;
    if (origChange != change) {
        key.CHchange = origChange;
        ct->Delete(&key, e);
        if (!e->Test()) ctx->Delete(&key, e);
    }
    // The identity's index row names the submitted number.
    if (ch.CHidentity.IsEmpty() && !extra.identity.IsEmpty()) ch.CHidentity.Set(extra.identity);
    if (!e->Test() && !ch.CHidentity.IsEmpty() && (origChange != change || !extra.identity.IsEmpty())) {
        DmrChangeIdx x;
        x.CDidentity.Set(ch.CHidentity);
        x.CDchange = change;
        ix->Put(&x, e);
    }
    key.CHchange = change;
    if (!e->Test()) ctx->Delete(&key, e);
    if (e->Test()) return;
    ch.CHchange = change;
    ch.CHroot.Set(changeRoot);
    ch.CHdate = date;
    ch.CHstatus = (uint8_t)(0x01 | (ch.CHstatus & 0x04));
    if (extra.shelf) {
        ch.CHclient.Set(extra.client);
        ch.CHuser.Set(extra.user);
    }
    dm->LogChange(change);
    ct->Put(&ch, e);
    if (!e->Test()) dt->Put(&desc, e);
    if (!e->Test() && (origChange != change || extra.shelf))
        DmJobs::RenumberFixes(fx, fr, origChange, change, e, extra.shelf ? &extra.client : nullptr,
                              extra.shelf ? &extra.user : nullptr);
    if (!e->Test()) DelPendingRevs(px, origChange, e);
    if (!e->Test() && !extra.publishLater) Dm::RaiseMaxCommitChange(co, change, e);
    if (task && !e->Test()) {
        // The plan's rows say what to promote; their revisions are the
        // ones just written.
        std::vector<DmpSubmit> &planned = task->Rows();
        for (size_t i = 0; &planned != &rows && i < planned.size() && i < rows.size(); i++) {
            planned[i].excluded = rows[i].excluded;
            planned[i].rev = rows[i].rev;
        }
        task->PromoteTaskIntegs(e);
        if (!e->Test()) task->PromoteTaskRevs(e);
    }
    if (!e->Test() && jobs) jobs();
}

}   // namespace

void DmSubmitWrite(Dm *dm, std::vector<DmpSubmit> &rows, int origChange, int change, int date, const StrPtr &changeRoot,
                   int reopen, EntityLocks *locks, std::vector<DmrRev> &purged, const std::function<void()> &jobs,
                   Error *e, DmSubmitExtra &extra) {
    SubmitWrite w(dm, rows, origChange, change, date, changeRoot, reopen, locks, purged, jobs, extra);
    if (!w.ReadChange(e)) return;
    // A shelf's rows name the change as their client.
    StrBuf client;
    if (extra.shelf) client.Set(extra.client);
    else if (!rows.empty()) client.Set(rows.front().work.WOclient);
    DmClientLock cl(locks, client, e);
    if (e->Test()) return;
    DbLockSet ls(dm->Env());
    if (!w.LockTables(ls, e) || !w.RevsAreNew(e) || !w.MarkPurged(e)) return;
    for (DmpSubmit &row : rows)
        if (!row.excluded && !w.WriteFile(row, e)) return;
    if (w.WriteArchMap(e) && w.WriteIntegs(e)) w.WriteChange(e);
}

int DmSubmitCollision(Dm *dm, const StrPtr &file, StrBuf &other, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *hx = ls.GetDb(TBL_REVHX, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    StrBuf dir(file);
    dir.Append("/");
    // A file below the name: the name is taken as a directory.
    bool under = false;
    DmScanPrefix(
        hx, &DmrRev::REdfile, dir,
        [&under](DmrRev &) {
            under = true;
            return false;
        },
        e);
    if (e->Test()) return 0;
    if (under) return 1;
    // Each directory below the depot's own name, from the top down.
    const char *t = file.Text();
    const char *slash = file.Length() > 2 ? strchr(t + 2, '/') : nullptr;
    while (slash && (slash = strchr(slash + 1, '/'))) {
        DmrRev head;
        head.REdfile.Set(t, (int)(slash - t));
        if (hx->Get(&head, e) && !e->Test()) {
            other.Set(head.REdfile);
            return 2;
        }
        if (e->Test()) return 0;
    }
    return 0;
}

int DmSubmitGetWorking(Dm *dm, DmrWorking &w, Error *e, bool *own) {
    using DmSubmitInt::Same;
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
    DbTable *lt = own ? ls.GetDb(dm->LocksTable(), DbLockSet::READ) : nullptr;
    if (!ls.Lock(e)) return 0;
    const int found = DmGetWorking(t, dm->WorkingTable(), w, e);
    if (!own || !found || e->Test()) return found;
    *own = false;
    for (const DmrLocks &l : DmRowsUnder(lt, w.WOdfile, &DmrLocks::LOdfile, e)) {
        if (!l.LOislocked) continue;
        if (!Same(l.LOclient, w.WOclient) || !Same(l.LOuser, w.WOuser)) {
            *own = false;
            break;
        }
        *own = true;
    }
    if (e->Test()) *own = false;
    return found;
}

bool DmSubmitHeadDigest(const DmpSubmit &row, unsigned char *digest) {
    if (row.work.WOaction != ActEdit || !DmvDigest::IsSet(row.rev.REdigest)) return false;
    memcpy(digest, row.rev.REdigest, DmvDigest::Size);
    return true;
}

void DmSubmitFindUnchanged(std::vector<DmpSubmit> &rows) {
    for (DmpSubmit &row : rows) {
        const DmrWorking &w = row.work;
        if (row.hasIntegration || !DmvDigest::IsSet(w.WOdigest) || w.WOtype != row.headType) continue;
        if (w.WOtraitlot && w.WOtraitlot != row.rev.REtraitlot) continue;
        unsigned char head[DmvDigest::Size];
        if (DmSubmitHeadDigest(row, head) && !DmvDigest::Differs(head, w.WOdigest)) row.excluded = 1;
    }
}

void DmSubmitLockRows(Dm *dm, std::vector<DmpSubmit *> &rows, int taskStream, EntityLocks *locks,
                      std::vector<DmSubmitLockRefusal> &refused, Error *e) {
    refused.clear();
    if (rows.empty()) return;
    DmClientLock cl(locks, rows.front()->work.WOclient, e);
    if (e->Test()) return;
    DbLockSet ls(dm->Env());
    DbTable *lt = ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
    DbTable *wt = ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
    DmSubmitHeadTables heads(ls, taskStream);
    if (!ls.Lock(e)) return;
    RecheckLockable(lt, wt, dm->WorkingTable(), heads, rows, refused, e);
    if (e->Test() || !refused.empty()) return;
    for (DmpSubmit *row : rows) {
        DmrWorking &w = row->work;
        w.WOislocked |= 1;
        DmPutWorking(wt, dm->WorkingTable(), w, e);
        DmrLocks l;
        DmrLocks::SetFromWorking(l, w);
        if (!e->Test()) lt->Put(&l, e);
        if (e->Test()) return;
    }
}

void DmSubmitSetAside(Dm *dm, std::vector<DmpSubmit> &rows, int revert, EntityLocks *locks, std::vector<size_t> &done,
                      Error *e) {
    done.clear();
    size_t first = 0;
    while (first < rows.size() && !rows[first].excluded) first++;
    if (first == rows.size()) return;
    // The entity lock and the tables once for all rows: each row's own
    // write nests in them, so the rows commit together.
    DmClientLock cl(locks, rows[first].work.WOclient, e);
    if (e->Test()) return;
    DbLockSet ls(dm->Env());
    if (revert) ls.GetDb(dm->ResolveTable(), DbLockSet::WRITE);
    ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
    ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (size_t i = first; i < rows.size(); i++) {
        DmpSubmit &row = rows[i];
        if (!row.excluded) continue;
        if (revert) {
            dm->RemoveOpenedFile(row.work, 0, 0, locks, e);
        } else {
            row.work.WOchange = 0;
            row.work.WOislocked = 0;
            dm->PutWorking(row.work, locks, 0, e);
        }
        if (e->Test()) return;
        done.push_back(i);
    }
}

void DmSubmitScheduleResolves(Dm *dm, const StrPtr &client, DmSubmitData &plan, EntityLocks *locks, Error *e) {
    DmClientLock cl(locks, client, e);
    if (e->Test()) return;
    DbLockSet ls(dm->Env());
    ls.GetDb(dm->ResolveTable(), DbLockSet::WRITE);
    ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
    ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    plan.SetRowCursor(0);
    while (const DmpSubmit *row = plan.Next(e)) {
        if (row->staleState != DmpSubmit::MustResolve || row->integFirst == row->integEnd) continue;
        dm->PutWorking(row->work, locks, 0, e);
        while (const DmrResolve *r = e->Test() ? nullptr : plan.NextInteg()) dm->PutResolve(*r, locks, e);
        if (e->Test()) return;
    }
}

void DmSubmitUnlockRows(Dm *dm, const std::vector<DmrWorking> &rows, EntityLocks *locks, Error *e) {
    size_t first = 0;
    while (first < rows.size() && !(rows[first].WOislocked & 1)) first++;
    if (first == rows.size()) return;
    DmClientLock cl(locks, rows[first].WOclient, e);
    if (e->Test()) return;
    DbLockSet ls(dm->Env());
    ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
    ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (size_t i = first; i < rows.size(); i++) {
        if (!(rows[i].WOislocked & 1)) continue;
        dm->UnlockWorking(rows[i], locks, e);
        if (e->Test()) return;
    }
}

void DmSubmitPutCompleted(Dm *dm, const std::vector<DmrWorking> &rows, std::vector<Error> &failed, EntityLocks *locks,
                          Error *e) {
    failed.assign(rows.size(), Error());
    if (rows.empty()) return;
    DmClientLock cl(locks, rows.front().WOclient, e);
    if (e->Test()) return;
    // One lock set for the batch; each row is written as the submit
    // writes every file, only over the row it offered.
    DbLockSet ls(dm->Env());
    ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (size_t i = 0; i < rows.size(); i++) {
        Error one;
        dm->PutWorkingIfUnchanged(rows[i], nullptr, &one);
        if (one.CheckId(MsgDm::AlteredDuringSubmit)) {
            failed[i] = one;
        } else if (one.Test()) {
            *e = one;
            return;
        }
    }
}

bool DmSubmitHasKeywords(const DmpSubmit &row) {
    return !row.excluded && !row.work.WOvirtual && !DmActionDeletes(row.rev.REaction) &&
           row.rev.REaction != ActArchive && (row.rev.REtype & 0x30);
}

void DmSubmitPutDigests(Dm *dm, const std::vector<const DmrRev *> &revs, Error *e) {
    if (revs.empty()) return;
    DbLockSet ls(dm->Env());
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::WRITE);
    DbTable *hx = ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (const DmrRev *r : revs) {
        rev->Put(r, e);
        if (e->Test()) return;
        // The head index holds a copy of the head revision's row.
        DmrRev head;
        head.REdfile.Set(r->REdfile);
        if (hx->Get(&head, e) && !e->Test() && head.RErev == r->RErev) hx->Put(r, e);
        if (e->Test()) return;
    }
}

void DmSubmitHaveRows(Dm *dm, const std::vector<DmrHave> &wanted, std::vector<bool> &present, Error *e) {
    present.assign(wanted.size(), false);
    if (wanted.empty()) return;
    DbLockSet ls(dm->Env());
    DbTable *ht = ls.GetDb(dm->HaveTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return;
    for (size_t i = 0; i < wanted.size(); i++) {
        DmrHave h = wanted[i];
        present[i] = ht->Get(&h, e) && !e->Test() && h.HArev == wanted[i].HArev;
        if (e->Test()) return;
    }
}

bool DmSubmitArchiveShared(Dm *dm, const DmrRev &purged, Error *e) {
    // Lazy copies name the archive of their source; the archive map says
    // under which depot files such copies may lie.
    DbLockSet ls(dm->Env());
    DbTable *am = ls.GetDb(TBL_ARCHMAP, DbLockSet::READ);
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::READ);
    DbTable *task = ls.GetDb(TBL_REVTX, DbLockSet::READ);
    if (!ls.Lock(e)) return true;
    DbCursor c(am);
    DmrArchMap line;
    std::set<std::string> seen;
    while (c.Next(&line, e) && !e->Test()) {
        ViewMap one;
        one.Insert(line.AMafile, line.AMdfile);
        StrBuf dfile;
        if (!one.Translate(LHS, purged.REafile, dfile) || !seen.insert(dfile.Text()).second) {
            line = DmrArchMap();
            continue;
        }
        // Task streams keep their copies apart.
        for (DbTable *t : {rev, task})
            for (const DmrRev &r : DmRowsUnder(t, dfile, &DmrRev::REdfile, e)) {
                if ((r.REalazy & 1) && !DmActionDeletes(r.REaction) && r.REarev == purged.REarev &&
                    !StrPtr::SCompare(r.REafile, purged.REafile))
                    return true;
            }
        line = DmrArchMap();
    }
    return e->Test();
}

void DmSubmitDropUnshelved(Dm *dm, const std::vector<DmrResolve> &records, EntityLocks *locks, Error *e) {
    for (const DmrResolve &r : records) {
        // The workspace's rows are written under its own entity lock.
        const char *t = r.RStfile.Text() + 2;
        const char *end = strchr(t, '/');
        StrBuf client;
        client.Set(t, end ? (int)(end - t) : (int)strlen(t));
        DmClientLock cl(locks, client, e);
        if (!e->Test()) dm->DelResolve(r, e);
        if (e->Test()) return;
    }
}

void DmSubmitPurgeArchive(Dm *dm, DmServices *services, const DmrRev &purged) {
    DmSubmitPurgeArchives(dm, services, {purged});
}

void DmSubmitPurgeArchives(Dm *dm, DmServices *services, const std::vector<DmrRev> &purged) {
    if (!services) return;
    std::vector<const DmrRev *> doomed;
    DbJournal *j = dm->Journal();
    for (const DmrRev &p : purged) {
        int storage = p.REatype & 0xf;
        if (storage == 4 || storage == 6) continue;
        Error e;
        if (DmSubmitArchiveShared(dm, p, &e) || e.Test()) continue;
        std::unique_ptr<Lbr> lbr(services->OpenRevArchive(p, &e));
        if (!lbr || e.Test()) continue;
        if (j) {
            j->WriteLbrAction(JNL_DL, p.REafile, p.REarev, p.REatype, StrRef("submit"), StrRef(""), &e);
            if (e.Test()) break;
        }
        doomed.push_back(&p);
    }
    if (doomed.empty()) return;
    Error e;
    if (j) dm->JournalFlush(&e);
    if (e.Test()) return;
    for (const DmrRev *p : doomed) {
        Error de;
        std::unique_ptr<Lbr> lbr(services->OpenRevArchive(*p, &de));
        if (lbr && !de.Test()) lbr->Delete(&de);
    }
}

ViewMap *DmAccessChecker(ViewMap *access) {
    if (!access) return nullptr;
    auto m = std::make_unique<ViewMap>();
    for (ViewMapEntry *l = access->Head(); l; l = ViewMap::Next(l))
        m->Insert(l->Half(LHS).Text(), l->Half(LHS).Text(), l->Type());
    // Walking from the head visits the lines last to first.
    m->Reverse();
    return m.release();
}
