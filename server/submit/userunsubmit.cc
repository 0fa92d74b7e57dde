// unsubmit: submitted changes back into shelved pending changes, by
// change number (-c) or by the changes owning the revisions of file
// arguments; each step under the exclusive database lock, the workspace
// synced to the head after each.
#include <memory>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/dvcs/dmunzip.h"
#include "dmc/submit/dmunsubmit.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "server/delivery/rhdeliver.h"
#include "server/frame/msggate.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/submit/msguserunsubmit.h"
#include "server/submit/userunsubmit.h"
#include "support/options.h"
#include "support/tunables.h"

namespace {

// Each change's result or refusal goes to the client as it happens.
class UnsubmitErrorReporter : public DmErrorReporter {
public:
    explicit UnsubmitErrorReporter(Rh *r) : rh(r) {}
    void Report(Error *e) override { rh->ReportError(e); }

private:
    Rh *rh;
};

struct UnsubmitRun {
    // Not owned: it points at a reporter on the stack of the function that builds the run, so a
    // run must not outlive that call.
    UnsubmitErrorReporter *reporter = nullptr;
    bool preview = false;
};

// The exclusive database lock for one step.
class StepLock {
public:
    // A null locks makes the whole object a no-op. If e holds a failure after the lock call, taken
    // stays false and the destructor releases nothing, so callers must test e before they start
    // work.
    StepLock(ServerLocks *l, Error *e) : locks(l) {
        if (locks) locks->LockDbExclusive(e);
        taken = locks && !e->Test();
    }
    ~StepLock() {
        if (!taken) return;
        // A failure to unlock ends in this local Error, so it cannot replace the step's own
        // result.
        Error ignored;
        locks->UnlockDb(&ignored);
    }
    StepLock(const StepLock &) = delete;
    StepLock &operator=(const StepLock &) = delete;

private:
    ServerLocks *locks;
    bool taken = false;
};

void SyncAfterUnsubmit(Rh *rh, bool preview, Error *e) {
    if (!rh->caller || !rh->caller->HasClient()) return;
    Syncer s(rh, 1, nullptr);
    s.preview = preview;
    s.Deliver(e);
}

// The inner block fixes the order: data is declared after lock and so destroyed while the lock is
// still held, and the lock is gone before the sync starts. A failed lock returns before the sync.
void UnsubmitChange(UnsubmitRun &run, Rh *rh, DmFileArgs &args, int change, Error *e) {
    {
        StepLock lock(rh->locks, e);
        if (e->Test()) return;
        DmUnsubmitData data(args, rh->dm, rh->services, change, e);
        if (e->GetSeverity() <= E_INFO) data.Unsubmit(run.preview, run.reporter, e);
    }
    // The sync runs even when the unsubmit failed. Its result reaches e only if e holds no
    // failure, so the caller sees the first one.
    Error se;
    SyncAfterUnsubmit(rh, run.preview, &se);
    if (!e->Test()) *e = se;
}

void RunUnsubmitChanges(UnsubmitRun &run, Rh *rh, DmFileArgs &args, RhArgs &argList, Error *e) {
    for (int i = 0; !e->Test(); i++) {
        const StrPtr *text = argList.opts.GetValue('c', 0, i);
        if (!text) break;
        int change = 0;
        Error pe;
        DmvParseChange(change, *text, &pe);
        // A bad number has its own Error and is skipped, while a failure in e ends the loop: with
        // -c 12 -c x -c 15, x is reported and 15 still runs if 12 left no failure.
        if (rh->ReportIfError(&pe)) continue;
        UnsubmitChange(run, rh, args, change, e);
    }
}

}   // namespace

void RhUnsubmitFiles(Rh *rh, DmFileArgs &args, const StrPtr *remote, int argc, const StrPtr *argv, bool preview,
                     DmErrorReporter *reporter, Error *e) {
    std::unique_ptr<ViewMap> remoteMap;
    if (remote) {
        DmrRemote row;
        if (!rh->dm->GetRemote(*remote, row, 1, e)) return;
        remoteMap.reset(rh->dm->GetRemoteView(*remote, e));
        if (e->Test()) return;
    }
    for (int i = 0; i < argc; i++) {
        {
            StepLock lock(rh->locks, e);
            if (e->Test()) return;
            DmUnsubmitData data(args, rh->dm, rh->services);
            data.UnsubmitPath(remoteMap.get(), argv[i], preview, reporter, e);
        }
        // Unlike UnsubmitChange, this loop does not sync after a failed step: a result above
        // E_INFO, a warning included, returns at once and later arguments are not tried.
        if (e->GetSeverity() > E_INFO) return;
        SyncAfterUnsubmit(rh, preview, e);
        if (e->Test()) return;
    }
}

void RhUnsubmitFirst(Rh *rh, const std::vector<int> &changes, const StrPtr *remote, int argc, const StrPtr *argv,
                     Error *e) {
    // Tested here as well because this entry point does not pass through userUnsubmit.
    if (Tunables::Get(TN_SERVER_ALLOWREWRITE) <= 0) {
        e->Set(MsgUserUnsubmit::NotConfigured);
        return;
    }
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_ADMIN, e);
    if (e->Test()) return;
    UnsubmitErrorReporter reporter(rh);
    UnsubmitRun run;
    run.reporter = &reporter;
    for (size_t i = 0; i < changes.size() && !e->Test(); i++) UnsubmitChange(run, rh, args, changes[i], e);
    // The file arguments and remote count only when changes is empty; given together with change
    // numbers they are ignored.
    if (changes.empty()) RhUnsubmitFiles(rh, args, remote, argc, argv, false, &reporter, e);
}

void userUnsubmit(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const int codes[] = {'n'};
    argList.Parse(codes, "c:nr:", Options::ANY, MsgUserUnsubmit::Usage, e);
    if (e->Test()) return;
    if (rh->settings && rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS)) {
        e->Set(MsgGate::ReplicaUnsupported);
        return;
    }
    if (rh->settings && rh->settings->GetReplicaFlags()) {
        rh->InitCaller(e, 0);
        if (e->Test()) return;
    }
    if (rh->CheckService(SVCF_META_RW | SVCF_ARCHIVE_RW, e)) return;
    const bool byChange = argList.opts['c'] != nullptr;
    const StrPtr *remote = argList.opts['r'];
    // The two forms exclude each other: -c takes neither files nor -r, and without -c at least one
    // file is needed. So "-c 12 //depot/a" and a bare "unsubmit" both end in the usage message.
    if (byChange ? (argList.argc > 0 || remote) : argList.argc == 0) {
        e->Set(MsgUserUnsubmit::Usage);
        return;
    }
    if (Tunables::Get(TN_SERVER_ALLOWREWRITE) <= 0) {
        e->Set(MsgUserUnsubmit::NotConfigured);
        return;
    }
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_ADMIN, e);
    if (e->Test()) return;

    UnsubmitErrorReporter reporter(rh);
    UnsubmitRun run;
    run.reporter = &reporter;
    run.preview = argList.opts['n'] != nullptr;
    if (byChange) RunUnsubmitChanges(run, rh, args, argList, e);
    else RhUnsubmitFiles(rh, args, remote, argList.argc, argList.argv, run.preview, &reporter, e);
    if (e->GetSeverity() > E_INFO) return;
    SyncAfterUnsubmit(rh, run.preview, e);
    if (e->Test()) return;
    rh->Release(e);
}
