// submit from a graph workspace: one new commit per repository of the
// change. GraphSubmitter walks the repositories one after the other; for
// each it loads the change's files there, locks them, has the client send
// them ("dm-SubmitFileGraph") and asks for a confirmation
// ("dm-CommitSubmitGraph"), in whose callback the commit is written and
// the branch moves. The pending change goes after the last repository.
#pragma once

#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/handlers.h"
#include "support/msggroups.h"
#include "support/strbuf.h"

class DmFileArgs;
class DmSubmitGraphData;
class GraphPermCheck;
class Rh;
class RhTrigger;

struct MsgUserGraphSubmit {
    // clang-format off
    static constexpr ErrorId NoRepos = {ErrorOf(MsgGroup::Graph, 682, E_FAILED, EV_USAGE, 0), "None of repos involved by this change are mapped by this client."};
    static constexpr ErrorId Mirrored = {ErrorOf(MsgGroup::Graph, 683, E_FAILED, EV_USAGE, 1), "Submit failed: repo '%repo%' is mirrored and cannot be updated."};
    static constexpr ErrorId HasFixes = {ErrorOf(MsgGroup::Graph, 684, E_FAILED, EV_USAGE, 1), "Change %change% has fixes attached, and therefore may not be submitted."};
    static constexpr ErrorId NoModified = {ErrorOf(MsgGroup::Graph, 685, E_FAILED, EV_USAGE, 0), "Submit failed: no modified repo files - submit empty commit requires '--allow-empty'."};
    static constexpr ErrorId Submitted = {ErrorOf(MsgGroup::Graph, 686, E_INFO, EV_NONE, 2), "%change% renamed %commitSha% and submitted."};
    static constexpr ErrorId EdgeRefused = {ErrorOf(MsgGroup::Graph, 687, E_FAILED, EV_NOTYET, 0), "Cannot submit using a graph client on edge replica."};
    // clang-format on
};

class GraphSubmitter : public LastChance {
public:
    static constexpr const char *HandleName = "GraphSubmit";
    static constexpr const char *TransferHandle = "graph-submit";

    // The file arguments cover the whole workspace; the current repository
    // is the first it maps.
    GraphSubmitter(Rh *rh, Error *e);
    ~GraphSubmitter() override;

    void SetChange(int c) { change = c; }
    int Change() const { return change; }
    bool leaveUnchanged = false, reopen = false, allowEmpty = false;

    // The walk over the repositories of the change; true when it is over
    // (all committed, or stopped by a failure).
    bool Run(Error *e);
    // Makes the current repository's permission check and submit data.
    void LoadRepo(Error *e);
    // Asks the client for every row that must be sent, and waits for them.
    void TransferFiles(Error *e);
    // Removes the rows' opened files with their resolves and locks.
    void ReleaseFiles(Error *e);
    // The current repository by name (one of the workspace's); false when
    // the workspace does not map it.
    bool SelectRepo(const StrPtr &name);
    DmSubmitGraphData *Data() const { return data.get(); }
    DmFileArgs *Args() const { return args.get(); }
    bool Failed() const { return failed; }
    // The walk ended the command.
    bool Released() const { return released; }

    // The confirmation of the current repository ("dm-CommitSubmitGraph").
    void Confirm(Error *e);
    // A row "dm-SubmitFileGraph" completed: written with the others once
    // the transfer is over, over the row as it was offered.
    void AddSubmitted(const DmrWorkingG &row) { submitted.push_back(row); }

private:
    void FlushSubmitted(Error *e);
    // Each row in turn under one lock set of the opened-file tables.
    template <class Act>
    void EachRow(Act act, Error *e);
    void PrepareRepo(Error *e);
    void CheckFixes(Error *e);
    void LockFiles(Error *e);
    void UnlockFiles(Error *e);
    void SetupTriggers(Error *e);
    void SetTriggerVars();
    bool RunTriggers(int first, int second, bool stopOnFailure, Error *e);
    void RunPreTriggers(Error *e);
    void RunPostTriggers();
    void JournalBlobs(Error *e);
    void CommitRepo(Error *e);
    void StoreObjects(Error *e);
    void MoveBranch(Error *e);
    void SettleFiles(Error *e);
    void Report(Error *e);
    bool NextRepo(Error *e);
    void SetCurrent(int at);

    Rh *rh;
    std::unique_ptr<DmFileArgs> args;
    std::unique_ptr<DbArray> repos;
    int index = 0;
    StrBuf repoName;
    int indexId = 0;
    StrBuf pusher;
    int change = 0;
    std::unique_ptr<DmSubmitGraphData> data;
    std::unique_ptr<GraphPermCheck> perm;
    std::unique_ptr<RhTrigger> triggers;
    StrBuf depotName;
    StrBuf reference;
    StrBuf newValue;
    bool changed = false;
    bool tagged = false;
    bool failed = false;
    bool released = false;
    std::vector<DmrWorkingG> submitted;
};

void usergraphsubmit(Rh *rh, Error *e);
