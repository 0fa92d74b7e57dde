// The data side of a graph submit for one repository of a change: the
// checks that the workspace may commit there (synced to the head of its
// branch, allowed to write it), and one row per opened file of the change
// with the file of the workspace's commit, its lock and what the submit
// must do with it. The command walks the rows to lock the files, fetch
// their content and release them.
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
class DmFileArgs;
class GraphCache;
class GraphTreeNode;
class GraphPermCheck;
class GitObjectStore;

struct MsgSubmitGraph {
    // clang-format off
    static constexpr ErrorId Locking = {ErrorOf(MsgGroup::GraphData, 640, E_INFO, EV_NONE, 1), "%depotFile% - locking"};
    static constexpr ErrorId AlreadyLocked = {ErrorOf(MsgGroup::GraphData, 641, E_INFO, EV_NONE, 1), "%depotFile% - already locked"};
    static constexpr ErrorId LockedByOther = {ErrorOf(MsgGroup::GraphData, 642, E_INFO, EV_NONE, 3), "%depotFile% - already locked by %user%@%client%"};
    static constexpr ErrorId NoWriteRef = {ErrorOf(MsgGroup::GraphData, 643, E_FAILED, EV_USAGE, 3), "User %user% does not have %permission% privilege for reference %ref%."};
    static constexpr ErrorId NotSynced = {ErrorOf(MsgGroup::GraphData, 644, E_FAILED, EV_USAGE, 1), "Submit failed: Your client includes %repo%, but you are not currently synced to that repo. You must sync to the head before submitting."};
    static constexpr ErrorId HeadMoved = {ErrorOf(MsgGroup::GraphData, 645, E_FAILED, EV_USAGE, 5), "%command% failed: In %repo%, the head of %branch% is currently %headRef%, but your client is currently at %haveRef%. Sync to the head and try again."};
    static constexpr ErrorId NoWritePath = {ErrorOf(MsgGroup::GraphData, 646, E_FAILED, EV_FAULT, 2), "%file% - no write permission on %ref% reference."};
    static constexpr ErrorId LfsDisabled = {ErrorOf(MsgGroup::GraphData, 647, E_FAILED, EV_FAULT, 1), "Import of LFS objects is disabled for '%repo%'."};
    // clang-format on
};

// One opened file of the change, with the file of the workspace's commit
// (REaction delete and no blob when the commit has none) and its lock.
struct DmpSubmitGraph {
    enum { Unlocked = 0, LockedHere = 1, LockedElsewhere = 2 };
    DmrWorkingG work;
    DmpGraphRev rev;
    DmrLocks lock;
    int send = 0;   // the client sends the content
    int lockState = Unlocked;
    int blobChanged = 0;   // an edited or integrated file's blob differs
};

// The rows of repos in which the caller's workspace has files opened in the
// change by the acting user, in repository name order; their count.
int GraphReposOfChange(DmFileArgs &args, const DbArray &repos, std::vector<DmrRepo> &out, int change, Error *e);

class DmSubmitGraphData {
public:
    // slot: the repository's place in the caller's list of repositories
    // of the change; lfs: Git LFS content may be imported. Without opened
    // files of the change in the repository it stops quietly, no rows.
    DmSubmitGraphData(DmFileArgs &args, int slot, const StrPtr &repo, bool lfs, GraphPermCheck &perm, int change,
                      bool reopen, Error *e);
    ~DmSubmitGraphData();
    DmSubmitGraphData(const DmSubmitGraphData &) = delete;
    DmSubmitGraphData &operator=(const DmSubmitGraphData &) = delete;

    bool Changed() const { return changed; }
    int OpenedCount() const { return (int)opened.size(); }
    int RowCount() const { return (int)rows.size(); }
    // The caller sets the cursor to 0 before each pass.
    void SetCursor(int at) { cursor = (size_t)at; }
    DmpSubmitGraph *NextRow() { return cursor < rows.size() ? &rows[cursor++] : nullptr; }
    static void ReportLock(const DmpSubmitGraph &row, Error *e);
    const DmrChange &ChangeRow() const { return changeRow; }
    const DmrDesc &DescRow() const { return descRow; }
    const DmrUser &UserRow() const { return userRow; }
    const DmrRepo &RepoRow() const { return repoRow; }
    void Branch(StrBuf &out) const { out.Set(branch); }
    bool BranchFound() const { return branchFound; }
    bool HaveFound() const { return haveFound; }
    const DmrReference &BranchRef() const { return branchRef; }
    const DmrReference &HaveRef() const { return haveRef; }
    // The new trees and the commit of the submit rows, on the branch head
    // (or, when the branch went after the workspace synced, on the
    // workspace's commit); none for a new branch.
    void BuildCommit(Error *e);
    // The built commit's whole tree as a push's would be judged (entry
    // names, links that point outward; GraphTreeCheck), its new trees
    // read from the built objects, the link blobs from store; before
    // anything of it is stored.
    void CheckCommit(GitObjectStore &store, Error *e);
    // The new objects, trees first, the commit last; the caller stores
    // those db.object does not hold yet.
    const DmrObject *NextObject();
    // One db.graphindex row per row with a blob; the caller holds the
    // table's write lock.
    void AddToGraphIndex(int repoId, Error *e);
    // The new objects db.object does not hold yet, and with a repository
    // index id their db.graphindex rows, under one lock.
    void StoreObjects(int indexId, Error *e);
    void CommitId(GraphSha &out) const;
    int64_t CommitTime() const { return commitTime; }
    // The row of the same depot file takes the given blob id, or loses
    // its own when the two are the same.
    void UpdateOrUnsetBlobSha1(const DmrWorkingG &row, Error *e);

    bool Reopen() const { return reopen; }
    void SetReopen(bool r) { reopen = r; }

private:
    void LoadOpened(Error *e);
    void CheckRefs(Error *e);
    void LoadRows(Error *e);

    DmFileArgs &args;
    GraphCache *cache = nullptr;
    StrBuf repoName;
    int slot;
    int change;
    bool lfs;
    GraphPermCheck &perm;
    bool reopen;
    DmrChange changeRow;
    DmrDesc descRow;
    DmrUser userRow;
    DmrRepo repoRow;
    StrBuf branch;
    DmrReference haveRef, branchRef;
    bool haveFound = false, branchFound = false;
    std::vector<DmrWorkingG> opened;
    std::vector<DmpSubmitGraph> rows;
    size_t cursor = 0;
    bool changed = false;
    std::unique_ptr<GraphTreeNode> changeTree;
    GraphTreeNode *root = nullptr;   // held by the cache
    std::unique_ptr<DbArray> objects;
    int objectCursor = 0;
    DmrObject commit;
    int64_t commitTime = 0;
};
