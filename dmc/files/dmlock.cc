/*
 * Finds the opened files that a lock or unlock request reaches under one argument and classifies
 * each. The constructor selects working rows by one of five routes (shelf, exclusive, remote
 * client, force, or the caller's own opened files), filters and orders them, and gives each a
 * lockStatus. NextRow then walks the rows, ReportNoRows explains an empty result, and the two
 * message methods turn a status into text.
 */
#include "dmc/files/dmlock.h"

#include <algorithm>
#include <memory>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/files/msgdmlock.h"
#include "map/viewmap.h"
#include "schema/dbpipearray.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

// The locked lock row that holds the row's file: the row's own workspace's
// when it is locked, else the first locked one of another workspace.
bool LockedRow(DbTable *lt, const DmrWorking &w, DmrLocks &out, Error *e) {
    bool found = false;
    for (const DmrLocks &l : DmRowsUnder(lt, w.WOdfile, &DmrLocks::LOdfile, e)) {
        if (!(l.LOislocked & 1)) continue;
        if (Same(l.LOclient, w.WOclient)) {
            out = l;
            return true;
        }
        // The scan goes on after another workspace's lock, because the row's own workspace may
        // come later and takes precedence. Without a locked row, out is left untouched.
        if (!found) out = l;
        found = true;
    }
    return found;
}

}   // namespace

DmLockData::DmLockData(DmFileArgs &args, const DmLockSettings &set, Error *e) : shelfMode(set.shelf) {
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    const StrPtr &client = caller->ClientName();
    const StrPtr &user = caller->user.USuser;
    ViewMap *access = args.AccessMap();
    limit = args.LimitMap();

    DbLockSet ls(dm->Env());
    std::unique_ptr<DbPipe> pipe;
    // This is exactly the condition under which the selection below reaches its last branch, which
    // uses pipe without a null test, so the two must change together.
    const bool byPipe = !set.shelf && set.remoteClient.IsEmpty() && !set.exclusive && !set.force;
    if (byPipe) pipe.reset(DmOpenWorkingPipe(ls, args, 2, 0));
    DbTable *wt = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
    DbTable *lt = ls.GetDb(dm->LocksTable(), DbLockSet::READ);
    DbTable *xt = set.exclusive && !set.shelf ? ls.GetDb(TBL_EXCL, DbLockSet::READ) : nullptr;
    if (!ls.Lock(e)) return;

    std::vector<DmrWorking> selected;
    if (set.shelf) {
        StrBuf prefix;
        // A shelf's rows sit under a client path that starts with the change in place of a
        // workspace name.
        prefix << "//" << DmvFmtChange(set.change) << "/";
        std::vector<DmrWorking> all = DmRowsWithPrefix(wt, &DmrWorking::WOcfile, prefix, e);
        ViewMap *check = args.PathLHS() && args.PathLHS()->Count() ? args.LimitMap() : args.LimitLHS();
        for (DmrWorking &w : all)
            if (check && check->Check(LHS, w.WOdfile)) selected.push_back(std::move(w));
    } else if (set.exclusive) {
        DbArray excl(*GetSchemas().excl);
        ViewMap *files = args.LimitLHS();
        DbCursor c(xt);
        DmrExcl x;
        while (c.Next(&x, e)) {
            if (files && files->Check(LHS, x.EXdfile)) excl.New(&x);
            x = DmrExcl();
        }
        if (e->Test()) return;
        DmServices *services = args.Services();
        const int commit = services && (services->ServerServices() & DmServices::SVC_DISTRIBUTED_MASTER) ? 1 : 0;
        // The data manager names a server only on a commit server; an edge
        // knows its own id from its services.
        const StrPtr &id =
            services && !services->Config().serverId.IsEmpty() ? services->Config().serverId : dm->ServerId();
        DbLockSet xs(dm->Env());
        // The array is borrowed, so excl has to outlive the pipe; being declared earlier, it is
        // destroyed later.
        DmPipeExclWorking ew(xs, new DbPipeArray(&excl, DbPipeArray::Borrowed), id, commit, dm->WorkingTable());
        // The first set is released before the second is locked, so the two are not held together.
        // From here on the tables of ls must not be read on this route, which is why the exclusive
        // case below never calls LockedRow.
        ls.UnlockAll();
        if (!xs.Lock(e)) return;
        DmrWorking w;
        while (ew.Fetch(&w, e)) {
            // On this route force narrows the choice to the caller's workspace; without it the
            // rows of each workspace are taken.
            if (!set.force || Same(w.WOclient, client)) selected.push_back(w);
            w = DmrWorking();
        }
    } else if (!set.remoteClient.IsEmpty()) {
        StrBuf prefix;
        prefix << "//" << set.remoteClient << "/";
        selected = DmRowsWithPrefix(wt, &DmrWorking::WOcfile, prefix, e);
    } else if (set.force) {
        // Every workspace's locked rows of the argument's files: the locked
        // lock rows, each with its workspace's opened row of the file.
        ViewMap *files = args.LimitLHS();
        DbCursor c(lt);
        DmrLocks l;
        std::vector<DmrLocks> locked;
        while (c.Next(&l, e)) {
            if ((l.LOislocked & 1) && files && files->Check(LHS, l.LOdfile)) locked.push_back(l);
            l = DmrLocks();
        }
        for (const DmrLocks &k : locked) {
            if (e->Test()) break;
            StrBuf prefix;
            prefix << "//" << k.LOclient << "/";
            // The prefix covers all the workspace's opened files, so the rows are narrowed to the
            // one that is locked.
            for (DmrWorking &w : DmRowsWithPrefix(wt, &DmrWorking::WOcfile, prefix, e))
                if (Same(w.WOdfile, k.LOdfile) && Same(w.WOclient, k.LOclient)) selected.push_back(std::move(w));
        }
    } else {
        DmrWorking w;
        while (pipe->Fetch(&w, e)) {
            if (Same(w.WOclient, client) && Same(w.WOuser, user)) selected.push_back(w);
            w = DmrWorking();
        }
    }
    if (e->Test()) {
        selected.clear();
        return;
    }
    // Recorded before the filters, so ReportNoRows can tell files that are not open from files
    // open elsewhere. A file open in change 12 but asked for in change 15 leaves reached true and
    // rows empty.
    reached = !selected.empty();
    std::vector<DmrWorking> kept;
    for (DmrWorking &w : selected) {
        if (set.hasChange && w.WOchange != set.change) continue;
        if (set.shelf && !set.force && !Same(w.WOuser, user)) continue;
        kept.push_back(std::move(w));
    }
    // The sort is stable, so rows of several workspaces for the same file keep the order in which
    // they were read.
    if (!set.exclusive)
        std::stable_sort(kept.begin(), kept.end(), [](const DmrWorking &a, const DmrWorking &b) {
            return StrPtr::SCompare(a.WOdfile, b.WOdfile) < 0;
        });

    for (DmrWorking &w : kept) {
        DmpLock row;
        row.work = std::move(w);
        // Without an access map no row is permitted.
        const bool permitted = access && access->Check(LHS, row.work.WOdfile);
        if (set.exclusive) {
            if (!permitted) row.lockStatus = DmpLock::NoPermission;
            else if ((row.work.WOislocked & 1) && !set.force) continue;
            else row.lockStatus = DmpLock::Exclusive;
        } else {
            if (LockedRow(lt, row.work, row.locks, e)) {
                row.lockStatus = DmpLock::Locked;
                // With force, another user's or workspace's lock stays Locked, so UnlockMessage
                // words it as an unlock and not as a refusal.
                if (!set.force &&
                    (!Same(row.locks.LOclient, row.work.WOclient) || !Same(row.locks.LOuser, row.work.WOuser)))
                    row.lockStatus = DmpLock::LockedOther;
            }
            if (e->Test()) return;
            // Permission is settled last and overrides the lock state, so the message for a file
            // the user may not touch does not name the lock's holder.
            if (!permitted) row.lockStatus = DmpLock::NoPermission;
            else if (!set.remoteClient.IsEmpty() && !set.force && !Same(row.work.WOuser, user))
                row.lockStatus = DmpLock::NoPermission;
        }
        if (Tunables::Get(DT_DMC) > 2) DebugPrintf("Lock %s: %d\n", row.work.WOcfile.Text(), row.lockStatus);
        rows.push_back(std::move(row));
    }
}

// The pointer leads into rows, and each row is handed out once.
DmpLock *DmLockData::NextRow() { return cursor < rows.size() ? &rows[cursor++] : nullptr; }

void DmLockData::ReportNoRows(const StrPtr &arg, bool exclusive, Error *e) {
    if (!rows.empty()) return;
    if (shelfMode) {
        e->Set(MsgDmLock::ShelvedNotLocked) << arg;
        return;
    }
    const ErrorId &message = exclusive ? MsgDmPipe::NoSuchFile
                             : reached ? MsgDmLock::NotInChange
                                       : MsgDmPipe::NotOpened;
    // When nothing was selected, the argument's map may itself be the reason, so it is passed
    // along with the message.
    if (reached) e->Set(message) << arg;
    else DmMapEmptyError(e, limit, message, &arg, nullptr);
}

void DmLockData::LockMessage(const DmpLock &row, bool lockedNow, Error *msg) {
    const StrPtr &f = row.work.WOdfile;
    switch (row.lockStatus) {
    case DmpLock::Unlocked: msg->Set(MsgDmLock::Locking) << f; break;
    // Locked covers both a lock just taken and one held before; lockedNow tells them apart.
    case DmpLock::Locked: msg->Set(lockedNow ? MsgDmLock::Locking : MsgDmLock::AlreadyLocked) << f; break;
    case DmpLock::LockedOther:
        msg->Set(MsgDmLock::AlreadyLockedBy) << f << row.locks.LOuser << row.locks.LOclient;
        break;
    case DmpLock::NoPermission: msg->Set(MsgDmLock::NoPermission) << f; break;
    // Exclusive has no case here and leaves msg as it was, while UnlockMessage treats it like
    // Locked.
    default: break;
    }
}

void DmLockData::UnlockMessage(const DmpLock &row, bool unlockedNow, Error *msg) {
    const StrPtr &f = row.work.WOdfile;
    switch (row.lockStatus) {
    // Here Unlocked is the state that needs the flag, the mirror of Locked in LockMessage.
    case DmpLock::Unlocked: msg->Set(unlockedNow ? MsgDmLock::Unlocking : MsgDmLock::AlreadyUnlocked) << f; break;
    case DmpLock::Locked:
    case DmpLock::Exclusive: msg->Set(MsgDmLock::Unlocking) << f; break;
    case DmpLock::LockedOther: msg->Set(MsgDmLock::LockedBy) << f << row.locks.LOuser << row.locks.LOclient; break;
    case DmpLock::NoPermission: msg->Set(MsgDmLock::NoPermission) << f; break;
    default: break;
    }
}
