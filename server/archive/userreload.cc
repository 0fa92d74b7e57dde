// reload: unloaded clients, labels and task streams back into the live
// tables from their unload files; with -p the file comes from another
// server of the installation first, and goes there once the reload here
// succeeded.
#include <chrono>
#include <memory>
#include <thread>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/dmunloadarchive.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/ident/dmprotect.h"
#include "dm/remote/dmremoteserver.h"
#include "dm/remote/dmrpc.h"
#include "dmc/archive/dmreload.h"
#include "dmc/archive/msgdmunload.h"
#include "lbr/lbr.h"
#include "rpc/rpc.h"
#include "schema/dmrrows.h"
#include "schema/vocabnames.h"
#include "server/delivery/rhcontent.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/replica/rhremote.h"
#include "support/options.h"
#include "support/strdict.h"
#include "support/strops.h"

namespace {

constexpr int kLocked = 0x8, kAutoreload = 0x8000;

// The connection to the server that holds the unload file, with the way
// back to the command.
class ReloadRpc : public DmRpc {
public:
    ReloadRpc(RpcService *s, Rh *r, const DmReloadData &d, DmrRev &rv, const StrPtr &a)
        : DmRpc(s, 1), rh(r), reload(d), rev(rv), address(a) {}
    Rh *rh;
    const DmReloadData &reload;
    DmrRev &rev;
    StrBuf address;
    Error collected;   // what the other server said
};

ReloadRpc *R(Rpc *r) { return static_cast<ReloadRpc *>(r); }

void reloadClientMessage(Rpc *r, Error *) {
    Error m;
    if (m.UnMarshall1(*r)) R(r)->collected = m;
}

// The other server's ticket challenge, answered for the address this
// connection was made to only: a proof for another server's ticket would
// let the peer log in there as this server.
void reloadClientCrypto(Rpc *r, Error *e) {
    ReloadRpc *c = R(r);
    StrPtr *addr = r->GetVar("serverAddress", e);
    StrPtr *confirm = addr ? r->GetVar("confirm", e) : nullptr;
    if (e->Test() || !confirm) return;
    if (*addr != c->address) {
        const StrBuf func(*confirm);
        r->SetVar("token", "");
        r->Invoke(func.Text());
        return;
    }
    DmAnswerTicketChallenge(r, c->rh->settings->Text(ST_TICKETS), c->rh->settings->ServiceUser(), e);
}

// The other server's open of the file it sends: only the unload file of
// the domain being reloaded, at the names this server gives it.
void rplRoamingOpen(Rpc *r, Error *e) {
    ReloadRpc *c = R(r);
    StrPtr *file = r->GetVar("lbrFile", e);
    StrPtr *rev = file ? r->GetVar("lbrRev", e) : nullptr;
    StrPtr *type = rev ? r->GetVar("lbrType", e) : nullptr;
    if (e->Test() || !type) return;
    const int lbrType = type->Atoi();
    bool ours = *rev == "1.0" && (lbrType == UnloadArchive::TypeFor(0) || lbrType == UnloadArchive::TypeFor(1));
    if (ours) {
        UnloadArchive names(0);
        names.SetArchiveFile(*c->rh->services, c->reload.TypeLetter(), c->reload.Domain().DOname, lbrType, e);
        if (e->Test()) return;
        ours = names.LbrFile() == *file;
    }
    // A refused open is the transfer's failure: its data is dropped.
    if (!ours) {
        e->Set(MsgDmUnload::NotTheUnloadFile) << *file << c->reload.Domain().DOname;
        c->ReceiveError() = *e;
        return;
    }
    Lbr *lbr = c->rh->services->MakeLbr(*file, *rev, lbrType, e);
    if (!lbr) {
        c->ReceiveError() = *e;
        return;
    }
    c->StartReceive(lbr, r->GetVar("digest"));
    if (c->ReceiveError().Test()) {
        *e = c->ReceiveError();
        return;
    }
    c->rev.REafile.Set(*file);
    c->rev.REarev.Set(*rev);
    c->rev.REatype = lbrType;
}

void reloadJournalWait(Rpc *r, Error *e) {
    StrPtr *pos = r->GetVar("pos");
    Rh *rh = R(r)->rh;
    if (!pos) return;
    if (rh->deferredWaitSent) {
        rh->deferredWaitPos.Set(*pos);
        return;
    }
    if (!rh->noJournalWait) rh->WaitForJournalPosition(*pos, e);
}

const RpcFuncTable ReloadFuncs[] = {
    // clang-format off
    {"client-Message", reloadClientMessage},
    {"client-Crypto", reloadClientCrypto},
    {"rpl-RoamingWrite", receiveArchiveChunk},
    {"rpl-RoamingOpen", rplRoamingOpen},
    {"rpl-RoamingClose", receiveArchiveSave},
    {"journalWait", reloadJournalWait},
    {nullptr, nullptr},
    // clang-format on
};

void RequestVars(Rh *rh, ReloadRpc &c) {
    c.collected.Clear();
    const std::shared_ptr<const DmRemoteSettings> settings = RhRemoteSettings(*rh->settings);
    const DmRemoteSettings &s = *settings;
    c.SetVar("os", "UNIX");
    c.SetVar("cwd", "");
    c.SetVar("client", "");
    c.SetVar("prog", "q9d");
    c.SetVar("version", s.version);
    c.SetVar("user", s.serviceUser.IsEmpty() ? StrRef("remote") : StrRef(s.serviceUser));
    c.SetVar("open", "rpl-RoamingOpen");
    c.SetVar("save", "rpl-RoamingClose");
    c.SetVar("confirm", "rpl-RoamingWrite");
    c.SetVar("type", StrNum((int)c.reload.TypeLetter()));
    c.SetVar("baseName", c.reload.Domain().DOname);
    if (rh->settings->Unicode()) c.SetVar("unicode", "");
}

// One request to the other server, dispatched until it releases; its
// failure or the connection's becomes the command's.
void Ask(Rh *rh, ReloadRpc &c, const char *func, Error *e) {
    RequestVars(rh, c);
    c.Invoke(func);
    c.Dispatch();
    if (c.Dropped()) *e = c.GetRecvError()->Test() ? *c.GetRecvError() : *c.GetSendError();
    else if (c.ReceiveError().Test()) *e = c.ReceiveError();
    else if (c.HandlerError()->Test()) *e = *c.HandlerError();
    else if (c.collected.GetSeverity() >= E_FAILED) *e = c.collected;
    // A warning (a purge that failed there) or an information message
    // goes to the client; Test() would pass over both.
    else if (c.collected.GetSeverity() != E_EMPTY) rh->ReportError(&c.collected);
}

void TellLeftBehind(Rh *rh, const DmReloadData &reload) {
    if (reload.LeftBehind().GetSeverity() == E_EMPTY) return;
    Error warn = reload.LeftBehind();
    rh->ReportError(&warn);
}

// A fetch here wrote the db.revux row of what it brought before its
// reload failed: that copy, when it is still here, is reloaded again.
bool FetchedBefore(Rh *rh, DmrRev &row) {
    DmrRev held = row;
    Error e;
    if (!rh->dm->GetRevUx(held, &e) || e.Test()) return false;
    std::unique_ptr<Lbr> lbr(rh->services->MakeLbr(held.REafile, held.REarev, held.REatype, &e));
    if (e.Test() || !lbr || !lbr->Exists()) return false;
    row = held;
    return true;
}

// An unload file here that no row names was left by a purge that failed
// when the domain went to another server: it is no copy of the file the
// domain has now, so it goes before the fetch (a failure only logged: the
// fetch writes over it, and the next reload tries again). One a row names
// is the domain's own (unloaded here, or fetched) and stays: the fetch may
// fail.
void DropStaleCopies(Rh *rh, const DmReloadData &reload, const DmrRev &row) {
    DmrRev named = row;
    Error re;
    if (rh->dm->GetRevUx(named, &re) || re.Test()) return;
    for (int variant = 0; variant < 2; variant++) {
        DmrRev stale;
        if (!reload.LocalUnloadFile(stale)) return;
        // The failed purge journalled the removal already.
        Error e;
        std::unique_ptr<Lbr> lbr(rh->services->MakeLbr(stale.REafile, stale.REarev, stale.REatype, &e));
        if (lbr && !e.Test()) lbr->Delete(&e);
        if (e.Test()) rh->LogError(&e);
        if (e.Test() || !lbr) return;
    }
}

// The unload file comes from the other server into this one's unload
// depot, the domain is reloaded here, then the file goes there.
void ReloadFrom(Rh *rh, DmReloadData &reload, const StrPtr &address, Error *e) {
    DmrRev row;
    reload.MakeUxRev(row, e);
    if (e->Test()) return;
    RpcService service;
    service.SetEndpoint(address, e);
    if (e->Test()) return;
    service.Dispatcher(ReloadFuncs);
    service.SetProtocol("client", "83");
    service.SetProtocol("replica", "44");
    // The other server's gate asks which server calls, by its spec.
    if (!rh->settings->ServerId().IsEmpty()) service.SetProtocol("serverID", rh->settings->ServerId());
    if (!rh->appName.IsEmpty()) service.SetProtocol("app", rh->appName);
    ReloadRpc c(&service, rh, reload, row, address);
    c.Connect(e);
    if (!e->Test()) c.DoHandshake(e);
    if (!e->Test()) rh->settings->VerifyServerKey(&c, e);
    if (e->Test()) return;

    // A bound domain whose file a fetch brought here before is not
    // fetched again.
    if (reload.Domain().DOserverid.IsEmpty() || !FetchedBefore(rh, row)) {
        DropStaleCopies(rh, reload, row);
        Ask(rh, c, "rmt-UnloadFetch", e);
    }
    if (!e->Test()) rh->dm->PutRevUx(row, e);
    if (!e->Test()) reload.Reload(e);
    if (!e->Test()) {
        Error msg;
        reload.UserMessage(&msg);
        rh->ReportError(&msg);
        TellLeftBehind(rh, reload);
        Ask(rh, c, "rmt-UnloadPurge", e);
    }
    if (c.IsConnected() && !c.Dropped()) {
        c.Release2();
        c.Disconnect();
    }
}

// A client still loaded on the other server is unloaded there first; the
// unload reaches this server through replication, which is waited for.
void MigrateClient(Rh *rh, bool force, const StrPtr &name, const StrPtr &address, Error *e) {
    DmrDomain d;
    Error quiet;
    if (!rh->dm->GetDomain('c', name, d, 0, &quiet)) {
        e->Set(MsgDmUnload::WrongKind) << name << "client";
        return;
    }
    if (!force && StrPtr::SCompare(d.DOowner, rh->caller->user.USuser)) {
        e->Set(MsgDmUnload::NotOwned) << d.DOname;
        return;
    }
    if ((d.DOoptions & (kAutoreload | kLocked)) || IsUnloadedKind((char)d.DOtype)) return;
    StrBufDict args;
    args.AddVar(StrRef(), StrRef("-c"));
    args.AddVar(StrRef(), name);
    if (force) args.AddVar(StrRef(), StrRef("-f"));
    int failed = 0;
    rh->ForwardRequestTo(address, &args, "user-unload", &failed, e);
    while (!e->Test() && !failed) {
        DmrDomain now;
        if (!rh->dm->GetDomain('c', name, now, 0, &quiet)) {
            e->Set(MsgDmUnload::WrongKind) << name << "client";
            return;
        }
        // Nor does a terminated command, or one whose client went, wait on.
        if (IsUnloadedKind((char)now.DOtype) || rh->IsTerminated(1)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

void ReloadDomain(Rh *rh, DmFileArgs &fileArgs, bool force, char letter, const StrPtr &name, const StrPtr *address,
                  Error *e) {
    const SvcMask services = rh->settings->Services();
    const bool edge = bool(services & ServerSettings::SVC_LOCAL_OPENS);
    // A domain that comes to a commit server from elsewhere is unbound
    // there.
    const bool unbind = address && (services & ServerSettings::SVC_DISTRIBUTED_MASTER);
    const StrBuf id(unbind ? StrRef() : StrRef(rh->settings->ServerId()));
    DmReloadData reload(&fileArgs, force, letter, rh->caller->user.USuser, name, id, edge && !address,
                        address != nullptr, address, e);
    if (e->Test()) return;
    if (address && reload.BoundTo(rh->settings->ServerId())) {
        e->Set(MsgDmUnload::AlreadyBound) << reload.TypeTitle() << reload.Domain().DOname;
        return;
    }
    reload.LockClient(rh->locks, e);
    if (e->Test()) return;
    if (address) {
        ReloadFrom(rh, reload, *address, e);
        return;
    }
    reload.Reload(e);
    if (e->Test()) return;
    // Told once the rows are back, so that a failed reload never reads as
    // a success.
    Error msg;
    reload.UserMessage(&msg);
    rh->ReportError(&msg);
    TellLeftBehind(rh, reload);
}

}   // namespace

// Uploads of an unload file by the client: the token binds the revision
// row and the handle the server offered, so that no other archive can be
// written through them.
bool ReloadTransferToken(Rh *rh, Error *e) {
    StrPtr *depotRec = rh->GetVar("depotRec", e);
    StrPtr *handle = depotRec ? rh->GetVar("handle", e) : nullptr;
    if (e->Test() || !handle) return false;
    StrBuf bound;
    RhShelveTransferBinding(*depotRec, *handle, StrRef("reload"), bound);
    rh->CheckFunc2("dm-Transfer", &bound, e);
    return !e->Test();
}

void dmReloadOpen(Rh *rh, Error *e) {
    if (ReloadTransferToken(rh, e)) rh->OpenTransferHandle(e);
}

void dmProcessReloadFile(Rh *rh, Error *e) {
    if (ReloadTransferToken(rh, e)) rh->CloseTransferHandle(e);
}

void userReload(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const RhLong forms[] = {
        {"--force", 'f', RhLong::Letter},       {"--client", 'c', RhLong::Letter, true},
        {"--label", 'l', RhLong::Letter, true}, {"--stream", 's', RhLong::Letter, true},
        {"--port", 'p', RhLong::Letter, true},
    };
    if (!argList.Parse(forms, "fc:l:p:s:", Options::NONE, MsgDmUnload::ReloadUsage, e)) return;
    const Options &o = argList.opts;
    if (!o['c'] && !o['l'] && !o['s']) {
        e->Set(MsgDmUnload::ReloadUsage);
        return;
    }
    const SvcMask services = rh->settings->Services();
    const bool edge = bool(services & ServerSettings::SVC_LOCAL_OPENS);
    if (o['p']) {
        if (!edge && !(services & ServerSettings::SVC_DISTRIBUTED_MASTER)) {
            e->Set(MsgDmUnload::NotDistributed);
            return;
        }
    }
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    if (!edge || o['s']) {
        if (rh->CheckService(edge ? (SVCF_META_RW | SVCF_MAY_FORWARD) : SVCF_META_RW, e)) return;
    }
    const bool force = o['f'] != nullptr;
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, force ? PB_ADMIN : PB_LIST, e);
    if (e->Test()) return;
    if (rh->services->UnloadDepot().IsEmpty()) {
        e->Set(MsgDomainMgr::NoUnloadDepot);
        return;
    }
    // -p names a server spec, or the address itself.
    StrBuf address;
    if (const StrPtr *p = o['p']) {
        address.Set(*p);
        StrBuf spec;
        Error ignored;
        DmvSetSpecName(spec, *p, &ignored);
        DmrServer server;
        if (!ignored.Test() && rh->dm->GetServer(spec, server, 0, &ignored) && !server.SVaddress.IsEmpty())
            address.Set(server.SVaddress);
    }
    if (o['p'] && o['c'] && !o.GetValue('c', 0, 1) && !o['l'] && !o['s']) {
        MigrateClient(rh, force, *o['c'], address, e);
        if (e->Test()) return;
    }
    for (char letter : {'c', 'l', 's'})
        for (int i = 0; const StrPtr *name = o.GetValue(letter, 0, i); i++) {
            ReloadDomain(rh, fileArgs, force, letter, *name, o['p'] ? &address : nullptr, e);
            if (e->Test()) return;
        }
    if (!rh->IsTerminated()) rh->Release(e);
}
