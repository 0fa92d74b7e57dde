/*
 * Pairs each selected source revision with a target revision through the path map, sorts the pairs
 * out by what the target already holds, and then writes them one at a time. The constructor does
 * the selecting and checking under read locks and leaves two lists, rows and distinct changes,
 * which Next and NextChange walk. Duplicate writes one row to the revision, index and integration
 * tables under write locks of its own, so no lock set spans two rows. ChangeRoot reads the change
 * index as it stands when called, so it sees duplicated files only after their rows are written.
 */
#include "dmc/archive/dmduplicate.h"

#include <algorithm>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/dmtraits.h"
#include "dm/msgdm.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/archive/dmretype.h"
#include "dmc/archive/msgdmduplicate.h"
#include "dmc/submit/dmnameclash.h"
#include "dmc/submit/msgdmpopulate.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipeprobe.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"

namespace {

enum { DEPOT_LOCAL = 0, DEPOT_STREAM = 3 };

// An archive action shows as what it does to the file: "purge".
StrPtr &OpenedActionName(DmAction action) { return DmvFmtAction(action, 1); }

}   // namespace

DmDuplicateData::DmDuplicateData(DmFileArgs &source, DmFileArgs &target, bool quiet, Error *e)
    : dm(source.GetDm()), sharing(std::make_unique<ViewMap>()) {
    ViewMap *map = source.ArgLimit();
    if (!map || !map->Count()) {
        mapEmpty = map ? map->EmptyReason() : nullptr;
        return;
    }
    DmServices &services = *target.Services();
    DmRefuseTaskStreams(source, "duplicate", e);
    if (e->Test()) return;
    relate.reset(source.RelateMap(target, 0, 0, e));
    if (!relate || e->Test()) return;

    DbLockSet ls(dm->Env(), source.Caller());
    std::unique_ptr<DbPipe> candidates(DmOpenAccessPipe(ls, source, source, relate.get(), 0, DMK_ALL));
    DbTable *revs = ls.GetDb(TBL_REV, DbLockSet::READ);
    DbTable *locks = ls.GetDb(TBL_LOCKS, DbLockSet::READ);
    if (!candidates || !ls.Lock(e)) return;
    DmrRev src;
    StrBuf tfile;
    while (candidates->Fetch(&src, e)) {
        tfile.Clear();
        if (relate->Translate(LHS, src.REdfile, tfile)) {
            DmpDup r;
            r.source = src;
            r.target = src;
            r.target.REdfile.Set(tfile);
            rows.push_back(std::move(r));
        }
        src = DmrRev();
    }
    if (e->Test()) return;
    selected = !rows.empty();
    if (!selected) pipeReason = candidates->Reason(0);
    // Ascending revisions within a target file make the last row written the highest one, so
    // Duplicate moves the head forward step by step.
    std::stable_sort(rows.begin(), rows.end(), [](const DmpDup &a, const DmpDup &b) {
        int c = a.target.REdfile.SCompare(b.target.REdfile);
        return c ? c < 0 : a.target.RErev < b.target.RErev;
    });

    std::vector<DmpDup> kept;
    kept.reserve(rows.size());
    DmNameClash names(revs);
    for (DmpDup &r : rows) {
        DmrRev existing;
        existing.REdfile.Set(r.target.REdfile);
        existing.RErev = r.target.RErev;
        DmrLocks lock;
        bool opened = false;
        if (revs->Get(&existing, e)) {
            r.state = DmpDup::Exists;
        } else if (!e->Test()) {
            // The key has only the file, so the cursor stops at the file's first row or, if it has
            // none, at a later file's; hence the comparison of names after Next.
            DbCursor lc(locks);
            lock.LOdfile.Set(r.target.REdfile);
            lc.Position(&lock);
            DmrLocks found;
            opened = lc.Next(&found, e) && !found.LOdfile.SCompare(r.target.REdfile);
            if (opened) {
                r.lock = found;
                r.state = DmpDup::Opened;
            } else {
                int t = services.DepotType(r.target.REdfile);
                if (t != DEPOT_LOCAL && t != DEPOT_STREAM) r.state = DmpDup::NotLocal;
            }
        }
        if (e->Test()) return;
        if (quiet && r.state == DmpDup::Exists) continue;
        StrBuf lazyRev;
        MakeLbrRev(lazyRev, r.source.REchange);
        // Only the lazy-copy bit is the target's own; the character set and
        // the other bits of the word stay the source's.
        const bool lazy = !(r.target.REafile.XCompare(r.target.REdfile) && r.target.REarev.XCompare(lazyRev));
        // Bit 0 is cleared and then set afresh: a word of 5 stays 5 for a lazy copy and becomes 4
        // otherwise.
        r.target.REalazy = (r.target.REalazy & ~1) | (lazy ? 1 : 0);
        DmvValidateName(r.target.REdfile, VN_FILE_NAME, e);
        if (e->Test()) return;
        // A deleted revision brings no visible name and an existing one adds none, so only the
        // other rows are tested for a clash. A refusal ends the read with the error set.
        if (r.state != DmpDup::Exists && !DmActionDeletes(r.target.REaction) && names.Refuse(r.target.REdfile, e))
            return;
        changes.push_back({r.source.REchange, StrBuf()});
        kept.push_back(std::move(r));
    }
    rows.swap(kept);
    std::sort(changes.begin(), changes.end(),
              [](const DmpDupChange &a, const DmpDupChange &b) { return a.change < b.change; });
    // unique only drops neighbours, so the sort must come first: changes 12, 9, 12 become 9, 12,
    // 12 and then 9, 12.
    changes.erase(std::unique(changes.begin(), changes.end(),
                              [](const DmpDupChange &a, const DmpDupChange &b) { return a.change == b.change; }),
                  changes.end());
}

DmDuplicateData::~DmDuplicateData() = default;

DmpDup *DmDuplicateData::Next() { return cursor < rows.size() ? &rows[cursor++] : nullptr; }

DmpDupChange *DmDuplicateData::NextChange() {
    return changeCursor < changes.size() ? &changes[changeCursor++] : nullptr;
}

// Expects a Ready row and doesn't look at the state itself.
void DmDuplicateData::Duplicate(DmpDup &row, Error *e) {
    DmrRev &t = row.target;
    if (t.REtraitlot) {
        dm->UpdateTraits(t.REtraitlot, DmTraits::AddHolder, nullptr, nullptr, 0, t.REdfile, e);
        if (e->Test()) return;
    }
    // Depot file on the left, as db.archmap is written from it.
    if (t.REalazy & 1) sharing->InsertPathPair(t.REdfile, t.REafile, MapInclude);

    DbLockSet ls(dm->Env());
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::WRITE);
    DbTable *hx = ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
    DbTable *dx = ls.GetDb(TBL_REVDX, DbLockSet::WRITE);
    DbTable *cx = ls.GetDb(TBL_REVCX, DbLockSet::WRITE);
    DbTable *integ = ls.GetDb(TBL_INTEGED, DbLockSet::WRITE);
    ls.GetDb(TBL_TRAITS, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;

    // db.rev holds a file's revisions newest first: its first row is the
    // head so far.
    DmrRev head;
    head.REdfile.Set(t.REdfile);
    // The highest possible number sorts before the file's newest revision, so Next lands on the
    // head.
    head.RErev = 0x7fffffff;
    DbCursor hc(rev);
    hc.Position(&head);
    DmrRev first;
    bool hasHead = hc.Next(&first, e) && !first.REdfile.SCompare(t.REdfile);
    if (e->Test()) return;
    // Filling in below the head leaves the head tables alone, as when #3 is added under a head of
    // #5. A deleted head stands in db.revdx and a live one in db.revhx, so the file is taken out
    // of the one before it goes into the other; otherwise it could have a head in both.
    if (!hasHead || t.RErev >= first.RErev) {
        DmrRev key;
        key.REdfile.Set(t.REdfile);
        if (DmActionDeletes(t.REaction)) {
            hx->Delete(&key, e);
            if (!e->Test()) dx->Put(&t, e);
        } else {
            dx->Delete(&key, e);
            if (!e->Test()) hx->Put(&t, e);
        }
        if (e->Test()) return;
    }
    rev->Put(&t, e);
    if (e->Test()) return;
    DmrRevCx x;
    DmrRevCx::SetFromRev(x, t);
    cx->Put(&x, e);
    if (e->Test()) return;

    // Copies are gathered first and written after the walk, because the cursor is still reading
    // the table they go into.
    std::vector<DmrInteged> kept;
    DmrInteged key;
    key.INtfile.Set(row.source.REdfile);
    DbCursor ic(integ);
    ic.Position(&key);
    DmrInteged in;
    while (ic.Next(&in, e) && !in.INtfile.SCompare(row.source.REdfile)) {
        // Only records that end at this revision belong to it: for source #3, a record with
        // INetrev 2 is left to the row of #2.
        if (in.INetrev == row.source.RErev) {
            DmrInteged copy = in;
            copy.INtfile.Set(t.REdfile);
            DmrInteged reverse;
            DmrInteged::Reverse(reverse, in);
            kept.push_back(std::move(copy));
            // Get turns the computed reverse into the stored row, with the values that row really
            // has; where none is stored, only the forward copy is made.
            if (integ->Get(&reverse, e)) {
                reverse.INffile.Set(t.REdfile);
                kept.push_back(reverse);
            }
            if (e->Test()) return;
        }
        in = DmrInteged();
    }
    if (e->Test()) return;
    for (const DmrInteged &k : kept) {
        integ->Put(&k, e);
        if (e->Test()) return;
    }
}

void DmDuplicateData::Report(const DmpDup &row, Error *e) {
    const DmrRev &t = row.target;
    switch (row.state) {
    case DmpDup::Ready:
        e->Set(MsgDmDuplicate::Duplicated)
            << t.REdfile << FmtRevSpec(t.RErev) << row.source.REdfile << FmtRevSpec(row.source.RErev);
        break;
    case DmpDup::Exists: e->Set(MsgDmDuplicate::Exists) << t.REdfile << FmtRevSpec(t.RErev); break;
    case DmpDup::Opened:
        e->Set(MsgDmDuplicate::Opened) << t.REdfile << FmtRevSpec(t.RErev) << OpenedActionName(row.lock.LOaction)
                                       << row.lock.LOclient;
        break;
    default: e->Set(MsgDmPopulate::LocalOnly) << t.REdfile << "duplicate"; break;
    }
}

void DmDuplicateData::ReportNone(const StrPtr &arg, Error *e) {
    // Rows that -q left out were there: nothing to tell.
    if (selected) return;
    // The map's own reason comes first, since with an empty map no pipe was ever read and
    // pipeReason is still null.
    if (mapEmpty) {
        e->Set(*mapEmpty) << arg;
        return;
    }
    e->Set(pipeReason ? *pipeReason : MsgDmPipe::NoSuchFile) << arg;
}

void DmDuplicateData::ChangeRoot(DmpDupChange &c, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *cx = ls.GetDb(TBL_REVCX, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DmrRevCx key;
    key.RXchange = c.change;
    DbCursor cur(cx);
    cur.Position(&key);
    DmrRevCx x;
    int deeper = 0;
    c.root.Clear();
    while (cur.Next(&x, e) && x.RXchange == c.change) c.root.CommonPath(deeper, x.RXdfile);
    if (e->Test() || c.root.IsEmpty()) return;
    if (c.root.Text()[c.root.Length() - 1] != '/') c.root.Append("/");
    c.root.Append(deeper ? "..." : "*");
}
