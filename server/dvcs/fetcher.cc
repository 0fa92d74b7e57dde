/*
 * Fetches changes from a partner server and imports them here, relaying between the partner and
 * the client that asked. Fetch dials the partner, waits for its server id, sends the request and
 * then dispatches messages: the zip and archive ones go to the PushHandler, the client ones pass
 * through to the client. The import starts once the dispatch has ended. Conflicts stay in the
 * handler, where the conflict methods walk them and can unsubmit or relocate the local changes, so
 * those calls belong after Fetch.
 */
#include "server/dvcs/fetcher.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dm/remote/dmrpc.h"
#include "dmc/dvcs/dmunzip.h"
#include "dmc/submit/dmtangent.h"
#include "map/viewmap.h"
#include "rpc/rpcforward.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/auth/pusher.h"
#include "server/dvcs/msgpush.h"
#include "server/dvcs/pushhandler.h"
#include "server/frame/rh.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/submit/msguserunsubmit.h"
#include "server/submit/userunsubmit.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/protolevels.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

int Dvcs() { return Tunables::Get(DT_DVCS); }

// The connection to the partner, with the way back to its Fetcher; the
// handles of the import live on it.
class FetcherRpc : public DmRpc {
public:
    FetcherRpc(RpcService *s, Fetcher *f) : DmRpc(s, 0), fetcher(f) {}
    Fetcher *fetcher;
};

// The casts are unchecked: they rely on the functions in FetchFuncs being served on the FetcherRpc
// that Fetch makes.
Fetcher *F(Rpc *r) { return static_cast<FetcherRpc *>(r)->fetcher; }
Handlers &H(Rpc *r) { return static_cast<FetcherRpc *>(r)->Handles(); }

// The fetch command ended (its client went or it was stopped): the
// partner's message is dropped and both connections end.
bool Gone(Rpc *r, Error *e) {
    Rh *rh = F(r)->Handler();
    // A true result tells the calling function to leave its message unhandled.
    if (!rh->IsTerminated(1)) return false;
    e->Set(MsgPush::ClientGone);
    // The client cannot be told; the log is.
    if (!r->IsStopped()) {
        Error logged = *e;
        rh->LogError(&logged);
    }
    r->SetStop();
    rh->SetStop();
    return true;
}

void fetchZipOpen(Rpc *r, Error *e) {
    if (!Gone(r, e)) PushHandler::ZipOpen(r, H(r), e);
}
void fetchZipWrite(Rpc *r, Error *e) {
    if (!Gone(r, e)) PushHandler::ZipWrite(r, H(r), e);
}
void fetchZipClose(Rpc *r, Error *e) {
    if (!Gone(r, e)) PushHandler::ZipClose(r, H(r), e);
}
void fetchArchiveOpen(Rpc *r, Error *e) {
    if (!Gone(r, e)) PushHandler::ArchiveOpen(r, H(r), e);
}
void fetchArchiveWrite(Rpc *r, Error *e) {
    if (!Gone(r, e)) PushHandler::ArchiveWrite(r, H(r), e);
}
void fetchArchiveClose(Rpc *r, Error *e) {
    if (!Gone(r, e)) PushHandler::ArchiveClose(r, H(r), e);
}

void PassOn(Rpc *from, Rh *to) {
    StrPtr *func = from->GetVar("func");
    if (!func) return;
    const StrBuf f(*func);
    StrRef n, v;
    // "func" is left out because InvokeOne supplies the function name itself.
    for (int i = 0; from->GetVar(i, n, v); i++)
        if (n != "func") to->AddVar(n, v);
    to->InvokeOne(f.Text());
}

// The partner's messages reach the client unchanged. A failed login there
// counts, its automatic attempt nets out; an error is kept (the fetch
// failed) unless it was a failed login that a later one made good.
void fetchClientMessage(Rpc *r, Error *) {
    Fetcher *f = F(r);
    Error m;
    if (m.UnMarshall1(*r)) {
        const int login = ClassifyLoginMessage(m);
        f->loginFailures += login;
        // Only the first error is kept. A failed login classed 1 raises the sum to 1 and may be
        // kept here; a later message classed -1 brings the sum back to 0 and the kept error is
        // cleared. An error of another class stays whatever the sum is.
        if (m.GetSeverity() > E_WARN && !f->partnerError.Test()) f->partnerError = m;
        if (f->loginFailures <= 0 && f->partnerError.Test() && ClassifyLoginMessage(f->partnerError) == 1)
            f->partnerError.Clear();
    }
    // At once: the client sees the partner's progress as it is made.
    PassOn(r, f->Handler());
    f->Handler()->FlushTransport();
}

void fetchClientProgress(Rpc *r, Error *e) {
    if (Gone(r, e)) return;
    PassOn(r, F(r)->Handler());
    F(r)->Handler()->FlushTransport();
}

void fetchClientCrypto(Rpc *r, Error *e) {
    if (Gone(r, e)) return;
    Fetcher *f = F(r);
    RelayCrypto(r, f->Handler(), f->Address(), f->RemoteUser(), e);
}

void fetchServerID(Rpc *r, Error *) {
    // Ends the loop in Fetch that waits for the partner's id; the address is read just for the
    // debug line.
    F(r)->answered = true;
    if (Dvcs() > 2) {
        StrPtr *a = r->GetVar("serverAddress");
        DebugPrintf("Partner server has id %s\n", a ? a->Text() : "");
    }
}

// Used twice by Fetch: as the service's dispatcher while the id is awaited, and in the forwarder's
// server tables during the transfer. The null row ends the table.
const RpcFuncTable FetchFuncs[] = {
    // clang-format off
    {"push-ZipOpen", fetchZipOpen},
    {"push-ZipWrite", fetchZipWrite},
    {"push-ZipClose", fetchZipClose},
    {"push-ArchiveOpen", fetchArchiveOpen},
    {"push-ArchiveWrite", fetchArchiveWrite},
    {"push-ArchiveClose", fetchArchiveClose},
    {"client-Message", fetchClientMessage},
    {"client-Progress", fetchClientProgress},
    {"client-Crypto", fetchClientCrypto},
    {"rpl-ServerID", fetchServerID},
    {nullptr, nullptr},
    // clang-format on
};

// The file argument in the partner's names: the path through the remote's
// view, the revision part as it is.
void MapFileArg(Rh *rh, const StrPtr &remote, const StrPtr &arg, StrBuf &out, Error *e) {
    const char *text = arg.Text();
    const char *rev = text;
    while (*rev && *rev != '#' && *rev != '@') rev++;
    // "//depot/a/...@10" splits into the path "//depot/a/..." and the rest "@10". If the view maps
    // the path to "//far/a/...", the result is "//far/a/...@10". An argument such as "@10" has no
    // path and goes out as it is.
    const StrRef path(text, (int)(rev - text));
    out.Set(rev);
    if (!path.Length()) return;
    std::unique_ptr<ViewMap> view(rh->dm->GetRemoteView(remote, e));
    if (e->Test()) return;
    StrBuf mapped;
    // Without a view, or with a path outside it, the argument is sent unmapped and no error is
    // set.
    if (!view || !view->Translate(LHS, path, mapped)) {
        out.Set(arg);
        return;
    }
    mapped << rev;
    out.Set(mapped);
}

// The remote's DepotMap as the partner reads it: its side in "depotFileN"
// (with the line's mark), this server's in "toFileN".
void SendRemoteView(Rh *rh, StrDict &vars, const StrPtr &remote, Error *e) {
    DmrRemote spec;
    // A remote that cannot be read sends no view and raises no error, whereas a failure to list
    // its lines goes to the caller.
    Error quiet;
    if (!rh->dm->GetRemote(remote, spec, 0, &quiet)) return;
    DbArray rows(*GetSchemas().rmtView);
    rh->dm->ListRemoteView(remote, rows, e);
    if (e->Test()) return;
    vars.SetVar("branch", remote);
    for (int n = 0; n < rows.Count(); n++) {
        const auto *row = static_cast<const DmrRmtView *>(rows.Get(n));
        // An exclusion in row 0 from "//far/x/..." to "//here/x/..." becomes depotFile0
        // "-//far/x/..." and toFile0 "//here/x/..."; the mark goes on the partner's side alone.
        StrBuf d, t("toFile"), dname("depotFile");
        dname << StrNum((int64_t)n);
        t << StrNum((int64_t)n);
        if (row->VRmapflag == MapExclude) d << "-";
        else if (row->VRmapflag == MapOverlay) d << "+";
        else if (row->VRmapflag == MapVariant) d << "&";
        d << row->VRrfile;
        vars.SetVar(dname, d);
        vars.SetVar(t, row->VRlfile);
    }
}

class FetchErrorReporter : public DmErrorReporter {
public:
    explicit FetchErrorReporter(Rh *r) : rh(r) {}
    void Report(Error *e) override { rh->ReportError(e); }

private:
    Rh *rh;
};

// The exclusive database lock while local changes are rewritten.
struct DbExclusive {
    ServerLocks *locks;
    bool taken = false;
    DbExclusive(ServerLocks *l, Error *e) : locks(l) {
        if (locks) locks->LockDbExclusive(e);
        // The destructor unlocks only what was really taken. The caller's Error must be clear on
        // entry, since an older error would make a lock that was obtained look refused.
        taken = locks && !e->Test();
    }
    ~DbExclusive() {
        Error ignored;
        if (taken) locks->UnlockDb(&ignored);
    }
};

}   // namespace

Fetcher::Fetcher(Rh *r, const StrPtr &p, const StrPtr &user, bool wantsProgress)
    : rh(r), port(p), remoteUser(user), progress(wantsProgress) {}

// The handler goes first because SetupFetch gave it the partner's pointer, and the partner goes
// before the service it was built on. The release is sent only over a connection that still
// stands.
Fetcher::~Fetcher() {
    handler.reset();
    if (partner && partner->IsConnected() && !partner->Dropped()) {
        partner->Release2();
        partner->Disconnect();
    }
    partner.reset();
    service.reset();
}

// A failure shows in one of two places: in the Error, or in partnerError when the partner's
// message already went to the client. The second leaves the Error clear, so a caller has to ask
// Failed as well. Conflicts are reported apart from both, through HasConflicts.
void Fetcher::Fetch(DmFileArgs &args, const Request &r, Error *e) {
    req = r;
    // A shelf is the whole selection (no LastFetch range with it).
    if (req.shelf) req.fileArg = nullptr;
    // Copied into the member because the conflict methods need the name after this call has
    // returned.
    if (r.remote) remoteName.Set(*r.remote);
    preview = r.preview;
    verbose = r.verbose;
    const StrPtr *remote = r.remote ? &remoteName : nullptr;
    (void)args;
    if (Dvcs() >= 1) DebugPrintf("Fetcher: Start fetch from %s\n", port.Text());

    service = std::make_unique<RpcService>();
    service->SetEndpoint(port, e);
    if (e->Test()) return;
    service->Dispatcher(FetchFuncs);
    partner = std::make_unique<FetcherRpc>(service.get(), this);
    DialPartner(*service, *partner, port, rh, e);
    if (e->Test()) {
        // With no partner left, the destructor has no half-made connection to release.
        partner.reset();
        return;
    }
    AskServerId(*partner, rh, remoteUser);
    // Messages are handled one at a time, so login traffic and client messages can pass before the
    // id arrives. The other conditions end the wait when no id can be expected any more.
    while (!answered && !partner->Dropped() && !partner->IsReleased() && !partnerError.Test() &&
           !partner->HandlerError()->Test())
        partner->DispatchOne();
    if (!answered) {
        if (partnerError.Test()) return;   // the client was told
        // The most specific cause wins: a handler's error, then a receive error, then a send
        // error. If none is set, the partner simply never gave an id and is reported as not
        // compatible.
        if (partner->HandlerError()->Test()) *e = *partner->HandlerError();
        else *e = partner->GetRecvError()->Test() ? *partner->GetRecvError() : *partner->GetSendError();
        if (!e->Test()) e->Set(MsgPush::NotCompatible) << "no server id";
        return;
    }
    if (Dvcs() > 2) DebugPrintf("Partner is version %d\n", partner->GetPeerLevel());
    // Checked before the request is built, so an older partner is released without being asked for
    // a shelf.
    if (r.shelf && partner->GetPeerLevel() < ServerLevels::RemoteShelves) {
        e->Set(MsgPush::OlderPartner) << "copying shelves";
        partner->InvokeOne("release");
        return;
    }
    if (remote) {
        DmrRemote spec;
        if (!rh->dm->GetRemote(*remote, spec, 1, e)) return;
        if (spec.RMoptions & 2) partner->StartCompression();
    }

    StrBufDict vars;
    SetPartnerVars(vars, rh, remoteUser, progress);
    SetPartnerLimits(*partner, rh);
    // Only a named remote has a view to map through. A shelf reaches the next branch because its
    // file argument was cleared at the start.
    if (req.fileArg && remote && !req.fileArg->IsEmpty()) {
        StrBuf mapped;
        MapFileArg(rh, *remote, *req.fileArg, mapped, e);
        if (e->Test()) return;
        vars.SetVar("file", mapped);
    } else if (r.shelf) {
        vars.SetVar("shelved", *r.shelf);
    } else if (req.fileArg) {
        vars.SetVar("file", *req.fileArg);
    }
    vars.SetVar("do", preview ? "0" : "1");
    vars.SetVar("fetchMaxRevs", StrNum((int64_t)r.depth));
    vars.SetVar("includeInteg", r.integrations ? "1" : "0");
    vars.SetVar("includeArchives", r.archives ? "1" : "0");
    vars.SetVar("output", verbose ? "1" : "0");
    if (remote) SendRemoteView(rh, vars, *remote, e);
    if (e->Test()) return;
    vars.SetVar("func", "rmt-Fetch");

    RpcForward fwd(rh, partner.get());
    fwd.ServerTables().Add(FetchFuncs);
    partner->SetBreak(rh->GetTransport());
    // Clears the break on each way out from here: the partner outlives this call and must not keep
    // the client's transport.
    struct Unbreak {
        Rpc *p;
        ~Unbreak() { p->SetBreak(nullptr); }
    } unbreak{partner.get()};
    handler = std::make_unique<PushHandler>(rh);
    handler->SetupFetch(partner.get(), &fwd, remote, r.archives, preview, verbose, r.outputFlags, progress, e);
    if (e->Test()) return;
    fwd.ForwardVars(&vars);
    // The partner's zip and archive messages arrive inside this call, so the handler has to be set
    // up before it.
    fwd.Dispatch();
    if (!e->Test() && partner->Dropped())
        *e = partner->GetRecvError()->Test() ? *partner->GetRecvError() : *partner->GetSendError();
    // An error the partner already reported is not copied to the caller, which would show it to
    // the client a second time.
    if (e->Test() || partnerError.Test() || partner->HandlerError()->Test()) {
        if (!e->Test() && !partnerError.Test()) *e = *partner->HandlerError();
        return;
    }
    // Nothing is imported unless the handler confirms that it has the zip.
    if (handler->FetchedZip(e)) handler->ImportFetch(remote, r.archives, e);
    if (!e->Test() && partner->HandlerError()->Test()) *e = *partner->HandlerError();
    if (partner->IsConnected() && !partner->Dropped()) {
        partner->Release2();
        partner->Disconnect();
    }
    // A fetch narrowed by a file argument, or one with conflicts, leaves the remote spec as it
    // was.
    if (!e->Test() && r.noFileArg && !HasConflicts()) handler->UpdateFetchRemoteSpec(remote, e);
}

// Covers just the errors the partner sent as messages; others came back through Fetch's Error.
bool Fetcher::Failed() const { return partnerError.Test(); }

bool Fetcher::HasConflicts() const { return handler && handler->ConflictCount() > 0; }

bool Fetcher::Committed() const { return handler && handler->Committed(); }

// Gives one conflicting change per call and false at the end. It shares its walk with
// LowestConflict, which starts that walk over.
bool Fetcher::NextConflictMessage(Error *e) {
    if (!handler) return false;
    const DmrChange *c = handler->NextConflict();
    if (!c) return false;
    StrBuf title("Change ");
    title << StrNum((int64_t)c->CHchange);
    char date[64];
    DateTime::Fmt(c->CHdate, date);
    e->Set(MsgPush::ConflictChange) << title << date << c->CHuser << c->CHclient << c->CHdesc;
    return true;
}

// Needs a handler, which both callers check. Conflicts 12, 9 and 15 give 9; with none, INT_MAX is
// left standing and the result is 0.
int Fetcher::LowestConflict() {
    handler->SortConflicts();
    int lowest = INT_MAX;
    while (const DmrChange *c = handler->NextConflict()) lowest = std::min(lowest, (int)c->CHchange);
    handler->SortConflicts();   // the walk starts again
    return lowest == INT_MAX ? 0 : lowest;
}

void Fetcher::UnsubmitConflicts(Error *e) {
    if (!handler) return;
    FetchErrorReporter reporter(rh);
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_ADMIN, e);
    if (e->Test()) return;
    if (Dvcs() > 0) DebugPrintf("Unsubmitting conflicting changes\n");
    const int lowest = LowestConflict();
    // With 9 as the lowest conflict the argument is "//...@>=9", which takes in later changes even
    // if they have no conflict themselves.
    StrBuf arg("//...@>=");
    arg << StrNum((int64_t)lowest);
    if (Dvcs() > 1) DebugPrintf("Unsubmit all changes starting at %s\n", arg.Text());
    // The driver syncs the workspace after the unsubmit: left alone, its
    // have rows would name revision numbers the fetch is about to reuse.
    RhUnsubmitFiles(rh, args, remoteName.IsEmpty() ? nullptr : &remoteName, 1, &arg, preview, &reporter, e);
    // Messages of information severity or lower are dropped, so the caller does not take them for
    // a failure.
    if (e->GetSeverity() <= E_INFO) e->Clear();
}

void Fetcher::TangentConflicts(Error *e) {
    if (!handler) return;
    // Stays null when no remote was named, and the tangent then gets no view.
    std::unique_ptr<ViewMap> map;
    if (!remoteName.IsEmpty()) {
        DmrRemote spec;
        if (!rh->dm->GetRemote(remoteName, spec, 1, e)) return;
        map.reset(rh->dm->GetRemoteView(remoteName, e));
        if (e->Test()) return;
    }
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_ADMIN, e);
    if (e->Test()) return;
    const StrRef everything("//...");
    args.SetArg(&everything, 4, e);
    if (e->Test()) return;
    if (Dvcs() > 0) DebugPrintf("Tangenting conflicting changes\n");
    const int lowest = LowestConflict();
    if (Dvcs() > 1) DebugPrintf("Initiate tangent at change %d\n", lowest);
    // Taken before the tangent data is built and held until this method returns, so the rows read
    // and the rewrite fall under one lock.
    DbExclusive lock(rh->locks, e);
    if (e->Test()) return;
    DmTangentData data(args, lowest, preview, &rh->caller->user.USuser, &rh->caller->ClientName(), map.get(), e);
    if (e->Test()) return;
    // The rows are read to the end even when nothing is printed; verbose decides only whether the
    // messages go out.
    while (const DmpTangentResult *row = data.Next()) {
        if (!verbose) continue;
        Error m;
        if (data.BranchedMessage(*row, &m)) rh->ReportError(&m);
        m.Clear();
        if (data.RelocatedMessage(*row, &m)) rh->ReportError(&m);
    }
    // Saved for RelocatedMessage, because the tangent data is gone once this method returns.
    relocated = data.ChangeCount();
    tangentPath.Set(data.TangentPath());
    data.Execute(!preview, true, e);
    if (e->Test()) return;
    // The tangent may have made its depot.
    rh->services->LoadDepotMaps(e);
}

// Has meaningful values only after TangentConflicts got as far as saving its count and path.
void Fetcher::RelocatedMessage(Error *e) const { e->Set(MsgUserUnsubmit::Relocated) << relocated << tangentPath; }

void Fetcher::ReportFetched(Error *e) {
    if (handler) handler->ReportFetched(e);
}

void Fetcher::PurgeArchiveLimits(Error *e) {
    if (handler) handler->PurgeArchiveLimits(e);
}
