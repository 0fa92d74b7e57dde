// What the cluster tool asks of a depot master when a standby takes over
// as a workspace server: "rmt-ConvertServer" gives the standby's server
// spec its new services and the configuration a workspace server runs
// with; "rmt-RemapClients" binds the clients of the old server id to the
// new one.
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/archive/dmrestoreclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "server/replica/clusterconfig.h"
#include "server/replica/msgrmtconvert.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

// The level must be above the given number, not equal to it: Log(0, ...) prints from level 1 on,
// Log(4, ...) from level 5.
void Log(int above, const char *text) {
    if (Tunables::Get(DT_SERVER) > above) DebugPrintf(DT_SERVER, "%s", text);
}

bool IsDepotMaster(const ServerSettings &s) {
    // Both services are required; a server with just one of them is not a depot master.
    return s.HasService(ServerSettings::SVC_DISTRIBUTED_MASTER) && s.HasService(ServerSettings::SVC_ZK_MANAGED);
}

// The journal's owner is named in the refusal.
void NotDepotMaster(Rh *rh, Error *e) {
    e->Set(MsgRmtConvert::NotDepotMaster) << rh->settings->ServerId() << DepotMasterOwner(rh);
}

// The common start of both calls after their own checks: the gate, the
// caller's bundle and the service check.
bool Admitted(Rh *rh, const char *failure, Error *e) {
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    // The bundle is built only for its checks and dropped at once: what counts is whether building
    // it sets an error.
    if (!e->Test()) DmFileArgs(rh->dm, rh->services, rh->caller, PB_WRITE, e);
    if (e->Test()) {
        Log(0, failure);
        return false;
    }
    // CheckService answers true when the request must stop, the reverse of this function's own
    // result. The failure text is not logged for this case.
    if (rh->CheckService(SVCF_META_RW, e)) return false;
    return !e->Test();
}

}   // namespace

// Scans the server table under a read lock and returns the id of the first server that has both
// master services. The result is empty if no server has them or the lock fails. Errors stay in a
// local object, so a caller that is building its own error is not disturbed.
StrBuf DepotMasterOwner(Rh *rh) {
    StrBuf owner;
    Error quiet;
    DbLockSet ls(rh->dm->Env(), rh->caller);
    DbTable *servers = ls.GetDb(TBL_SERVER, DbLockSet::READ);
    if (!ls.Lock(&quiet)) return owner;
    DbCursor cur(servers);
    DmrServer s;
    const SvcMask master = ServerSettings::SVC_DISTRIBUTED_MASTER | ServerSettings::SVC_ZK_MANAGED;
    while (cur.Next(&s, &quiet)) {
        if (SvcMask::FromWord(s.SVservices).All(master)) {
            owner.Set(s.SVid);
            break;
        }
    }
    return owner;
}

void UnsetReplicaConfig(Dm *dm, const StrPtr &name, Error *e) {
    StrBuf value;
    // Walks startup.1, startup.2 and so on until a number has no value. With two entries set, both
    // are removed and the lookup of startup.3 ends the loop. The failed lookup is the normal end,
    // so its error is kept out of e.
    for (int n = 1; !e->Test(); n++) {
        StrBuf var;
        var << "startup." << n;
        Error quiet;
        if (!dm->GetConfig(name, var, value, 0, &quiet)) break;
        dm->UnsetConfig(name, var, e);
    }
    // These are looked up first so that one that is not set is passed over without an error. An
    // earlier failure to unset anything stops further removals.
    for (const char *var : {"Q9TARGET", "db.replication", "lbr.replication", "statefile"}) {
        Error quiet;
        if (!e->Test() && dm->GetConfig(name, StrRef(var), value, 0, &quiet)) dm->UnsetConfig(name, StrRef(var), e);
    }
}

void rmtConvertServer(Rh *rh, Error *e) {
    if (Tunables::Get(DT_SERVER) > 3)
        DebugPrintf(DT_SERVER, "ENTER [%s:%d] %s.\n", "server/rmtconvert", __LINE__, "rmtConvertServer");
    Log(1, "Remote command received: rmt-ConvertServer\n");
    // An administrator's request, made by a server this one knows.
    if (!rh->CheckRemoteCaller(rh->GetVar("user"), e)) return;
    StrPtr *id = rh->GetVar("serverID");
    // A missing variable is logged and the call is released without an error being set, so the
    // caller gets no message from here.
    if (!id) {
        Log(0, "Failed to server.id\n");
        rh->Release(e);
        return;
    }
    StrPtr *role = rh->GetVar("role");
    if (!role) {
        Log(0, "Failed to server.services role\n");
        rh->Release(e);
        return;
    }
    const StrPtr &me = rh->settings->ServerId();
    if (*role != "workspace-server") {
        e->Set(MsgRmtConvert::CannotConvert) << me << *role;
        Log(0, "Not transitioning to workspace-server\n");
        rh->Release(e);
        return;
    }
    if (!IsDepotMaster(*rh->settings)) {
        Log(0, "Error: This server is not a depot master.\n");
        NotDepotMaster(rh, e);
        return;
    }
    // SCompare gives 0 for equal strings, so this branch is taken when the request names this very
    // server.
    if (!StrPtr::SCompare(*id, me)) {
        Log(0, "Error: Requesting to convert my own server.id.\n");
        e->Set(MsgRmtConvert::CannotConvert) << me << "depot-master";
        return;
    }
    if (!Admitted(rh, "Error: failed GetCaller or dml init\n", e)) return;

    StrBuf name;
    // From here the id is used as a spec name, which keys both the server spec and its
    // configuration.
    DmvSetSpecName(name, *id, e);
    if (e->Test()) return;
    DmrServer spec;
    if (!rh->dm->GetServer(name, spec, 1, e)) return;
    int64_t mask = 0;
    DmvParseServerServices(mask, *role, e);
    if (e->Test()) return;
    const SvcMask standby = ServerSettings::SVC_ZK_MANAGED | ServerSettings::SVC_JOURNALCOPY;
    const SvcMask workspace = ServerSettings::SVC_LOCAL_OPENS | ServerSettings::SVC_ZK_MANAGED;
    // Two separate conditions: the stored spec must have both standby services, and the services
    // parsed from the role must include both workspace ones. Nothing has been changed when either
    // fails.
    if (!SvcMask::FromWord(spec.SVservices).All(standby) || !SvcMask::FromWord(mask).All(workspace)) {
        Log(0, "Error: not transitioning from standby to wksp\n");
        e->Set(MsgRmtConvert::CannotConvert) << me << DmvFmtServerServices(spec.SVservices);
        return;
    }

    Log(2, "Starting to change over standby, about to remove configurables.\n");
    // The removal must come before the settings below: it unsets lbr.replication, db.replication
    // and the startup entries, so run later it would delete the new values.
    UnsetReplicaConfig(rh->dm, name, e);
    Log(2, "Adding configurables for rpl.\n");
    if (!e->Test()) rh->dm->SetConfig(name, StrRef("lbr.replication"), StrRef("shared"), nullptr, 0, e);
    if (!e->Test()) rh->dm->SetConfig(name, StrRef("db.replication"), StrRef("readonly"), nullptr, 0, e);
    Log(2, "Adding configurables for startup threads.\n");
    // Takes numbers 1 and 2, freed by the removal above.
    if (!e->Test()) rh->dm->SetConfig(name, StrRef("startup.1"), StrRef("pull -i 0 -b 1"), nullptr, 0, e);
    if (!e->Test()) rh->dm->SetConfig(name, StrRef("startup.2"), StrRef("backup"), nullptr, 0, e);
    if (e->Test()) return;
    Log(2, "Write out new server spec.\n");
    // The role's services replace the old ones and are not added to them, so a standby service
    // that the role lacks is dropped. The spec is written last: a failed configuration step
    // returns earlier and leaves the stored services as they were.
    spec.SVservices = mask;
    rh->dm->PutServer(spec, e);
    if (!e->Test()) rh->Release(e);
}

// Once the caller check has passed, each way out releases the call, with or without an error in e,
// unlike rmtConvertServer, where several refusals return with only the error set.
void rmtRemapClients(Rh *rh, Error *e) {
    if (Tunables::Get(DT_SERVER) > 3)
        DebugPrintf(DT_SERVER, "ENTER [%s:%d] %s.\n", "server/rmtconvert", __LINE__, "rmtRemapClients");
    Log(1, "Remote command received: rmt-RemapClients\n");
    if (!rh->CheckRemoteCaller(rh->GetVar("user"), e)) return;
    StrPtr *oldId = rh->GetVar("serverID");
    if (!oldId) {
        Log(0, "Failed to get previous server.id\n");
        rh->Release(e);
        return;
    }
    StrPtr *newId = rh->GetVar("newServerId");
    if (!newId) {
        Log(0, "Failed to get new server.id\n");
        rh->Release(e);
        return;
    }
    Log(4, "Parsed server ids.\n");
    // The clients are changed only on the depot master; elsewhere the refusal names the server
    // that holds that role, if one is found.
    if (!IsDepotMaster(*rh->settings)) {
        Log(0, "Error: This server is not a depot master.\n");
        NotDepotMaster(rh, e);
        rh->Release(e);
        return;
    }
    Log(4, "About to get caller...\n");
    if (!Admitted(rh, "Failed to get caller\n", e)) {
        rh->Release(e);
        return;
    }
    StrBuf name;
    // Only the old id is turned into a spec name, to select the client records; the new id is
    // handed on as it was received.
    DmvSetSpecName(name, *oldId, e);
    if (e->Test()) {
        Log(0, "Error: unable to parse serverId\n");
        rh->Release(e);
        return;
    }
    Log(4, "About to get client records for remap...\n");
    Log(4, "About to replace server id in records for remap...\n");
    DmRemapClientBulk(rh->dm, rh->caller, name).ReplaceServerId(*newId, e);
    Log(4, "Back from replacing server id in records for remap...\n");
    // Reached after success and failure alike: an error from the replacement stays in e and the
    // call is still released.
    rh->Release(e);
}
