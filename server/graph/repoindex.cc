// repo --create-index and --drop-index: a repository's graph index built
// from every commit its references reach, or dropped.
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/graph/dmcommitish.h"
#include "dm/graph/dmrefs.h"
#include "dm/graph/dmrepoindex.h"
#include "dm/graph/graphpermcheck.h"
#include "schema/graphvocab.h"
#include "schema/vocabnames.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhservicecheck.h"
#include "server/graph/msggraph.h"
#include "server/graph/usergraph.h"

namespace {

// Commits of one batch: the rows of this many commits at most are held
// before they are written.
constexpr int IndexBatch = 50000;

void Create(Rh *rh, DmrRepo &row, Error *e) {
    const StrBuf shown = StripGitSuffix(row.RPrepo);
    if (row.RPid > 0) return e->Set(MsgGraph::IndexExists) << shown, void();
    DmCommitish from(rh->dm, row.RPrepo, StrRef(""), StrRef(""), StrRef(""));
    int refs = 0;
    DmReferenceList list(rh->dm, &row.RPrepo, nullptr, e);
    while (DmrReference *r = e->Test() ? nullptr : list.Next()) {
        if (r->RFtype == RT_HEAD || r->RFtype == RT_HAVE) continue;
        GraphSha id;
        id.Set(r->RFref);
        from.AddSha(rh->dm, id, e);
        ++refs;
    }
    if (e->Test()) return;
    const int id = rh->dm->NextCounter(StrRef("maxRepoGraphIndexID"), 0, e);
    if (e->Test()) return;
    row.RPid = id;
    if (!refs) {
        // The new id stays in the row; the warning is the answer.
        rh->dm->PutRepo(row, e);
        if (e->Test()) return;
        Error empty;
        empty.Set(MsgGraph::RepoEmpty) << row.RPrepo;
        rh->ReportError(&empty);
        return;
    }
    const RepoIndexCounts counts = BuildRepoIndex(rh->dm, rh->caller, from, row.RPrepo, id, IndexBatch, e);
    if (e->Test()) return;
    rh->dm->PutRepo(row, e);
    if (e->Test()) return;
    Error done;
    done.Set(MsgGraph::IndexCreated) << shown << counts.commits << counts.files;
    rh->ReportError(&done);
}

void Drop(Rh *rh, DmrRepo &row, Error *e) {
    if (row.RPid == 0) return e->Set(MsgGraph::IndexMissing) << StripGitSuffix(row.RPrepo), void();
    const int old = row.RPid;
    row.RPid = 0;
    rh->dm->PutRepo(row, e);
    if (!e->Test()) DropRepoIndexRows(rh->dm, old, e);
}

}   // namespace

void RhRepoIndex(Rh *rh, RhArgs &args, bool create, bool drop, Error *e) {
    const Options &o = args.opts;
    if ((create && drop) || o['d'] || o['i'] || o['o'] || o['f'] || args.argc < 1)
        return e->Set(MsgGraph::UsageIndex), void();
    StrBuf repo;
    DmvSetRepoName(repo, args.argv[0], e);
    if (e->Test()) return;
    DmrRepo row;
    if (!rh->dm->GetRepo(repo, row, 1, e)) return;
    if (rh->CheckService(SVCF_META_RW, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    // The index is the repository's: its administrators build and drop it.
    GraphPermCheck check(rh->dm, rh->services, rh->caller, repo, rh->caller->user.USuser, e);
    if (e->Test()) return;
    if (!check.CheckAdmin(e)) {
        if (!e->Test()) e->Set(MsgGraph::AccessDenied) << repo;
        return;
    }
    if (create) Create(rh, row, e);
    else Drop(rh, row, e);
    if (!e->Test()) rh->Release(e);
}
