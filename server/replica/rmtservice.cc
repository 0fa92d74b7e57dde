// The master's services to the servers that depend on it: rows of a table
// ("rmt-DbPipe"), the next value of a counter ("rmt-Sequence"), a
// server's services in its spec ("rmt-UpdtSrvSvcs") and what this server
// knows of a user ("rmt-Auth"). Each reads its
// variables, checks this server's role and passes the remote-call gate
// before it reads or writes anything; the answer goes to the function the
// caller named in "confirm".
#include "server/replica/rmtservice.h"

#include <memory>

#include "db/dbarray.h"
#include "db/dbschema.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdm.h"
#include "dmc/reports/dmremoterows.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabserver.h"
#include "schema/vocabusers.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "server/replica/msgrmt.h"
#include "support/mangle.h"
#include "support/protolevels.h"
#include "support/strops.h"

namespace {

bool IsUserTable(const StrPtr &table) {
    static const char name[] = "db.user";
    if (table.Length() != (int)sizeof(name) - 1) return false;
    for (int i = 0; i < table.Length(); i++) {
        char c = table[i];
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return true;
}

}   // namespace

void rmtDbPipe(Rh *rh, Error *e) {
    rh->LoadLanguage();
    StrPtr *tableV = rh->GetVar("table", e);
    StrPtr *keyV = tableV ? rh->GetVar("keyVal", e) : nullptr;
    StrPtr *confirmV = keyV ? rh->GetVar("confirm", e) : nullptr;
    if (e->Test() || !confirmV) return;
    const StrBuf table(*tableV), key(*keyV), confirm(*confirmV);
    StrPtr *versionV = rh->GetVar("version");
    StrPtr *rangeV = rh->GetVar("remoteRange");
    StrPtr *funcV = rh->GetVar("remoteFunc");
    StrBuf version(versionV ? StrRef(*versionV) : StrRef("")), func(funcV ? StrRef(*funcV) : StrRef(""));
    const int range = rangeV ? rangeV->Atoi() : 0;
    ViewMap remoteMap;
    for (int i = 0;; i++) {
        StrPtr *line = rh->GetVar(StrOps::Indexed("remoteMap", i));
        if (!line) break;
        remoteMap.Insert(*line, *line);
    }
    StrPtr *userV = rh->GetVar("user");
    // A central authorization server reads the users without the depot
    // service.
    if (!(IsUserTable(table) && rh->settings->HasService(SvcRmtAuth)) && !RmtRoleCheck(rh, SvcRmtDepot, e)) return;
    if (!rh->CheckRemoteCaller(userV, e)) return;

    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->GetSeverity() > E_WARN) return;
    e->Clear();
    DmRemoteTableRows rows(args, table, key, versionV ? &version : nullptr, range,
                           remoteMap.Count() ? &remoteMap : nullptr, funcV ? &func : nullptr, e);
    if (e->GetSeverity() > E_WARN) return;
    rh->SetVar("version", StrNum(rows.Version()));
    StrBuf data;
    while (rows.Next(data)) {
        rh->SetVar("data", data);
        rh->Invoke(confirm.Text());
    }
    if (!e->Test() && !rh->IsTerminated()) rh->Release(e);
}

void rmtSequence(Rh *rh, Error *e) {
    StrPtr *counterV = rh->GetVar("counter", e);
    StrPtr *confirmV = counterV ? rh->GetVar("confirm", e) : nullptr;
    if (e->Test() || !confirmV) return;
    const StrBuf counter(*counterV), confirm(*confirmV);
    StrPtr *valueV = rh->GetVar("value");
    StrPtr *userV = rh->GetVar("user");
    if (!RmtRoleCheck(rh, SvcRmtChange, e)) return;
    // Numbers handed out here must be this server's own.
    if (!rh->settings->ChangeServer().IsEmpty()) {
        e->Set(MsgRmt::NotChained) << "Q9CHANGE";
        return;
    }
    // Other servers number changes, jobs and trait sets here; no caller
    // moves any other counter (the journal's, the upgrade level).
    if (counter != "change" && counter != "job" && counter != "traits") {
        e->Set(MsgDm::DangerousCounter) << counter;
        return;
    }
    const int expected = valueV ? valueV->Atoi() : 0;
    if (!rh->CheckRemoteCaller(userV, e)) return;
    // A change server numbers for every server it knows; a commit server
    // for its edges.
    const bool changeServer =
        rh->settings->HasService(SvcRmtChange) && !rh->settings->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER);
    if (!changeServer && !RmtCallerWrites(rh, e)) return;
    if (rh->CheckService(SVCF_META_RW, e)) return;
    const int value = rh->dm->NextCounter(counter, expected, e);
    if (e->Test()) return;
    rh->SetVar("token1", StrNum(value));
    rh->Invoke(confirm.Text());
    rh->Release(e);
}

void rmtUpdtSrvSvcs(Rh *rh, Error *e) {
    StrPtr *idV = rh->GetVar("serverID", e);
    StrPtr *roleV = idV ? rh->GetVar("role", e) : nullptr;
    if (e->Test() || !roleV) return;
    const StrBuf givenId(*idV), role(*roleV);
    StrPtr *userV = rh->GetVar("user");
    if (!RmtRoleCheck(rh, SvcRmtChange, e)) return;
    if (!rh->CheckRemoteCaller(userV, e)) return;
    if (rh->CheckService(SVCF_META_RW, e)) return;
    if (givenId.IsEmpty() || role.IsEmpty()) {
        e->Set(MsgSettings::NoServerId);
        return;
    }
    StrBuf id;
    DmvSetSpecName(id, givenId, e);
    int64_t mask = 0;
    if (!e->Test()) DmvParseServerServices(mask, role, e);
    if (e->Test()) return;
    // A server without a spec has no services to set: nothing is written,
    // and that is no failure.
    DmrServer row;
    if (rh->dm->GetServer(id, row, 0, e) && !e->Test()) {
        // A caller sets its own services, and never to a role the gate
        // trusts more (passing for other servers' callers, the commit
        // server's, writing here as an edge, or the journal's secret
        // columns as a replica): the gate reads these specs.
        const SvcMask was = SvcMask::FromWord((uint64_t)row.SVservices), now = SvcMask::FromWord((uint64_t)mask);
        const auto gained = [&](SvcMask bit) { return !(was & bit) && (now & bit); };
        const bool gains = (!RmtServicesForward(was) && RmtServicesForward(now)) || gained(SvcDistributedMaster) ||
                           gained(ServerSettings::SVC_LOCAL_OPENS) || gained(SvcDbReplication);
        if (StrPtr::SCompare(row.SVid, rh->peerServerId) || gains) {
            e->Set(MsgRmt::NotOwnServices)
                << (rh->peerServerId.IsEmpty() ? StrRef("-") : StrRef(rh->peerServerId)) << row.SVid << role;
            return;
        }
        row.SVservices = mask;
        rh->dm->PutServer(row, e);
    }
    if (e->Test()) return;
    rh->Release(e);
}

// What this server knows of a user, for a server that has this one as its
// central authorization server: the challenge and the proofs its client's
// answer must equal, the user's type and method, and its group,
// protection and ticket rows. The ticket itself stays here.
void rmtAuth(Rh *rh, Error *e) {
    StrPtr *userV = rh->GetVar("user", e);
    StrPtr *peerV = userV ? rh->GetVar("peer", e) : nullptr;
    StrPtr *clientV = peerV ? rh->GetVar("client", e) : nullptr;
    StrPtr *flagV = clientV ? rh->GetVar("getFlag", e) : nullptr;
    StrPtr *confirmV = flagV ? rh->GetVar("confirm", e) : nullptr;
    if (e->Test() || !confirmV) return;
    const StrBuf user(*userV), peer(*peerV), client(*clientV), confirm(*confirmV);
    StrPtr *appV = rh->GetVar("app");
    const StrBuf app(appV ? StrRef(*appV) : StrRef(""));
    if (!RmtRoleCheck(rh, SvcRmtAuth, e)) return;
    // The proofs answer a login as the user: only a server that proved
    // itself on this connection may have them.
    if (!RmtCallerProved(rh, &user, e)) return;

    // The answer is this server's own: no further authorization server is
    // asked. "use" checks the user as a command of the user's own would
    // (and yields its proofs); "check" only looks it up.
    DmCaller who(nullptr, rh->GetTransport());
    who.ResetAccess(false);
    DmCallerSettings settings;
    settings.authDefaultMethod = rh->settings->AuthDefaultMethod();
    const int validate = *flagV == "use";
    who.Setup(rh->dm, validate, settings, user, peer, client, app, StrRef("user-login"), Mangle::ScrambleTable,
              rh->settings->AuthTriggerMask(), 0, rh->SecurityAtLeast1(), e);
    if (e->Test()) return;

    rh->SetVar("token0", who.challenge);
    rh->SetVar("token1", who.passwordProof);
    rh->SetVar("ticket1", who.ticketProof2);
    const int level = rh->apiLevel ? rh->apiLevel : rh->clientLevel;
    rh->SetVar("ticket2",
               level < ClientLevels::TicketProofs && who.ticketProof4.Length() ? who.ticketProof4 : who.ticketProof3);
    rh->SetVar("ticket3", who.ticketProof4);
    rh->SetVar("ticketx", StrNum(who.ticketTimeLeft));
    rh->SetVar("strength", who.user.USstrength == 1 || rh->settings->AuthTriggerMask() ? "1" : "0");
    rh->SetVar("jobview", who.user.USjobview);
    rh->SetVar("usertype", FmtUserType(who.user.UStype));
    rh->SetVar("authMethod", StrNum(who.user.USauth));
    rh->SetServerAddressVar();
    const DbSchemas &schemas = GetSchemas();
    auto rows = [&](const char *name, DbArray *array, const DbSchema &layout) {
        for (int i = 0; array && i < array->Count(); i++) {
            StrBuf words;
            layout.ExportFields(array->Get(i), words);
            rh->SetVar(StrOps::Indexed(name, i), words);
        }
    };
    rows("group", who.groups.get(), *schemas.group);
    rows("protect", who.protections.get(), *schemas.protect);
    DmrTicket ticket;
    if (rh->dm->GetTicket(user, peer, ticket, 1, e)) {
        ticket.UTticket.Clear();
        StrBuf words;
        schemas.ticket->ExportFields(&ticket, words);
        rh->SetVar("ticketRec", words);
    }
    if (e->Test()) return;
    rh->Invoke(confirm.Text());
    rh->Release(e);
}
