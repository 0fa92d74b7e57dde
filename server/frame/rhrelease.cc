// Request handler: the end of a command and the termination polls.
#include <unistd.h>

#include "db/journal.h"
#include "db/journalpos.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "schema/dbpipe.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhmonitor.h"
#include "server/frame/rhservice.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/replica/rmtjournal.h"
#include "support/debug.h"
#include "support/timer.h"
#include "support/tunables.h"

namespace {

// Post-command triggers: "post-" and the command, type 21; their failure
// joins the command's.
void RunPostCommandTriggers(Rh *rh, Error *e) {
    StrBuf name("post-");
    name << rh->outerCommand;
    Error te;
    RhTrigger post(rh, name, &te);
    if (!te.Test()) post.RunType(TRIG_COMMAND, &te);
    if (!te.Test()) return;
    if (e->GetSeverity() == E_EMPTY) *e = te;
    else rh->ReportError(&te);   // the command's own messages stay first
}

}   // namespace

void Rh::Release(Error *e) {
    if (releaseSuppressed) return;
    KeepWorstError(e);
    StrPtr *f = GetVar("func");
    StrBuf func(f ? *f : StrRef(""));

    if (!IsBackground()) {
        bool run = func == "user-logout" || func == "user-info" ||
                   (caller && (caller->user.USuser == authUser || caller->challenge.IsEmpty()));
        // With a caller context: when its user is the proved user or no
        // challenge is pending (command gate).
        if (run && (func == "rmt-Push" || func == "rmt-Fetch" || !func.StartsWith("rmt-", 4)))
            RunPostCommandTriggers(this, e);
    }
    // The next command on this connection describes itself to triggers.
    triggerCommandVars.reset();

    worstError.Clear();

    if (terminateCount) {
        if (++terminateCount >= 3) return;
    }

    if (dm) dm->FlushLogger(e);
    ReportIfError(e);

    EndCommand(e);
    ReportIfError(e);
    // The graph objects a command read are its own: the next command on
    // this connection reads them again.
    if (dm) dm->DropGraphCache();

    if (locks) {
        locks->UnlockAll(e);
        ReportIfError(e);
    }

    DbJournal *j = dm ? dm->Journal() : nullptr;
    if (j && (j->Written() > 0 || GetVar("forceWait") || forceJournalWait)) {
        int number = dm->GetCounterInt(StrRef("journal"), 0, e);
        int64_t offset = j->Size(e);
        if (replicaLevel) {
            JournalPos pos(number, offset);
            if (GetVar("noWait")) SetVar("noWait");
            SetVar("pos", pos.Text());
            Invoke("journalWait");
            j->ClearWritten();
        } else {
            AwaitDurableJournal(this, func.Length() ? &func : nullptr, number, offset, e);
            if (e->Test()) {
                KeepWorstError(e);
                ReportIfError(e);
            }
        }
    }

    if (!IsBackground()) {
        if (!deferredWaitPos.IsEmpty()) {
            // The debug output, never standard output: in inetd mode that
            // is the connection.
            DebugPrintf("rh::release waitpos %s - do deferredWait\n", deferredWaitPos.Text());
            SetVar("deferredWait", deferredWaitPos);
            deferredWaitPos.Clear();
        }
        Rpc::Release();
    }

    if (commandDepth) commandDepth--;
    // A user command's caller context is its own: the service check of the
    // next one (made before its gate) must not see this workspace. What
    // runs after the release still reads it, so it stays until replaced.
    if (commandDepth == 0 && func.StartsWith("user-", 5)) callerStale = true;

    if (forwardingState) CloseMasterConnections();
    // A shelf read into memory lives for the command only.
    DropCapturedShelf();

    delete pendingPipe;
    pendingPipe = nullptr;
    // Archive revisions left for deletion after the command come with the
    // shelf and obliterate code.
}

bool Rh::IsTerminated(int checkConnection) {
    if (service->PassNumber() != createdInPass && !terminateCount) {
        terminateCount++;
        Error local;
        Release(&local);
    }
    auto markTerminated = [this]() {
        Error *target = GetRecvError()->Test() ? GetRecvError() : GetSendError();
        if (!target->CheckId(MsgServer::Terminated)) target->Set(MsgServer::Terminated);
    };
    // A worker whose launcher is gone (a server killed outright leaves its
    // workers running) ends: its loop would go on for ever beside the next
    // server's, holding the server locks that keep that one's from running.
    if (launcher && !terminateCount && (int)getpid() != launcher && (int)getppid() != launcher) terminateCount++;
    if (terminateCount) {
        markTerminated();
        return true;
    }
    if (GetSendError()->Test()) return true;
    if (GetRecvError()->Test()) return true;
    // A background command has no client connection to lose: only its
    // termination stops it.
    if (checkConnection && !IsBackground()) {
        NetTransport *t = GetTransport();
        if (!t || !t->IsAlive()) {
            markTerminated();
            return true;
        }
    }
    if (monitorRow) {
        Error marked;
        monitorRow->CheckLimit(RhMonitor::POLL_TERMINATE, 0, &marked);
        if (marked.Test()) {
            terminateCount++;
            Release(&marked);
        }
        return terminateCount != 0;
    }
    return false;
}

void Rh::CallsAlive::CheckLimit(int kind, int64_t, Error *e) {
    if (kind == Termination && rh->IsTerminated(1) && !e->Test()) e->Set(MsgServer::Terminated);
}

void Rh::WaitForJournalPosition(const StrPtr &position, Error *e) {
    Timer timer;
    int rpl = Tunables::Get(DT_RPL);
    if (rpl > 1) timer.Start();
    // A position that does not parse is 0/0: nothing to wait for.
    JournalPos target;
    target.Parse(position);
    int interval = Tunables::Get(TN_RPL_JNLWAIT_INTERVAL);
    int adjust = Tunables::Get(TN_RPL_JNLWAIT_ADJUST);
    int maximum = Tunables::Get(TN_RPL_JNLWAIT_MAX);
    int journal = 0;
    int64_t offset = 0;
    dm->ReadStateFile(journal, offset, nullptr, 0, e);
    if (rpl > 0) {
        StrRef bare = target.Bare();
        DebugPrintf("Journal Wait until %.*s currently %d/%lld\n", bare.Length(), bare.Text(), journal,
                    (long long)offset);
    }
    while (!e->Test() && JournalPos(journal, offset) < target) {
        usleep((useconds_t)(interval > 0 ? interval : 1) * 1000);
        dm->ReadStateFile(journal, offset, nullptr, 0, e);
        if (e->Test() || IsTerminated(1)) break;
        interval = interval + adjust < maximum ? interval + adjust : maximum;
    }
    if (rpl > 1) {
        int64_t ms = timer.Time();
        if (ms > 59999 || rpl > 2) {
            StrBuf secs;
            AppendSeconds(secs, ms);
            DebugPrintf("Journal Wait complete in %ss\n", secs.Text());
        }
    }
    journalWaited = 1;
}
