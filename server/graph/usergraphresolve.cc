// resolve and reresolve in a graph-type workspace: for each pending
// resolve the client uploads its file ("yours", "client-SendFile" with the
// "lbr-OpenMerge"/"lbr-WriteFile" upload), "lbr-MergeFile3Graph" merges it
// with the base and the blob to merge in, both read from the repository's
// object store, and streams the result back; "dm-ResolvedFileGraph"
// records the resolve, "dm-ResolvedFailedGraph" a skip. The argument's
// rows live in the handle "resolveData" for the callbacks, and the
// "dm-Transfer" token covers a revision row that names the to-file and
// the row's index, so the callbacks act only on the row offered, with the
// repository and blob ids of the server's own row, and a row's resolve is
// recorded once.
#include <cstring>
#include <memory>
#include <set>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dmc/graph/dmopengraph.h"
#include "dmc/graph/dmreconcilegraph.h"
#include "lbr/gitgraph.h"
#include "lbr/gitobjectstore.h"
#include "lbr/lbr.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "server/delivery/rhcontent.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serverlocks.h"
#include "server/graph/usergraphopen.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

const char *const kDataHandle = "resolveData";
const char *const kFailedHandle = "resolveFailedHandle";
const StrRef kResolve("resolve");

// A skip or a preview marks it. It also keeps the rows whose resolve was
// recorded: a confirmation is taken once.
struct ResolveGraphFailed : LastChance {
    bool marked = false;
    std::set<int> confirmed;
};

// The innermost repository of the workspace whose files hold the depot
// file.
const DmrRepo *CoveringRepo(DmFileArgs &args, const StrPtr &depotFile) {
    DbArray *repos = args.ClientRepos();
    const DmrRepo *best = nullptr;
    int bestLength = -1;
    for (int i = 0; repos && i < repos->Count(); i++) {
        const DmrRepo *r = (const DmrRepo *)repos->Get(i);
        StrBuf base = StripGitSuffix(r->RPrepo);
        base << "/";
        if (!StrPtr::SCompareN(base, depotFile) && base.Length() > bestLength) {
            best = r;
            bestLength = base.Length();
        }
    }
    return best;
}

// The row the callback's token covers: the "depotRec" revision names the
// to-file and carries the index.
const DmpResolveGraph *OfferedRow(Rh *rh, Error *e) {
    rh->CheckFunc2("dm-Transfer", e);
    if (e->Test()) return nullptr;
    StrPtr *depotRec = rh->GetVar("depotRec", e);
    if (e->Test()) return nullptr;
    DmrRev rev;
    if (!rh->GetRecord(*depotRec, *GetSchemas().rev, &rev, e)) return nullptr;
    auto *data = dynamic_cast<DmResolveGraphData *>(rh->Handles().Get(kDataHandle, e));
    if (e->Test()) return nullptr;
    if (!data) {
        e->Set(MsgReconcileGraph::NoSuchKey) << StrNum(rev.RErev);
        return nullptr;
    }
    const DmpResolveGraph *row = data->RowAt(rev.RErev, e);
    if (!row) return nullptr;
    if (row->work.WOdfile != rev.REdfile) {
        e->Set(MsgUserGraphOpen::NotThisResolve) << row->resolve.RStfile;
        return nullptr;
    }
    return row;
}

void MarkFailed(Rh *rh) {
    if (auto *f = dynamic_cast<ResolveGraphFailed *>(rh->Handles().Get(kFailedHandle))) f->marked = true;
}

void DropHandles(Rh *rh) {
    for (const char *name : {kDataHandle, kFailedHandle}) delete rh->Handles().Get(name);
}

struct ResolveOptions {
    bool preview = false;
    const char *mergeAuto = nullptr;   // none sent when null
};

// One argument (GraphResolveArg): its rows installed as "resolveData",
// each offered to the client in turn. False when the command must end.
bool ResolveArg(Rh *rh, DmFileArgs &args, const StrPtr *arg, const ResolveOptions &o, Error *e) {
    Error ae;
    args.SetArg(arg, 1, &ae);
    if (ae.GetSeverity() >= E_WARN) {
        rh->ReportError(&ae);
        return true;
    }
    auto *data = new DmResolveGraphData(args, e);
    if (e->Test()) {
        delete data;
        return false;
    }
    rh->Handles().Install(kDataHandle, data, e);
    if (e->Test()) {
        delete data;
        return false;
    }
    auto *failed = new ResolveGraphFailed;
    rh->Handles().Install(kFailedHandle, failed, e);
    if (e->Test()) {
        delete failed;
        return false;
    }
    while (!rh->IsTerminated()) {
        const DmpResolveGraph *row = data->Next();
        if (!row) break;
        StrBuf local;
        Error le;
        if (!RhClientToLocal(rh, row->resolve.RStfile, local, &le)) {
            rh->ReportError(&le);
            continue;
        }
        Error line;
        DmResolveGraphData::ReportMerging(*row, local, &line);
        rh->ReportError(&line);
        if (o.preview) {
            failed->marked = true;
            continue;
        }
        const DmrRepo *repo = CoveringRepo(args, row->work.WOdfile);
        if (!repo) {
            e->Set(MsgUserGraphOpen::NotInDepotMap) << row->work.WOdfile;
            return false;
        }
        DmrRev rev;
        rev.REdfile = row->work.WOdfile;
        rev.RErev = row->index;
        rev.REtype = row->work.WOtype;
        StrBuf depotRec, integRec;
        GetSchemas().rev->Pack(&rev, depotRec);
        GetSchemas().resolveG->Pack(&row->resolve, integRec);
        rh->SetVar("path", local);
        rh->SetFileType(row->work.WOtype, 0, 0);
        rh->SetVar("mergePerms", "rw");
        rh->SetVar("depotRec", depotRec);
        rh->SetFunc2("dm-Transfer", 0, nullptr, &depotRec);
        rh->SetVar("integRec", integRec);
        rh->SetVar("index", StrNum(row->index));
        if (o.mergeAuto) rh->SetVar("mergeAuto", o.mergeAuto);
        rh->SetVar("mergeConfirm", "dm-ResolvedFileGraph");
        rh->SetVar("confirm2", "server-ResolvedContent");
        rh->SetVar("mergeDecline", "dm-ResolvedFailedGraph");
        rh->SetVar("baseSha", DmGraphHex(row->resolve.RSbasesha));
        rh->SetVar("headSha", DmGraphHex(row->resolve.RSwantsha));
        rh->SetVar("repo", repo->RPrepo);
        rh->SetVar("repoName", StripGitSuffix(repo->RPrepo));
        rh->SetVar("handle", kResolve);
        rh->SetVar("open", "lbr-OpenMerge");
        rh->SetVar("write", "lbr-WriteFile");
        rh->SetVar("confirm", "lbr-MergeFile3Graph");
        rh->SetVar("decline", "lbr-ForsakeFile");
        rh->InvokeFlowControlled("client-SendFile");
        // One upload handle for every row: each merge ends before the next.
        rh->WaitFlowAcks();
    }
    if (rh->IsTerminated()) return false;
    Error ne;
    data->ReportNoRows(arg ? *arg : (const StrPtr &)StrRef(""), &ne);
    if (ne.GetSeverity() != E_EMPTY) rh->ReportError(&ne);
    return true;
}

}   // namespace

void usergraphresolve(Rh *rh, Error *e) {
    RhArgs argList(rh);
    argList.Parse("a.n", Options::ANY, MsgUserGraphOpen::ResolveUsage, e);
    if (e->Test()) return;
    ResolveOptions o;
    o.preview = argList.opts['n'] != nullptr;
    o.mergeAuto = "none";
    if (const StrPtr *a = argList.opts['a']) {
        if (a->IsEmpty() || *a == "m") o.mergeAuto = "auto";
        else if (*a == "f") o.mergeAuto = "force";
        else if (*a == "s") o.mergeAuto = "safe";
        else if (*a == "t" || *a == "y") o.mergeAuto = nullptr;
        else {
            e->Set(MsgUserGraphOpen::ResolveModeUsage);
            return;
        }
    }
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_OPEN, e);
    if (e->Test()) return;
    const int n = argList.argc ? argList.argc : 1;
    for (int i = 0; i < n && !e->Test(); i++) {
        if (!ResolveArg(rh, fileArgs, argList.argc ? &argList.argv[i] : nullptr, o, e)) break;
    }
    DropHandles(rh);
    if (e->Test() || rh->IsTerminated()) return;
    rh->Release(e);
}

bool GraphResolvePending(Rh *rh, bool preview, bool *skipped, Error *e) {
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_WRITE, e);
    if (e->Test()) return false;
    ResolveOptions o;
    o.preview = preview;
    o.mergeAuto = "none";
    const bool go = ResolveArg(rh, fileArgs, nullptr, o, e);
    auto *failed = dynamic_cast<ResolveGraphFailed *>(rh->Handles().Get(kFailedHandle));
    *skipped = failed && failed->marked;
    DropHandles(rh);
    return go && !e->Test() && !rh->IsTerminated();
}

void lbrMergeFile3Graph(Rh *rh, Error *e) {
    StrPtr *handle = rh->GetVar("handle", e);
    for (const char *v : {"depotRec", "repo", "repoName", "baseSha", "headSha", "path", "type"})
        if (!e->Test()) rh->GetVar(v, e);
    if (e->Test()) return;
    auto *yours = dynamic_cast<LbrHandle *>(rh->Handles().Get(*handle));
    const DmpResolveGraph *row = OfferedRow(rh, e);
    if (!row || !yours || yours->IsError()) {
        if (!e->Test()) e->Set(MsgUserGraphOpen::MergeFailed);
        delete yours;
        MarkFailed(rh);
        return;
    }
    // The merge reads the server's own row: a request naming another
    // repository or other blobs than the resolve offered is refused.
    if (*rh->GetVar("repo") != row->work.WOrepo || *rh->GetVar("baseSha") != DmGraphHex(row->resolve.RSbasesha) ||
        *rh->GetVar("headSha") != DmGraphHex(row->resolve.RSwantsha)) {
        e->Set(MsgUserGraphOpen::NotThisResolve) << row->resolve.RStfile;
        delete yours;
        MarkFailed(rh);
        return;
    }
    const StrBuf handleName(*handle);
    yours->Archive()->Close(e);
    if (Tunables::Get(DT_GRAPH) > 0) DebugPrintf(DT_GRAPH, "Blobs will be read from %s\n", row->work.WOrepo.Text());
    // The blobs come from the repository's own object store, made for
    // this merge so that packs pushed since are seen.
    StrBuf packDir(row->work.WOrepo), mapped;
    packDir << "/objects/pack";
    if (!rh->services->MapArchive(packDir, mapped, e)) {
        delete yours;
        MarkFailed(rh);
        return;
    }
    GitObjectStore store(mapped);
    std::unique_ptr<Lbr> blobs[2];
    const unsigned char *ids[2] = {row->resolve.RSbasesha, row->resolve.RSwantsha};
    for (int i = 0; i < 2 && !e->Test(); i++) {
        Error be;
        blobs[i].reset(store.OpenObject(DmGraphHex(ids[i]), &be, true));
        if (!blobs[i] || be.Test()) e->Set(MsgUserGraphOpen::BlobMissing) << DmGraphHex(ids[i]);
    }
    if (e->Test()) {
        yours->SetError();
        delete yours;
        MarkFailed(rh);
        return;
    }
    for (const char *v : {"path", "type", "diffFlags"})
        if (StrPtr *x = rh->GetVar(v)) rh->SetVar(v, *x);
    const StrPtr *noDigests[3] = {nullptr, nullptr, nullptr};
    const int noKeywords[3] = {0, 0, 0};
    rh->MergeLbrFiles(handleName, blobs[0].get(), blobs[1].get(), yours->Archive(), noDigests, noKeywords,
                      rh->GetVar("diffFlags"), e);
    if (e->Test()) MarkFailed(rh);
    delete yours;
    if (e->Test() || rh->IsTerminated()) return;
    rh->CopyVars();
    rh->RemoveVar("digest");
    rh->InvokeWithReply("client-CloseMerge");
}

void dmResolvedFileGraph(Rh *rh, Error *e) {
    rh->GetVar("index", e);
    if (e->Test()) return;
    const DmpResolveGraph *row = OfferedRow(rh, e);
    if (!row) return;
    auto *taken = dynamic_cast<ResolveGraphFailed *>(rh->Handles().Get(kFailedHandle));
    if (!taken || !taken->confirmed.insert(row->index).second) {
        e->Set(MsgUserGraphOpen::NotThisResolve) << row->resolve.RStfile;
        return;
    }
    DmrResolveG r = row->resolve;
    DmIntegHow how = r.RShow;
    if (StrPtr *mergeHow = rh->GetVar("mergeHow")) {
        int result = 0;
        DmvParseResolveResult(result, *mergeHow, e);
        if (e->Test()) return;
        IntegHowCombine(how, result);
    }
    r.RShow = how;
    r.RSstate = (r.RSstate & ~1) | 2;
    rh->dm->PutGraphResolve(r, e);
    if (e->Test()) return;
    if (rh->GetVar("tag")) {
        rh->SetVar("toFile", r.RStfile);
        rh->SetVar("how", DmvFmtIntegHow(how, rh->HowTextLevel()));
        rh->SetVar("fromFile", r.RSffile);
        rh->Invoke("client-FstatInfo");
        return;
    }
    Error line;
    line.Set(MsgUserGraphOpen::Resolved) << r.RStfile << DmvFmtIntegHow(how, rh->HowTextLevel()) << r.RSffile;
    rh->ReportError(&line);
}

void dmResolvedFailedGraph(Rh *rh, Error *e) {
    StrPtr *integRec = rh->GetVar("integRec", e);
    if (e->Test()) return;
    rh->CheckFunc2("dm-Transfer", e);
    if (e->Test()) return;
    MarkFailed(rh);
    DmrResolveG r;
    if (!rh->GetRecord(*integRec, *GetSchemas().resolveG, &r, e)) return;
    Error line;
    line.Set(MsgUserGraphOpen::Skipped) << r.RStfile;
    rh->ReportError(&line);
}
