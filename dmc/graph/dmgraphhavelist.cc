/*
 * Loads a client's have and head references for the repositories the current argument selects,
 * then serves them from memory. The constructor does all the reading and puts a repository's have
 * row directly before its head row. Report and Tag choose their output by the row's type, and Tag
 * relies on that order when a head row adds to the record its have row began.
 */
#include "dmc/graph/dmgraphhavelist.h"

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/graph/msggraphdata.h"
#include "dm/pipes/msgdmpipe.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "support/digest.h"
#include "support/strdict.h"

namespace {

// Strips both sides, so "//a/b.git" and "//a/b" count as the same repository.
bool SameRepo(const StrPtr &a, const StrPtr &b) { return StripGitSuffix(a) == StripGitSuffix(b); }

}   // namespace

DmHaveGraphData::DmHaveGraphData(DmFileArgs &args, Error *e) {
    rows = std::make_unique<DbArray>(*GetSchemas().reference);
    rows->CheckSize((int)sizeof(DmrReference), "DmpHaveGraphResult");
    Dm *dm = args.GetDm();
    DbArray *repos = args.ClientRepos();
    DmCaller *caller = args.Caller();
    // Without these the list stays empty and no error is set, which leaves CheckEmpty to report
    // it.
    if (!dm || !repos || !caller) return;
    const StrPtr &client = caller->client.DOname;
    RepoLimits &limits = args.GetRepoLimits();
    for (int i = 0; i < repos->Count() && e->GetSeverity() <= E_INFO; i++) {
        const DmrRepo &repo = *(const DmrRepo *)repos->Get(i);
        // The client's repositories are narrowed here to those the current argument selects.
        if (!limits.Find(repo.RPrepo)) continue;
        DmrReference have, head;
        // A repository without a have reference is left out whole: its head is not even looked up.
        if (!dm->GetReference(repo.RPrepo, RT_HAVE, client, have, e)) continue;
        rows->New(&have);
        if (dm->GetReference(repo.RPrepo, RT_HEAD, client, head, e)) rows->New(&head);
    }
}

DmHaveGraphData::~DmHaveGraphData() = default;

// There is no rewind, so the rows can be walked once; FindHead and FindHeadOn do not move the
// cursor.
const DmrReference *DmHaveGraphData::Next() { return (const DmrReference *)rows->Get(cursor++); }

const DmrReference *DmHaveGraphData::FindHead(const StrPtr &repo) const {
    for (int i = 0; i < rows->Count(); i++) {
        const auto *r = (const DmrReference *)rows->Get(i);
        if (r->RFtype == RT_HEAD && SameRepo(r->RFrepo, repo)) return r;
    }
    return nullptr;
}

const DmrReference *DmHaveGraphData::FindHeadOn(const StrPtr &repo, const StrPtr &branch) const {
    for (int i = 0; i < rows->Count(); i++) {
        const auto *r = (const DmrReference *)rows->Get(i);
        if (r->RFtype == RT_HEAD && SameRepo(r->RFrepo, repo) && r->RFsymref == branch) return r;
    }
    return nullptr;
}

void DmHaveGraphData::Report(const DmrReference &row, Error *e) {
    const StrBuf depot = StripGitSuffix(row.RFrepo);
    if (row.RFtype == RT_HAVE) {
        StrBuf hex;
        Sha1::FmtHex(row.RFref, hex);
        e->Set(MsgGraphData::RefShowClient) << depot << row.RFname << hex;
    } else if (row.RFtype == RT_HEAD) {
        // An empty symref means that the head names no branch.
        if (row.RFsymref.IsEmpty()) e->Set(MsgGraphHaveList::Detached) << depot;
        else e->Set(MsgGraphHaveList::HeadLine) << depot << row.RFsymref;
    }
}

void DmHaveGraphData::Tag(StrDict &out, const DmrReference &row, int sameRepo) {
    if (row.RFtype == RT_HAVE) {
        StrBuf hex;
        Sha1::FmtHex(row.RFref, hex);
        out.SetVar("repo", row.RFrepo);
        out.SetVar("repoName", StripGitSuffix(row.RFrepo));
        out.SetVar("client", row.RFname);
        out.SetVar("sha", hex);
    } else if (row.RFtype == RT_HEAD) {
        // With sameRepo set, the have row has already put these two fields into the record.
        if (!sameRepo) {
            out.SetVar("repo", row.RFrepo);
            out.SetVar("repoName", StripGitSuffix(row.RFrepo));
        }
        out.SetVar("branch", row.RFsymref.IsEmpty() ? StrRef("DETACHED HEAD") : StrRef(row.RFsymref));
    }
}

// Tests what was loaded, not how far Next has come, so it may be called before or after the walk.
void DmHaveGraphData::CheckEmpty(const StrPtr &arg, Error *e) {
    if (!rows->Count()) DmNoRowsError(e, nullptr, 0, MsgDmPipe::NotOnClient, &arg, nullptr);
}
