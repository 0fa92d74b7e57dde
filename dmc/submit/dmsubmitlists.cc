#include "dmc/submit/dmsubmitlists.h"

#include <algorithm>
#include <map>

#include "db/env.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dmc/submit/dmsubmitint.h"
#include "dmc/submit/msgdmsubmit.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "schema/vocabnumbers.h"

namespace {

using DmSubmitInt::Same;

bool Before(const StrPtr &a, const StrPtr &b) { return StrPtr::SCompare(a, b) < 0; }

// The current client's opened rows that pass the filter, in client-file order.
template <class Keep>
std::vector<DmrWorking> ClientRows(DbTable *t, const StrPtr &client, Keep keep, Error *e) {
    std::vector<DmrWorking> out;
    StrBuf prefix;
    prefix << "//" << client << "/";
    DmScanPrefix(
        t, &DmrWorking::WOcfile, prefix,
        [&](DmrWorking &w) {
            if (Same(w.WOclient, client) && keep(w)) out.push_back(w);
            return true;
        },
        e);
    return out;
}

}   // namespace

DmSubmitFixes::DmSubmitFixes(Dm *dm, int change, int, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *fixrev = ls.GetDb(TBL_FIXREV, DbLockSet::READ);
    DbTable *job = ls.GetDb(TBL_JOB, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    // db.fixrev is keyed by change first: read only this change's rows.
    DmrFix pos;
    fixrev->Key()->SetLowest(&pos);
    pos.FXchange = change;
    DbCursor c(fixrev);
    c.Position(&pos);
    DmrFix f;
    while (c.Next(&f, e)) {
        if (f.FXchange != change) break;
        DmpSubmitFixes row;
        row.fix = f;
        row.job.JOjob.Set(f.FXjob);
        if (job->Get(&row.job, e)) rows.push_back(row);
        if (e->Test()) return;
        f = DmrFix();
    }
}

const DmpSubmitFixes *DmSubmitFixes::Next() { return cursor < Count() ? &rows[(size_t)cursor++] : nullptr; }

DmSubmitChanges::DmSubmitChanges(DmFileArgs *args, Error *e) {
    Dm *dm = args->GetDm();
    DmCaller *caller = args->Caller();
    const StrPtr &user = caller->user.USuser;
    ViewMap *limit = args->LimitMap();
    DbLockSet ls(dm->Env());
    DbTable *wt = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return;
    std::vector<DmrWorking> all = ClientRows(
        wt, caller->ClientName(),
        [&](const DmrWorking &w) {
            return Same(w.WOuser, user) && w.WOchange != 0 && (!limit || !limit->Count() || limit->Check(1, w.WOcfile));
        },
        e);
    if (e->Test()) return;
    std::stable_sort(all.begin(), all.end(),
                     [](const DmrWorking &a, const DmrWorking &b) { return a.WOchange < b.WOchange; });
    for (DmrWorking &w : all)
        if (rows.empty() || rows.back().WOchange != w.WOchange) rows.push_back(w);
}

const DmpSubmitChanges *DmSubmitChanges::Next() { return cursor < Count() ? &rows[(size_t)cursor++] : nullptr; }

DmChangedRevs::DmChangedRevs(DmFileArgs *args, ViewMap *shelfMap, int change, Error *e) {
    Dm *dm = args->GetDm();
    DmCaller *caller = args->Caller();
    DbLockSet ls(dm->Env());
    DbTable *wt = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
    DbTable *wx = shelfMap ? ls.GetDb(TBL_WORKINGX, DbLockSet::READ) : nullptr;
    DbTable *hx = ls.GetDb(TBL_REVHX, DbLockSet::READ);
    DbTable *dx = ls.GetDb(TBL_REVDX, DbLockSet::READ);
    if (!ls.Lock(e)) return;

    std::vector<DmrWorking> opened = ClientRows(
        wt, caller->ClientName(), [&](const DmrWorking &w) { return w.WOchange == change; }, e);
    if (e->Test()) return;
    std::vector<DmrWorking> shelved;
    if (wx) {
        StrBuf prefix;
        prefix << "//" << change << "/";
        DmScanPrefix(
            wx, &DmrWorking::WOcfile, prefix,
            [&](DmrWorking &w) {
                if (shelfMap->Check(0, w.WOcfile) || shelfMap->Check(1, w.WOcfile)) shelved.push_back(w);
                return true;
            },
            e);
        if (e->Test()) return;
    }
    auto byDepot = [](const DmrWorking &a, const DmrWorking &b) { return Before(a.WOdfile, b.WOdfile); };
    std::stable_sort(opened.begin(), opened.end(), byDepot);
    std::stable_sort(shelved.begin(), shelved.end(), byDepot);

    // Full join on the depot file, then each file's head.
    size_t i = 0, j = 0;
    while (i < opened.size() || j < shelved.size()) {
        DmpChangedRev row;
        bool takeOpen = j >= shelved.size() || (i < opened.size() && !Before(shelved[j].WOdfile, opened[i].WOdfile));
        bool takeShelf = i >= opened.size() || (j < shelved.size() && !Before(opened[i].WOdfile, shelved[j].WOdfile));
        if (takeOpen) row.work = opened[i++];
        if (takeShelf) {
            row.shelved = shelved[j++];
            row.inShelf = 2;
            shelvedCount++;
        }
        const StrPtr &dfile = takeOpen ? row.work.WOdfile : row.shelved.WOdfile;
        row.head.REdfile.Set(dfile);
        if (!hx->Get(&row.head, e) && !e->Test()) {
            row.head = DmrRev();
            row.head.REdfile.Set(dfile);
            if (!dx->Get(&row.head, e)) row.head = DmrRev();
        }
        if (e->Test()) return;
        rows.push_back(row);
    }
}

const DmpChangedRev *DmChangedRevs::Next() { return cursor < Count() ? &rows[(size_t)cursor++] : nullptr; }

void DmChangedRevs::Put(const DmpChangedRev &row, Error *) { unchanged.push_back(row.work); }
