/*
 * Turns commits into index rows that record which file got which blob, when and in which commit.
 * BuildRepoIndex walks the commits and has AddCommitFiles append the rows of each one to a shared
 * vector, which WriteRepoIndexRows sorts, stores and empties. AddCommitFiles gets its rows by
 * comparing the commit's tree with that of each parent. DropRepoIndexRows removes an index again
 * by its id.
 */
#include "dm/graph/dmrepoindex.h"

#include <algorithm>
#include <cstring>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/graphtreewalk.h"
#include "dm/graph/graphwalker.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

// One difference between a commit's tree and one parent's tree; a merge can hold the same path
// once per parent.
struct Changed {
    StrBuf path;   // after the repository's name, with its leading "/"
    DmAction action;
    GraphSha blob;
};

void Differences(GraphTreeNode *from, GraphTreeNode *to, const StrPtr &repo, const GraphSha &commit,
                 std::vector<Changed> &out, Error *e) {
    DbArray rows(GraphRevLayout());
    TreeDiff(from, to, repo, StrRef(""), rows, nullptr, &commit, e);
    // Paths in the diff begin with the repository's name without ".git". For "//r/a.git" the cut
    // is 5, and "//r/a/src/x" becomes "/src/x".
    const int cut = StripGitSuffix(repo).Length();
    for (int i = 0; i < rows.Count() && !e->Test(); ++i) {
        const auto &r = *(const DmpGraphRev *)rows.Get(i);
        Changed c;
        c.path.Set(r.REdfile.Text() + cut);
        c.action = r.REaction;
        // A deleted file takes its hash from REpbsha instead of REbsha.
        c.blob.Set(r.REaction == ActDelete ? r.REpbsha : r.REbsha);
        out.push_back(std::move(c));
    }
}

// Orders by id, then name, then date with the newest first, then blob hash: of two rows for one
// file, date 200 comes before date 100. Equal rows compare false both ways, as std::sort requires.
bool IndexOrder(const DmrGraphIndex &a, const DmrGraphIndex &b) {
    if (a.GIid != b.GIid) return a.GIid < b.GIid;
    if (int c = StrPtr::SCompare(a.GIname, b.GIname)) return c < 0;
    if (a.GIdate != b.GIdate) return a.GIdate > b.GIdate;
    return memcmp(a.GIblobsha, b.GIblobsha, sizeof a.GIblobsha) < 0;
}

}   // namespace

// Sorting happens before the lock is taken, which keeps the locked time short. On failure the
// result is 0 and rows is not emptied, though some rows may already be stored; an empty vector
// also gives 0, so check e.
int WriteRepoIndexRows(Dm *dm, std::vector<DmrGraphIndex> &rows, Error *e) {
    std::sort(rows.begin(), rows.end(), IndexOrder);
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_GRAPHINDEX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return 0;
    for (const DmrGraphIndex &r : rows) {
        t->Put(&r, e);
        if (e->Test()) return 0;
    }
    const int n = (int)rows.size();
    rows.clear();
    return n;
}

void AddCommitFiles(Dm *, GraphCache *cache, GraphCommit *commit, const StrPtr &repo, int id,
                    std::vector<DmrGraphIndex> &rows, Error *e) {
    const std::vector<GraphSha> *parents = commit->Parents(e);
    GraphTreeNode *tree = e->Test() ? nullptr : GetCommitTree(cache, commit, e);
    if (!parents || !tree || e->Test()) return;
    const bool debug = Tunables::Get(DT_GRAPH) > 4;
    if (debug) DebugPrintf(DT_GRAPH, "addCommitFiles: %s parents=%d\n", commit->IdHex().Text(), (int)parents->size());
    std::vector<Changed> changed;
    // Without parents the tree is compared with nothing, so each of its files shows up as a
    // difference.
    if (parents->empty()) Differences(nullptr, tree, repo, commit->Id(), changed, e);
    for (const GraphSha &p : *parents) {
        GraphCommit *parent = cache->GetCommit(p, e);
        GraphTreeNode *from = parent ? GetCommitTree(cache, parent, e) : nullptr;
        if (e->Test()) return;
        Differences(from, tree, repo, commit->Id(), changed, e);
    }
    if (e->Test()) return;
    // The number of times a path must occur to count: once for a root commit or a single parent,
    // once per parent for a merge.
    const size_t n = parents->size() > 1 ? parents->size() : 1;
    // Brings the differences from separate parents together by path. The sort is stable, so rows
    // of one path stay in the order of the parents.
    if (n > 1)
        std::stable_sort(changed.begin(), changed.end(),
                         [](const Changed &a, const Changed &b) { return StrPtr::SCompare(a.path, b.path) < 0; });
    const int32_t when = commit->CommitterTime(e);
    // With two parents and sorted paths /a, /a, /b, the first pass finds /a twice and adds a row,
    // then moves to i = 2. There 2 + 2 exceeds 3 and the loop ends: /b differs from one parent
    // only and gets no row.
    for (size_t i = 0; i + n <= changed.size() && !e->Test();) {
        // A merge's file counts when it differs from every parent: its
        // name in n rows in a row.
        size_t same = 1;
        while (same < n && i + same < changed.size() && changed[i + same].path == changed[i].path) ++same;
        const Changed &c = changed[i];
        if (same < n) {
            if (debug) DebugPrintf(DT_GRAPH, "skip=%s\n", c.path.Text());
        } else if (c.action == ActDelete) {
            if (debug) DebugPrintf(DT_GRAPH, "deleted=%s\n", c.path.Text());
        } else {
            DmrGraphIndex r;
            r.GIid = id;
            r.GIname.Set(c.path);
            r.GIdate = when;
            memcpy(r.GIblobsha, c.blob.bytes, GraphSha::Size);
            memcpy(r.GIcommitsha, commit->Id().bytes, GraphSha::Size);
            rows.push_back(std::move(r));
        }
        // On to the next name.
        size_t next = i + 1;
        while (next < changed.size() && changed[next].path == c.path) ++next;
        i = next;
    }
}

RepoIndexCounts BuildRepoIndex(Dm *dm, DmCaller *caller, DmCommitish &from, const StrPtr &repo, int id, int batch,
                               Error *e) {
    RepoIndexCounts counts;
    GraphCache *cache = dm->GetGraphCache(e);
    if (!cache) return counts;
    GraphWalker walk(dm, caller, &from, 0, e);
    std::vector<DmrGraphIndex> rows;
    int inBatch = 0;
    while (GraphCommit *commit = e->Test() ? nullptr : walk.Next(e)) {
        AddCommitFiles(dm, cache, commit, repo, id, rows, e);
        ++counts.commits;
        // The batch size counts commits, not rows. With a batch of 100, 250 commits are written
        // after 100 and 200, and the last 50 by the call after the loop. A batch of 1 or less
        // writes after every commit.
        if (++inBatch >= batch && !e->Test()) {
            counts.files += WriteRepoIndexRows(dm, rows, e);
            inBatch = 0;
        }
    }
    // After an error the rows still waiting are not written, while the counts keep what was done
    // so far.
    if (!e->Test()) counts.files += WriteRepoIndexRows(dm, rows, e);
    return counts;
}

void DropRepoIndexRows(Dm *dm, int id, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_GRAPHINDEX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    std::vector<DmrGraphIndex> doomed;
    {
        DbCursor c(t);
        DmrGraphIndex pos;
        t->Key()->SetLowest(&pos);
        pos.GIid = id;
        c.Position(&pos);
        DmrGraphIndex r;
        // The id leads the order, so the first row with another id ends the range. The enclosing
        // block closes the cursor before the deletes begin.
        while (c.Next(&r, e) && r.GIid == id) {
            doomed.push_back(r);
            r = DmrGraphIndex();
        }
    }
    for (const DmrGraphIndex &r : doomed)
        if (!e->Test()) t->Delete(&r, e);
}
