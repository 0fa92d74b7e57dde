// The installation's names and change numbers, held here for the edge
// servers of this commit server: a client, label, stream or branch an edge
// makes or deletes ("rmt-DomainAdd", "rmt-DomainDel"), a change it makes
// or deletes ("rmt-ChangeAdd", "rmt-ChangeDel"). The outcome word goes to
// the caller's "confirm" function in "token1". What a caller sends is
// bound to it: a domain row written or deleted here, the one sent and the
// one held, must be bound to the calling server (or, but for a client, to
// none; an unloaded one may be reloaded by the server its reload binds it
// to), the workspace of a change written or deleted to the calling server,
// a new change's number must be one handed out here, view and fix rows
// belong to the one domain or change of the call, and a submitted change
// is never deleted.
#include <cstring>
#include <vector>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/forms/dmchangeformmsg.h"
#include "dm/forms/dmjob.h"
#include "dm/ident/dmprotect.h"
#include "dm/remote/dmedgerecords.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocabserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "server/replica/msgrmt.h"
#include "server/replica/msgrmtshelf.h"
#include "server/replica/rmtservice.h"
#include "support/strops.h"

// A replica of this server that forwards its callers' requests checked
// its own caller before it did. Every read-only replica forwards these
// calls (its metadata replicated, not written, and no workspaces of its
// own), not only a forwarding one.
bool RmtCallerForwards(Rh *rh, Error *e) {
    DmrServer peer;
    bool forwards = false;
    if (!rh->peerServerId.IsEmpty() && rh->dm->GetServer(rh->peerServerId, peer, 0, e) && !e->Test()) {
        const SvcMask mask = SvcMask::FromWord(peer.SVservices);
        const bool readOnlyReplica = (mask & SvcDbReplication) && !(mask & SvcDbWrite);
        forwards =
            (readOnlyReplica || (mask & ServerSettings::SVC_FORWARDING)) && !(mask & ServerSettings::SVC_LOCAL_OPENS);
    }
    e->Clear();
    return forwards;
}

bool RmtCallerOwns(Rh *rh, const StrPtr &boundTo, Error *e) {
    if (!boundTo.IsEmpty() && !boundTo.SCompare(rh->peerServerId)) return true;
    return RmtCallerForwards(rh, e);
}

bool RmtTargetIsCaller(Rh *rh, const StrPtr &target, Error *e) {
    DmrServer peer;
    if (!rh->peerServerId.IsEmpty() && rh->dm->GetServer(rh->peerServerId, peer, 0, e) && !e->Test() &&
        !peer.SVexternalAddress.IsEmpty() && peer.SVexternalAddress == target)
        return true;
    if (e->GetSeverity() >= E_FAILED) return false;
    e->Clear();
    e->Set(MsgRmtShelf::BadParallelTarget) << target;
    return false;
}

namespace {

constexpr int CH_SUBMITTED = 0x01;

// The common start: the role check, the gate and the command's file
// arguments. False when the call stops.
bool Admit(Rh *rh, Error *e) {
    if (!RmtRoleCheck(rh, SvcRmtDepot, e)) return false;
    if (!rh->CheckRemoteCaller(rh->GetVar("user"), e)) return false;
    e->Clear();
    if (!RmtCallerWrites(rh, e)) return false;
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->GetSeverity() > E_WARN) return false;
    e->Clear();
    return true;
}

// A read-only replica hands the call to its master, whose answer reaches
// the caller. True when forwarded.
bool ForwardIfReadOnly(Rh *rh, Error *e) {
    const int flags = rh->settings->GetReplicaFlags();
    if (!flags || (flags & ServerSettings::RF_META_WRITE)) return false;
    rh->ForwardCommand(e);
    return true;
}

void Answer(Rh *rh, const StrBuf &confirm, const char *outcome, Error *e) {
    rh->SetVar("token1", outcome);
    rh->Invoke(confirm.Text());
    Error release;
    rh->Release(e->Test() ? &release : e);
}

// Numbered rows "nameN" from 0, read in the layout's journal words.
bool Rows(Rh *rh, const char *name, const DbSchema &layout, DbArray &out, Error *e) {
    for (int i = 0;; i++) {
        StrPtr *v = rh->GetVar(StrOps::Indexed(name, i));
        if (!v) return true;
        if (!layout.ImportFields(out.New(), *v, e) || e->Test()) return false;
    }
}

bool RemoteDomainType(char type) { return type && strchr("clsbCLS", type); }

// Whose a domain is: the calling server's when bound to it. One bound to
// no server is, for a client, a workspace of this server's own users, no
// edge's; an unbound label, stream or branch is the installation's, and
// any edge may write or delete it. A forwarding replica's caller was
// checked there.
bool CallerHolds(Rh *rh, const DmrDomain &d, bool forwards) {
    if (forwards) return true;
    if (d.DOserverid.IsEmpty()) return !SpecTypeMatch('c', (char)d.DOtype);
    return !d.DOserverid.SCompare(rh->peerServerId);
}

// A change is the caller's when its workspace is (or is not known here):
// another edge's pending change, its shelf among them, is that edge's to
// rewrite or delete, and one of a workspace bound to no server is the
// commit server's own.
bool CallerOwnsChange(Rh *rh, const StrPtr &client, Error *e) {
    DmrDomain ws;
    Error ge;
    if (client.IsEmpty() || !rh->dm->GetDomain('c', client, ws, 0, &ge) || ge.Test()) return true;
    if (RmtCallerOwns(rh, ws.DOserverid, e)) return true;
    rh->dm->RestrictedError(ws.DOname, StrRef(SpecTypeTitle('c')), ws.DOserverid, rh->peerServerId, e);
    return false;
}

// An unloaded domain is reloaded by whichever server was given its unload
// file: the reload rebinds it to that server, loaded again.
bool CallerReloads(Rh *rh, const DmrDomain &held, const DmrDomain &sent) {
    return IsUnloadedKind((char)held.DOtype) && !IsUnloadedKind((char)sent.DOtype) && !sent.DOserverid.IsEmpty() &&
           !sent.DOserverid.SCompare(rh->peerServerId);
}

}   // namespace

void rmtDomainAdd(Rh *rh, Error *e) {
    StrPtr *confirmV = rh->GetVar("confirm", e);
    StrPtr *recV = confirmV ? rh->GetVar("domainRec", e) : nullptr;
    if (e->Test() || !recV) return;
    const StrBuf confirm(*confirmV), packed(*recV);
    const bool replace = rh->GetVar("replace") != nullptr;
    const bool setViews = rh->GetVar("setViews") != nullptr;
    const DbSchema &viewLayout = *GetSchemas().view;
    DbArray views(viewLayout), changeViews(viewLayout);
    if (!Rows(rh, "ChangeView", viewLayout, changeViews, e) || !Rows(rh, "View", viewLayout, views, e)) return;
    DmrDomain row;
    if (!rh->GetRecord(packed, *GetSchemas().domain, &row, e)) return;
    const char type = (char)row.DOtype;
    if (!Admit(rh, e)) return;
    if (ForwardIfReadOnly(rh, e)) return;

    if (!RemoteDomainType(type)) {
        e->Set(MsgRmt::NotRegistered) << SpecTypeName(type) << row.DOname;
        return;
    }
    StrBuf name(row.DOname);
    DmvValidateName(name, (type == 'c' || type == 'C') ? 0 : VN_ALLOW_SLASH, e);
    if (e->Test()) return;
    // Asked before the write's lock set holds db.domain.
    const bool forwards = RmtCallerForwards(rh, e);
    if (!CallerHolds(rh, row, forwards)) {
        rh->dm->RestrictedError(row.DOname, StrRef(SpecTypeTitle(type)), row.DOserverid, rh->peerServerId, e);
        return;
    }

    // The look-up and the write under one lock: two edges adding one name
    // at once get one "added" and one "exists", and a replace judges the
    // row it overwrites, not only the one sent.
    DmrDomain stored;
    bool refused = false;
    const DmEdgeOutcome done = DmEdgeAddDomain(
        *rh->dm, row, replace, setViews, views, &changeViews,
        [&](const DmrDomain &held) {
            refused = !CallerHolds(rh, held, forwards) && !CallerReloads(rh, held, row);
            return !refused;
        },
        stored, e);
    if (e->Test()) return;
    if (refused) {
        rh->dm->RestrictedError(stored.DOname, StrRef(SpecTypeTitle(type)), stored.DOserverid, rh->peerServerId, e);
        return;
    }
    Answer(rh, confirm, done == DmEdgeOutcome::Exists ? "exists" : "added", e);
}

void rmtDomainDel(Rh *rh, Error *e) {
    StrPtr *confirmV = rh->GetVar("confirm", e);
    StrPtr *recV = confirmV ? rh->GetVar("domainRec", e) : nullptr;
    if (e->Test() || !recV) return;
    const StrBuf confirm(*confirmV), packed(*recV);
    DmrDomain row;
    if (!rh->GetRecord(packed, *GetSchemas().domain, &row, e)) return;
    const char type = (char)row.DOtype;
    if (!Admit(rh, e)) return;
    if (ForwardIfReadOnly(rh, e)) return;
    if (!RemoteDomainType(type)) {
        e->Set(MsgRmt::NotRegistered) << SpecTypeName(type) << row.DOname;
        return;
    }

    DmrDomain stored;
    bool refused = false;
    // Asked before the delete's lock set holds db.domain.
    const bool forwards = RmtCallerForwards(rh, e);
    const DmEdgeOutcome done = DmEdgeDelDomain(
        *rh->dm, row,
        [&](const DmrDomain &held) {
            refused = !CallerHolds(rh, held, forwards);
            return !refused;
        },
        stored, e);
    if (e->Test()) return;
    if (refused) {
        rh->dm->RestrictedError(stored.DOname, StrRef(SpecTypeTitle(type)), stored.DOserverid, rh->peerServerId, e);
        return;
    }
    Answer(rh, confirm, done == DmEdgeOutcome::Missing ? "missing" : "removed", e);
}

void rmtChangeAdd(Rh *rh, Error *e) {
    StrPtr *confirmV = rh->GetVar("confirm", e);
    StrPtr *changeV = confirmV ? rh->GetVar("changeRec", e) : nullptr;
    StrPtr *descV = changeV ? rh->GetVar("descRec", e) : nullptr;
    if (e->Test() || !descV) return;
    const StrBuf confirm(*confirmV), packedChange(*changeV), packedDesc(*descV);
    const bool replace = rh->GetVar("replace") != nullptr;
    const DbSchema &fixLayout = *GetSchemas().fix;
    DbArray fixes(fixLayout);
    if (!Rows(rh, "fixRec", fixLayout, fixes, e)) return;
    DmrChange change;
    DmrDesc desc;
    if (!rh->GetRecord(packedChange, *GetSchemas().change, &change, e)) return;
    if (!rh->GetRecord(packedDesc, *GetSchemas().desc, &desc, e)) return;
    if (!Admit(rh, e)) return;
    if (rh->CheckService(SVCF_META_RW | SVCF_MAY_FORWARD, e)) return;
    if (change.CHchange <= 0) {
        e->Set(MsgRmt::BadChangeRecord) << StrNum(change.CHchange);
        return;
    }

    DmrChange stored;
    const int found = rh->dm->GetChange(change.CHchange, stored, 0, e);
    e->Clear();
    if (!CallerOwnsChange(rh, change.CHclient, e) || (found && !CallerOwnsChange(rh, stored.CHclient, e))) return;
    if (found && !replace) {
        Answer(rh, confirm, "exists", e);
        return;
    }
    // New change numbers are handed out here ("rmt-Sequence"): one above
    // the counter is none this server gave, and it would give it again.
    // Where a change server numbers them, the counter here is not theirs.
    if (!found && rh->settings->ChangeServer().IsEmpty()) {
        const int highest = rh->dm->GetCounterInt(StrRef("change"), 0, e);
        if (e->Test()) return;
        if (change.CHchange > highest) {
            e->Set(MsgRmt::BadChangeRecord) << StrNum(change.CHchange);
            return;
        }
    }
    // A change keeps its description key; a submitted one stays as it is.
    if ((found && (stored.CHkey != change.CHkey || (stored.CHstatus & CH_SUBMITTED))) ||
        (!found && change.CHkey != change.CHchange) || (change.CHstatus & CH_SUBMITTED)) {
        e->Set(MsgRmt::BadChangeRecord) << StrNum(change.CHchange);
        return;
    }
    std::vector<DmrFix> received, current;
    for (int i = 0; i < fixes.Count(); i++) {
        DmrFix f = *(const DmrFix *)fixes.Get(i);
        f.FXchange = change.CHchange;
        received.push_back(f);
    }
    rh->dm->PutChange(change, &desc, e);
    if (!e->Test()) DmJobs::FixesOfChange(rh->dm, change.CHchange, current, e);
    if (!e->Test()) DmJobs::ReplaceFixesOfChange(rh->dm, current, received, e);
    Answer(rh, confirm, "added", e);
}

void rmtChangeDel(Rh *rh, Error *e) {
    StrPtr *confirmV = rh->GetVar("confirm", e);
    StrPtr *changeV = confirmV ? rh->GetVar("changeRec", e) : nullptr;
    if (e->Test() || !changeV) return;
    const StrBuf confirm(*confirmV), packed(*changeV);
    DmrChange change;
    if (!rh->GetRecord(packed, *GetSchemas().change, &change, e)) return;
    if (!Admit(rh, e)) return;
    if (rh->CheckService(SVCF_META_RW | SVCF_MAY_FORWARD, e)) return;

    DmrChange stored;
    const int found = rh->dm->GetChange(change.CHchange, stored, 0, e);
    e->Clear();
    if (!found) {
        Answer(rh, confirm, "missing", e);
        return;
    }
    if (!CallerOwnsChange(rh, stored.CHclient, e)) return;
    if (stored.CHstatus & CH_SUBMITTED) {
        const int revs = DmEdgeChangeRevisions(*rh->dm, stored.CHchange, e);
        if (e->Test()) return;
        e->Set(MsgChangeForm::HasRevisions) << FmtChangeTitle(stored.CHchange) << revs;
        return;
    }
    DmJobs::DelFixesOfChange(rh->dm, stored.CHchange, e);
    if (!e->Test()) rh->dm->DelChange(stored, e);
    Answer(rh, confirm, "removed", e);
}
