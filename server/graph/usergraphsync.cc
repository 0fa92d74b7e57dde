/*
 * Brings a graph workspace to the requested revisions and delivers file content to the client. For
 * each argument GraphSyncer makes a DmSyncGraphData, fetches its rows, reports them, and sends
 * each one through the parallel queue, the proxy or directly, in that order of preference. Have
 * and head references move after the argument's deliveries have been acknowledged, so that order
 * must stay. A proxy receives a packed revision record instead of content, and GraphFaultFile
 * later turns such a record back into the file.
 */
#include "server/graph/usergraphsync.h"

#include <cstring>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/graph/dmgraphpipe.h"
#include "dm/graph/graphtreewalk.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgfileargs.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/graph/dmsyncgraph.h"
#include "dmc/submit/dmparallel.h"
#include "lbr/gitobjectstore.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "server/delivery/rhcontent.h"
#include "server/delivery/rhdeliver.h"
#include "server/frame/rh.h"
#include "server/frame/rhbatch.h"
#include "server/graph/usergraphlists.h"
#include "support/debug.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

const StrRef kEmpty("");
const StrRef kHandle("sync");

const char *TaggedAction(int action) {
    switch (action) {
    case GSYNC_ADD: return "added";
    case GSYNC_DELETE: return "deleted";
    case GSYNC_UPDATE: return "updated";
    case GSYNC_REFRESH: return "refreshed";
    case GSYNC_OPENED: return "opened";
    default: return "opened for delete";
    }
}

// Gives null when the workspace has no repository list, so callers test the result before reading
// a name from it.
const DmrRepo *RepoAt(DmFileArgs &args, int slot) {
    DbArray *repos = args.ClientRepos();
    return repos ? (const DmrRepo *)repos->Get(slot) : nullptr;
}

// Whether the row's blob is a Git LFS pointer (such a file always goes
// directly, content included: a proxy would deliver the pointer).
bool IsLfsPointerBlob(Rh *rh, DmFileArgs &args, const DmSyncGraphRow &row) {
    // Failures to open or scan stay in this local Error and count as "not a pointer"; the caller
    // never sees them.
    Error scan;
    std::unique_ptr<Lbr> blob(
        rh->services->OpenGraphBlob(args.ClientRepos(), args.ClientRepoMap(), row.afile, row.bsha, &scan));
    auto *git = dynamic_cast<LbrGit *>(blob.get());
    return git && !scan.Test() && git->IsLfsPointer(&scan) && !scan.Test();
}

}   // namespace

// The packed row is what GraphFaultFile unpacks again, so both must use the same layout. The
// function token is built from variables already sent, which is why SetFunc2 comes last: a
// variable set after it would not be covered.
void SetGraphFaultVars(Rh *rh, const DmpGraphRev &row, const StrPtr *depotName) {
    StrBuf packed;
    GraphRevLayout().Pack(&row, packed);
    rh->SetVar("revGRec", packed);
    if (depotName) rh->SetVar("depotName", *depotName);
    if (StrPtr *v = rh->GetVar("client")) rh->SetVar("client", *v);
    if (StrPtr *v = rh->GetVar("user")) rh->SetVar("user", *v);
    // The proxy echoes the delivery back; the token holds it to what was sent.
    rh->SetFunc2(RhFaultName([rh](const char *name) { return rh->SentVar(name); }).Text());
}

// Serves the content for a record packed by SetGraphFaultVars. The blob is found through the
// caller's own workspace repositories and map, so without a caller it returns with nothing sent.
void GraphFaultFile(Rh *rh, const StrPtr &revGRec, Error *e) {
    StrPtr *path = rh->GetVar("path", e);
    if (e->Test() || !rh->caller) return;
    DmpGraphRev row;
    if (!GraphRevLayout().Unpack(&row, revGRec, e) || e->Test()) return;
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;
    std::unique_ptr<Lbr> blob(
        rh->services->OpenGraphBlob(args.ClientRepos(), args.ClientRepoMap(), row.REafile, row.REbsha, e));
    if (!blob) return;
    GraphSha id;
    id.Set(row.REbsha);
    StrBuf hex;
    id.Fmt(hex);
    DmrRev rev;
    rev.REdfile.Set(row.REdfile);
    rh->AuditFile(rev, Rh::ACCESS_DELIVER, 1);
    // The flag is passed on just when the request carried it; its presence matters, not a value.
    if (rh->GetVar("noclobber")) rh->SetVar("noclobber");
    if (StrPtr *v = rh->GetVar("depotName")) rh->SetVar("depotName", *v);
    rh->SetVar("sha", hex);
    rh->SetVar("path", *path);
    rh->SetPerms(row.REtype, 0);
    rh->SetFileType(row.REtype, 0, 0);
    rh->SendLbrFile(&kHandle, blob.get(), nullptr, -1, 0, "client-OpenFile", "client-WriteFile", "client-CloseFile", e);
}

GraphSyncer::GraphSyncer(Rh *r) : rh(r) {}

GraphSyncer::~GraphSyncer() = default;

void GraphSyncer::Report(DmFileArgs &args, const DmSyncGraphRow &row, const StrPtr &local) {
    if (quiet) return;
    if (rh->taggedOutput) {
        rh->SetVar("depotFile", row.dfile);
        rh->SetVar("clientFile", local);
        rh->SetVar("action", TaggedAction(row.action));
        if (const DmrRepo *repo = RepoAt(args, row.slot)) {
            rh->SetVar("repo", repo->RPrepo);
            rh->SetVar("repoName", StripGitSuffix(repo->RPrepo));
        }
        rh->Invoke("client-FstatInfo");
        return;
    }
    Error line;
    DmSyncGraphData::ReportAction(row, local, &line);
    rh->ReportError(&line);
}

void GraphSyncer::AuditFile(Rh *rh, const DmSyncGraphRow &row) {
    DmrRev rev;
    rev.REdfile.Set(row.dfile);
    rh->AuditFile(rev, Rh::ACCESS_SYNC, 0);
}

// Sends one file's content straight to the client. haveBlob may be null, in which case no digest
// is sent. True means the send ended without an error.
bool SendGraphFile(Rh *rh, DmFileArgs &args, const DmSyncGraphRow &row, const StrPtr &local, int force,
                   const unsigned char *haveBlob, Error *e) {
    std::unique_ptr<Lbr> blob(
        rh->services->OpenGraphBlob(args.ClientRepos(), args.ClientRepoMap(), row.afile, row.bsha, e));
    if (!blob) return false;
    // An LFS pointer is delivered as the object it names.
    if (auto *git = dynamic_cast<LbrGit *>(blob.get())) {
        // A scan error is kept apart from e, because a blob that cannot be read as a pointer is
        // still sent as an ordinary file.
        Error scan;
        if (git->IsLfsPointer(&scan) && !scan.Test()) {
            const StrBuf oid(git->LfsOid(&scan));
            const DmrRepo *repo = RepoAt(args, row.slot);
            if (!repo) return false;
            Error le;
            blob.reset(rh->services->OpenLfsObject(repo->RPrepo, oid, &le));
            // A mirror brings no LFS objects: a missing one is said so; any
            // other repository's fails as its read does.
            if (!repo->RPmirror.IsEmpty() && (!blob || le.Test() || !blob->Exists())) {
                e->Set(MsgUserGraphSync::MirrorLfs) << StripGitSuffix(repo->RPrepo) << row.dfile;
                return false;
            }
            if (!blob || le.Test()) {
                *e = le;
                return false;
            }
        } else {
            // The scan has already read from the first handle, so the content is sent from a newly
            // opened one.
            blob.reset(rh->services->OpenGraphBlob(args.ClientRepos(), args.ClientRepoMap(), row.afile, row.bsha, e));
            if (!blob) return false;
        }
    }
    // Audited once the content source is settled, so a blob that could not be opened leaves no
    // sync entry.
    GraphSyncer::AuditFile(rh, row);
    rh->SetVar("path", local);
    rh->SetPerms(row.type, 0);
    rh->SetFileType(row.type, 0, 0);
    // A writable workspace that must not be clobbered learns which blob it
    // should hold, so that it can tell an edited file from a synced one.
    const int options = rh->caller ? rh->caller->client.DOoptions : 0;
    // With an option word of 0x4 the digest is sent; with 0x6 it is not, nor on a forced send or
    // when the have blob is unset.
    if ((options & 0x4) && !(options & 0x2) && !force && haveBlob && DmvSha1::IsSet(haveBlob)) {
        rh->SetVar("digest", DmvFmtSha1(haveBlob));
        rh->SetVar("digestType", DmvDigestTypeName(row.type));
    }
    if (rh->clientLevel >= ClientLevels::NoClobber) rh->SetNoClobber(row.type, force);
    rh->SendLbrFile(&kHandle, blob.get(), nullptr, -1, 0, "client-OpenFile", "client-WriteFile", "client-CloseFile", e);
    return !e->Test();
}

bool GraphSyncer::SendBlob(DmFileArgs &args, const DmSyncGraphRow &row, const StrPtr &local, Error *e) {
    return SendGraphFile(rh, args, row, local, force, data ? data->HaveBlob() : nullptr, e);
}

// Two errors are kept apart: te belongs to this file, is reported here and lets the walk go on to
// the next row, while e takes a failed write of a resolve record, which ends the sync.
bool GraphSyncer::Deliver(DmFileArgs &args, const DmSyncGraphRow &row, const StrPtr &local, Error *e) {
    Error te;
    switch (row.action) {
    case GSYNC_ADD:
    case GSYNC_UPDATE:
    case GSYNC_REFRESH: {
        // A forced update gives 0x100 | 0x1 | 0x2 = 0x103; an unforced refresh gives plain 0x100.
        const int flags = 0x100 | (force ? 0x1 : 0) | (row.action != GSYNC_REFRESH ? 0x2 : 0);
        // False without an error means the queue did not take the row, and it falls through to the
        // proxy or a direct send.
        if (sendData && sendData->QueueGraph(row.cfile, row.dfile, row.afile, row.type, row.rev.RErev, row.bsha,
                                             row.slot, flags, &te)) {
            queued++;
            break;
        }
        if (te.Test()) break;
        if (GraphGoesViaProxy(rh, args, row)) {
            ViaProxy(args, row, local);
            break;
        }
        SendBlob(args, row, local, &te);
        break;
    }
    case GSYNC_DELETE: rh->SendDeleteFile(force, local, kHandle, 0xffff, &te); break;
    // An opened file gets no content. Its pending resolve is stored first and announced
    // afterwards, so the user is not told of a resolve that failed to be recorded.
    case GSYNC_OPENED: {
        const DmrResolveG &r = data->PendingResolve();
        rh->dm->PutGraphResolve(r, e);
        if (e->Test()) return false;
        Error must;
        DmSyncGraphData::ReportResolve(r, &must);
        if (must.GetSeverity() >= E_INFO) rh->ReportError(&must);
        break;
    }
    default: break;
    }
    return !rh->ReportIfError(&te);
}

// Sends the instruction to deliver, not the content. Path, permissions, type and clobber handling
// are set here because they depend on the workspace and the row.
void GraphDeliverViaProxy(Rh *rh, DmFileArgs &args, const DmSyncGraphRow &row, const StrPtr &local, int force) {
    rh->SetVar("path", local);
    if (row.action != GSYNC_REFRESH) rh->SetVar("action", "add");
    rh->SetVar("handle", kHandle);
    rh->SetPerms(row.type, 0);
    rh->SetFileType(row.type, 0, 0);
    if (rh->clientLevel >= ClientLevels::NoClobber) rh->SetNoClobber(row.type, force);
    GraphSyncer::AuditFile(rh, row);
    // Works on a copy whose blob and type come from the row itself, since GraphFaultFile opens the
    // blob by REbsha and sets permissions from REtype.
    DmpGraphRev rev = row.rev;
    memcpy(rev.REbsha, row.bsha, sizeof rev.REbsha);
    rev.REtype = row.type;
    const DmrRepo *repo = RepoAt(args, row.slot);
    const DmrDepot *depot = repo ? rh->services->FindDepot(repo->RPrepo) : nullptr;
    SetGraphFaultVars(rh, rev, depot ? &depot->DPname : nullptr);
    // A refresh is flow controlled regardless of the tunable; other actions are so just when it is
    // on.
    if (Tunables::Get(TN_PROXY_DELIVER_FIX) || row.action == GSYNC_REFRESH)
        rh->InvokeFlowControlled("px-DeliverFile", 25);
    else rh->Invoke("px-DeliverFile");
}

// The proxy and replica tests come first, so a blob is opened for the pointer check only when
// there is something to go through.
bool GraphGoesViaProxy(Rh *rh, DmFileArgs &args, const DmSyncGraphRow &row) {
    return (rh->proxyLevel >= ProxyLevels::GraphDelivery || rh->GetVar("replica")) && !IsLfsPointerBlob(rh, args, row);
}

void GraphSyncer::ViaProxy(DmFileArgs &args, const DmSyncGraphRow &row, const StrPtr &local) {
    GraphDeliverViaProxy(rh, args, row, local, force);
}

// Records, repository by repository, what the client now holds: the have commit, then the branch
// it follows, then its have view is cleared. A cleared repository loses its symbolic reference
// instead of getting one. The first error stops the loop, and later repositories keep their old
// state.
void GraphSyncer::UpdateClientState(Error *e) {
    if (!data || !rh->caller) return;
    const StrPtr &client = rh->caller->client.DOname;
    StrBuf repo, branch;
    GraphSha commit;
    int cleared = 0;
    while (!e->Test() && data->NextRepo(repo, commit, branch, cleared)) {
        rh->dm->SetHaveReference(repo, client, commit.bytes, cleared, e);
        if (e->Test()) return;
        if (cleared) rh->dm->DeleteSymbolicReference(repo, client, e);
        else rh->dm->PutSymbolicReference(repo, client, branch, e);
        if (e->Test()) return;
        rh->dm->ClearRepoHaveView(client, repo, e);
    }
}

// Handles the arguments one at a time. Errors in ge concern one argument and mostly let the loop
// continue; an error in e ends it.
void GraphSyncer::Sync(int argc, const StrPtr *argv, Error *e) {
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;
    // With no graph repository mapped, the errors gathered by the ordinary sync are the whole
    // answer.
    if (!args.ClientRepoCount()) {
        if (errors)
            for (Error &x : *errors)
                if (x.Test()) rh->ReportError(&x);
        return;
    }
    // No arguments still means one pass, with a null target; three arguments mean three passes.
    const int n = argc ? argc : 1;
    for (int i = 0; i < n && !e->Test(); i++) {
        const StrPtr &arg = argc ? argv[i] : kEmpty;
        const StrPtr *target = argc && !arg.IsEmpty() ? &arg : nullptr;
        // Pairs the argument with the ordinary sync's error at the same index, or null when there
        // is none, so that SettleGraphError can weigh both results.
        Error *ordinary = errors && i < (int)errors->size() ? &(*errors)[(size_t)i] : nullptr;
        Error ge;
        args.SetArg(target, 14, &ge);
        if (ge.Test()) {
            if (errors) SettleGraphError(rh, ge, ordinary, arg, 1, "usergraphsync");
            else rh->ReportError(&ge);
            continue;
        }
        data = std::make_unique<DmSyncGraphData>(args, target, force, &ge);
        if (ge.Test()) {
            data.reset();
            // These two errors concern this argument alone and are settled like a missing file;
            // another error here ends the command.
            if (ge.CheckId(MsgFileArgs::NoCommitNamed) || ge.CheckId(MsgGraphPipe::AccessDenied)) {
                SettleGraphError(rh, ge, ordinary, arg, 2, "usergraphsync");
                continue;
            }
            *e = ge;
            return;
        }
        while (!rh->IsTerminated()) {
            const DmSyncGraphRow *row = data->Fetch(e);
            if (!row) break;
            StrBuf local;
            Error le;
            // A row without a local path is reported and skipped, and the remaining rows still go
            // out.
            if (!RhClientToLocal(rh, row->cfile, local, &le)) {
                rh->ReportError(&le);
                continue;
            }
            Report(args, *row, local);
            // Both modes stop after the report, but they part later: haveOnly still updates the
            // client state, preview does not.
            if (preview || haveOnly) continue;
            Deliver(args, *row, local, e);
        }
        if (e->Test()) {
            data.reset();
            break;
        }
        // Waits for outstanding deliveries before the references move. If the connection ended
        // meanwhile, the state stays as it was.
        rh->WaitFlowAcks();
        if (rh->IsTerminated()) {
            data.reset();
            break;
        }
        // Both counters run across arguments. If the first queues 5 files, handedOff becomes 5; a
        // second that queues none has 5 > 5 and skips the hand-off, while one that queues 3 has 8
        // > 5.
        if (queued > handedOff) {
            HandOff(e);
            if (e->Test()) {
                data.reset();
                break;
            }
            rh->WaitFlowAcks();
        }
        if (!data->Count()) {
            data->ReportNoRows(arg, &ge);
            if (errors) SettleGraphError(rh, ge, ordinary, arg, 0, "usergraphsync");
            else rh->ReportError(&ge);
        }
        // Runs even when no row came out for the argument.
        if (!preview && !rh->IsTerminated()) UpdateClientState(e);
        data.reset();
    }
    // Reached from the early breaks too, so queued rows are removed after a failure as well.
    ClearQueue();
}

// Returns 0 with e set when the setup fails, and the caller must then not sync. The thread limit
// applies to the prepared data, so it follows Setup.
int GraphSyncer::SetupParallel(const StrPtr *text, Error *e) {
    sendData = std::make_unique<DmParallelSendData>(rh->dm, false);
    if (!sendData->Setup(text, "sync", rh->clientLevel >= ClientLevels::ParallelSync, DmParallelSendData::SYNC, e))
        return 0;
    RhLimitTransmitThreads(rh, *sendData);
    return 1;
}

void GraphSyncer::HandOff(Error *e) {
    RhHandOffQueue(rh, *sendData, false, e);
    if (e->Test()) {
        // The rows of a queue the client never hears of must not linger.
        ClearQueue();
        return;
    }
    handedOff = queued;
}

// Uses its own Error and just logs it, so a failed cleanup cannot hide the command's result.
// Zeroing the counters makes a second call do nothing, as happens when HandOff fails and Sync then
// clears again at its end.
void GraphSyncer::ClearQueue() {
    if (!sendData || !queued) return;
    Error ce;
    sendData->ClearTask(&ce);
    if (ce.Test()) rh->LogError(&ce);
    queued = handedOff = 0;
}

// Entry point, also for a sync that the ordinary code ran first; errors then holds that run's
// result per argument, and may be null.
void usergraphsync(Rh *rh, const GraphSyncOptions &opts, int argc, const StrPtr *argv, Error *e,
                   std::vector<Error> *errors) {
    if (opts.unsupported) {
        bool onlyEmpty = true;
        if (errors)
            for (Error &x : *errors)
                if (x.GetSeverity() >= E_WARN && !x.CheckId(MsgDmPipe::NoSuchFile) &&
                    !x.CheckId(MsgDmPipe::NotOnClient))
                    onlyEmpty = false;
        // Options the graph side lacks are tolerated if the ordinary sync had something to say.
        // Errors of just NoSuchFile and NotOnClient give the usage message; one entry below a
        // warning, or another kind of failure, has the gathered errors reported instead.
        bool served = false;
        if (errors)
            for (Error &x : *errors)
                if (x.GetSeverity() < E_WARN) served = true;
        if (errors && (served || !onlyEmpty)) {
            for (Error &x : *errors)
                if (x.Test()) rh->ReportError(&x);
            rh->Release(e);
            return;
        }
        e->Set(MsgUserGraphSync::Usage);
        return;
    }
    GraphSyncer s(rh);
    // Preview and haveOnly send no files, so they skip the queue and sendData stays null.
    if (!opts.preview && !opts.haveOnly && !s.SetupParallel(opts.parallel, e)) return;
    s.quiet = opts.quiet;
    s.preview = opts.preview;
    s.force = opts.force;
    s.haveOnly = opts.haveOnly;
    s.errors = errors;
    s.Sync(argc, argv, e);
    if (!e->Test() && !rh->IsTerminated()) rh->Release(e);
}
