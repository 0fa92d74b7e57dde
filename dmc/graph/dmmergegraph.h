// The data side of a graph merge: the target branch and the commit it
// stands at (the destination), the other branches merged into it (the
// sources) with their merge bases, the fast-forward decision, the files
// each side changed since its base, the rows handed to the file merge,
// and the merge commit with its new trees. The command drives it and
// stores what it builds.
//
// In client mode the target is the branch the workspace is on, which must
// be synced to that branch's head and have no opened files; in named mode
// the target is a branch of a named repository, whatever the workspace.
#pragma once

#include <memory>
#include <vector>

#include "dm/graph/graphtreewalk.h"
#include "lbr/gitgraph.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/msggroups.h"
#include "support/strbuf.h"

class DbArray;
class DmCommitish;
class DmFileArgs;
class DmSubmitGraphData;
class GraphCache;
class GraphPermCheck;
class GraphTreeNode;
class GraphWalker;

struct MsgMergeGraph {
    // clang-format off
    static constexpr ErrorId OpenedFiles = {ErrorOf(MsgGroup::GraphData, 720, E_FAILED, EV_USAGE, 0), "Merge not allowed: workspace has opened files."};
    static constexpr ErrorId BranchNotFound = {ErrorOf(MsgGroup::GraphData, 721, E_FAILED, EV_USAGE, 1), "Branch %branchName% not found."};
    static constexpr ErrorId NoBaseHere = {ErrorOf(MsgGroup::GraphData, 722, E_FAILED, EV_NONE, 0), "No base found for source! What are we doing here?"};
    static constexpr ErrorId NotFastForward = {ErrorOf(MsgGroup::GraphData, 723, E_WARN, EV_USAGE, 3), "Reference %branchName% may not be set to %newSha% because that is not a fast-forward update from %currentSha%."};
    static constexpr ErrorId WouldSucceed = {ErrorOf(MsgGroup::GraphData, 724, E_INFO, EV_NONE, 2), "%action% of branch %branchName% would succeed."};
    static constexpr ErrorId FastForwarded = {ErrorOf(MsgGroup::GraphData, 725, E_INFO, EV_NONE, 2), "Fast-forward merge of branch %branchName% to commit %sha%."};
    static constexpr ErrorId NoBase = {ErrorOf(MsgGroup::GraphData, 726, E_FAILED, EV_NONE, 0), "No base found for source!"};
    static constexpr ErrorId Completed = {ErrorOf(MsgGroup::GraphData, 727, E_INFO, EV_NONE, 1), "Merge completed as %sha%."};
    // clang-format on
};

// A file both sides changed since the base, as the resolve of a graph
// workspace would hold it: the pending resolve (base and source blobs),
// the opened row (the destination's blob and type) and the state the
// file merge gives it.
struct DmpMergeResolveGraph {
    enum { NotMerged = 0, Merged = 1, Conflict = 2 };
    DmrResolveG resolve;
    DmrWorkingG work;
    int status = NotMerged;
    // Changed by more than one source: a conflict, never merged
    // automatically.
    bool manySources = false;
};

class DmMergeGraphData {
public:
    // The command has set the bundle's argument to the whole client.
    DmMergeGraphData(DmFileArgs &args, const StrPtr &repo, GraphPermCheck &perm, bool clientMode, const StrPtr &target,
                     Error *e);
    ~DmMergeGraphData();
    DmMergeGraphData(const DmMergeGraphData &) = delete;
    DmMergeGraphData &operator=(const DmMergeGraphData &) = delete;

    void AddSources(int count, const StrPtr *sources, Error *e);
    bool NothingToMerge() const;
    bool CanFastForward(bool refuse, Error *e);
    void FastForward(Error *e);
    void MakeNoFfCommit(Error *e);
    void FastForwardMessage(bool preview, Error *e);
    GraphTreeNode *GetTree(const GraphSha &commit, Error *e);

    void FilesTouched(Error *e);
    // The number of files changed on both sides, over all sources.
    int SplitTouched(Error *e);
    // The caller resets the cursor before each pass.
    void ResetResolves() { resolveSource = resolveRow = 0; }
    DmpMergeResolveGraph *NextResolve();
    void AddResult(const DmrWorkingG &row, Error *e);
    // Without a user record nothing is built (HasCommit stays false).
    void MakeCommit(const StrPtr *description, bool squash, DmSubmitGraphData *submit, Error *e);
    bool HasCommit() const { return haveCommit; }
    // The new objects, trees first, the commit last.
    const DmrObject *NextObject();
    void ResetObjects() { objectCursor = 0; }
    void AddToGraphIndex(int repoId, Error *e);
    // The target moves to the new commit, when it still stands at the
    // destination.
    void UpdateTarget(Error *e);
    void ResultMessage(bool preview, Error *e);

    bool ClientMode() const { return clientMode; }
    void ClearClientMode() { clientMode = false; }
    const StrBuf &Repo() const { return repoName; }
    const StrBuf &Target() const { return targetName; }
    const GraphSha &Destination() const { return destination; }
    const DmrObject &NewCommit() const { return commit; }
    int64_t NewCommitTime() const { return commitTime; }
    int SourceCount() const { return (int)sources.size(); }
    // The workspace's resolved files the last commit took.
    const std::vector<DmrWorkingG> &Resolved() const { return resolved; }

private:
    struct Source;
    void Sync(Error *e);
    void Named(Error *e);
    void BuildCommitRow(const StrPtr &text, const GraphSha &tree, const std::vector<GraphSha> &parents, Error *e);
    void MarkManySources(Error *e);
    void MoveTarget(const GraphSha &to, Error *e);

    DmFileArgs &args;
    StrBuf repoName;
    GraphPermCheck &perm;
    StrBuf targetName;
    DmrReference targetRef, haveRef;
    bool clientMode;
    GraphCache *cache = nullptr;
    GraphSha destination;
    std::unique_ptr<DmCommitish> destinationCommitish;
    std::unique_ptr<GraphWalker> walker;
    std::vector<std::unique_ptr<Source>> sources;
    std::unique_ptr<DbArray> bases;
    size_t resolveSource = 0, resolveRow = 0;
    std::vector<DmrWorkingG> results;
    std::vector<DmrWorkingG> resolved;   // the workspace's resolved files
    std::vector<DmrWorkingG> changes;
    std::unique_ptr<GraphTreeNode> changeTree;
    std::unique_ptr<DbArray> objects;
    int objectCursor = 0;
    DmrObject commit;
    int64_t commitTime = 0;
    bool haveCommit = false;
};
