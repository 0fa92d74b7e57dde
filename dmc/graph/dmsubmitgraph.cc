/*
 * Prepares and writes the commit of a graph submit, one repository at a time. The constructor
 * loads the change, the opened files and the references, and stops before any row is made if the
 * branch may not be written or the workspace is not at its head. BuildCommit then turns the rows
 * into new trees and a commit held in memory, CheckCommit judges them, and StoreObjects writes
 * them, in that order. The rows are shared state: blob ids altered by UpdateOrUnsetBlobSha1 are
 * what the later steps read.
 */
#include "dmc/graph/dmsubmitgraph.h"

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
#include "dm/graph/dmgraphpipe.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/graphobjects.h"
#include "dm/graph/graphpermcheck.h"
#include "dm/graph/graphtreecheck.h"
#include "dmc/graph/dmopenedgraph.h"
#include "lbr/gitgraph.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "support/debug.h"
#include "support/hashmap.h"
#include "support/tunables.h"

namespace {

bool Debug(int level) { return Tunables::Get(DT_GRAPH) >= level; }

// SCompare gives 0 for equal strings, hence the negation.
bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

constexpr int TypeBinary = 0x10000;

}   // namespace

// Collects repository names from the opened rows, then looks each one up in repos. Opened rows in
// b, a, b give a, b. A name that repos does not hold is left out, so the count can be lower than
// the number of distinct names. On a scan error out stays empty and 0 is returned.
int GraphReposOfChange(DmFileArgs &args, const DbArray &repos, std::vector<DmrRepo> &out, int change, Error *e) {
    out.clear();
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    const StrPtr &client = caller->ClientName();
    const StrPtr &user = caller->user.USuser;
    std::vector<std::string> names;
    DmScanOpenedGraph(
        dm, caller, client,
        [&](DmrWorkingG &w) {
            if (Same(w.WOclient, client) && Same(w.WOuser, user) && w.WOchange == change && !w.WOrepo.IsEmpty())
                names.emplace_back(w.WOrepo.Text(), (size_t)w.WOrepo.Length());
            return true;
        },
        e);
    if (e->Test()) return 0;
    std::sort(names.begin(), names.end());
    // unique drops only neighbouring duplicates, so the sort has to come first.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string &n : names)
        for (int i = 0; i < repos.Count(); i++) {
            const DmrRepo &r = *(const DmrRepo *)repos.Get(i);
            // The lengths are compared first, so a name that is merely a prefix of another does
            // not match and memcmp stays within both.
            if (r.RPrepo.Length() == (int)n.size() && !memcmp(r.RPrepo.Text(), n.data(), n.size())) {
                out.push_back(r);
                break;
            }
        }
    return (int)out.size();
}

// The steps depend on each other: the description key comes from the change row, and the default
// branch in CheckRefs from the repository row. A failed lookup ends the constructor with no rows.
DmSubmitGraphData::DmSubmitGraphData(DmFileArgs &a, int s, const StrPtr &repo, bool l, GraphPermCheck &p, int c, bool r,
                                     Error *e)
    : args(a), slot(s), change(c), lfs(l), perm(p), reopen(r) {
    Dm *dm = args.GetDm();
    repoName.Set(repo);
    cache = dm->GetGraphCache(e);
    if (e->Test()) return;
    if (!dm->GetChange(change, changeRow, 0, e)) return;
    descRow.DEkey = changeRow.CHkey;
    if (!dm->GetDesc(descRow, 0, e)) return;
    if (!dm->GetUser(args.Caller()->user.USuser, userRow, e)) return;
    if (!dm->GetRepo(repoName, repoRow, 0, e)) return;
    LoadOpened(e);
    // Comes before CheckRefs, so a repository without opened files of this change is not refused
    // for being out of sync.
    if (e->Test() || opened.empty()) return;
    CheckRefs(e);
    if (e->Test()) return;
    if (Debug(1)) DebugPrintf("DmSubmitGraphData constructor()\n");
    LoadRows(e);
}

DmSubmitGraphData::~DmSubmitGraphData() {
    // The change tree's built nodes that did not become the interned root.
    if (cache && changeTree) cache->Replace(nullptr, changeTree.release());
}

void DmSubmitGraphData::LoadOpened(Error *e) {
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    const StrPtr &client = caller->ClientName();
    const StrPtr &user = caller->user.USuser;
    DmScanOpenedGraph(
        dm, caller, client,
        [&](DmrWorkingG &w) {
            if (Same(w.WOclient, client) && Same(w.WOuser, user) && w.WOchange == change && Same(w.WOrepo, repoName))
                opened.push_back(w);
            return true;
        },
        e);
    if (e->Test()) {
        opened.clear();
        return;
    }
    // Rows are later made in this order, so the caller walks the files by depot path. Opened rows
    // with the same path keep their scan order.
    std::stable_sort(opened.begin(), opened.end(), [](const DmrWorkingG &x, const DmrWorkingG &y) {
        return StrPtr::SCompare(x.WOdfile, y.WOdfile) < 0;
    });
}

// Settles the branch and both references, which LoadRows and BuildCommit rely on. An existing
// branch demands that the workspace has a have reference equal to the branch head; a branch that
// does not exist yet passes without either.
void DmSubmitGraphData::CheckRefs(Error *e) {
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    const StrPtr &client = caller->ClientName();
    dm->GetSymbolicReference(repoName, client, branch, e);
    if (e->Test()) return;
    // A workspace with no symbolic reference of its own submits to the repository's default
    // branch.
    if (branch.IsEmpty()) DmrRepo::DefaultBranch(repoRow, branch);
    if (!perm.CanWriteRef(branch, e)) {
        // An error raised by the permission check itself is kept and not replaced by the refusal
        // message.
        if (!e->Test()) e->Set(MsgSubmitGraph::NoWriteRef) << caller->user.USuser << StrRef("write-ref") << branch;
        return;
    }
    haveFound = dm->GetHaveReference(repoName, client, haveRef, e) != 0;
    if (e->Test()) return;
    branchFound = dm->GetReference(repoName, RT_BRANCH, branch, branchRef, e) != 0;
    if (e->Test() || !branchFound) return;
    if (!haveFound) {
        e->Set(MsgSubmitGraph::NotSynced) << repoName;
        return;
    }
    if (memcmp(branchRef.RFref, haveRef.RFref, sizeof branchRef.RFref))
        e->Set(MsgSubmitGraph::HeadMoved)
            << StrRef("Submit") << repoName << branch << ShaHex(branchRef.RFref) << ShaHex(haveRef.RFref);
}

// Makes one row per opened file, or none at all: a refused path, a refused type or a lock scan
// error clears the rows already made.
void DmSubmitGraphData::LoadRows(Error *e) {
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    // Needs the branch that CheckRefs has set. Paths are tested one by one only when this holds,
    // and the write maps must be built before the first CanWritePath.
    const bool pathChecks = perm.IsWriteRefOnly(branch, e);
    if (e->Test()) return;
    if (pathChecks) perm.BuildWriteMaps();

    // The files of the workspace's own commit.
    std::map<std::string, DmpGraphRev> files;
    {
        DmGraphPipe pipe(dm, args, caller->ClientName(), nullptr, DmGraphRepoPipe::HaveStart, e);
        if (e->Test()) return;
        DmpGraphRev rev;
        while (pipe.Fetch(&rev, e)) {
            files.emplace(rev.REdfile.Text(), rev);
            rev = DmpGraphRev();
        }
        if (e->Test()) return;
    }

    DbLockSet ls(dm->Env(), caller);
    DbTable *lt = ls.GetDb(TBL_LOCKSG, DbLockSet::READ);
    // One read lock covers the whole loop, so the lock states of all rows come from the same view
    // of the table.
    if (!ls.Lock(e)) return;
    for (const DmrWorkingG &w : opened) {
        DmpSubmitGraph row;
        row.work = w;
        auto it = files.find(w.WOdfile.Text());
        if (Debug(5)) DebugPrintf("submit fetched %s %x\n", w.WOdfile.Text(), it == files.end() ? 1 : 3);
        if (pathChecks && !perm.CanWritePath(w.WOdfile)) {
            e->Set(MsgSubmitGraph::NoWritePath) << w.WOdfile << branch;
            rows.clear();
            return;
        }
        if (it == files.end()) {
            // Not in the workspace's commit: a file new to the branch.
            row.rev.REdfile.Set(w.WOdfile);
            row.rev.REafile.Set(w.WOdfile);
            row.rev.RErev = 0;
            row.rev.REaction = ActDelete;
            row.rev.RErslot = slot;
            // A file new to the branch counts as a change whatever its action.
            changed = true;
        } else {
            row.rev = it->second;
        }
        if (DmActionDeletes(w.WOaction)) {
            row.send = 0;
            changed = true;
        } else {
            row.send = 1;
        }
        // An edit or integrate whose blob equals the commit's leaves changed alone, so a change
        // made up only of such files ends with Changed() false.
        if (w.WOaction == ActEdit || w.WOaction == ActInteg) {
            row.blobChanged = memcmp(w.WObsha, row.rev.REbsha, sizeof w.WObsha) != 0;
            if (row.blobChanged) changed = true;
        }
        // Must follow the copy from the commit's file above, which would otherwise overwrite the
        // opened type.
        row.rev.REtype = w.WOtype;
        row.rev.REatype = w.WOtype;
        bool found = false;
        DmScanPrefix(
            lt, &DmrLocks::LOdfile, w.WOdfile,
            [&](DmrLocks &l) {
                // A prefix scan for //g/r/a can also meet //g/r/ab, so the full name is compared.
                if (!Same(l.LOdfile, w.WOdfile)) return true;
                if (!l.LOislocked) return true;
                row.lock = l;
                found = true;
                // The first row that really holds a lock settles the state, so the scan ends here.
                return false;
            },
            e);
        if (e->Test()) {
            rows.clear();
            return;
        }
        if (found)
            row.lockState = Same(row.lock.LOuser, w.WOuser) && Same(row.lock.LOclient, w.WOclient)
                                ? DmpSubmitGraph::LockedHere
                                : DmpSubmitGraph::LockedElsewhere;
        // Without lfs, a single file with either of these type bits refuses the whole submit for
        // this repository.
        if (!lfs && (w.WOtype & (TypeBinary | 0x1))) {
            StrBuf shown(repoName);
            // Shortens only the name shown in the message: //g/r.git becomes //g/r. The length
            // test keeps a name of four characters or fewer whole.
            if (shown.Length() > 4 && !strcmp(shown.Text() + shown.Length() - 4, ".git"))
                shown.SetLength(shown.Length() - 4);
            e->Set(MsgSubmitGraph::LfsDisabled) << shown;
            rows.clear();
            return;
        }
        rows.push_back(std::move(row));
    }
}

// Reports the state LoadRows recorded and takes no lock itself. The holder's names come from
// row.lock, which is filled only when a lock was found.
void DmSubmitGraphData::ReportLock(const DmpSubmitGraph &row, Error *e) {
    switch (row.lockState) {
    case DmpSubmitGraph::Unlocked: e->Set(MsgSubmitGraph::Locking) << row.work.WOdfile; break;
    case DmpSubmitGraph::LockedHere: e->Set(MsgSubmitGraph::AlreadyLocked) << row.work.WOdfile; break;
    default: e->Set(MsgSubmitGraph::LockedByOther) << row.work.WOdfile << row.lock.LOuser << row.lock.LOclient;
    }
}

// Adds each opened file to a tree of changes, lays that over the tree of the parent commit, and
// makes the commit row from the resulting root. It needs rows as they finally are, since later
// blob changes do not reach the trees.
void DmSubmitGraphData::BuildCommit(Error *e) {
    changeTree = std::make_unique<GraphTreeNode>();
    for (const DmpSubmitGraph &r : rows) {
        changeTree->AddPath(cache, r.work, repoName, e);
        if (e->Test()) return;
    }
    // The commit the new one follows: the branch head; when the branch
    // went after the sync, the workspace's commit, so that its files stay.
    GraphCommit *parent = nullptr;
    GraphTreeNode *base = nullptr;
    if (branchFound || haveFound) {
        GraphSha id;
        // The branch head wins when both exist; CheckRefs has then already shown the two ids to be
        // equal.
        id.Set(branchFound ? branchRef.RFref : haveRef.RFref);
        parent = cache->GetCommit(GraphId(id), e);
        GraphSha tree;
        // With no parent, base stays null and the new tree is built from the change alone.
        if (parent && !e->Test() && parent->TreeId(tree, e)) base = cache->GetTree(GraphId(tree), e);
        if (e->Test()) return;
    }
    objects = std::make_unique<DbArray>(*GetSchemas().object);
    objectCursor = 0;
    root = cache->CommitTree(base, changeTree, *objects, e);
    if (e->Test()) return;

    GraphIdentity who;
    who.name.Set(userRow.USfullname.IsEmpty() ? userRow.USuser : userRow.USfullname);
    who.email.Set(userRow.USemail);
    std::vector<GraphSha> parents;
    // The commit has one parent or none, never more.
    if (parent) parents.push_back(parent->Id());
    commit = DmrObject();
    GraphCommit::MakeRow(who.name, who.email, descRow.DEdesc, root->Id(), parents, commit, &commitTime);
    // Put after CommitTree has added the trees, which keeps the commit last in the array for
    // NextObject.
    objects->Put(&commit, e);
}

// Does nothing until BuildCommit has run. To be of use it has to come before StoreObjects, as it
// only sets an error and undoes nothing.
void DmSubmitGraphData::CheckCommit(GitObjectStore &store, Error *e) {
    if (!objects) return;
    // The workspace's names and link targets reach the repository here
    // without receive-pack: the same checks, so no workspace that syncs
    // the branch is written outside its root.
    HashMap pending;
    for (int i = 0; i < objects->Count(); i++) {
        DmrObject *o = (DmrObject *)objects->Get(i);
        // The map holds pointers into objects, so the array must not be changed while the check
        // runs.
        pending.Insert(o->OBsha, o);
    }
    ChainedGraphCache chained(args.GetDm(), pending, e);
    if (e->Test()) return;
    GraphTreeCheck check(&chained, &store);
    GraphSha id;
    id.Set(commit.OBsha);
    check.CheckCommit(id, e);
}

// The cursor is shared with StoreObjects and goes back to 0 only in BuildCommit. After a caller
// has taken 2 of 5 objects, StoreObjects handles the remaining 3.
const DmrObject *DmSubmitGraphData::NextObject() {
    if (!objects || objectCursor >= objects->Count()) return nullptr;
    return (const DmrObject *)objects->Get(objectCursor++);
}

void DmSubmitGraphData::CommitId(GraphSha &out) const { out.Set(commit.OBsha); }

void DmSubmitGraphData::StoreObjects(int indexId, Error *e) {
    Dm *dm = args.GetDm();
    DbLockSet ls(dm->Env(), args.Caller());
    DbTable *store = ls.GetDb(TBL_OBJECT, DbLockSet::WRITE);
    // The index table is locked together with the object table, so AddToGraphIndex finds it
    // already held by this set.
    if (indexId) ls.GetDb(TBL_GRAPHINDEX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    while (const DmrObject *o = e->Test() ? nullptr : NextObject()) {
        DmrObject stored;
        memcpy(stored.OBsha, o->OBsha, sizeof stored.OBsha);
        // Looks up through a separate row so that the built object is not overwritten. An id
        // already present names the same content, so it is skipped; an error also comes here and
        // ends the loop at its next test.
        if (store->Get(&stored, e) || e->Test()) continue;
        store->Put(o, e);
    }
    if (!e->Test() && indexId) AddToGraphIndex(indexId, e);
}

void DmSubmitGraphData::AddToGraphIndex(int repoId, Error *e) {
    Dm *dm = args.GetDm();
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_GRAPHINDEX, DbLockSet::WRITE);
    // Counted, not taken again: the caller's set holds the table.
    if (!ls.Lock(e)) return;
    static const unsigned char zero[20] = {};
    // The name below the repository, with its leading "/".
    const int skip = repoName.Length() - 4;
    for (const DmpSubmitGraph &r : rows) {
        // An all-zero id means the row has no blob to index, as after UpdateOrUnsetBlobSha1 has
        // cleared it.
        if (!memcmp(r.work.WObsha, zero, sizeof zero)) {
            if (Debug(5))
                DebugPrintf("Skipping add to graphindex: %s %s\n", r.work.WOdfile.Text(), ShaHex(zero).Text());
            continue;
        }
        if (Debug(5)) DebugPrintf("Adding to graphindex: %s %s\n", r.work.WOdfile.Text(), ShaHex(r.work.WObsha).Text());
        DmrGraphIndex g;
        g.GIid = repoId;
        // Keeps the offset inside the depot path; when it does not fit, the full path is stored.
        if (skip > 0 && skip <= r.work.WOdfile.Length())
            g.GIname.Set(StrRef(r.work.WOdfile.Text() + skip, r.work.WOdfile.Length() - skip));
        else g.GIname.Set(r.work.WOdfile);
        g.GIdate = (int32_t)commitTime;
        memcpy(g.GIblobsha, r.work.WObsha, sizeof g.GIblobsha);
        // Commit id and time both come from BuildCommit, so that must have run first.
        memcpy(g.GIcommitsha, commit.OBsha, sizeof g.GIcommitsha);
        g.GIflags = 0;
        t->Put(&g, e);
        if (e->Test()) return;
    }
}

// Changes the first row with this depot file and ignores a file that has none. Called after
// BuildCommit, it affects only the index rows, because the trees are already made.
void DmSubmitGraphData::UpdateOrUnsetBlobSha1(const DmrWorkingG &w, Error *e) {
    (void)e;
    for (DmpSubmitGraph &r : rows) {
        if (r.work.WOdfile.Length() != w.WOdfile.Length() ||
            memcmp(r.work.WOdfile.Text(), w.WOdfile.Text(), (size_t)w.WOdfile.Length()))
            continue;
        if (Debug(5)) {
            DebugPrintf("UpdateOrUnsetBlobSha1: %s oldSha %s ", w.WOdfile.Text(), ShaHex(r.work.WObsha).Text());
            DebugPrintf("newSha: %s\n", ShaHex(w.WObsha).Text());
        }
        // A row with id A given B takes B; given B once more, it is cleared to zeros and
        // AddToGraphIndex passes over it.
        if (memcmp(r.work.WObsha, w.WObsha, sizeof w.WObsha)) memcpy(r.work.WObsha, w.WObsha, sizeof w.WObsha);
        else memset(r.work.WObsha, 0, sizeof r.work.WObsha);
        return;
    }
}
