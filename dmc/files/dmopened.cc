#include "dmc/files/dmopened.h"

#include <algorithm>
#include <memory>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/pipes/dmpipeclient.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/schemas.h"

namespace {

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

}   // namespace

DmOpenedData::DmOpenedData(DmFileArgs &args, const DmOpenedQuery &q, Error *e) {
    Dm *dm = args.GetDm();
    StrBuf client;
    bool submitted = false;
    if (q.client) client.Set(*q.client);
    if (q.changeGiven && q.change && !q.client) {
        DmrChange ch;
        if (!dm->GetChange(q.change, ch, 1, e)) return;
        if (ch.CHstatus & 1) submitted = true;
        else client.Set(ch.CHclient);
    }

    // A short listing of every client's files under a limiting argument
    // needs only what the lock rows hold (keyed by depot file, then client),
    // so it reads them over the argument instead of every client's rows.
    ViewMap *limit = q.limited ? args.ArgLimit() : nullptr;
    const bool fromExcl = client.IsEmpty() && !q.userGiven && q.exclusive;
    const bool fromLocks = !fromExcl && client.IsEmpty() && !q.userGiven && q.all && limit && q.shortForm;

    DbLockSet ls(dm->Env());
    std::unique_ptr<DbPipe> lockRows;
    DbTable *wt = nullptr;
    if (fromExcl) {
        // The reservations are keyed by depot file: only the argument's part
        // is read. A workspace bound to no server is this server's own only
        // where the reservations are decided.
        DbPipe *p = new DbPipeDb(&ls, TBL_EXCL, DbLockSet::READ, 0);
        if (limit) p = new DbPipeMapCheck(new DbPipeMapScan(p, "EXdfile", limit, LHS), "EXdfile", limit, LHS);
        // The data manager names a server only on a commit server; an edge
        // knows its own id from its services.
        DmServices *services = args.Services();
        const int master = services && (services->ServerServices() & DmServices::SVC_DISTRIBUTED_MASTER) ? 1 : 0;
        const StrPtr &id =
            services && !services->Config().serverId.IsEmpty() ? services->Config().serverId : dm->ServerId();
        lockRows = std::make_unique<DmPipeExclWorking>(ls, p, id, master, dm->WorkingTable());
        DmCaller *caller = args.Caller();
        ownUser.Set(caller->user.USuser);
        ownClient.Set(caller->ClientName());
        remembered = true;
    } else if (fromLocks) {
        DbPipe *p = new DbPipeDb(&ls, dm->LocksTable(), DbLockSet::READ, 0);
        p = new DbPipeMapCheck(new DbPipeMapScan(p, "LOdfile", limit, LHS), "LOdfile", limit, LHS);
        lockRows = std::make_unique<DmPipeLocksWorking>(p, dm->WorkingTable());
    } else {
        wt = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
    }
    DbTable *ht = q.journal ? ls.GetDb(dm->HaveTable(), DbLockSet::READ) : nullptr;
    DbTable *rt = q.journal ? ls.GetDb(dm->ResolveTable(), DbLockSet::READ) : nullptr;
    if (!ls.Lock(e) || submitted) return;

    if (fromExcl || fromLocks) {
        // In the scanned rows' own order: no sort.
        form = fromExcl ? Exclusive : LockRows;
        DmrWorking w;
        while ((q.max <= 0 || (int)rows.size() < q.max) && lockRows->Fetch(&w, e)) {
            if (!q.changeGiven || w.WOchange == q.change) rows.push_back(w);
            w = DmrWorking();
        }
        if (e->Test()) return;
    } else {
        ScanWorking(args, q, wt, client, limit, e);
        if (e->Test()) return;
    }
    if (!q.journal) {
        haves.resize(rows.size());
        resolves.resize(rows.size());
        return;
    }
    for (const DmrWorking &r : rows) {
        haves.emplace_back();
        for (DmrHave &h : DmRowsUnder(ht, r.WOcfile, &DmrHave::HAcfile, e))
            if (Same(h.HAcfile, r.WOcfile)) haves.back().push_back(std::move(h));
        resolves.emplace_back();
        for (DmrResolve &x : DmRowsUnder(rt, r.WOcfile, &DmrResolve::RStfile, e))
            if (Same(x.RStfile, r.WOcfile)) resolves.back().push_back(std::move(x));
        if (e->Test()) return;
    }
}

void DmOpenedData::ScanWorking(DmFileArgs &args, const DmOpenedQuery &q, DbTable *wt, const StrPtr &client,
                               ViewMap *limit, Error *e) {
    DmCaller *caller = args.Caller();
    // Which rows: one client's part of the table by its prefix, or all.
    StrBuf prefix;
    bool own = false;
    if (!client.IsEmpty()) {
        prefix << "//" << client << "/";
        form = AnyClient;
    } else if (q.userGiven || q.all) {
        form = AnyClient;
    } else {
        own = true;
        prefix << "//" << caller->ClientName() << "/";
        ownUser.Set(caller->user.USuser);
        ownClient.Set(caller->ClientName());
        remembered = true;
    }
    auto visit = [&](DmrWorking &w) {
        bool keep = true;
        if (own && !Same(w.WOclient, caller->ClientName())) keep = false;
        if (keep && q.userGiven && !Same(w.WOuser, q.user)) keep = false;
        if (keep && q.changeGiven && w.WOchange != q.change) keep = false;
        if (keep && limit && !limit->Check(0, w.WOdfile)) keep = false;
        if (keep && own && !limit) {
            // The default form lists only what the argument covers.
            ViewMap *m = args.LimitMap();
            if (m && !m->Check(1, w.WOcfile)) keep = false;
        }
        if (keep) rows.push_back(w);
        return true;
    };
    // Without a client every client's rows (the empty prefix).
    DmScanPrefix(wt, &DmrWorking::WOcfile, prefix, visit, e);
    if (e->Test()) return;
    std::stable_sort(rows.begin(), rows.end(), [](const DmrWorking &a, const DmrWorking &b) {
        int c1 = StrPtr::SCompare(a.WOdfile, b.WOdfile);
        return c1 ? c1 < 0 : StrPtr::SCompare(a.WOclient, b.WOclient) < 0;
    });
    if (q.max > 0 && (int)rows.size() > q.max) rows.resize((size_t)q.max);
}

const DmrWorking *DmOpenedData::Next() { return next < rows.size() ? &rows[next++] : nullptr; }

bool DmOpenedData::Own(const DmrWorking &w) const {
    return remembered && Same(w.WOuser, ownUser) && Same(w.WOclient, ownClient);
}
