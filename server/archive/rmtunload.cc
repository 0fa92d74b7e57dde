// The unload files this server keeps for the servers of its installation:
// "rmt-UnloadFetch" streams one to a server that reloads the domain there,
// "rmt-UnloadPurge" removes it once that reload succeeded, for the server
// the reload bound the domain to only.
#include <memory>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/dmunloadarchive.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdm16.h"
#include "dmc/archive/msgdmunload.h"
#include "lbr/lbr.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/vocabnames.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serversettings.h"
#include "server/replica/rmtservice.h"
#include "support/protolevels.h"
#include "support/strops.h"

namespace {

struct UnloadRequest {
    StrPtr *user = nullptr;
    char type = 0;
    StrBuf name;
};

bool ReadRequest(Rh *rh, UnloadRequest &q, Error *e) {
    rh->LoadLanguage();
    q.user = rh->GetVar("user", e);
    StrPtr *type = q.user ? rh->GetVar("type", e) : nullptr;
    StrPtr *name = type ? rh->GetVar("baseName", e) : nullptr;
    if (e->Test() || !name) return false;
    q.type = (char)type->Atoi();
    q.name.Set(*name);
    return true;
}

// The revision row of the unload file of an unloaded domain, or false
// with "does not require reloading".
bool UnloadRow(Rh *rh, const UnloadRequest &q, UnloadArchive &file, DmrRev &rev, Error *e) {
    file.SetDepotFile(*rh->services, q.type, q.name, &rev, e);
    if (e->Test()) return false;
    if (rh->dm->GetRevUx(rev, e)) return true;
    if (!e->Test()) e->Set(MsgDmUnload::NoReloadNeeded) << q.name;
    return false;
}

// Whether the domain is back in the caller's hands here: loaded, and bound
// to the caller (a commit server reloads it unbound).
bool ReloadedThere(Rh *rh, const UnloadRequest &q, bool commitCaller, DmrDomain &d, bool &found) {
    Error quiet;
    found = rh->dm->GetDomain(q.type, q.name, d, 0, &quiet) && !quiet.Test();
    if (!found || IsUnloadedKind((char)d.DOtype)) return false;
    return d.DOserverid.IsEmpty() ? commitCaller : !StrPtr::SCompare(d.DOserverid, rh->peerServerId);
}

// The purge follows the caller's reload, which told the commit server the
// domain is the caller's again; until then this file is the domain's only
// copy, and no other server's to remove. Not tied to a fetch: a retried
// reload uses the copy it fetched before and fetches nothing.
bool CallerMayPurge(Rh *rh, const UnloadRequest &q, Error *e) {
    DmrServer spec;
    Error quiet;
    const bool commitCaller = rh->dm->GetServer(rh->peerServerId, spec, 0, &quiet) && !quiet.Test() &&
                              (SvcMask::FromWord(spec.SVservices) & ServerSettings::SVC_DISTRIBUTED_MASTER);
    DmrDomain d;
    bool found = false;
    if (ReloadedThere(rh, q, commitCaller, d, found)) return true;
    // Elsewhere this server has the domain rows from the commit server's
    // journal, which may not have brought the reload yet.
    if (!rh->settings->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER) && rh->services) {
        Error wait;
        rh->services->JournalWaitOnCommit(&wait);
        if (!wait.Test() && ReloadedThere(rh, q, commitCaller, d, found)) return true;
    }
    if (!found) {
        e->Set(MsgDm16::NoSuchDomain) << SpecTypeTitle(q.type) << q.name;
        return false;
    }
    // Still unloaded, the file is this server's.
    const bool unloaded = IsUnloadedKind((char)d.DOtype);
    const char kind = unloaded ? (char)(d.DOtype - 'A' + 'a') : (char)d.DOtype;
    rh->dm->RestrictedError(d.DOname, StrRef(SpecTypeTitle(kind)),
                            unloaded ? StrRef(rh->settings->ServerId()) : StrRef(d.DOserverid), rh->peerServerId, e);
    return false;
}

}   // namespace

void rmtUnloadFetch(Rh *rh, Error *e) {
    UnloadRequest q;
    if (!ReadRequest(rh, q, e)) return;
    StrPtr *confirm = rh->GetVar("confirm", e);
    StrPtr *open = confirm ? rh->GetVar("open", e) : nullptr;
    StrPtr *save = open ? rh->GetVar("save", e) : nullptr;
    if (e->Test()) return;
    const bool commitServer = rh->settings->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER);
    if (!commitServer && !rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS)) {
        e->Set(MsgDmUnload::NotDistributed);
        return;
    }
    if (!rh->CheckRemoteCaller(q.user, e)) return;
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;

    DmrDomain d;
    Error quiet;
    if (!rh->dm->GetDomain(q.type, q.name, d, 0, &quiet)) {
        e->Set(MsgDm16::NoSuchDomain) << SpecTypeTitle(q.type) << q.name;
        return;
    }
    if (!IsUnloadedKind((char)d.DOtype)) {
        e->Set(MsgDmUnload::NoReloadNeeded) << d.DOname;
        return;
    }
    // Only the server a domain is bound to gives it away (ids compared
    // under the case mode, as every binding is); an unbound one only the
    // commit server.
    const StrPtr &me = rh->settings->ServerId();
    if ((!d.DOserverid.IsEmpty() && StrPtr::SCompare(d.DOserverid, me)) || (d.DOserverid.IsEmpty() && !commitServer)) {
        rh->dm->RestrictedError(d.DOname, StrRef(SpecTypeTitle((char)(d.DOtype - 'A' + 'a'))), d.DOserverid, me, e);
        return;
    }

    UnloadArchive file(0);
    DmrRev rev;
    if (!UnloadRow(rh, q, file, rev, e)) return;
    file.SetArchive(*rh->services, rev, e);
    if (e->Test()) return;
    std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(rev, Rh::KEYWORDS_NONE, Rh::ACCESS_DELIVER, e));
    if (!lbr || e->Test()) return;
    StrBuf digest;
    StrOps::OtoX(rev.REdigest, 16, digest);
    rh->SetVar("lbrFile", rev.REafile);
    rh->SetVar("lbrRev", rev.REarev);
    rh->SetVar("lbrType", StrNum(rev.REatype));
    rh->SetVar("digest", digest);
    rh->SendLbrFile(nullptr, lbr.get(), &digest, rev.REsize, rev.REtype & 0x30, open->Text(), confirm->Text(),
                    save->Text(), e);
    if (!e->Test()) rh->Release(e);
}

void rmtUnloadPurge(Rh *rh, Error *e) {
    UnloadRequest q;
    if (!ReadRequest(rh, q, e)) return;
    if (!rh->CheckRemoteCaller(q.user, e)) return;
    if (!RmtCallerWrites(rh, e)) return;
    // Not a replica's request from here on: the removal is this server's.
    if (!rh->settings->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER)) rh->replicaLevel = LevelNone;
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;
    UnloadArchive file(0);
    DmrRev rev;
    if (!UnloadRow(rh, q, file, rev, e) || !CallerMayPurge(rh, q, e)) return;
    // The reload has succeeded there: what cannot be removed here is no
    // failure of it, but the caller is warned, or the only copy could
    // stay behind unnoticed.
    Error failed;
    file.SetArchive(*rh->services, rev, &failed);
    if (!failed.Test()) file.Unlink(*rh->dm, *rh->services, &failed);
    Error row;
    rh->dm->DelRevUx(rev, &row);
    if (!failed.Test()) failed = row;
    if (failed.Test()) {
        StrBuf why;
        failed.Fmt(why, 0);
        Error warn;
        warn.Set(MsgDmUnload::PurgeFailed) << rev.REdfile << why;
        rh->ReportError(&warn);
    }
    rh->Release(e);
}
