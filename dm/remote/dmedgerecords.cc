#include "dm/remote/dmedgerecords.h"

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

void LockDomainTables(Dm &dm, DbLockSet &ls) {
    ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE);
    ls.GetDb(dm.ViewTable(), DbLockSet::WRITE);
    if (Tunables::Get(TN_INDEX_DOMAIN_OWNER)) ls.GetDb(TBL_IXTEXT, DbLockSet::WRITE);
}

}   // namespace

DmEdgeOutcome DmEdgeAddDomain(Dm &dm, DmrDomain &row, bool replace, bool writeViews, DbArray &views,
                              DbArray *changeViews, const std::function<bool(const DmrDomain &)> &mayReplace,
                              DmrDomain &stored, Error *e) {
    DbLockSet ls(dm.Env());
    LockDomainTables(dm, ls);
    if (!ls.Lock(e)) return DmEdgeOutcome::Refused;
    // A name held by a domain of any type is taken; replace rewrites only
    // a row the caller may rewrite, judged under the write lock.
    stored = DmrDomain();
    stored.DOname.Set(row.DOname);
    const int found = ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE)->Get(&stored, e);
    if (e->Test()) return DmEdgeOutcome::Refused;
    if (found && !SpecTypeMatch((char)row.DOtype, (char)stored.DOtype)) return DmEdgeOutcome::Exists;
    if (found && !replace && stored.DOserverid.SCompare(row.DOserverid)) return DmEdgeOutcome::Exists;
    if (found && replace && !mayReplace(stored)) return DmEdgeOutcome::Refused;
    dm.PutDomain(row, 1, e);
    if (!e->Test() && (writeViews || views.Count() || (changeViews && changeViews->Count())))
        dm.PutView(row.DOname, views, e, (writeViews || (changeViews && changeViews->Count())) ? changeViews : nullptr);
    return e->Test() ? DmEdgeOutcome::Refused : DmEdgeOutcome::Added;
}

DmEdgeOutcome DmEdgeDelDomain(Dm &dm, const DmrDomain &row, const std::function<bool(const DmrDomain &)> &owns,
                              DmrDomain &stored, Error *e) {
    DbLockSet ls(dm.Env());
    LockDomainTables(dm, ls);
    if (!ls.Lock(e)) return DmEdgeOutcome::Refused;
    // What is deleted is the row held here, not the one sent.
    stored = DmrDomain();
    stored.DOname.Set(row.DOname);
    const int found =
        ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE)->Get(&stored, e) && SpecTypeMatch((char)row.DOtype, (char)stored.DOtype);
    if (e->Test()) return DmEdgeOutcome::Refused;
    if (!found) return DmEdgeOutcome::Missing;
    if (!owns(stored)) return DmEdgeOutcome::Refused;
    dm.DelDomain(stored, e);
    if (!e->Test()) dm.DelView(stored.DOname, e);
    return e->Test() ? DmEdgeOutcome::Refused : DmEdgeOutcome::Removed;
}

int DmEdgeChangeRevisions(Dm &dm, int change, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *cx = ls.GetDb(TBL_REVCX, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    DmrRevCx pos;
    pos.RXchange = change;
    DbCursor c(cx);
    c.Position(&pos);
    DmrRevCx x;
    int revs = 0;
    while (c.Next(&x, e) && x.RXchange == change) revs++;
    return revs;
}

void DmEdgeGlobalLocks(Dm &dm, const StrPtr &client, const StrPtr &user, bool lock, const std::vector<DmrWorking> &rows,
                       const std::function<bool(const DmrWorking &, const DmrLocks &held)> &conflict,
                       const std::function<void(Error *)> &rowError, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *locks = ls.GetDb(dm.LocksTable(), DbLockSet::WRITE);
    ls.GetDb(dm.WorkingTable(), DbLockSet::WRITE);
    if (!ls.Lock(e)) return;

    std::vector<const DmrWorking *> selected;
    bool stop = false;
    for (const DmrWorking &w : rows) {
        DmrLocks held, pos;
        pos.LOdfile.Set(w.WOdfile);
        DbCursor c(locks);
        c.Position(&pos);
        bool found = false;
        while (c.Next(&held, e) && !held.LOdfile.SCompare(w.WOdfile)) {
            if (held.LOislocked) {
                found = true;
                break;
            }
            held = DmrLocks();
        }
        if (e->Test()) return;
        if (found && (held.LOclient.SCompare(client) || held.LOuser.SCompare(user))) {
            stop |= !conflict(w, held);
        } else if (found) {
            if (!lock || held.LOchange != w.WOchange) selected.push_back(&w);
        } else if (lock) {
            selected.push_back(&w);
        }
    }
    if (stop) return;
    for (const DmrWorking *s : selected) {
        DmrWorking w = *s;
        if (Tunables::Get(DT_RPL) > 3)
            DebugPrintf(lock ? "Globally locking %s\n" : "Globally unlocking %s\n", w.WOdfile.Text());
        Error re;
        if (lock) {
            dm.PutWorkingLocked(w, nullptr, &re);
        } else {
            DmrLocks l;
            DmrLocks::SetFromWorking(l, w);
            dm.DelWorking(w, l, &re);
        }
        if (re.Test()) rowError(&re);
    }
}

int DmEdgeExclusive(Dm &dm, const std::vector<StrBuf> &files, const StrPtr &client, const StrPtr &owner, bool lock,
                    bool enforce, Error *e) {
    DbLockSet ls(dm.Env());
    ls.GetDb(TBL_EXCL, DbLockSet::WRITE);
    if (!ls.Lock(e)) return -1;
    for (size_t i = 0; i < files.size(); i++) {
        DmrExcl x;
        x.EXdfile.Set(files[i]);
        x.EXclient.Set(client);
        x.EXuser.Set(owner);
        const int done = lock ? dm.PutExclusive(x, e) : dm.DelExclusive(x, e);
        if (e->Test()) return -1;
        if (!done && enforce) return (int)i;
    }
    return -1;
}

namespace {

// A shelved stream spec's text fields are kept under the stream kind.
constexpr uint8_t StreamBodies = 's';

void DeleteShelvedSpecBodies(Dm *dm, int change, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_BODTEXTSX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    std::vector<DmrBodTextSx> doomed;
    {
        DmrBodTextSx key, b;
        key.BStype = StreamBodies;
        key.BSshelf = change;
        DbCursor c(t);
        c.Position(&key);
        while (c.Next(&b, e) && b.BStype == StreamBodies && b.BSshelf == change) {
            doomed.push_back(b);
            b = DmrBodTextSx();
        }
    }
    for (const DmrBodTextSx &b : doomed)
        if (!e->Test()) t->Delete(&b, e);
}

const int SpecTables[] = {TBL_TEMPLATESX, TBL_BODTEXTSX};

}   // namespace

DmEdgeSpecCapture::DmEdgeSpecCapture(Dm *d) : dm(d) {
    const DbSchemas &s = GetSchemas();
    DbLockSet ls(dm->Env());
    ls.SetCapture(TBL_TEMPLATESX, new DbArray(*s.templateSx));
    ls.SetCapture(TBL_BODTEXTSX, new DbArray(*s.bodTextSx));
}

DmEdgeSpecCapture::~DmEdgeSpecCapture() {
    DbLockSet ls(dm->Env());
    for (int t : SpecTables) ls.FreeCapture(t);
}

void DmEdgeDeleteShelvedSpec(Dm *dm, int change, Error *e) {
    dm->DeleteShelvedStreamTemplate(change, e);
    if (!e->Test()) DeleteShelvedSpecBodies(dm, change, e);
}

void DmEdgeWriteReceivedSpec(Dm *dm, int change, Error *e) {
    std::vector<DmrTemplateSx> templates;
    std::vector<DmrBodTextSx> bodies;
    {
        DbLockSet ls(dm->Env());
        if (DbArray *a = ls.Capture(TBL_TEMPLATESX))
            for (int i = 0; i < a->Count(); i++) {
                const DmrTemplateSx &t = *static_cast<DmrTemplateSx *>(a->Get(i));
                if (t.TSshelf == change) templates.push_back(t);
            }
        if (DbArray *a = ls.Capture(TBL_BODTEXTSX))
            for (int i = 0; i < a->Count(); i++) {
                const DmrBodTextSx &b = *static_cast<DmrBodTextSx *>(a->Get(i));
                if (b.BSshelf == change && b.BStype == StreamBodies) bodies.push_back(b);
            }
    }
    {
        // Written to the tables, not back into the captures.
        DbLockSet ls(dm->Env());
        for (int t : SpecTables) ls.FreeCapture(t);
    }
    if (templates.empty() && bodies.empty()) return;
    DbLockSet ls(dm->Env());
    DbTable *tt = ls.GetDb(TBL_TEMPLATESX, DbLockSet::WRITE);
    DbTable *bt = ls.GetDb(TBL_BODTEXTSX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (const DmrTemplateSx &t : templates)
        if (!e->Test()) tt->Put(&t, e);
    for (const DmrBodTextSx &b : bodies)
        if (!e->Test()) bt->Put(&b, e);
}
