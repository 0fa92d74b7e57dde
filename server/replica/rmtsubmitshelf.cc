// "rmt-SubmitShelf": the commit server submits a shelf an edge server made
// for one of its workspaces. The shelf's rows come from the edge as
// journal text ("rpl-SendShelf"), its archives through the edge's own
// connection ("rmt-FileFetch"), or in parallel by transfer threads that
// pull from the edge's address; then the ordinary shelf submit runs here
// for the edge's user and workspace. Rows of a shelf that was not promoted here before are this
// request's only: they go again whatever the submit gave.
#include <vector>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dm/remote/dmedgerecords.h"
#include "dmc/submit/dmsubmitcommit.h"
#include "lbr/lbr.h"
#include "lbr/lbrstatus.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "server/replica/msgforward.h"
#include "server/replica/msgrmt.h"
#include "server/replica/msgrmtshelf.h"
#include "server/replica/rmtservice.h"
#include "server/replica/rmtthreads.h"
#include "server/replica/shelffetcher.h"
#include "support/debug.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

bool Debug() { return Tunables::Get(DT_RPL) > 3; }

// Whether this server holds the revision's archive with its content.
bool HeldHere(Rh *rh, const DmrRev &r) {
    static const unsigned char none[16] = {};
    if (!memcmp(r.REdigest, none, sizeof none)) return false;
    Error le;
    std::unique_ptr<Lbr> lbr(rh->services->MakeLbr(r.REafile, r.REarev, r.REatype & DmvFileType::StorageMask, &le));
    unsigned char have[16];
    if (!lbr || le.Test() || !Lbr::Digest(lbr.get(), nullptr, have, nullptr, &le) || le.Test()) return false;
    return !memcmp(have, r.REdigest, sizeof have);
}

// The archives the captured shelf names, refused before anything of it
// is written here.
void CapturedArchiveNames(Rh *rh, Error *e) {
    std::vector<DmrRev> captured;
    DbLockSet ls(rh->dm->Env());
    if (DbArray *sh = ls.Capture(TBL_REVSH))
        for (int i = 0; i < sh->Count(); i++) captured.push_back(*static_cast<DmrRev *>(sh->Get(i)));
    RmtShelfArchiveNames(rh, captured, e);
}

struct SubmitRequest {
    int change = 0;
    bool sharedCache = false, noRetransfer = false, checkArchives = false;
    StrBuf parallelTarget;
    int peer = 2;
};

// The captured shelf's files and revisions name sets of this server,
// made of the attribute rows the edge sent with them.
void OwnAttributes(Rh *rh, Error *e) {
    const std::vector<DmrTraits> sent = rh->dm->TakeCapturedTraits();
    std::vector<DmrWorking> working;
    std::vector<DmrRev> revs;
    DbArray *wx = nullptr, *sh = nullptr;
    {
        DbLockSet ls(rh->dm->Env());
        wx = ls.Capture(TBL_WORKINGX);
        sh = ls.Capture(TBL_REVSH);
    }
    if (!wx || !sh) return;
    for (int i = 0; i < wx->Count(); i++) working.push_back(*static_cast<DmrWorking *>(wx->Get(i)));
    for (int i = 0; i < sh->Count(); i++) revs.push_back(*static_cast<DmrRev *>(sh->Get(i)));
    RmtOwnTraitSets(rh, sent, working, revs, e);
    if (e->Test()) return;
    for (int i = 0; i < wx->Count(); i++)
        static_cast<DmrWorking *>(wx->Get(i))->WOtraitlot = working[(size_t)i].WOtraitlot;
    for (int i = 0; i < sh->Count(); i++) static_cast<DmrRev *>(sh->Get(i))->REtraitlot = revs[(size_t)i].REtraitlot;
}

// The shelf's rows and archives, brought here; false with e set.
bool PullShelf(Rh *rh, const SubmitRequest &q, ShelfFetcher &fetcher, Error *e) {
    const int change = q.change;
    const bool sharedCache = q.sharedCache, noRetransfer = q.noRetransfer, checkArchives = q.checkArchives;
    const bool parallel = !q.parallelTarget.IsEmpty();
    Dm *dm = rh->dm;
    PullShelfHook hook(change);
    fetcher.FetchFromRequester(change, e);
    if (e->Test()) return false;
    StrBufDict tables;
    for (const char *t : {"db.workingx", "db.resolvex", "db.revsh", "db.traits", "db.templatesx", "db.bodtextsx"})
        tables.SetVar(t, "");
    dm->CaptureTraits();
    {
        // The stream spec shelved with the change goes with its submit.
        DmEdgeSpecCapture spec(dm);
        fetcher.ReplayFetched(dm, sharedCache ? nullptr : &hook, tables, e);
        if (!e->Test()) CapturedArchiveNames(rh, e);
        if (!e->Test()) DmEdgeWriteReceivedSpec(dm, change, e);
    }
    if (!e->Test()) OwnAttributes(rh, e);
    if (!e->Test()) dm->PutCapturedShelf(e);
    {
        DbLockSet ls(dm->Env());
        ls.FreeCaptures();
    }
    if (e->Test()) return false;
    if (!dm->HasShelvedFiles(change, e)) {
        if (!e->Test()) e->Set(MsgRmtShelf::NotTransferred);
        return false;
    }
    std::vector<DmrRev> &revs = hook.Revisions();
    if (Debug()) DebugPrintf("Fetch %d revisions\n", (int)revs.size());
    fetcher.ClearTransferState();
    int requested = 0, counted = 0;
    const StrPtr &root = rh->settings->AbsRoot();
    LbrStatus status(0, root.IsEmpty() ? nullptr : &root);
    const StrNum changeText(change);
    for (const DmrRev &r : revs) {
        if (rh->IsTerminated()) break;
        if (!RmtPlainDepotPath(r.REafile)) {
            e->Set(MsgRmtShelf::ArchiveInUse) << r.REafile << r.REarev;
            return false;
        }
        if (checkArchives) {
            // The archives are shared: the edge wrote this one where this
            // server reads it.
            Error le;
            std::unique_ptr<Lbr> lbr(rh->services->OpenRevArchive(r, &le));
            if (!lbr || le.Test() || !lbr->Exists()) {
                e->Set(MsgForward::TransferFailed) << r.REafile;
                return false;
            }
            if (Debug())
                DebugPrintf("Checking fetch file %s %s: transfer succeeded\n", r.REafile.Text(), r.REarev.Text());
            continue;
        }
        if (noRetransfer && HeldHere(rh, r)) {
            if (Debug()) DebugPrintf("Skipping fetch file %s %s: already there\n", r.REafile.Text(), r.REarev.Text());
            continue;
        }
        if (RmtSubmittedArchive(rh, r, e)) {
            if (!e->Test()) e->Set(MsgRmtShelf::ArchiveInUse) << r.REafile << r.REarev;
            return false;
        }
        if (Debug()) DebugPrintf("Fetch file %s %s\n", r.REafile.Text(), r.REarev.Text());
        if (parallel) {
            LbrStatusEntry row;
            if (!rh->AddTransferRow(r, changeText, row, status, e)) {
                Error re;
                rh->ReapFailedTransfers(changeText, status, &re);
                if (!e->Test()) e->Set(MsgRmtShelf::NotTransferred);
                return false;
            }
            counted++;
            continue;
        }
        fetcher.RequestFile(r, 0);
        requested++;
    }
    if (parallel && !e->Test() && !rh->IsTerminated())
        rh->LaunchParallelPulls(q.peer, RmtParallelBatch(counted, q.peer), q.parallelTarget, changeText, status, e);
    if (requested) {
        fetcher.WaitReply();
        if (fetcher.TransferError()->Test()) *e = *fetcher.TransferError();
        else if (fetcher.TransferCount() != requested) e->Set(MsgRmtShelf::NotTransferred);
    }
    if (!e->Test() && rh->IsTerminated()) e->Set(MsgRmtShelf::NotTransferred);
    if (Debug()) DebugPrintf("Finished requesting any revisions\n");
    return !e->Test();
}

// The submit reads the shelf from its arguments, not from "change": they
// must name the shelf judged the caller's, as an edge sends them.
bool ArgumentsNameTheShelf(Rh *rh, int change, Error *e) {
    if (rh->GetArgc() == 2 && *rh->GetArgv(0) == "-e") {
        int named = 0;
        Error pe;
        DmvParseChange(named, *rh->GetArgv(1), &pe);
        if (!pe.Test() && named == change) return true;
    }
    e->Set(MsgRmtShelf::OtherArguments) << StrNum(change);
    return false;
}

}   // namespace

void rmtSubmitShelf(Rh *rh, Error *e) {
    StrPtr *changeV = rh->GetVar("change", e);
    if (!changeV) return;
    SubmitRequest q;
    DmvParseChange(q.change, *changeV, e);
    if (e->Test()) return;
    const int change = q.change;
    const bool edgePending = rh->GetVar("edgePending") != nullptr;
    const bool commitLocks = rh->GetVar("commitLocks") != nullptr;
    q.sharedCache = rh->GetVar("sharedCache") != nullptr;
    const bool isPromoted = rh->GetVar("isPromoted") != nullptr;
    q.noRetransfer = rh->GetVar("noRetransfer") != nullptr;
    q.checkArchives = rh->GetVar("checkArchives") != nullptr;
    if (StrPtr *t = rh->GetVar("parallelTarget")) q.parallelTarget.Set(*t);
    if (StrPtr *n = rh->GetVar("peer")) {
        // As many threads as a parallel setting allows at most.
        const int64_t peer = n->Atoi64();
        q.peer = peer < 1 ? 1 : peer > 100 ? 100 : (int)peer;
    }
    if (!RmtRoleCheck(rh, SvcRmtDepot, e)) return;
    if (!rh->CheckRemoteCaller(rh->GetVar("user"), e)) return;
    e->Clear();
    if (rh->CheckService(SVCF_META_RW, e)) return;
    // The change's workspace must be one the calling server holds.
    DmrChange ch;
    DmrDomain d;
    if (!rh->dm->GetChange(change, ch, 0, e) || e->Test() || !rh->dm->GetDomain('c', ch.CHclient, d, 0, e) ||
        e->Test() || !RmtCallerOwns(rh, d.DOserverid, e)) {
        if (e->GetSeverity() < E_FAILED) {
            e->Clear();
            e->Set(MsgRmtShelf::NotCallersShelf) << StrNum(change);
        }
        return;
    }
    if (!ArgumentsNameTheShelf(rh, change, e)) return;
    // Refused before anything is touched: the threads connect with this
    // server's own identity to where the caller says.
    if (!q.parallelTarget.IsEmpty() && !RmtTargetIsCaller(rh, q.parallelTarget, e)) return;
    ShelfFetcher fetcher(rh);
    // A shelf promoted here already is here with its archives, unless the
    // edge changed it for this submit.
    const bool present = isPromoted && !edgePending;
    const bool pulled = !present;
    if (pulled && !PullShelf(rh, q, fetcher, e)) {
        Error outcome = *e;
        e->Clear();
        Error de;
        rh->dm->DelShelf(change, &de);
        if (!de.Test()) DmEdgeDeleteShelvedSpec(rh->dm, change, &de);
        if (de.Test()) rh->LogError(&de);
        rh->ReportError(&outcome);
        e->Set(MsgRmtShelf::NotTransferred);
        return;
    }
    // From here the exchange is not cut short when the edge's own client
    // goes: the submit runs to its end on both servers.
    rh->InvokeFlowControlled("rpl-ClearBreak");
    rh->WaitFlowAcks();
    if (Debug()) DebugPrintf("Finished dispatching and receiving the revs\n");
    if (Tunables::Get(DT_RPL) > 1) DebugPrintf("Shelf transferred, initiating submit...\n");
    // The hop is vouched for by the gate above: only this way does a shelf
    // submit run for a workspace bound to the calling server.
    rh->edgeShelfSubmit = true;
    rh->edgePending = edgePending;
    rh->commitLocks = commitLocks;
    userSubmit(rh, e);
    rh->edgeShelfSubmit = false;
    // Submitted: the workspace's global locks on the files are done with.
    DmrChange done;
    int renumbered = 0;
    Error le;
    if (commitLocks && rh->dm->FindSubmittedChange(change, done, renumbered, &le) && !le.Test()) {
        std::vector<DmrWorking> held;
        DmSubmitOpenedFiles(rh->dm, ch.CHclient, change, held, &le);
        for (const DmrWorking &w : held) {
            if (le.Test()) break;
            DmrLocks l;
            DmrLocks::SetFromWorking(l, w);
            rh->dm->DelWorking(w, l, &le);
        }
    }
    if (le.Test()) rh->LogError(&le);
    if (pulled) {
        Error de;
        rh->dm->DelShelf(change, &de);
        if (!de.Test()) DmEdgeDeleteShelvedSpec(rh->dm, change, &de);
        if (de.Test()) rh->LogError(&de);
    }
    if (Debug()) DebugPrintf("Releasing the pullshelf to the requestor\n");
}
