// The remote-call gate: whether the calling server may use this one at
// all. Only a server this one knows gets in: the request names the service
// user of the server spec here of the server the caller says it is (its
// protocol "serverID"), a user of type service
// that has proved itself on this connection (its ticket, or its password
// where the gate takes one). "remote", the name a server without a
// service user sends, and no user at all are refused at every security
// level: what they could read (journal, tables, archives) and write
// (names, changes, counters) is the installation's.
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/ident/dmusers.h"
#include "dm/msgcaller.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "server/frame/rh.h"
#include "server/frame/serversettings.h"
#include "server/replica/msgforward.h"
#include "server/replica/msgrmt.h"
#include "server/replica/rmtservice.h"

bool RmtServicesForward(SvcMask mask) {
    const bool readOnlyReplica = (mask & SvcDbReplication) && !(mask & SvcDbWrite);
    return (readOnlyReplica || (mask & ServerSettings::SVC_FORWARDING)) && !(mask & ServerSettings::SVC_LOCAL_OPENS);
}

namespace {

bool Forwards(const DmrServer &spec) { return RmtServicesForward(SvcMask::FromWord(spec.SVservices)); }

// Whether a server spec here names user as its service user.
bool NamesServiceUser(Rh *rh, const StrPtr &user) {
    Error quiet;
    DbLockSet ls(rh->dm->Env(), rh->caller);
    DbTable *servers = ls.GetDb(TBL_SERVER, DbLockSet::READ);
    if (!ls.Lock(&quiet)) return false;
    DbCursor cur(servers);
    DmrServer s;
    while (cur.Next(&s, &quiet))
        if (!s.SVuser.IsEmpty() && !StrPtr::SCompare(s.SVuser, user)) return true;
    return false;
}

// The spec of the server that calls as user: the one its "serverID" names,
// which must name that user, or be a replica that forwards its caller's
// request (it checked that caller's spec before; the user's proof, which
// came through the replica's hop, is checked here). A caller that does not
// say which server it is has none. named: that spec, when the caller's
// check has just read it.
bool CallerSpec(Rh *rh, const StrPtr &user, DmrServer &spec, const DmrServer *named = nullptr) {
    Error quiet;
    if (named) spec = *named;
    else if (rh->peerServerId.IsEmpty() || !rh->dm->GetServer(rh->peerServerId, spec, 0, &quiet) || quiet.Test())
        return false;
    if (!spec.SVuser.IsEmpty() && !StrPtr::SCompare(spec.SVuser, user)) return true;
    // Relayed: the hop that connected here proved itself as the replica's
    // own service user (whatever the security level: below the route
    // checks an intermediary is otherwise only the peer's claim), and the
    // caller behind it is a server this one knows.
    if (rh->intermediaries <= 0 || spec.SVuser.IsEmpty() || !Forwards(spec)) return false;
    if (rh->relayUser.IsEmpty() || StrPtr::SCompare(rh->relayUser, spec.SVuser)) return false;
    return NamesServiceUser(rh, user);
}

}   // namespace

bool Rh::CheckRemoteCaller(const StrPtr *user, Error *e) {
    if (!user || user->IsEmpty() || *user == "remote") {
        e->Set(MsgForward::ServiceUserRequired);
        return false;
    }
    // A caller that names no server this one knows is not asked to prove
    // anything: nothing of the user is looked at for it.
    DmrServer named;
    Error lookup;
    const bool known = !peerServerId.IsEmpty() && dm->GetServer(peerServerId, named, 0, &lookup) && !lookup.Test() &&
                       !named.SVuser.IsEmpty();
    if (!known || (StrPtr::SCompare(named.SVuser, *user) && !Forwards(named) && remoteServerUser.IsEmpty())) {
        e->Set(MsgForward::ServiceUserRequired);
        return false;
    }
    CheckAccess(GATE_NO_CLIENT, 0, e);
    if (e->GetSeverity() >= E_FAILED) return false;
    if (!caller) {
        e->Set(MsgForward::ServiceUserRequired);
        return false;
    }
    // A call a known server makes for one of its users (a submit of the
    // user's change), once that server has proved itself here.
    // The spec read above is the one the checks below look at: it is not
    // read again within this check.
    DmrServer spec;
    if (caller->user.UStype != UT_SERVICE) {
        if (remoteServerUser.IsEmpty() || !CallerSpec(this, remoteServerUser, spec, &named)) {
            e->Set(MsgForward::ServiceUserRequired);
            return false;
        }
        return true;
    }
    // The gate lets a user without a password in where security allows
    // it; a server must have proved who it is.
    const bool proved = !authUser.IsEmpty() && authUser == caller->user.USuser;
    if (!proved || !CallerSpec(this, caller->user.USuser, spec, &named)) {
        e->Set(MsgForward::ServiceUserRequired);
        return false;
    }
    remoteServerUser.Set(caller->user.USuser);
    return true;
}

bool RmtCallerProved(Rh *rh, const StrPtr *user, Error *e) {
    // The first call on the connection may be the server's own.
    if (rh->remoteServerUser.IsEmpty()) return rh->CheckRemoteCaller(user, e);
    DmrServer spec;
    if (CallerSpec(rh, rh->remoteServerUser, spec)) return true;
    e->Set(MsgForward::ServiceUserRequired);
    return false;
}

bool RmtPartnerCaller(Rh *rh, const StrPtr *user, Error *e) {
    if (!user || user->IsEmpty() || *user == "remote") {
        e->Set(MsgForward::ServiceUserRequired);
        return false;
    }
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return false;
    if (!rh->caller) {
        e->Set(MsgForward::ServiceUserRequired);
        return false;
    }
    if (rh->caller->user.UStype == UT_SERVICE) {
        e->Set(MsgCaller::ServiceUserCommand);
        return false;
    }
    return true;
}

bool RmtCallerWrites(Rh *rh, Error *e) {
    DmrServer spec;
    Error quiet;
    if (!rh->peerServerId.IsEmpty() && rh->dm->GetServer(rh->peerServerId, spec, 0, &quiet) && !quiet.Test()) {
        const SvcMask mask = SvcMask::FromWord(spec.SVservices);
        const bool readOnlyReplica = (mask & SvcDbReplication) && !(mask & SvcDbWrite);
        if ((mask & ServerSettings::SVC_LOCAL_OPENS) || (mask & ServerSettings::SVC_DISTRIBUTED_MASTER) ||
            readOnlyReplica || (mask & ServerSettings::SVC_FORWARDING))
            return true;
    }
    e->Set(MsgRmt::NotAWriter) << (rh->peerServerId.IsEmpty() ? StrRef("-") : StrRef(rh->peerServerId));
    return false;
}

bool RmtCallerIsReplica(Rh *rh) {
    DmrServer spec;
    if (rh->remoteServerUser.IsEmpty() || !CallerSpec(rh, rh->remoteServerUser, spec)) return false;
    const SvcMask mask = SvcMask::FromWord(spec.SVservices);
    return bool(mask & SvcDbReplication);
}

bool RmtRoleCheck(Rh *rh, SvcMask service, Error *e) {
    if (!rh->settings->Number(SN_ROLECHECKS) || rh->settings->HasService(service)) return true;
    e->Set(MsgRmt::NoService);
    return false;
}
