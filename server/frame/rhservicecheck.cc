// The service check: whether a command may run on this server, must go to
// the master, or is refused; and the caller context of commands that set
// one up without the gate.
#include "server/frame/rhservicecheck.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/msgcaller.h"
#include "schema/vocabserver.h"
#include "server/frame/msggate.h"
#include "server/frame/rh.h"
#include "server/frame/rhmonitor.h"
#include "server/frame/serversettings.h"
#include "server/replica/rhremote.h"
#include "support/mangle.h"

// Works from its arguments alone, and the first rule that matches wins, so the order of the tests
// is part of the result.
RhServiceOutcome RhDecideService(SvcFlags flags, const RhServiceFacts &f) {
    // An edge server works only on its own workspaces.
    if ((flags & SVCF_OWN_WORKSPACE) && f.localOpens) {
        // A command without a workspace has nothing to be bound elsewhere and runs. SVC_RUN also
        // skips the journal wait that SVC_RUN_AFTER_WAIT brings.
        if (!f.hasWorkspace || (f.hasServerId && f.boundHere)) return SVC_RUN;
        return SVC_RESTRICTED;
    }
    // Everything the command needs is here (the needs are in the replica
    // flags' bits).
    const int needs = (flags & (SVCF_META_RW | SVCF_ARCHIVE_RW)).Word();
    // Every needed bit must be there: flags 0x211 need 0x11, so replica flags 0x33 pass, while
    // 0x01 leaves 0x01 and falls through. A command that needs nothing passes too.
    if (f.replicaFlags == 0 || (f.replicaFlags & needs) == needs) return SVC_RUN_AFTER_WAIT;

    // A replica that lacks something the command needs.
    if ((flags & SVCF_MAY_FORWARD) && f.mayForward) return SVC_FORWARD;
    // A workspace bound to this replica is settled here and does not reach the forwarding fallback
    // at the end.
    if (f.hasWorkspace && f.hasServerId && f.boundHere && !f.localOpens)
        return (flags & SVCF_BOUND_MAY_RUN) ? SVC_RUN_AFTER_WAIT : SVC_UNSUPPORTED;
    if (!f.hasWorkspace && f.dbReplication && f.fileReplication && f.boundClients && (flags & SVCF_BOUND_MAY_RUN))
        return SVC_RUN_AFTER_WAIT;
    if (f.hasWorkspace && (flags & SVCF_BOUND_MAY_RUN) && f.boundClients) return SVC_NOT_RESTRICTED;
    // A command without SVCF_MAY_FORWARD can still be forwarded here; the flag only makes that
    // happen before the workspace rules are tried.
    return f.mayForward ? SVC_FORWARD : SVC_UNSUPPORTED;
}

// Returns 0 when the command should go on here and 1 when it should not. A 1 does not imply an
// error in e: a forwarded command returns it as well.
int Rh::CheckService(SvcFlags flags, Error *e) {
    ServerSettings *s = settings;
    const StrPtr &serverId = s->ServerId();
    RhServiceFacts f;
    f.replicaFlags = s->GetReplicaFlags();
    f.localOpens = s->HasService(ServerSettings::SVC_LOCAL_OPENS);
    f.boundClients = s->HasService(SvcBoundClients);
    f.dbReplication = s->HasService(SvcDbReplication);
    f.fileReplication = s->HasService(SvcFileReplication);
    f.mayForward = s->MayForward();
    f.hasServerId = !serverId.IsEmpty();
    // Release marks the caller stale after a user command; without that test the previous
    // command's workspace would decide this one.
    f.hasWorkspace = caller && !callerStale && caller->HasClient();
    f.boundHere = f.hasWorkspace && f.hasServerId && !caller->client.DOserverid.SCompare(serverId);

    const RhServiceOutcome outcome = RhDecideService(flags, f);
    StrPtr *wait = GetVar("deferredWait");
    // Past the edge check the client's wait request is remembered.
    if (outcome != SVC_RUN && outcome != SVC_RESTRICTED) deferredWaitSent = wait != nullptr;
    switch (outcome) {
    case SVC_RUN: return 0;
    case SVC_RUN_AFTER_WAIT:
        // Only a replica waits, and only for a position that is not empty. An error from the wait
        // keeps the command from running.
        if (f.replicaFlags && wait && !wait->IsEmpty()) WaitForJournalPosition(*wait, e);
        return e->Test() ? 1 : 0;
    case SVC_FORWARD: ForwardCommand(e); return 1;
    // This outcome and SVC_NOT_RESTRICTED arise only with hasWorkspace set, so caller is not null
    // here.
    case SVC_RESTRICTED:
        dm->RestrictedError(caller->client.DOname, StrRef("Client"), caller->client.DOserverid, serverId, e);
        return 1;
    case SVC_NOT_RESTRICTED: e->Set(MsgGate::NotRestrictedHere) << caller->client.DOname; return 1;
    case SVC_UNSUPPORTED: e->Set(MsgGate::ReplicaUnsupported); return 1;
    }
    return 1;
}

// "client", "cwd" and "os" are required, and each is asked for only if the one before was found.
// If one is missing the old caller stays untouched.
void Rh::InitCaller(Error *e, int full) {
    StrPtr *clientV = GetVar("client", e);
    StrPtr *cwdV = clientV ? GetVar("cwd", e) : nullptr;
    StrPtr *osV = cwdV ? GetVar("os", e) : nullptr;
    if (e->Test() || !osV) return;
    StrBuf clientName(*clientV), workDir(*cwdV), osName(*osV);
    StrPtr *hostV = GetVar("host");
    StrBuf hostName(hostV ? StrRef(*hostV) : StrRef(""));
    StrPtr *initRootV = settings->HasService(SvcDvcsLocal) ? GetVar("initroot") : nullptr;
    StrBuf initRoot(initRootV ? StrRef(*initRootV) : StrRef(""));

    // Pointers into the old context end here. Clearing callerStale lets CheckService use the new
    // one, though a failure below can leave it without a workspace.
    delete caller;
    caller = new DmCaller(monitorRow, GetTransport());
    callerStale = false;
    // Without full the user is not set up and only the workspace is loaded.
    if (full) {
        StrPtr *funcV = GetVar("func", e);
        StrPtr *userV = funcV ? GetVar("user", e) : nullptr;
        if (e->Test() || !userV) return;
        DmCallerSettings cs;
        cs.authDefaultMethod = settings->AuthDefaultMethod();
        cs.authServer.Set(settings->Auth());
        if (!cs.authServer.IsEmpty()) {
            cs.remote = RhRemoteSettings(*settings);
            cs.unicode = settings->Unicode();
        }
        caller->Setup(dm, 1, cs, *userV, clientAddress, clientName, appName, *funcV, Mangle::ScrambleTable,
                      settings->AuthTriggerMask(), proxied, SecurityAtLeast1(), e);
        if (e->Test()) return;
    }
    const int bound = settings->HasService(SvcBoundClients) && !settings->HasService(ServerSettings::SVC_LOCAL_OPENS);
    caller->LoadClient(dm, DmCaller::CLIENT_PLAIN, clientName, workDir, hostV ? &hostName : nullptr, osName,
                       settings->ServerId(), initRootV ? &initRoot : nullptr, bound, settings->GetReplicaFlags(),
                       settings->Text(ST_CLIENT_RO_DIR), e);
    const ErrorId *first = e->GetId(0);
    if (e->Test() && first && first->Is(MsgCaller::NeedsForwarding)) {
        // ForwardCommand starts with an empty e, so what is in it afterwards is its own failure
        // and is kept. On success the id is set again, so that the caller stops instead of running
        // the command here too.
        e->Clear();
        ForwardCommand(e);
        if (!e->Test()) e->Set(MsgCaller::NeedsForwarding);
    }
}
