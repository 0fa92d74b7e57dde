/*
 * Carries a merge of branches from choosing the target to moving it. The constructor settles the
 * target branch and its commit, then AddSources resolves the sources and finds one base for each;
 * sources and bases share an index from there on. A fast-forward goes straight to FastForward or
 * MakeNoFfCommit. Otherwise FilesTouched diffs the trees, SplitTouched sorts the paths by who
 * changed them, the caller merges the rows NextResolve hands out and returns results through
 * AddResult, and MakeCommit turns all of it into trees and a commit. AddToGraphIndex and
 * UpdateTarget read that commit, so they come last.
 */
#include "dmc/graph/dmmergegraph.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/graph/dmcommitish.h"
#include "dm/graph/dmrefupdate.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/graphobjects.h"
#include "dm/graph/graphpermcheck.h"
#include "dm/graph/graphwalker.h"
#include "dm/graph/msggraphdata.h"
#include "dm/ident/msgdmident.h"
#include "dmc/graph/dmopenedgraph.h"
#include "dmc/graph/dmsubmitgraph.h"
#include "map/viewmap.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

bool Debug(int level) { return Tunables::Get(DT_GRAPH) >= level; }

const char *ActionName(DmAction action) { return action == ActAdd ? "add" : action == ActDelete ? "delete" : "edit"; }

// Set in the type field of a base row before the walker searches. A row that still carries it
// afterwards is read as "no base found" by CanFastForward and FilesTouched.
constexpr int NoBaseType = 3;
const StrRef BranchPrefix("refs/heads/");

void LogRows(const char *title, const DbArray &rows) {
    DebugPrintf("%s", title);
    for (int i = 0; i < rows.Count(); i++) {
        const auto &r = *(const DmpGraphRev *)rows.Get(i);
        DebugPrintf("%s %s cmt:%s blob:%s\n", r.REdfile.Text(), ActionName(r.REaction), ShaHex(r.REcsha).Text(),
                    ShaHex(r.REbsha).Text());
    }
}

// Puts the rows in the order of SCompare, the same comparison SplitTouched uses to walk two lists
// side by side; with another order that walk would miss common paths. The rows are copied out
// first because Clear empties the array they are read from, and the stable sort keeps rows that
// compare equal in their old order.
void SortByFile(DbArray &rows) {
    std::vector<DmpGraphRev> v;
    for (int i = 0; i < rows.Count(); i++) v.push_back(*(const DmpGraphRev *)rows.Get(i));
    std::stable_sort(v.begin(), v.end(), [](const DmpGraphRev &a, const DmpGraphRev &b) {
        return StrPtr::SCompare(a.REdfile, b.REdfile) < 0;
    });
    rows.Clear();
    Error e;
    for (DmpGraphRev &r : v) rows.Put(&r, &e);
}

}   // namespace

// One source: what it names, its commit, and the lists of the files it
// and the destination changed since its base.
struct DmMergeGraphData::Source {
    // The commit id is copied out of the commitish, which itself is kept because MakeCommit asks
    // it for the branch name in the commit text.
    std::unique_ptr<DmCommitish> commitish;
    GraphSha id;
    // Null until FilesTouched has run, which is why later loops test bySource first. FilesTouched
    // fills the first two with all changes of each side; after SplitTouched they hold just the
    // paths the other side left alone, and the common ones are in byBoth and resolves.
    std::unique_ptr<DbArray> bySource, byDestination, byBoth;
    std::vector<DmpMergeResolveGraph> resolves;
};

// A failure at any step returns with walker still null, and AddSources then does nothing. The
// permission check has to follow Sync or Named, since these find the full name of the target
// reference.
DmMergeGraphData::DmMergeGraphData(DmFileArgs &a, const StrPtr &repo, GraphPermCheck &p, bool client,
                                   const StrPtr &target, Error *e)
    : args(a), perm(p), clientMode(client) {
    repoName.Set(repo);
    Dm *dm = args.GetDm();
    cache = dm->GetGraphCache(e);
    if (e->Test()) return;
    if (clientMode) Sync(e);
    else {
        targetName.Set(target);
        Named(e);
    }
    if (e->Test()) return;
    // The target moves: the user must be able to write it.
    if (!perm.CanWriteRef(targetName, e)) {
        // A check that failed with its own error keeps that error; the message here is for a plain
        // refusal.
        if (!e->Test())
            e->Set(MsgSubmitGraph::NoWriteRef) << args.Caller()->user.USuser << StrRef("write-ref") << targetName;
        return;
    }
    // The walker is given a bare pointer to this commitish, so the commitish must exist first and
    // outlive it. The member order in the class sees to the second part: walker is declared later
    // and so destroyed earlier.
    destinationCommitish = std::make_unique<DmCommitish>(dm, destination, e);
    if (e->Test()) return;
    walker = std::make_unique<GraphWalker>(dm, args.Caller(), destinationCommitish.get(), 0, e);
}

DmMergeGraphData::~DmMergeGraphData() {
    // The change tree's built nodes that did not become the interned root.
    if (cache && changeTree) cache->Replace(nullptr, changeTree.release());
}

// Finds the target in client mode: the branch the client's symbolic reference names, with the have
// reference as the destination. It stops at the first condition that fails, so a later test can
// rely on the earlier ones.
void DmMergeGraphData::Sync(Error *e) {
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    const StrPtr &client = caller->ClientName();
    bool opened = false;
    // SCompare gives 0 for equal names, so opened turns true on the first row of this client.
    // Returning false then ends the scan, as one opened file is enough to refuse the merge; rows
    // of other clients are passed over.
    DmScanOpenedGraph(
        dm, caller, client,
        [&](DmrWorkingG &w) {
            opened = !StrPtr::SCompare(w.WOclient, client);
            return !opened;
        },
        e);
    if (e->Test()) return;
    if (opened) {
        e->Set(MsgMergeGraph::OpenedFiles);
        return;
    }
    dm->GetSymbolicReference(repoName, client, targetName, e);
    if (e->Test()) return;
    // An empty target name skips the lookup and counts as no branch. A lookup that finds nothing
    // without an error gives the same result, and both are reported further down.
    const bool branch = !targetName.IsEmpty() && dm->GetReference(repoName, RT_BRANCH, targetName, targetRef, e);
    if (e->Test()) return;
    const bool have = dm->GetHaveReference(repoName, client, haveRef, e) != 0;
    if (e->Test()) return;
    // Without a have row nothing says where the workspace stands.
    if (!have) {
        e->Set(MsgSubmitGraph::NotSynced) << repoName;
        return;
    }
    // targetRef is filled just when the branch was found, hence the test of branch before the
    // bytes are compared. If the branch stands at B and the workspace has A, the merge is refused,
    // since its result would be built on A and leave out what B added.
    if (branch && memcmp(targetRef.RFref, haveRef.RFref, sizeof targetRef.RFref)) {
        e->Set(MsgSubmitGraph::HeadMoved)
            << StrRef("Merge") << repoName << targetName << ShaHex(targetRef.RFref) << ShaHex(haveRef.RFref);
        return;
    }
    // A workspace on no branch, or on one that went, has nothing to move.
    if (!branch) {
        StrBuf shown(StrRef(" --target="));
        shown << targetName;
        e->Set(MsgMergeGraph::BranchNotFound) << shown;
        return;
    }
    // At this point the have commit and the head of the branch are the same, so either could serve
    // as the destination.
    destination.Set(haveRef.RFref);
}

// Accepts a short or a full branch name: "main" becomes "refs/heads/main", while "refs/heads/main"
// stays as it is. The full form is stored in targetName, so the permission check, the messages and
// MoveTarget all use it.
void DmMergeGraphData::Named(Error *e) {
    if (targetName.Length() < BranchPrefix.Length() ||
        memcmp(targetName.Text(), BranchPrefix.Text(), (size_t)BranchPrefix.Length())) {
        StrBuf full(BranchPrefix);
        full << targetName;
        targetName.Set(full);
    }
    Dm *dm = args.GetDm();
    if (!dm->GetReference(repoName, RT_BRANCH, targetName, targetRef, e)) {
        if (e->Test()) return;
        StrBuf shown(StrRef(" --target="));
        shown << targetName;
        e->Set(MsgMergeGraph::BranchNotFound) << shown;
        return;
    }
    destination.Set(targetRef.RFref);
}

// Works in two passes: first the walker learns all sources, then a base is looked up for each. An
// error in the first pass leaves bases null, which NothingToMerge and CanFastForward test for, but
// FilesTouched may be called only after this has succeeded.
void DmMergeGraphData::AddSources(int count, const StrPtr *texts, Error *e) {
    if (!walker) return;
    Dm *dm = args.GetDm();
    const StrPtr &client = args.Caller()->ClientName();
    for (int i = 0; i < count; i++) {
        auto s = std::make_unique<Source>();
        // The client name goes along in client mode alone, so in named mode a source text is
        // resolved without regard to the workspace.
        s->commitish.reset(dm->GetCommitish(repoName, clientMode ? &client : nullptr, &texts[i], e));
        if (e->Test()) return;
        const GraphSha *first = s->commitish ? s->commitish->FirstInclude() : nullptr;
        if (!first) {
            // "#none" and the like name no commit.
            e->Set(MsgGraphData::InvalidSource);
            return;
        }
        s->id = *first;
        walker->AddSource(s->id, e);
        if (e->Test()) return;
        sources.push_back(std::move(s));
    }
    bases = std::make_unique<DbArray>(*GetSchemas().object);
    for (auto &s : sources) {
        DmrObject row;
        row.OBtype = NoBaseType;
        walker->FindBase(s->id, &row, e);
        // A row is stored even when no base was found, so that entry i of bases belongs to entry i
        // of sources.
        bases->Put(&row, e);
        if (e->Test()) return;
    }
    if (Debug(3)) {
        DebugPrintf("merge dest: %s\n", ShaHex(destination).Text());
        for (int i = 0; i < (int)sources.size(); i++) {
            DebugPrintf("merge src: %s\n", ShaHex(sources[(size_t)i]->id).Text());
            DebugPrintf("merge base: %s\n", ShaHex(((const DmrObject *)bases->Get(i))->OBsha).Text());
        }
    }
}

// A source whose base is the source commit itself is already contained in the destination. With
// history A-B-C, destination C and source B, the base is B and nothing is left to merge. One
// source with a different base is enough for false; with no sources at all the answer is true.
bool DmMergeGraphData::NothingToMerge() const {
    for (int i = 0; i < (int)sources.size(); i++) {
        const auto *b = bases ? (const DmrObject *)bases->Get(i) : nullptr;
        if (!b || memcmp(b->OBsha, sources[(size_t)i]->id.bytes, GraphSha::Size)) return false;
    }
    return true;
}

// True when the one source descends from the destination, so that moving the branch loses no
// commit. With refuse set, a false answer for diverged histories also sets the warning; without it
// the caller can go on to a real merge. A missing base is an error in both cases.
bool DmMergeGraphData::CanFastForward(bool refuse, Error *e) {
    if (sources.size() != 1 || !bases) return false;
    const auto *b = (const DmrObject *)bases->Get(0);
    if (b->OBtype == NoBaseType) {
        e->Set(MsgMergeGraph::NoBaseHere);
        return false;
    }
    // With history A-B-C, destination A and source C, the base is A and equals the destination:
    // the branch can move to C. Were the destination a commit D made on top of A, the base would
    // still be A but differ from D.
    if (!memcmp(b->OBsha, destination.bytes, GraphSha::Size)) return true;
    if (refuse) e->Set(MsgMergeGraph::NotFastForward) << targetName << ShaHex(sources[0]->id) << ShaHex(destination);
    return false;
}

// Moves the target for a fast-forward and for a new merge commit alike. The current value is read
// again after both tables are locked for writing, so no other writer can change it between the
// comparison and the update.
void DmMergeGraphData::MoveTarget(const GraphSha &to, Error *e) {
    Dm *dm = args.GetDm();
    DbLockSet ls(dm->Env(), args.Caller());
    ls.GetDb(TBL_REFHIST, DbLockSet::WRITE);
    ls.GetDb(TBL_REF, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // A push or a submit may have moved the branch since the merge read
    // it: that commit must not be lost.
    DmrReference now;
    // A branch that has gone is treated like one that moved. The lookup comes first, so the bytes
    // are compared only when it filled the row.
    if (!dm->GetReference(repoName, RT_BRANCH, targetName, now, e) ||
        memcmp(now.RFref, destination.bytes, GraphSha::Size)) {
        if (!e->Test()) e->Set(MsgMergeGraph::NotFastForward) << targetName << ShaHex(to) << ShaHex(now.RFref);
        return;
    }
    RefUpdate u;
    u.name.Set(targetName);
    u.value = to;
    // The destination is passed on as the expected old value, the same commit that was just
    // compared.
    u.expected = destination;
    u.type = RT_BRANCH;
    std::vector<RefUpdate *> batch{&u};
    dm->UpdateReferences(repoName, args.Caller()->user.USuser, batch, e);
}

// Needs a source, so it belongs after CanFastForward has returned true.
void DmMergeGraphData::FastForward(Error *e) { MoveTarget(sources[0]->id, e); }

// Makes the commit row for a tree that exists already and appends it to objects. The user's full
// name is used as author name, or the user name when the full name is empty. haveCommit turns true
// only after the row is stored, so HasCommit never announces a commit that NextObject cannot
// deliver.
void DmMergeGraphData::BuildCommitRow(const StrPtr &text, const GraphSha &tree, const std::vector<GraphSha> &parents,
                                      Error *e) {
    DmrUser user;
    if (!args.GetDm()->GetUser(args.Caller()->user.USuser, user, e)) {
        if (!e->Test()) e->Set(MsgDmIdent::NoSuchUser) << args.Caller()->user.USuser;
        return;
    }
    const StrPtr &name = user.USfullname.IsEmpty() ? user.USuser : user.USfullname;
    commit = DmrObject();
    GraphCommit::MakeRow(name, user.USemail, text, tree, parents, commit, &commitTime);
    if (!objects) objects = std::make_unique<DbArray>(*GetSchemas().object);
    objects->Put(&commit, e);
    haveCommit = !e->Test();
}

// Records a merge commit where a fast-forward was possible. The source then contains everything
// the destination has, so its tree is taken unchanged and no new trees are built. On diverged
// histories this would drop the destination's own changes, so CanFastForward must have returned
// true before.
void DmMergeGraphData::MakeNoFfCommit(Error *e) {
    GraphCommit *source = cache->GetCommit(GraphId(sources[0]->id), e);
    GraphSha tree;
    if (e->Test() || !source || !source->TreeId(tree, e)) {
        if (!e->Test()) e->Set(MsgGraphData::InvalidSource);
        return;
    }
    StrBuf text("Merge into ");
    text << targetName;
    objects = std::make_unique<DbArray>(*GetSchemas().object);
    objectCursor = 0;
    // The destination is the first parent and the source the second, the same order MakeCommit
    // uses.
    BuildCommitRow(text, tree, {destination, sources[0]->id}, e);
}

void DmMergeGraphData::FastForwardMessage(bool preview, Error *e) {
    if (preview) e->Set(MsgMergeGraph::WouldSucceed) << StrRef("Fast-forward merge") << targetName;
    else e->Set(MsgMergeGraph::FastForwarded) << targetName << ShaHex(sources[0]->id);
}

// Turns a commit id into its root tree through the cache. An unknown commit becomes an
// InvalidSource error, so callers need to test just the error after the call.
GraphTreeNode *DmMergeGraphData::GetTree(const GraphSha &id, Error *e) {
    GraphCommit *c = cache->GetCommit(GraphId(id), e);
    if (e->Test()) return nullptr;
    if (!c) {
        e->Set(MsgGraphData::InvalidSource);
        return nullptr;
    }
    return GetCommitTree(cache, c, e);
}

// Makes two diffs for each source, base to source and base to destination. The destination tree is
// loaded once, but its diff is repeated per source because each source can have a different base.
// The lists still overlap here; SplitTouched separates them.
void DmMergeGraphData::FilesTouched(Error *e) {
    GraphTreeNode *dst = GetTree(destination, e);
    if (e->Test()) return;
    const DbRecord &layout = GraphRevLayout();
    for (int i = 0; i < (int)sources.size(); i++) {
        Source &s = *sources[(size_t)i];
        const auto *b = (const DmrObject *)bases->Get(i);
        if (b->OBtype == NoBaseType) {
            e->Set(MsgMergeGraph::NoBase);
            return;
        }
        GraphSha baseId;
        baseId.Set(b->OBsha);
        GraphTreeNode *base = GetTree(baseId, e);
        GraphTreeNode *src = e->Test() ? nullptr : GetTree(s.id, e);
        if (e->Test()) return;
        if (Debug(6))
            DebugPrintf("Compute files touched from base %s to src %s and to dst %s\n",
                        ShaHex(base ? base->Id() : GraphSha()).Text(), ShaHex(src ? src->Id() : GraphSha()).Text(),
                        ShaHex(dst ? dst->Id() : GraphSha()).Text());
        s.bySource = std::make_unique<DbArray>(layout);
        s.byDestination = std::make_unique<DbArray>(layout);
        s.byBoth = std::make_unique<DbArray>(layout);
        TreeDiff(base, src, repoName, StrRef(""), *s.bySource, nullptr, &s.id, e);
        if (e->Test()) return;
        if (Debug(6)) LogRows("Files touched by source:\n", *s.bySource);
        TreeDiff(base, dst, repoName, StrRef(""), *s.byDestination, nullptr, &destination, e);
        if (e->Test()) return;
        if (Debug(6)) LogRows("Files touched by destination:\n", *s.byDestination);
    }
}

// Walks the two sorted lists of each source like a merge of sorted runs. With source changes {a,
// c} and destination changes {b, c}, a goes to onlySource, b to onlyDestination, and c becomes a
// resolve row, for a count of 1. On an error the count is partial and the current source keeps its
// unsplit lists.
int DmMergeGraphData::SplitTouched(Error *e) {
    DmCaller *caller = args.Caller();
    ViewMap *map = args.ClientMap();
    const DbRecord &layout = GraphRevLayout();
    int count = 0;
    for (auto &sp : sources) {
        Source &s = *sp;
        if (!s.bySource) continue;
        SortByFile(*s.bySource);
        SortByFile(*s.byDestination);
        auto onlySource = std::make_unique<DbArray>(layout);
        auto onlyDestination = std::make_unique<DbArray>(layout);
        int i = 0, j = 0;
        const int ns = s.bySource->Count(), nd = s.byDestination->Count();
        while ((i < ns || j < nd) && !e->Test()) {
            auto *a = i < ns ? (DmpGraphRev *)s.bySource->Get(i) : nullptr;
            auto *b = j < nd ? (DmpGraphRev *)s.byDestination->Get(j) : nullptr;
            // A list that has run out counts as greater, so the rest of the other list is taken
            // row by row. The loop condition rules out that both are at their end.
            const int order = !a ? 1 : !b ? -1 : StrPtr::SCompare(a->REdfile, b->REdfile);
            if (order < 0) {
                onlySource->Put(a, e);
                ++i;
            } else if (order > 0) {
                onlyDestination->Put(b, e);
                ++j;
            } else if (a->REdfile != b->REdfile) {
                // Equal only under the case mode: two files.
                onlySource->Put(a, e);
                onlyDestination->Put(b, e);
                ++i;
                ++j;
            } else {
                ++count;
                s.byBoth->Put(b, e);
                DmpMergeResolveGraph r;
                StrBuf local;
                // Without a client map, or for a path the map does not cover, the depot path
                // stands in for the local name.
                if (map && map->Translate(LHS, b->REdfile, local)) r.resolve.RStfile.Set(local);
                else r.resolve.RStfile.Set(b->REdfile);
                r.resolve.RSffile.Set(b->REdfile);
                // The three blobs of the file merge: the base is what the destination's diff
                // started from, the wanted one is the source's, and the opened row below gets the
                // destination's. If a file went from blob 1 to 2 on the source and to 3 on the
                // destination, they are 1, 2 and 3.
                memcpy(r.resolve.RSbasesha, b->REpbsha, GraphSha::Size);
                memcpy(r.resolve.RSwantsha, a->REbsha, GraphSha::Size);
                r.resolve.RShow = HowMergeFrom;
                r.resolve.RSstate = 1;
                r.work.WOcfile.Set(r.resolve.RStfile);
                r.work.WOdfile.Set(b->REdfile);
                r.work.WOclient.Set(caller->ClientName());
                r.work.WOuser.Set(caller->user.USuser);
                r.work.WOtype = b->REtype;
                r.work.WOaction = ActEdit;
                memcpy(r.work.WObsha, b->REbsha, GraphSha::Size);
                r.work.WOrepo.Set(repoName);
                s.resolves.push_back(std::move(r));
                ++i;
                ++j;
            }
        }
        if (e->Test()) return count;
        // The full lists are replaced only after the walk, because a and b point into them while
        // it runs.
        s.bySource = std::move(onlySource);
        s.byDestination = std::move(onlyDestination);
    }
    // MarkManySources can both remove and add resolve rows, so the earlier count no longer holds.
    // If two sources change x differently and the destination left it alone, the count goes from 0
    // to 1; if the destination changed x too, it goes from 2 to 1.
    if (sources.size() > 1) {
        MarkManySources(e);
        count = 0;
        for (auto &s : sources) count += (int)s->resolves.size();
    }
    return count;
}

// A file that more than one source changed is no source's alone: the
// sources never met each other's change, so one change row each would
// put the path twice into the tree. The same change from every source is
// taken once; different changes are one conflict.
void DmMergeGraphData::MarkManySources(Error *e) {
    struct Touch {
        size_t source;
        bool both;   // the destination changed it too
        DmpGraphRev rev;
    };
    // Keyed by the exact bytes of the path, so names that differ in case remain separate files.
    // The sources are visited in index order, which makes the first entry of each list the lowest
    // source that touched the path.
    std::map<std::string, std::vector<Touch>> touched;
    for (size_t k = 0; k < sources.size(); k++) {
        Source &s = *sources[k];
        if (!s.bySource) continue;
        for (int i = 0; i < s.bySource->Count(); i++) {
            const auto &r = *(const DmpGraphRev *)s.bySource->Get(i);
            touched[std::string(r.REdfile.Text(), (size_t)r.REdfile.Length())].push_back({k, false, r});
        }
        for (const DmpMergeResolveGraph &m : s.resolves) {
            DmpGraphRev r;
            r.REdfile.Set(m.work.WOdfile);
            memcpy(r.REbsha, m.resolve.RSwantsha, GraphSha::Size);
            memcpy(r.REpbsha, m.resolve.RSbasesha, GraphSha::Size);
            r.REtype = m.work.WOtype;
            touched[std::string(m.work.WOdfile.Text(), (size_t)m.work.WOdfile.Length())].push_back({k, true, r});
        }
    }
    for (auto &[path, list] : touched) {
        if (list.size() < 2) continue;
        // The both flag is compared as well: sources can have different bases, so the destination
        // may count as having changed the file against one and not against another. Such a path is
        // a conflict even when the blobs agree.
        bool same = true;
        for (const Touch &t : list)
            same = same && t.both == list[0].both && !memcmp(t.rev.REbsha, list[0].rev.REbsha, GraphSha::Size) &&
                   t.rev.REtype == list[0].rev.REtype;
        const StrRef file(path.data(), (int)path.size());
        // Every later source's row of the path goes; the first one stays,
        // as the conflict when the changes differ.
        for (size_t n = 1; n < list.size(); n++) {
            Source &s = *sources[list[n].source];
            if (list[n].both) {
                auto &v = s.resolves;
                v.erase(std::remove_if(v.begin(), v.end(),
                                       [&](const DmpMergeResolveGraph &m) { return m.work.WOdfile == file; }),
                        v.end());
            } else {
                // The array is rebuilt without the path. The entries in touched hold copies of the
                // rows, so they stay valid when the old array goes.
                auto kept = std::make_unique<DbArray>(GraphRevLayout());
                for (int i = 0; i < s.bySource->Count(); i++) {
                    auto *r = (DmpGraphRev *)s.bySource->Get(i);
                    if (r->REdfile != file) kept->Put(r, e);
                }
                s.bySource = std::move(kept);
            }
        }
        if (same) continue;
        Source &first = *sources[list[0].source];
        // The first source already has a resolve row for the path; marking it is enough.
        if (list[0].both) {
            for (DmpMergeResolveGraph &m : first.resolves)
                if (m.work.WOdfile == file) m.manySources = true;
            continue;
        }
        // Changed by the first source alone against its base: the
        // destination still has the base's file there.
        const DmpGraphRev &r = list[0].rev;
        DmpMergeResolveGraph m;
        DmCaller *caller = args.Caller();
        ViewMap *map = args.ClientMap();
        StrBuf local;
        if (map && map->Translate(LHS, r.REdfile, local)) m.resolve.RStfile.Set(local);
        else m.resolve.RStfile.Set(r.REdfile);
        m.resolve.RSffile.Set(r.REdfile);
        memcpy(m.resolve.RSbasesha, r.REpbsha, GraphSha::Size);
        memcpy(m.resolve.RSwantsha, r.REbsha, GraphSha::Size);
        m.resolve.RSstate = 1;
        m.work.WOcfile.Set(m.resolve.RStfile);
        m.work.WOdfile.Set(r.REdfile);
        m.work.WOclient.Set(caller->ClientName());
        m.work.WOuser.Set(caller->user.USuser);
        m.work.WOtype = r.REtype;
        m.work.WOaction = ActEdit;
        memcpy(m.work.WObsha, r.REpbsha, GraphSha::Size);
        m.work.WOrepo.Set(repoName);
        m.manySources = true;
        // The path must leave bySource when it becomes a resolve. Otherwise MakeCommit would also
        // take the first source's version as an ordinary change, even though the sources disagree.
        auto kept = std::make_unique<DbArray>(GraphRevLayout());
        for (int i = 0; i < first.bySource->Count(); i++) {
            auto *row = (DmpGraphRev *)first.bySource->Get(i);
            if (row->REdfile != file) kept->Put(row, e);
        }
        first.bySource = std::move(kept);
        first.resolves.push_back(std::move(m));
    }
}

// Goes through the resolves of all sources as one sequence, passing over sources that have none.
// The pointer leads into the stored row, so a status the caller sets there is seen on the next
// pass. After the end it keeps returning null until ResetResolves.
DmpMergeResolveGraph *DmMergeGraphData::NextResolve() {
    while (resolveSource < sources.size()) {
        auto &v = sources[resolveSource]->resolves;
        if (resolveRow < v.size()) return &v[resolveRow++];
        ++resolveSource;
        resolveRow = 0;
    }
    return nullptr;
}

// Keeps a copy of a merged file's row. Results must be added before MakeCommit, which takes them
// into the tree; AddToGraphIndex reads them again later.
void DmMergeGraphData::AddResult(const DmrWorkingG &row, Error *) { results.push_back(row); }

// Collects one list of changed files, applies it to the destination's tree and makes the commit
// row for the result. Files that only the destination changed are not collected, since the tree it
// starts from has them already.
void DmMergeGraphData::MakeCommit(const StrPtr *description, bool squash, DmSubmitGraphData *submit, Error *e) {
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    DmrUser user;
    if (!dm->GetUser(caller->user.USuser, user, e)) {
        if (!e->Test()) e->Set(MsgDmIdent::NoSuchUser) << caller->user.USuser;
        return;
    }
    GraphTreeNode *dst = GetTree(destination, e);
    if (e->Test()) return;

    StrBuf text;
    // The branch names are appended to this opening text in the loop below. A plain merge of dev
    // into main without a description reads "Merge into refs/heads/main" followed by a space and
    // the name of dev's branch; with a description, the names follow the asterisk.
    if (description && description->Length()) text << *description << "\n\n*";
    else if (squash) text << "Squashed commit of the following:\n\n";
    else text << "Merge into " << targetName;
    // The destination is the first parent. A squash adds no others, so its commit has a single
    // parent and the source commits appear in the text alone; a plain merge of two sources ends up
    // with three parents.
    std::vector<GraphSha> parents{destination};
    changes.clear();
    for (auto &sp : sources) {
        Source &s = *sp;
        if (squash) {
            GraphCommit *c = cache->GetCommit(GraphId(s.id), e);
            // Each value is asked for only if the one before it came without an error. A null in
            // the chain reaches the test below as a null email, so one check covers a missing
            // commit, name or address.
            const StrBuf *name = c && !e->Test() ? c->AuthorName(e) : nullptr;
            const StrBuf *email = name && !e->Test() ? c->AuthorEmail(e) : nullptr;
            const int32_t when = email && !e->Test() ? c->CommitterTime(e) : 0;
            if (e->Test()) return;
            if (!c || !email) {
                e->Set(MsgGraphData::InvalidSource);
                return;
            }
            char date[64];
            DateTime::Fmt(when, date);
            text << "commit " << ShaHex(s.id) << "\nAuthor: " << *name << " <" << *email << ">\nDate: " << date
                 << "\n\n    from " << s.commitish->Branch() << "\n\n";
        } else {
            parents.push_back(s.id);
            text << " " << s.commitish->Branch();
        }
        for (int i = 0; s.bySource && i < s.bySource->Count(); i++) {
            const auto &r = *(const DmpGraphRev *)s.bySource->Get(i);
            if (Debug(5)) DebugPrintf("%s %s\n", r.REdfile.Text(), ActionName(r.REaction));
            DmrWorkingG w;
            w.WOdfile.Set(r.REdfile);
            w.WOtype = r.REtype;
            w.WOaction = r.REaction;
            memcpy(w.WObsha, r.REbsha, GraphSha::Size);
            changes.push_back(std::move(w));
        }
    }
    // The files merged here, then (in client mode) the files the
    // workspace resolved.
    for (const DmrWorkingG &w : results) changes.push_back(w);
    if (clientMode) {
        const StrPtr &client = caller->ClientName();
        resolved.clear();
        DmScanOpenedGraph(
            dm, caller, client,
            [&](DmrWorkingG &w) {
                if (StrPtr::SCompare(w.WOclient, client) || w.WOrepo != repoName) return true;
                // The blob is settled on the row before it is copied, so that the tree and the
                // index later work from the same value. Without a submit object the row is taken
                // as it stands.
                if (submit) submit->UpdateOrUnsetBlobSha1(w, e);
                changes.push_back(w);
                resolved.push_back(w);
                return true;
            },
            e);
        if (e->Test()) return;
    }
    // One row per path: a tree holds a name once, the last row wins.
    {
        // The first pass notes the highest index of each path, the second keeps the rows at those
        // indexes. Rows x, y, x give x=2 and y=1, so rows 1 and 2 remain, in the order y, x. A
        // row's path is read before the row is moved away, and not again after that.
        std::map<std::string, size_t> last;
        for (size_t i = 0; i < changes.size(); i++)
            last[std::string(changes[i].WOdfile.Text(), (size_t)changes[i].WOdfile.Length())] = i;
        std::vector<DmrWorkingG> kept;
        for (size_t i = 0; i < changes.size(); i++)
            if (last[std::string(changes[i].WOdfile.Text(), (size_t)changes[i].WOdfile.Length())] == i)
                kept.push_back(std::move(changes[i]));
        changes = std::move(kept);
    }

    // The changes are first built into a tree of their own and then combined with the
    // destination's. The member keeps whatever CommitTree leaves in it, for the destructor to hand
    // to the cache.
    changeTree = std::make_unique<GraphTreeNode>();
    for (const DmrWorkingG &w : changes) {
        changeTree->AddPath(cache, w, repoName, e);
        if (e->Test()) return;
    }
    objects = std::make_unique<DbArray>(*GetSchemas().object);
    objectCursor = 0;
    GraphTreeNode *root = cache->CommitTree(dst, changeTree, *objects, e);
    if (e->Test()) return;
    commit = DmrObject();
    const StrPtr &name = user.USfullname.IsEmpty() ? user.USuser : user.USfullname;
    // The commit names the root tree by its id, so it can be made only after CommitTree. Appending
    // it last also means a caller storing the objects in order has the trees in place before the
    // commit that refers to them.
    GraphCommit::MakeRow(name, user.USemail, text, root->Id(), parents, commit, &commitTime);
    objects->Put(&commit, e);
    haveCommit = !e->Test();
}

// Gives null both at the end and when no objects were built. The pointer leads into the objects
// array, so it does not outlast the next MakeCommit or MakeNoFfCommit.
const DmrObject *DmMergeGraphData::NextObject() {
    if (!objects || objectCursor >= objects->Count()) return nullptr;
    return (const DmrObject *)objects->Get(objectCursor++);
}

// Writes one index row for each merged result and each resolved workspace file, under the new
// commit's id and time. Both come from MakeCommit, which must have succeeded.
void DmMergeGraphData::AddToGraphIndex(int repoId, Error *e) {
    Dm *dm = args.GetDm();
    DbLockSet ls(dm->Env(), args.Caller());
    DbTable *t = ls.GetDb(TBL_GRAPHINDEX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // The length of the repository name less its last four characters is cut from the front of
    // each path. With a name of 20 characters skip is 16, and a path of 30 leaves its last 14. If
    // skip is not positive or the path is shorter than it, the whole path is stored.
    const int skip = repoName.Length() - 4;
    std::vector<const DmrWorkingG *> rows;
    for (const DmrWorkingG &w : results) rows.push_back(&w);
    for (const DmrWorkingG &w : resolved) rows.push_back(&w);
    for (const DmrWorkingG *row : rows) {
        const DmrWorkingG &w = *row;
        if (Debug(5)) DebugPrintf("Adding to graphindex: %s %s\n", w.WOdfile.Text(), ShaHex(w.WObsha).Text());
        DmrGraphIndex g;
        g.GIid = repoId;
        if (skip > 0 && skip <= w.WOdfile.Length())
            g.GIname.Set(StrRef(w.WOdfile.Text() + skip, w.WOdfile.Length() - skip));
        else g.GIname.Set(w.WOdfile);
        g.GIdate = (int32_t)commitTime;
        memcpy(g.GIblobsha, w.WObsha, sizeof g.GIblobsha);
        memcpy(g.GIcommitsha, commit.OBsha, sizeof g.GIcommitsha);
        g.GIflags = 0;
        t->Put(&g, e);
        if (e->Test()) return;
    }
}

// Fails with the NotFastForward warning if the branch moved while the merge was being made; the
// new commit is then not set as its head.
void DmMergeGraphData::UpdateTarget(Error *e) {
    GraphSha id;
    id.Set(commit.OBsha);
    MoveTarget(id, e);
}

// A preview names just the target, so it needs no commit; the other message shows the new commit's
// id and is meaningful only after one was made.
void DmMergeGraphData::ResultMessage(bool preview, Error *e) {
    if (preview) e->Set(MsgMergeGraph::WouldSucceed) << StrRef("Merge") << targetName;
    else e->Set(MsgMergeGraph::Completed) << ShaHex(commit.OBsha);
}
