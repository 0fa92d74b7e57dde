/*
 * Sets or clears the lock on files open in a graph workspace. Both commands share one routine: it
 * parses the flags, checks the owner of a given change, then walks the rows each argument names,
 * writing the new lock state or telling the client why a row stays as it is. An error of one
 * argument or row goes to the client and the walk continues; an error in the command's own Error
 * ends it, and Release comes last.
 */
#include "server/graph/usergraphlock.h"

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/graph/dmgraphlock.h"
#include "schema/dmvwords.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/serverlocks.h"
#include "support/options.h"
#include "support/protolevels.h"

namespace {

const RhLong ChangeFlag[] = {{"--change", 'c', RhLong::Letter, true}};

void Run(Rh *rh, bool lock, Error *e) {
    RhArgs args(rh);
    if (!args.Parse(ChangeFlag, "c:", Options::ANY, lock ? MsgUserGraphLock::LockUsage : MsgUserGraphLock::UnlockUsage,
                    e))
        return;
    int change = 0;
    const StrPtr *changeText = args.opts['c'];
    if (changeText) {
        DmvParseChange(change, *changeText, e);
        if (e->Test()) return;
    }
    DmCaller *caller = rh->caller;
    const StrPtr &client = caller->ClientName();
    // Locking asks for write access, unlocking just for open.
    DmFileArgs fileArgs(rh->dm, rh->services, caller, lock ? PB_WRITE : PB_OPEN, e);
    if (e->Test()) return;
    // Two lock or unlock commands on one workspace run one after the other.
    if (rh->locks) {
        rh->locks->Lock(StrRef("clients"), client, 1, e);
        if (e->Test()) return;
    }
    if (change) {
        rh->dm->CheckChangeOwner(change, client, caller->user.USuser, e);
        if (e->Test()) return;
    }
    const bool tagged = rh->TaggedRows();
    const StrRef whole("");
    // With no arguments the loop still runs once, handing SetArg a null; whole is then what
    // CheckEmpty receives.
    const int n = args.argc ? args.argc : 1;
    for (int i = 0; i < n; i++) {
        const StrPtr &arg = args.argc ? args.argv[i] : (const StrPtr &)whole;
        Error ae;
        fileArgs.SetArg(args.argc ? &arg : nullptr, 1, &ae);
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        DmLockGraphData data(fileArgs, changeText != nullptr, change, e);
        if (e->Test()) return;
        // The one state this command changes: lock acts on an unlocked row, unlock on a row locked
        // here. A row in another state is left alone and goes straight to its message.
        const int acted = lock ? DmpLockGraph::Unlocked : DmpLockGraph::LockedHere;
        while (DmpLockGraph *row = rh->IsTerminated() ? nullptr : data.Next()) {
            if (row->state == acted) {
                DmrWorking w = row->AsWorking();
                Error we;
                if (lock) rh->dm->PutWorkingLocked(w, rh->peekLocks, &we);
                else rh->dm->PutWorkingUnlocked(w, rh->peekLocks, &we);
                if (rh->ReportIfError(&we)) continue;
                // Tagged output replaces the message for a changed row; untouched rows still get
                // theirs.
                if (tagged) {
                    rh->SetVar("depotFile", row->work.WOdfile);
                    rh->Invoke("client-FstatInfo");
                    continue;
                }
            }
            Error msg;
            if (lock) DmLockGraphData::LockMessage(*row, &msg);
            else DmLockGraphData::UnlockMessage(*row, &msg);
            rh->ReportError(&msg);
        }
        Error ne;
        data.CheckEmpty(arg, &ne);
        if (ne.GetSeverity() >= E_WARN) rh->ReportError(&ne);
        if (e->Test() || rh->IsTerminated()) return;
    }
    rh->Release(e);
}

}   // namespace

void usergraphlock(Rh *rh, Error *e) { Run(rh, true, e); }

void usergraphunlock(Rh *rh, Error *e) { Run(rh, false, e); }
