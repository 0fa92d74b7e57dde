// File locks that hold across the installation, recorded on the commit
// server for its edge servers: exclusive opens ("rmt-ExclLock",
// "rmt-ExclUnLock") as db.excl rows, and global locks ("rmt-GlobalLock",
// "rmt-GlobalUnlock") as locked opened-file rows of the locking
// workspace, all of one request or none of them unless "ignoreErrors".
// The workspace named must be one this server has registered for the
// calling server (with "do", one it has not registered, a personal
// server's, may be named too), and each file a plain depot path in that
// workspace's own client syntax; a global lock's numbered change is a
// pending change of that workspace.
#include <set>
#include <vector>

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dm/remote/dmedgerecords.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "schema/vocabserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "server/replica/msgrmt.h"
#include "server/replica/rmtservice.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

bool Begins(const StrPtr &name, const char *prefix) {
    const size_t n = strlen(prefix);
    return (size_t)name.Length() >= n && !memcmp(name.Text(), prefix, n);
}

// The workspace the caller locks for: registered here and bound to the
// caller. A personal server's workspaces are its own, not registered
// here (unregistered may pass): a registered one is still held to its
// server.
bool CallerWorkspace(Rh *rh, const StrPtr &client, bool unregistered, Error *e) {
    DmrDomain d;
    const int found = rh->dm->GetDomain('c', client, d, 0, e);
    if (e->Test()) return false;
    if (!found) {
        if (unregistered) return true;
        e->Set(MsgRmt::NoWorkspace) << client;
        return false;
    }
    if (!RmtCallerOwns(rh, d.DOserverid, e)) {
        rh->dm->RestrictedError(d.DOname, StrRef("Client"), d.DOserverid, rh->peerServerId, e);
        return false;
    }
    return true;
}

// The opened-file rows of the request, from its variables in arrival
// order: "depotFile..." starts a file, the other names set its fields.
bool ReceivedRows(Rh *rh, const StrPtr &client, const StrPtr &user, std::vector<DmrWorking> &rows, Error *e) {
    StrBuf prefix;
    prefix << "//" << client << "/";
    bool open = false;
    DmrWorking w;
    auto finish = [&]() {
        if (open) rows.push_back(w);
        w = DmrWorking();
        w.WOclient.Set(client);
        w.WOuser.Set(user);
        w.WOchange = -1;
        open = true;
    };
    StrRef n, v;
    for (int i = 0; rh->GetVar(i, n, v); i++) {
        if (Begins(n, "depotFile")) {
            finish();
            w.WOdfile.Set(v);
            continue;
        }
        if (!open || v.IsEmpty()) continue;
        if (Begins(n, "clientFile")) w.WOcfile.Set(v);
        else if (Begins(n, "rev")) DmvParseRev(w.WOwrev, v, e);
        else if (Begins(n, "haveRev")) DmvParseRev(w.WOhrev, v, e);
        else if (Begins(n, "action")) {
            DmvParseAction(w.WOaction, v, e);
        } else if (Begins(n, "movedFile")) w.WOmfile.Set(v);
        else if (Begins(n, "change")) {
            // Releases name the default change "0".
            if (v == "default" || v == "0") w.WOchange = 0;
            else DmvParseChange(w.WOchange, v, e);
        } else if (Begins(n, "type")) DmvFileType::Parse(w.WOtype, v, e);
        else if (Begins(n, "digest")) DmvDigest::ParseHex(w.WOdigest, v, e);
        if (e->Test()) return false;
    }
    if (open) rows.push_back(w);
    for (const DmrWorking &r : rows) {
        if (!RmtPlainDepotPath(r.WOdfile) || (!r.WOmfile.IsEmpty() && !RmtPlainDepotPath(r.WOmfile))) {
            e->Set(MsgRmt::NotAFile) << r.WOdfile;
            return false;
        }
        if (r.WOcfile.Length() <= prefix.Length() || StrPtr::SCompareN(prefix, r.WOcfile)) {
            e->Set(MsgRmt::NotAFile) << r.WOcfile;
            return false;
        }
    }
    return true;
}

// The opened-file rows a lock writes are filed under their change: one
// that is not this workspace's pending change would put them into another
// workspace's change, or a submitted one. The default change (0, or none
// named) is the workspace's own. Releases are not held to it: the change
// of a file just submitted is no longer pending.
bool PendingChangesOf(Rh *rh, const StrPtr &client, const std::vector<DmrWorking> &rows, Error *e) {
    std::set<int> checked;
    for (const DmrWorking &w : rows) {
        if (w.WOchange <= 0 || !checked.insert(w.WOchange).second) continue;
        DmrChange ch;
        // Not found, or not read: refused alike.
        const int found = rh->dm->GetChange(w.WOchange, ch, 0, e);
        e->Clear();
        if (!found || (ch.CHstatus & 0x1) || StrPtr::SCompare(ch.CHclient, client)) {
            e->Set(MsgRmt::NotItsChange) << StrNum(w.WOchange) << client;
            return false;
        }
    }
    return true;
}

void GlobalWorker(Rh *rh, bool lock, Error *e) {
    StrPtr *clientV = rh->GetVar("clientName", e);
    StrPtr *userV = clientV ? rh->GetVar("userName", e) : nullptr;
    if (e->Test() || !userV) return;
    const StrBuf client(*clientV), user(*userV);
    const bool ignoreErrors = rh->GetVar("ignoreErrors") != nullptr;
    if (!RmtRoleCheck(rh, SvcRmtDepot, e)) return;
    if (!rh->CheckRemoteCaller(rh->GetVar("user"), e)) return;
    e->Clear();
    {
        DmFileArgs args(rh->dm, rh->services, rh->caller, PB_READ, e);
        if (e->GetSeverity() > E_WARN) return;
        e->Clear();
    }
    if (rh->CheckService(SVCF_META_RW, e)) return;
    if (!CallerWorkspace(rh, client, false, e)) return;
    std::vector<DmrWorking> rows;
    if (!ReceivedRows(rh, client, user, rows, e)) return;
    if (lock && !PendingChangesOf(rh, client, rows, e)) return;

    DmEdgeGlobalLocks(
        *rh->dm, client, user, lock, rows,
        [&](const DmrWorking &w, const DmrLocks &held) {
            if (ignoreErrors) return true;
            Error le;
            le.Set(MsgRmt::LockedElsewhere) << w.WOdfile << held.LOuser << held.LOclient << StrNum(held.LOchange);
            rh->ReportError(&le);
            return false;
        },
        [&](Error *rowError) { rh->ReportError(rowError); }, e);
}

// Exclusive opens ("rmt-ExclLock", "rmt-ExclUnLock"): rows of db.excl for
// the workspace and user named. Without "do" a file held by another
// workspace is left to it and the call goes on (the edge grants the open
// only when the row it receives through replication is its own); with
// "do" the first such file fails the call.
void ExclWorker(Rh *rh, bool lock, Error *e) {
    StrPtr *userV = rh->GetVar("user", e);
    StrPtr *clientV = userV ? rh->GetVar("clientName", e) : nullptr;
    StrPtr *ownerV = clientV ? rh->GetVar("userName", e) : nullptr;
    if (e->Test() || !ownerV) return;
    const StrBuf client(*clientV), owner(*ownerV);
    const bool enforce = rh->GetVar("do") != nullptr;
    if (enforce) {
        if (rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS) &&
            rh->CheckService(SVCF_META_RW | SVCF_MAY_FORWARD, e))
            return;
        if (!rh->settings->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER) ||
            Tunables::Get(TN_SERVER_ALLOWREMOTELOCKING) < 1) {
            e->Set(MsgRmt::NoService);
            return;
        }
    }
    if (!RmtRoleCheck(rh, SvcRmtDepot, e)) return;
    if (!rh->CheckRemoteCaller(rh->GetVar("user"), e)) return;
    e->Clear();
    {
        DmFileArgs args(rh->dm, rh->services, rh->caller, PB_READ, e);
        if (e->GetSeverity() > E_WARN) return;
        e->Clear();
    }
    if (rh->CheckService(SVCF_META_RW, e)) return;
    // A personal server's requests come with "do", which this server must
    // allow.
    if (!CallerWorkspace(rh, client, enforce, e)) return;
    std::vector<StrBuf> files;
    for (int i = 0;; i++) {
        StrPtr *v = rh->GetVar(StrOps::Indexed("depotFile", i));
        if (!v) break;
        if (!RmtPlainDepotPath(*v)) {
            e->Set(MsgRmt::NotAFile) << *v;
            return;
        }
        files.emplace_back(*v);
    }
    const int held = DmEdgeExclusive(*rh->dm, files, client, owner, lock, enforce, e);
    if (e->Test()) return;
    if (held >= 0) {
        e->Set(MsgRmt::ExclusiveHeld) << files[(size_t)held] << "open";
        return;
    }
    rh->Release(e);
}

void GlobalHandler(Rh *rh, bool lock, Error *e) {
    GlobalWorker(rh, lock, e);
    if (!e->Test()) rh->Release(e);
}

}   // namespace

void rmtGlobalLock(Rh *rh, Error *e) { GlobalHandler(rh, true, e); }

void rmtGlobalUnlock(Rh *rh, Error *e) { GlobalHandler(rh, false, e); }

void rmtExclLock(Rh *rh, Error *e) { ExclWorker(rh, true, e); }

void rmtExclUnLock(Rh *rh, Error *e) { ExclWorker(rh, false, e); }
