// How two commits of a repository relate, and whether a reference or a
// commit belongs to it: the commit-graph walker's base search asked once.
#include <memory>

#include "dm/dm.h"
#include "dm/graph/dmcommitish.h"
#include "dm/graph/dmrefs.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/graphwalker.h"
#include "dm/graph/msggraphdata.h"
#include "schema/graphvocab.h"

namespace {

// 0 no common ancestor, 2 a reachable from b, 3 b reachable from a, 1
// diverged.
int CompareOne(Dm *dm, DmCaller *caller, const GraphSha &a, const GraphSha &b, Error *e) {
    DmCommitish c(dm, b, e);
    if (e->Test()) return 0;
    GraphWalker w(dm, caller, &c, 0, e);
    w.AddSource(a, e);
    GraphCommit *base = e->Test() ? nullptr : w.FindBase(a, nullptr, e);
    if (!base || e->Test()) return 0;
    if (base->Id() == a) return 2;
    return base->Id() == b ? 3 : 1;
}

}   // namespace

int Dm::CompareCommits(DmCaller *caller, const StrPtr &repo, const GraphSha &a, const GraphSha *b, Error *e) {
    if (b) return CompareOne(this, caller, a, *b, e);
    // One walk per reference: a commit in the history of any of them is
    // contained, whichever comes first.
    DmReferenceList refs(this, &repo, nullptr, e);
    int result = 0;
    while (DmrReference *r = e->Test() ? nullptr : refs.Next()) {
        if (r->RFtype == 3 || r->RFtype == 4) continue;
        GraphSha id;
        id.Set(r->RFref);
        const int one = CompareOne(this, caller, a, id, e);
        if (one == 2) return 2;
        if (one) result = 1;
    }
    return result;
}

void Dm::CheckReferenceInRepo(const StrPtr &repo, const StrPtr &ref, Error *e) {
    // A repository whose default branch names nothing yet has no history
    // to hold the reference against.
    std::unique_ptr<DmCommitish> def(GetCommitish(repo, nullptr, e));
    e->Clear();
    std::unique_ptr<DmCommitish> named(GetCommitish(repo, &ref, e));
    if (!named) {
        e->Clear();
        e->Set(MsgGraphData::NoSuchReference) << ref;
        return;
    }
    GraphCommit *commit = named->GetCommit(e);
    if (!commit) {
        e->Clear();
        e->Set(MsgGraphData::ReferenceCommitNotFound) << ref;
        return;
    }
    GraphCommit *head = def ? def->GetCommit(e) : nullptr;
    if (e->Test()) return;
    const GraphSha *b = head ? &head->Id() : nullptr;
    if (b && !CompareCommits(nullptr, repo, commit->Id(), b, e) && !e->Test())
        e->Set(MsgGraphData::NoSuchReferenceInRepo) << ref << repo;
}

int Dm::CommitInReferences(const StrPtr &repo, GraphCommit *commit, Error *e) {
    if (!GetGraphCache(e) || e->Test() || !commit) return 0;
    DmReferenceList refs(this, &repo, nullptr, e);
    while (DmrReference *r = e->Test() ? nullptr : refs.Next()) {
        // A client's head names a branch, its have what it synced: neither
        // puts a commit in the repository.
        if (r->RFtype == 3 || r->RFtype == 4) continue;
        GraphSha id;
        id.Set(r->RFref);
        GraphCommit *c = GetCommit(&id, e);
        if (e->Test()) return 0;
        if (c && CompareCommits(nullptr, repo, commit->Id(), &c->Id(), e)) return 1;
        if (e->Test()) return 0;
    }
    return 0;
}

int Dm::MatchesReference(const StrPtr &repo, const StrPtr &text, Error *e) {
    std::unique_ptr<DmCommitish> c(GetCommitish(repo, &text, e));
    e->Clear();
    return c && c->HasMatch() ? 1 : 0;
}
