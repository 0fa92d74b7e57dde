// merge in a graph-type workspace, or of a named branch of a named
// repository ("--repo", "--target"): fast-forward when the target is
// behind the source, otherwise a three-way merge of every file both sides
// changed, a merge (or squashed) commit, and the target branch moved.
// In the workspace's own mode a conflicting file is opened for resolve in
// the workspace; with a named target any conflict fails the merge.
#pragma once

#include <memory>
#include <vector>

#include "lbr/gitgraph.h"
#include "support/error.h"
#include "support/handlers.h"
#include "support/msggroups.h"
#include "support/strbuf.h"

class DmFileArgs;
class DmMergeGraphData;
class GraphPermCheck;
class GraphSubmitter;
class Rh;

struct MsgUserGraphMerge {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Graph, 760, E_FAILED, EV_USAGE, 0), "Usage: %'merge [ --ff-only ] [ --no-ff | --squash ] other-branch'%"};
    static constexpr ErrorId UsageNamed = {ErrorOf(MsgGroup::Graph, 761, E_FAILED, EV_USAGE, 0), "Usage: %'merge [ --ff-only ] [ --no-ff | --squash ] --repo repo --target target-branch other-branch'%"};
    static constexpr ErrorId OneRepo = {ErrorOf(MsgGroup::Graph, 762, E_FAILED, EV_USAGE, 1), "Client %client% must specify precisely one repo in its View."};
    static constexpr ErrorId NothingToMerge = {ErrorOf(MsgGroup::Graph, 763, E_INFO, EV_NONE, 0), "Nothing to merge"};
    static constexpr ErrorId Conflict = {ErrorOf(MsgGroup::Graph, 764, E_FAILED, EV_NONE, 1), "Merge failed, conflict detected[ for '%depotFile%']."};
    static constexpr ErrorId NonText = {ErrorOf(MsgGroup::Graph, 765, E_FAILED, EV_NONE, 1), "Merge failed, non-textual file '%depotFile%'"};
    static constexpr ErrorId Skipped = {ErrorOf(MsgGroup::Graph, 766, E_FAILED, EV_NONE, 0), "Merge failed, some file(s) were skipped in interactive resolve."};
    // clang-format on
};

void usergraphmerge(Rh *rh, Error *e);
// The change form of a merge's resolved files: the merge goes on with
// that change's files (the merge commit, not a plain submit).
void dmMergeGraphChange(Rh *rh, Error *e);

// Installed under HandleName while the change form of the resolved files
// is with the client.
class GraphMerge : public LastChance {
public:
    static constexpr const char *HandleName = "GraphMerge";

    // Conflict policies of the file merge: fail at the first conflict,
    // note the first and go on, or skip conflicting files.
    enum Policy { FailAtConflict = 2, NoteConflict = 3, SkipConflict = 4 };
    enum Action { DryRun = 0, Write = 1 };

    GraphMerge(Rh *rh, int argc, const StrPtr *argv, const StrPtr *repo, const StrPtr *target, Error *e);
    ~GraphMerge() override;
    GraphMerge(const GraphMerge &) = delete;
    GraphMerge &operator=(const GraphMerge &) = delete;

    // The driver; Waiting() afterwards when the change form went out.
    void Run(Error *e);
    void AutoResolve(int action, int policy, Error *e);
    bool Waiting() const { return waiting; }
    // The saved change of the resolved files: their content from the
    // workspace, then the merge commit.
    void Resume(int change, Error *e);
    // After a failed resume: nothing stays opened, the change goes.
    void Abandon();

    bool preview = false, noFf = false, ffOnly = false, squash = false;
    bool hasDescription = false;
    StrBuf description;

private:
    void ResolveInteractively(Error *e);
    void SubmitResolved(Error *e);
    void Finish(bool merge, Error *e);
    void FinishSubmit(Error *e);
    void UndoResolves(Error *e);
    void Preview(Error *e);
    void Commit(Error *e);
    void CommitNoFastForward(Error *e);
    // The new commit's whole tree as receive-pack would judge it.
    void CheckTrees(Error *e);
    void StoreObjects(Error *e);
    void JournalObjects(Error *e);
    void Note(const StrPtr &depot, const StrPtr &repo, const GraphSha &id, Error *e);

    Rh *rh;
    bool clientMode;
    StrBuf repoName;
    int repoId = 0;
    std::unique_ptr<DmFileArgs> args;
    std::unique_ptr<GraphPermCheck> perm;
    std::unique_ptr<DmMergeGraphData> engine;
    bool noBase = false;
    int writePolicy = FailAtConflict;
    bool waiting = false;
    std::unique_ptr<GraphSubmitter> submitter;
    // The merged blobs written to the repository's object store.
    std::vector<GraphSha> blobs;
};
