// Have, label and resolve rows, with the shelf references of resolves
// whose source is a shelved file.
#include <vector>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"

namespace {

// Resolve state bits that mark a resolve as still pending.
constexpr int StatePending = 0x1555;

// "//ws/path" gives "ws".
StrRef ClientOfPath(const StrPtr &path) {
    // The result points into the caller's path, so it must not outlive it. A path without a second
    // part, such as "//ws", gives "ws"; an empty one gives an empty name.
    const char *p = path.Text(), *end = path.End();
    while (p < end && *p == '/') p++;
    const char *s = p;
    while (p < end && *p != '/') p++;
    return StrRef(s, (int)(p - s));
}

// Target, source and start revision identify a resolve here; the end revision is not compared.
bool SameKey(const DmrResolve &a, const DmrResolve &b) {
    return !StrPtr::SCompare(a.RStfile, b.RStfile) && !StrPtr::SCompare(a.RSffile, b.RSffile) && a.RSsfrev == b.RSsfrev;
}

}   // namespace

void Dm::UpdateHave(DmAction action, const DmrHave &h, EntityLocks *locks, Error *e) {
    // The client's entity lock is taken before the table lock and is held until return.
    DmClientLock cl(locks, ClientOfPath(h.HAcfile), e);
    if (e->Test()) return;
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(haveTable, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    if (DmActionDeletes(action)) t->Delete(&h, e);
    else t->Put(&h, e);
}

void Dm::UpdateLabel(DmAction action, const DmrLabel &l, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_LABEL, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    if (DmActionDeletes(action)) t->Delete(&l, e);
    else t->Put(&l, e);
}

void Dm::PutResolve(const DmrResolve &r, EntityLocks *locks, Error *e) {
    // A resolve without a positive end revision is dropped silently, with no error set.
    if (r.RSefrev <= 0) return;
    DmClientLock cl(locks, ClientOfPath(r.RStfile), e);
    if (e->Test()) return;
    DbLockSet ls(env);
    // Journal replay on a replica captures the shelf rows itself.
    bool shelf = ShelfChangeOfPath(r.RSffile) && !ls.Capture(TBL_REVSH);
    // A row of this layout never goes into the graph table (its rows are
    // written by PutGraphResolve).
    DbTable *t = ls.GetDb(resolveTable == TBL_RESOLVEG ? TBL_RESOLVE : resolveTable, DbLockSet::WRITE);
    // UpdateShelvedResolveRef opens its own lock set while this one is held, so its two tables are
    // locked here together with the resolve table.
    if (shelf) {
        ls.GetDb(TBL_RESOLVEX, DbLockSet::WRITE);
        ls.GetDb(TBL_REVSH, DbLockSet::WRITE);
    }
    if (!ls.Lock(e)) return;
    t->Put(&r, e);
    if (!e->Test() && shelf) UpdateShelvedResolveRef(r, e);
}

// Keeps track of a resolve whose source is a shelved file. If the shelf has a row for the base
// file with the same change and bit 0x8, that row is the record: it stays while the resolve is
// pending and is deleted afterwards. Otherwise a reference row in TBL_RESOLVEX is put while
// pending and deleted when done.
void Dm::UpdateShelvedResolveRef(const DmrResolve &r, Error *e) {
    DbLockSet ls(env);
    DbTable *rx = ls.GetDb(TBL_RESOLVEX, DbLockSet::WRITE);
    DbTable *sh = ls.GetDb(TBL_REVSH, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    int change = ShelfChangeOfPath(r.RSffile);
    bool pending = r.RSstate & StatePending;
    std::vector<DmrRev> revs = DmRowsUnder(sh, r.RSbfile, &DmrRev::REdfile, e);
    if (e->Test()) return;
    for (const DmrRev &v : revs) {
        if (v.REchange != change || !(v.REalazy & 0x8)) continue;
        if (pending) return;
        sh->Delete(&v, e);
        // With bit 0x1 set the deleted shelf row simply goes; without it the row moves on to
        // callerRevs.
        if (!e->Test() && !(v.REalazy & 0x1)) callerRevs->Put(&v, e);
        return;
    }
    DmrResolve ref;
    DmrResolve::SetShelfRef(ref, r);
    if (pending) rx->Put(&ref, e);
    else rx->Delete(&ref, e);
}

// Reads and writes db.resolve: graph clients' resolves have another row
// layout and no integration history to merge.
void Dm::MergeResolve(DmrResolve &r, const StrPtr *option, Error *e) {
    bool shelf = ShelfChangeOfPath(r.RSffile) != 0;
    {
        DbLockSet ls(env);
        DbTable *t = ls.GetDb(TBL_RESOLVE, DbLockSet::WRITE);
        if (shelf) {
            ls.GetDb(TBL_RESOLVEX, DbLockSet::WRITE);
            ls.GetDb(TBL_REVSH, DbLockSet::WRITE);
        }
        if (!ls.Lock(e)) return;
        std::vector<DmrResolve> rows = DmRowsUnder(t, r.RStfile, &DmrResolve::RStfile, e);
        if (e->Test()) return;
        for (DmrResolve &o : rows) {
            // This is the earlier version of r itself, which the put after the loop writes over.
            if (SameKey(o, r)) continue;
            // A row with bit 0x200 takes its effect out of r; other rows are adjusted by r
            // instead. Since r.RShow can change here, rows later in the list see the reduced
            // value, and r is stored only after the loop.
            if (o.RSstate & 0x200) {
                IntegHowUndo(r.RShow, o.RShow);
                continue;
            }
            DmIntegHow how = o.RShow;
            if (r.RSstate & 0x200) IntegHowUndo(how, r.RShow);
            else IntegHowRecord(how, r.RShow, option);
            if (how == o.RShow) continue;
            o.RShow = how;
            t->Put(&o, e);
            if (e->Test()) return;
        }
        t->Put(&r, e);
        if (e->Test() || !shelf) return;
        UpdateShelvedResolveRef(r, e);
    }
}

void Dm::MoveResolves(const DmrWorking &w, const StrPtr &newTarget, int dropMoved, int dropSelfSource,
                      const DmrResolve *matching, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_RESOLVE, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    std::vector<DmrResolve> rows = DmRowsUnder(t, w.WOcfile, &DmrResolve::RStfile, e);
    for (DmrResolve &r : rows) {
        if (e->Test()) return;
        // Deleted while RStfile still holds the old target, so that the stored row is found. The
        // two drops below work by not putting the row back.
        t->Delete(&r, e);
        if (e->Test()) return;
        if (dropMoved && (r.RShow == HowMovedFrom || r.RShow == HowMovedFromUndid)) continue;
        if (dropSelfSource && !StrPtr::SCompare(r.RSffile, w.WOdfile)) continue;
        if (matching) {
            if (!SameKey(r, *matching)) {
                IntegHowUndo(r.RShow, matching->RShow);
            } else {
                // Trades bit 0x100 for 0x200: state 0x100 becomes 0x200. The first lies in
                // StatePending and the second does not, so the row stops counting as pending
                // unless another of those bits is set.
                r.RSstate = (r.RSstate & ~0x100) | 0x200;
                r.RShow = matching->RShow;
            }
        }
        r.RStfile.Set(newTarget);
        t->Put(&r, e);
    }
}

void Dm::ResetMovedResolves(const DmrWorking &w, DmIntegHow how, Error *e) {
    // Any other how leaves the rows alone. Otherwise moved-from rows of this file, undone or not,
    // become plain branches, and the rest keep their value.
    if (how != HowMovedFrom) return;
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_RESOLVE, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    std::vector<DmrResolve> rows = DmRowsUnder(t, w.WOcfile, &DmrResolve::RStfile, e);
    for (DmrResolve &r : rows) {
        if (e->Test()) return;
        if (r.RShow != HowMovedFrom && r.RShow != HowMovedFromUndid) continue;
        r.RShow = HowBranchFrom;
        t->Put(&r, e);
    }
}

namespace {

void PutOne(DbEnv *env, int table, const void *row, bool del, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    if (del) t->Delete(row, e);
    else t->Put(row, e);
}

}   // namespace

void Dm::PutShelvedResolve(const DmrResolve &r, Error *e) { PutOne(env, TBL_RESOLVEX, &r, false, e); }

void Dm::DelShelvedResolve(const DmrResolve &r, Error *e) { PutOne(env, TBL_RESOLVEX, &r, true, e); }

void Dm::PutGraphResolve(const DmrResolveG &r, Error *e) { PutOne(env, TBL_RESOLVEG, &r, false, e); }

// Touches TBL_RESOLVE only; a shelf reference made by PutResolve needs DelShelvedResolve.
void Dm::DelResolve(const DmrResolve &r, Error *e) { PutOne(env, TBL_RESOLVE, &r, true, e); }
