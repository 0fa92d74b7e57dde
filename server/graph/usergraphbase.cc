// Ancestry in one repository: find-base and find-branches. Both ask the
// caller's read permission on the repository, as every command that shows
// its history does.
#include <memory>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/graph/dmcommitish.h"
#include "dm/graph/dmrefs.h"
#include "dm/graph/graphobjects.h"
#include "dm/graph/graphwalker.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/graph/msggraph.h"
#include "server/graph/usergraph.h"

namespace {

// Answers ancestry questions by turning names into commits and walking the graph from them. Each
// handler checks gate and read permission first, then resolves its target, builds a GraphWalker on
// it, adds every source and only then asks its questions. Resolve returns null once e is set, so
// the handlers stop on a null pointer alone. Each answer is sent as one tagged client-FstatInfo
// message.
std::unique_ptr<DmCommitish> Resolve(Rh *rh, const StrPtr &repo, const StrPtr &text, Error *e) {
    std::unique_ptr<DmCommitish> c(rh->dm->GetCommitish(repo, &text, e));
    if (e->Test()) c.reset();
    return c;
}

void SetId(Rh *rh, const char *name, const GraphSha &id) {
    StrBuf hex;
    id.Fmt(hex);
    rh->SetVar(name, hex);
}

}   // namespace

// Sends one answer for each -s source, in the order given, with the base that the walker finds
// between it and the -t target.
void GraphFindBase(Rh *rh, Error *e) {
    RhArgs args(rh);
    args.DropFirst();
    args.Parse("n:t:s:", Options::ANY, MsgGraph::UsageFindBase, e);
    if (e->Test()) return;
    const StrPtr *n = args.opts['n'], *t = args.opts['t'];
    if (!n || !t || !args.opts['s']) return e->Set(MsgGraph::UsageFindBase), void();
    StrBuf repo;
    if (rh->CheckRepoName(n, &repo, nullptr, nullptr, &MsgGraph::UsageFindBase, e)) return;
    if (GraphGate(rh, e) || !GraphReadableRepo(rh, repo, rh->caller->user.USuser, e)) return;
    std::unique_ptr<DmCommitish> target = Resolve(rh, repo, *t, e);
    if (!target) return;
    std::vector<StrBuf> sources;
    // -s may be repeated; GetValue is asked for the next index until it returns null.
    for (int i = 0; const StrPtr *s = args.opts.GetValue('s', 0, i); ++i) sources.emplace_back(*s);

    GraphWalker walk(rh->dm, nullptr, target.get(), 0, e);
    if (e->Test()) return;
    // Every source before the first question: the walk takes none later.
    std::vector<const GraphSha *> ids;
    // Keeps every resolved commitish alive while ids holds the pointer its FirstInclude returned.
    // Growth of the vector moves the owning pointers, not the objects they own.
    std::vector<std::unique_ptr<DmCommitish>> resolved;
    for (const StrBuf &s : sources) {
        resolved.push_back(Resolve(rh, repo, s, e));
        if (!resolved.back()) return;
        const GraphSha *id = resolved.back()->FirstInclude();
        // A null is stored as well, to keep ids in step with sources. If the first of two sources
        // names no commit, ids is {null, x}: the loop below skips index 0 and still pairs x with
        // sources[1].
        ids.push_back(id);
        if (id) walk.AddSource(*id, e);
        if (e->Test()) return;
    }
    const GraphSha *targetId = target->FirstInclude();
    for (size_t i = 0; i < sources.size(); ++i) {
        if (!ids[i]) continue;
        GraphCommit *base = walk.FindBase(*ids[i], nullptr, e);
        if (e->Test()) return;
        rh->SetVar("target", *t);
        if (targetId) SetId(rh, "targetSha", *targetId);
        rh->SetVar("source", sources[i]);
        SetId(rh, "sourceSha", *ids[i]);
        // Without a common base the answer still goes out, just with no baseSha, so the client can
        // tell this from a source that was skipped.
        if (base) rh->SetVar("baseSha", base->IdHex());
        rh->Invoke("client-FstatInfo");
    }
    rh->Release(e);
}

// For each commit named, lists the branches whose history contains it.
void GraphFindBranches(Rh *rh, Error *e) {
    RhArgs args(rh);
    args.DropFirst();
    args.Parse("n:", Options::ANY, MsgGraph::UsageFindBranches, e);
    if (e->Test()) return;
    const StrPtr *n = args.opts['n'];
    if (!n) return e->Set(MsgGraph::UsageFindBranches), void();
    StrBuf repo;
    if (rh->CheckRepoName(n, &repo, nullptr, nullptr, &MsgGraph::UsageFindBranches, e)) return;
    if (GraphGate(rh, e) || !GraphReadableRepo(rh, repo, rh->caller->user.USuser, e)) return;
    const StrRef branchType("branch");
    for (int a = 0; a < args.argc; ++a) {
        // Resolved one argument at a time: if the second fails, the answers for the first have
        // already been sent. The walker is built on its target, so each argument needs a new one.
        std::unique_ptr<DmCommitish> target = Resolve(rh, repo, args.argv[a], e);
        if (!target) return;
        GraphWalker walk(rh->dm, nullptr, target.get(), 0, e);
        DmReferenceList branches(rh->dm, &repo, &branchType, e);
        if (e->Test()) return;
        // Holds pointers to rows of branches that are read again after the list has run out, so
        // branches must outlive this vector.
        std::vector<std::pair<DmrReference *, GraphSha>> heads;
        while (DmrReference *r = branches.Next()) {
            std::unique_ptr<DmCommitish> c = Resolve(rh, repo, r->RFname, e);
            if (!c) return;
            // A branch that resolves to no commit cannot contain the target and is left out.
            if (!c->FirstInclude()) continue;
            heads.emplace_back(r, *c->FirstInclude());
            walk.AddSource(heads.back().second, e);
            if (e->Test()) return;
        }
        const GraphSha *targetId = target->FirstInclude();
        for (auto &[r, id] : heads) {
            // Asked only after the loop above has added every head, the same order that find-base
            // keeps.
            const bool contains = walk.ContainsTarget(id, e);
            if (e->Test()) return;
            if (!contains) continue;
            rh->SetVar("target", args.argv[a]);
            if (targetId) SetId(rh, "targetSha", *targetId);
            rh->SetVar("branch", r->RFname);
            // The hash sent is the one stored in the reference, while the walk used the id that
            // the branch's name resolved to.
            GraphSha stored;
            stored.Set(r->RFref);
            SetId(rh, "branchSha", stored);
            rh->Invoke("client-FstatInfo");
        }
    }
    rh->Release(e);
}
