// The service check: whether a command may run on this server, must go to
// the master, or is refused; and the caller context of commands that set
// one up without the gate.
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/msgcaller.h"
#include "server/msggate.h"
#include "server/rh.h"
#include "server/rhmonitor.h"
#include "server/serversettings.h"
#include "support/mangle.h"

namespace {

// Service bits as HasService takes them; they must match the bits ServerSettings uses.
constexpr uint64_t SvcBoundClients = 1ull << 3;
constexpr uint64_t SvcDbReplication = 1ull << 2;
constexpr uint64_t SvcFileReplication = 1ull << 6;
constexpr uint64_t SvcDvcsLocal = 1ull << 16;

// Bits above the low byte steer CheckService, while the low byte goes to ReplicaAllows. Flags of
// 0x301 thus mean MayForward and BoundMayRun, with 1 passed on.
constexpr int NeedsOwnWorkspace = 0x400;
constexpr int MayForward = 0x100;
constexpr int BoundMayRun = 0x200;

}  // namespace

// Returns 0 when the command may run here and 1 when the caller must stop, because e was set or
// the command went to ForwardCommand. The order of the tests is the rule: the first that matches
// decides.
int Rh::CheckService(int flags, Error *e) {
    ServerSettings *s = settings;
    const bool localOpens = s->HasService(ServerSettings::SVC_LOCAL_OPENS);
    const bool hasWorkspace = caller && caller->HasClient();
    const StrPtr &serverId = s->ServerId();

    // 1. An edge server works only on its own workspaces.
    if ((flags & NeedsOwnWorkspace) && localOpens) {
        if (!hasWorkspace) return 0;
        // SCompare gives 0 for equal names. An empty server id matches no workspace, so it falls
        // through to the refusal.
        if (!serverId.IsEmpty() && !caller->client.DOserverid.SCompare(serverId)) return 0;
        dm->RestrictedError(caller->client.DOname, StrRef("Client"), caller->client.DOserverid, serverId, e);
        return 1;
    }

    // 2.
    StrPtr *wait = GetVar("deferredWait");
    // Recorded before the choices below, so it is set whether the command runs, is forwarded or is
    // refused. The edge returns above leave it untouched.
    deferredWaitSent = wait != nullptr;

    // 3. Everything the command needs is here.
    auto runHere = [&]() {
        // Waits only when the replica flags are nonzero and a position was given; a failed wait
        // turns into a refusal.
        if (s->GetReplicaFlags() && wait && !wait->IsEmpty()) WaitForJournalPosition(*wait, e);
        return e->Test() ? 1 : 0;
    };
    if (ReplicaAllows(flags & 0xff)) return runHere();

    // 4. A replica that lacks something the command needs.
    if ((flags & MayForward) && s->MayForward()) {
        ForwardCommand(e);
        return 1;
    }
    // The workspace is bound to this server, which is not an edge: BoundMayRun alone decides.
    if (hasWorkspace && !serverId.IsEmpty() && !caller->client.DOserverid.SCompare(serverId) && !localOpens) {
        if (flags & BoundMayRun) return runHere();
        e->Set(MsgGate::ReplicaUnsupported);
        return 1;
    }
    if (!hasWorkspace && s->HasService(SvcDbReplication) && s->HasService(SvcFileReplication) &&
        s->HasService(SvcBoundClients) && (flags & BoundMayRun))
        return runHere();
    // Reached with a workspace that did not pass the binding test above, so the error names it.
    if (hasWorkspace && (flags & BoundMayRun) && s->HasService(SvcBoundClients)) {
        e->Set(MsgGate::NotRestrictedHere) << caller->client.DOname;
        return 1;
    }
    // Unlike the earlier forwarding test, this one does not ask for the MayForward flag; it is the
    // last resort before refusal.
    if (s->MayForward()) {
        ForwardCommand(e);
        return 1;
    }
    e->Set(MsgGate::ReplicaUnsupported);
    return 1;
}

void Rh::ForwardCommand(Error *e) {
    // Relaying a command to the master needs the replica services.
    e->Set(MsgGate::ForwardUnavailable);
    // The guard keeps the depth from going below zero.
    if (commandDepth > 0) commandDepth--;
}

// Builds a new caller from the client's variables. With full set it also runs Setup for the user
// and function; otherwise only the workspace is loaded.
void Rh::InitCaller(Error *e, int full) {
    // Each lookup runs only if the one before succeeded, so e names the first missing variable. A
    // return here leaves the old caller in place.
    StrPtr *clientV = GetVar("client", e);
    StrPtr *cwdV = clientV ? GetVar("cwd", e) : nullptr;
    StrPtr *osV = cwdV ? GetVar("os", e) : nullptr;
    if (e->Test() || !osV) return;
    StrBuf clientName(*clientV), workDir(*cwdV), osName(*osV);
    StrPtr *hostV = GetVar("host");
    StrBuf hostName(hostV ? StrRef(*hostV) : StrRef(""));
    StrPtr *initRootV = settings->HasService(SvcDvcsLocal) ? GetVar("initroot") : nullptr;
    StrBuf initRoot(initRootV ? StrRef(*initRootV) : StrRef(""));

    // Pointers into the previous caller are invalid from here on. If a later step fails, the new
    // caller stays, without its workspace loaded.
    delete caller;
    caller = new DmCaller(monitorRow, GetTransport());
    if (full) {
        StrPtr *funcV = GetVar("func", e);
        StrPtr *userV = funcV ? GetVar("user", e) : nullptr;
        if (e->Test() || !userV) return;
        DmCallerSettings cs;
        cs.authDefaultMethod = settings->AuthDefaultMethod();
        cs.authServer.Set(settings->Auth());
        caller->Setup(dm, 1, cs, *userV, clientAddress, clientName, appName, *funcV, Mangle::ScrambleTable,
                      settings->AuthTriggerMask(), proxied, SecurityAtLeast1(), e);
        if (e->Test()) return;
    }
    // Set only for a server that has bound clients but no local opens.
    const int bound = settings->HasService(SvcBoundClients) && !settings->HasService(ServerSettings::SVC_LOCAL_OPENS);
    caller->LoadClient(dm, DmCaller::CLIENT_PLAIN, clientName, workDir, hostV ? &hostName : nullptr, osName,
                       settings->ServerId(), initRootV ? &initRoot : nullptr, bound, settings->GetReplicaFlags(),
                       settings->Text(ST_CLIENT_RO_DIR), e);
    const ErrorId *first = e->GetId(0);
    // Only the first error id is examined. The error is cleared so that ForwardCommand can report
    // its own result; if that leaves none, NeedsForwarding is set again and the caller still sees
    // a failure.
    if (e->Test() && first && first->Is(MsgCaller::NeedsForwarding)) {
        e->Clear();
        ForwardCommand(e);
        if (!e->Test()) e->Set(MsgCaller::NeedsForwarding);
    }
}
