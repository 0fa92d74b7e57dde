/*
 * Works out, for the files the caller has opened in this workspace and the argument selects,
 * whether each is unlocked, locked here, locked elsewhere or not permitted. The constructor reads
 * the opened files and their lock rows under one lock set and stores a state with each row.
 * LockMessage and UnlockMessage turn that state into opposite answers, and CheckEmpty explains an
 * empty result. The lock table is only read here.
 */
#include "dmc/graph/dmgraphlock.h"

#include <memory>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmworkrows.h"
#include "dm/pipes/dmpipeclient.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

}   // namespace

DmrWorking DmpLockGraph::AsWorking() const {
    DmrWorking w;
    DmCopyWorkingColumns(w, work);
    return w;
}

DmLockGraphData::DmLockGraphData(DmFileArgs &args, bool hasChange, int change, Error *e) {
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    if (!dm || !caller) return;
    const StrPtr &client = caller->ClientName();
    const StrPtr &user = caller->user.USuser;
    ViewMap *access = args.AccessMap();

    DbLockSet ls(dm->Env(), caller);
    // Both the pipe and the lock table must join the set before the single Lock call below.
    std::unique_ptr<DbPipe> pipe(DmOpenWorkingPipe(ls, args, 2, 0, TBL_WORKINGG));
    DbTable *lt = ls.GetDb(TBL_LOCKSG, DbLockSet::READ);
    if (!ls.Lock(e)) return;

    std::vector<DmrWorkingG> opened;
    DmrWorkingG w;
    bool reached = false;
    while (pipe->Fetch(&w, e)) {
        reached = true;
        // The change number counts only with hasChange; without it the user's files in every
        // change are taken.
        if (Same(w.WOclient, client) && Same(w.WOuser, user) && (!hasChange || w.WOchange == change))
            opened.push_back(w);
        w = DmrWorkingG();
    }
    if (e->Test()) return;
    // Files of the workspace that are not this user's or not in the
    // change are "not opened in that changelist"; the query tells why
    // nothing at all came.
    if (!reached) reason = pipe->Reason(0);
    for (DmrWorkingG &o : opened) {
        DmpLockGraph row;
        // The opened row is moved from here, so the code below must read row.work and not o.
        row.work = std::move(o);
        for (const DmrLocks &l : DmRowsUnder(lt, row.work.WOdfile, &DmrLocks::LOdfile, e)) {
            // Rows not marked as locked leave the state alone. A lock held elsewhere does not end
            // the loop, as the caller's own may follow: rows for ws1 and then ws2, with ws2
            // calling, give LockedElsewhere and then LockedHere. With only foreign locks, row.lock
            // keeps the last one read.
            if (!l.LOislocked) continue;
            row.lock = l;
            row.state = Same(l.LOclient, row.work.WOclient) && Same(l.LOuser, row.work.WOuser)
                            ? DmpLockGraph::LockedHere
                            : DmpLockGraph::LockedElsewhere;
            // This workspace's own lock row is the one that tells.
            if (row.state == DmpLockGraph::LockedHere) break;
        }
        // Errors while fetching end the load with the rows so far.
        if (e->Test()) return;
        // Comes after the lock scan so that it overrides whatever state that found. A missing
        // access map counts as no permission.
        if (!access || !access->Check(LHS, row.work.WOdfile)) row.state = DmpLockGraph::NoPermission;
        if (Tunables::Get(DT_DMC) > 2) DebugPrintf("Lock %s: %d\n", row.work.WOcfile.Text(), row.state);
        rows.push_back(std::move(row));
    }
}

// Unlocked is the state in which locking goes ahead. The holder is named from row.lock, which the
// constructor fills for locked rows only.
void DmLockGraphData::LockMessage(const DmpLockGraph &row, Error *e) {
    const StrPtr &f = row.work.WOdfile;
    switch (row.state) {
    case DmpLockGraph::Unlocked: e->Set(MsgGraphLock::Locking) << f; break;
    case DmpLockGraph::LockedHere: e->Set(MsgGraphLock::AlreadyLocked) << f; break;
    case DmpLockGraph::LockedElsewhere:
        e->Set(MsgGraphLock::AlreadyLockedBy) << f << row.lock.LOuser << row.lock.LOclient;
        break;
    default: e->Set(MsgGraphLock::NoPermission) << f; break;
    }
}

// Mirrors LockMessage: here LockedHere is the state that goes ahead, and an unlocked file is the
// one with nothing to do.
void DmLockGraphData::UnlockMessage(const DmpLockGraph &row, Error *e) {
    const StrPtr &f = row.work.WOdfile;
    switch (row.state) {
    case DmpLockGraph::Unlocked: e->Set(MsgGraphLock::AlreadyUnlocked) << f; break;
    case DmpLockGraph::LockedHere: e->Set(MsgGraphLock::Unlocking) << f; break;
    case DmpLockGraph::LockedElsewhere:
        e->Set(MsgGraphLock::LockedBy) << f << row.lock.LOuser << row.lock.LOclient;
        break;
    default: e->Set(MsgGraphLock::NoPermission) << f; break;
    }
}

void DmLockGraphData::CheckEmpty(const StrPtr &arg, Error *e) {
    if (!rows.empty()) return;
    // Without a stored reason the answer is NotInChange, as when files were fetched but the user,
    // client or change test dropped them all.
    DmNoRowsError(e, nullptr, 0, reason ? *reason : MsgGraphLock::NotInChange, &arg, nullptr);
}
