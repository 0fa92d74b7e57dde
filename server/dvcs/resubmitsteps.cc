// The engine steps of resubmit: one unsubmitted change brought back into
// the workspace (unshelved, or a tangent integrated into a new pending
// change), locked, resolved and submitted; squashed changes folded into
// the next one; the state of merges; a suspended resubmit resumed. Each
// step stops at the first failure and leaves the workspace as it is.
#include <algorithm>
#include <memory>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dmc/files/dmlock.h"
#include "dmc/integ/dmresolved.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabnumbers.h"
#include "server/delivery/rhdeliver.h"
#include "server/dvcs/msgresubmit.h"
#include "server/dvcs/rhresubmit.h"
#include "server/frame/rh.h"
#include "server/frame/rhbatch.h"
#include "server/frame/serverlocks.h"
#include "server/integ/userintegrate.h"
#include "server/integ/userresolve.h"
#include "server/submit/usershelve.h"
#include "server/submit/usersubmit.h"
#include "server/submit/usersubmitmsg.h"
#include "server/submit/userunshelve.h"
#include "server/submit/userunsubmit.h"
#include "support/debug.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

constexpr int PendingBits = 0x1555;
constexpr int CH_SUBMITTED = 0x01;

bool Dvcs(int level = 1) { return Tunables::Get(DT_DVCS) >= level; }

bool Shelved(const DmpResubmitChange &row) { return row.kind & DmpResubmitChange::UNSUBMITTED; }

}   // namespace

bool RhResubmit::Stopped(const Error *e) { return e->Test() || rh->IsTerminated(); }

DmpResubmitChange *RhResubmit::CurrentRow(Error *e) {
    // The rows are the list's own; the engine rewrites a tangent's change.
    return const_cast<DmpResubmitChange *>(list->Current(e));
}

void RhResubmit::SyncQuietly(Error *e) {
    Syncer s(rh, 1, nullptr);
    s.quiet = 1;
    s.Deliver(e);
}

void RhResubmit::PendingMessages(Error *e) {
    Error advice;
    advice.Set(MsgUserSubmit::ResumeResubmit);
    rh->ReportError(&advice);
    e->Set(MsgUserSubmit::MergesPending);
}

std::vector<DmrWorking> RhResubmit::OpenedFiles(Error *e) {
    DmCaller *caller = rh->caller;
    DbLockSet ls(rh->dm->Env(), caller);
    DbTable *working = ls.GetDb(rh->dm->WorkingTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return {};
    std::vector<DmrWorking> rows = DmRowsWithPrefix(working, &DmrWorking::WOcfile, caller->clientPrefix, e);
    std::erase_if(rows, [&](const DmrWorking &w) { return StrPtr::SCompare(w.WOclient, caller->ClientName()) != 0; });
    return rows;
}

std::vector<DmrResolve> RhResubmit::PendingResolves(Error *e) {
    DmCaller *caller = rh->caller;
    DbLockSet ls(rh->dm->Env(), caller);
    DbTable *resolves = ls.GetDb(rh->dm->ResolveTable(), DbLockSet::PEEK);
    if (!ls.Lock(e)) return {};
    return DmRowsWithPrefix(resolves, &DmrResolve::RStfile, caller->clientPrefix, e);
}

bool RhResubmit::AllResolved(Error *e) {
    for (const DmrResolve &r : PendingResolves(e))
        if (r.RSstate & PendingBits) return false;
    return true;
}

void RhResubmit::ResolveChange(int change, int target, char letter, Error *e) {
    if (Dvcs()) DebugPrintf("Resubmit: resolve change %d into %d\n", change, target);
    RhResolve r(rh, nullptr, e);
    if (e->Test()) return;
    StrNum targetText(target);
    r.changeArg = &targetText;
    r.change = target;
    r.kinds = PendingBits;
    if (letter == 'm') r.options.mergeAuto = "auto";
    else if (letter == 'n') r.options.mergeAuto = "none";
    else r.options.acceptChoice = 2;
    r.options.acceptFlag = letter;
    r.options.tagged =
        rh->TaggedRows() && (rh->apiLevel >= ClientLevels::TaggedAutoResolve || !r.options.mergeAuto || letter == 't');
    r.Resolve(e);
    rh->WaitFlowAcks();
    RhResolveProcedures::Drop(rh);
    if (!Stopped(e) && Dvcs()) DebugPrintf("Resubmit: Change %d resolved\n", change);
}

void RhResubmit::LockFiles(int change, Error *e) {
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_WRITE, e);
    if (e->Test()) return;
    fileArgs.SetArg(nullptr, 1, e);
    if (e->Test()) return;
    DmLockSettings set;
    set.hasChange = true;
    set.change = change;
    DmLockData data(fileArgs, set, e);
    if (e->Test()) return;
    while (DmpLock *row = data.NextRow()) {
        if (row->lockStatus == DmpLock::LockedOther || row->lockStatus == DmpLock::NoPermission) {
            Error why;
            if (row->lockStatus == DmpLock::LockedOther)
                why.Set(MsgResubmit::LockedBy) << row->work.WOdfile << row->locks.LOuser << row->locks.LOclient;
            else why.Set(MsgResubmit::NoLockPermission) << row->work.WOdfile;
            rh->ReportError(&why);
            e->Set(MsgResubmit::Halted);
            return;
        }
        if (row->lockStatus == DmpLock::Locked) continue;
        rh->dm->PutWorkingLocked(row->work, rh->peekLocks, e);
        if (e->Test()) return;
    }
}

void RhResubmit::ProcessTangent(DmpResubmitChange &row, char letter, Error *e) {
    const int tangent = row.stash.SSchange;
    if (Dvcs()) DebugPrintf("Resubmit: Process tangent change %d\n", tangent);
    SyncQuietly(e);
    if (Stopped(e)) return;
    RhInteg integ;
    RhInteg::ChangeRecord record;
    record.pathPrefix.Set(row.stash.SSid);
    record.change = tangent;
    const int pending = integ.IntegrateChange(rh, record, e);
    if (Stopped(e) || pending < 0) return;
    if (Dvcs()) DebugPrintf("Resubmit: Lock tangent change %d in pending %d\n", tangent, pending);
    // From here on the row names the pending change: a second attempt
    // resolves and submits it instead of integrating again.
    row.change.CHchange = pending;
    LockFiles(pending, e);
    if (Stopped(e)) return;
    if (letter) ResolveChange(pending, pending, letter, e);
}

void RhResubmit::Unshelve(DmpResubmitChange &row, int target, char letter, Error *e) {
    if (!Shelved(row)) return ProcessTangent(row, letter, e);
    const int change = row.change.CHchange;
    if (rh->locks) {
        StrNum text(change);
        rh->locks->Lock(StrRef("change"), text, 0, e);
        if (!e->Test()) rh->locks->MarkLocked(StrRef("change"), text, e);
        if (e->Test()) return;
    }
    if (Dvcs()) DebugPrintf("Resubmit: Unshelve %d into %d\n", change, target);
    Unshelver u(rh, 0, nullptr);
    u.shelf = change;
    u.target = target;
    u.targetGiven = target != 0;
    u.force = 1;
    u.quiet = !verbose;
    Error local;
    u.Run(&local);
    if (e->GetSeverity() > E_EMPTY || local.GetSeverity() > E_EMPTY || u.FlaggedCount()) {
        if (local.GetSeverity() > E_EMPTY) rh->ReportError(&local);
        else if (e->GetSeverity() > E_EMPTY) rh->ReportError(e);
        e->Set(MsgResubmit::Halted);
        return;
    }
    LockFiles(target, e);
    if (Stopped(e)) return;
    if (Dvcs()) DebugPrintf("Resubmit: Change %d unshelved\n", change);
    SyncQuietly(e);
    if (Stopped(e)) return;
    if (letter) ResolveChange(change, target, letter, e);
}

int RhResubmit::Submit(DmpResubmitChange &row, Error *e) {
    if (rh->IsTerminated()) return STOP;
    const int change = row.change.CHchange;
    if (Shelved(row)) {
        list->ReopenDeletedAsAdd(rh->peekLocks, e);
        if (e->Test()) return STOP;
    }
    {
        RhSubmit sub(rh);
        sub.change = change;
        sub.Transfer(e);
        if (e->Test()) return e->CheckId(MsgUserSubmit::MergesPending) ? STAY : STOP;
    }
    if (Dvcs()) DebugPrintf("Resubmit: Change %d submit underway\n", change);
    rh->WaitFlowAcks();
    RhFlushSyncBatch(rh, 2, e);
    if (Stopped(e)) return STOP;
    // The commit ran in the client's callback: the change is submitted
    // (perhaps renumbered), or still pending with its files open.
    DmrChange now;
    Error ge;
    if (rh->dm->GetChange(change, now, 0, &ge) > 0 && !(now.CHstatus & CH_SUBMITTED)) return STOP;
    if (Dvcs()) DebugPrintf("Resubmit: Change %d submitted\n", change);
    return NEXT;
}

void RhResubmit::DropTangent(const DmpResubmitChange &row, Error *e) {
    if (rh->IsTerminated(1)) return;
    rh->dm->DelStash(row.stash, e);
}

void RhResubmit::DeleteShelf(const DmpResubmitChange &row, int how, Error *e) {
    if (rh->IsTerminated(1)) return;
    Shelver s(rh, PB_OPEN, 0, nullptr, e);
    if (e->GetSeverity() > E_INFO) return;
    s.change = row.change.CHchange;
    s.del = 1;
    s.replace = 1;
    s.force = 1;
    s.quiet = (how & 1) != 0;
    s.Shelve(0, e);
    if (e->Test() || !(how & 2)) return;
    DmrChange ch;
    if (rh->dm->GetChange(row.change.CHchange, ch, 0, e) > 0) rh->dm->DelChange(ch, e);
}

void RhResubmit::DeleteCurrent(Error *e) {
    const DmpResubmitChange *row = list->Current(e);
    if (!row) return;
    if (Shelved(*row)) DeleteShelf(*row, 2, e);
    else DropTangent(*row, e);
}

void RhResubmit::ReopenInto(const DmpResubmitChange &row, Error *e) {
    for (DmrWorking &w : OpenedFiles(e)) {
        if (e->Test()) return;
        if (w.WOchange == row.change.CHchange) continue;
        w.WOchange = row.change.CHchange;
        rh->dm->PutWorking(w, rh->peekLocks, 0, e);
    }
}

void RhResubmit::Restart(Error *e) { Build(PB_WRITE, e); }

void RhResubmit::ApplySquashed(int options, char letter, Error *e) {
    // Squashed changes merge like any other: accepting the depot's side
    // would drop their edits of a file that changed upstream.
    bool applied = false;
    while (const DmpResubmitChange *s = list->NextAccumulated()) {
        DmpResubmitChange row = *s;
        Unshelve(row, 0, 'm', e);
        if (Stopped(e) || !AllResolved(e)) return;
        DeleteShelf(row, 3, e);
        if (Stopped(e)) return;
        applied = true;
    }
    list->ClearAccumulated();
    DmpResubmitChange *current = CurrentRow(e);
    if (!current) return;
    if (applied) Unshelve(*current, 0, 'm', e);
    else Unshelve(*current, current->change.CHchange, letter, e);
    if (Stopped(e) || !AllResolved(e)) return;
    if (applied) ReopenInto(*current, e);
    if (!e->Test() && (options & 4) && Shelved(*current)) DeleteShelf(*current, 1, e);
}

int RhResubmit::MergeAndSubmit(DmpResubmitChange &row, Error *e) {
    if (Shelved(row)) ApplySquashed(4, 'm', e);
    else ProcessTangent(row, 'm', e);
    if (Stopped(e)) return STOP;
    const bool resolved = AllResolved(e);
    if (e->Test()) return STOP;
    if (!resolved) {
        PendingMessages(e);
        return STOP;
    }
    const int result = Submit(row, e);
    if (Stopped(e)) return STOP;
    if (result != NEXT) return result;
    if (!Shelved(row)) DropTangent(row, e);
    return e->Test() ? STOP : NEXT;
}

int RhResubmit::ResolveAndSubmit(DmpResubmitChange &row, Error *e) {
    if (Shelved(row)) ApplySquashed(4, 'n', e);
    else if (row.change.CHchange == row.stash.SSchange) ProcessTangent(row, 0, e);
    if (Stopped(e)) return STOP;
    if (!Shelved(row)) {
        ResolveChange(row.change.CHchange, row.change.CHchange, 'n', e);
        if (Stopped(e)) return STOP;
    }
    const bool resolved = AllResolved(e);
    if (e->Test()) return STOP;
    if (!resolved) {
        PendingMessages(e);
        return STAY;
    }
    const int result = Submit(row, e);
    if (Stopped(e)) return STOP;
    if (result != NEXT) return result;
    if (!Shelved(row)) DropTangent(row, e);
    return e->Test() ? STOP : NEXT;
}

void RhResubmit::ResolveStatus(Error *e) {
    {
        DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_LIST, e);
        if (e->Test()) return;
        fileArgs.SetArg(nullptr, 1, e);
        if (e->Test()) return;
        DmResolvedList resolved(fileArgs, rh->peekLocks, e);
        if (e->Test()) return;
        while (const DmpResolved *r = resolved.Next()) {
            if (rh->IsTerminated()) return;
            Error le;
            StrBuf local;
            if (!RhClientToLocal(rh, r->RStfile, local, &le)) {
                rh->ReportError(&le);
                continue;
            }
            Error line;
            DmResolvedList::ResolvedMessage(*r, local, false, rh->HowTextLevel(), &line);
            rh->ReportError(&line);
        }
    }
    RhResolve r(rh, nullptr, e);
    if (e->Test()) return;
    r.kinds = PendingBits;
    r.options.mergeAuto = "auto";
    r.options.acceptFlag = 'm';
    r.options.preview = 1;
    r.options.previewNoncontent = 1;
    r.Resolve(e);
    RhResolveProcedures::Drop(rh);
}

void RhResubmit::CheckNoOpenFiles(Error *e) {
    const std::vector<DmrWorking> opened = OpenedFiles(e);
    if (!e->Test() && !opened.empty()) e->Set(MsgResubmit::FilesOpen);
}

bool RhResubmit::TangentMatches(const std::vector<DmrResolve> &resolves, const DmpResubmitChange &row, Error *e) {
    StrBuf prefix(row.stash.SSid);
    if (prefix.Length() >= 4) prefix.SetLength(prefix.Length() - 4);
    DbLockSet ls(rh->dm->Env(), rh->caller);
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::READ);
    ls.GetDb(rh->dm->ResolveTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    for (const DmrResolve &r : resolves) {
        if (StrPtr::SCompareN(prefix, r.RSffile) || r.RSffile.Length() < prefix.Length()) continue;
        DmrRev v;
        v.REdfile.Set(r.RSffile);
        v.RErev = r.RSefrev;
        if (rev->Get(&v, e) && v.REchange == row.stash.SSchange) return true;
        if (e->Test()) return false;
    }
    return false;
}

void RhResubmit::Resume(Error *e) {
    DmpResubmitChange *row = const_cast<DmpResubmitChange *>(list->Next(e));
    if (e->Test()) return;
    if (!row) return CheckNoOpenFiles(e);
    const std::vector<DmrWorking> opened = OpenedFiles(e);
    if (e->Test()) return;
    if (opened.empty()) {
        e->Set(MsgResubmit::CantResume) << FmtChangeTitle(row->change.CHchange);
        return;
    }
    const int working = opened.front().WOchange;
    if (Shelved(*row)) {
        while (row && Shelved(*row) && row->change.CHchange != working)
            row = const_cast<DmpResubmitChange *>(list->Next(e));
    } else {
        const std::vector<DmrResolve> resolves = PendingResolves(e);
        while (row && !e->Test() && !Shelved(*row) && !TangentMatches(resolves, *row, e))
            row = const_cast<DmpResubmitChange *>(list->Next(e));
    }
    if (e->Test()) return;
    if (!row) {
        e->Set(MsgResubmit::CantResume) << FmtChangeTitle(working);
        return;
    }
    const int unsubmitted = Shelved(*row) ? row->change.CHchange : working;
    int inShelf = 0;
    std::vector<DmrWorking> shelved;
    if (Shelved(*row)) shelved = rh->dm->GetShelvedFiles(row->change.CHchange, e);
    if (e->Test()) return;
    for (const DmrWorking &w : opened) {
        for (const DmrWorking &s : shelved)
            if (!StrPtr::SCompare(s.WOdfile, w.WOdfile)) {
                inShelf++;
                break;
            }
        if (Dvcs(3))
            DebugPrintf("Check if %s%s is opened in %d\n", w.WOdfile.Text(), FmtRevSpec(w.WOhrev).Text(), unsubmitted);
        if (w.WOchange != working) {
            StrBuf rev;
            if (w.WOhrev > 0) rev << "#" << w.WOhrev;
            else rev << "#none";
            e->Set(MsgResubmit::OpenElsewhere) << w.WOdfile << rev << w.WOchange << working;
            return;
        }
    }
    if (!Shelved(*row)) {
        row->change.CHchange = working;
    } else if (!inShelf) {
        e->Set(MsgResubmit::CantResume) << FmtChangeTitle(row->change.CHchange);
        return;
    }
    SyncQuietly(e);
    if (Stopped(e)) return;
    const bool resolved = AllResolved(e);
    if (e->Test()) return;
    if (!resolved) return PendingMessages(e);
    if (Shelved(*row)) {
        DeleteShelf(*row, 1, e);
        if (Stopped(e)) return;
    }
    const int result = Submit(*row, e);
    if (Stopped(e)) return;
    if (result != NEXT) {
        if (result == STAY) PendingMessages(e);
        return;
    }
    if (!Shelved(*row)) DropTangent(*row, e);
    if (!e->Test()) Restart(e);
}

void RhResubmit::UnsubmitFirst(int argc, StrPtr *argv, const StrPtr *remote, const std::vector<int> &changes,
                               Error *e) {
    RhUnsubmitFirst(rh, changes, remote, argc, argv, e);
    if (!e->Test()) Restart(e);
}
