// RhResubmit: one resubmit command. It replays the caller's unsubmitted
// changes (shelves a fetch or an unsubmit left, tangents of the
// workspace) onto the current head one at a time, oldest first: brings a
// change back into the workspace, locks and resolves it, and submits it
// as a new change. In the interactive mode the state outlives the
// handler: a handle under "dm-Resubmit" finds it again for each answer.
#pragma once

#include <memory>
#include <vector>

#include "dm/ident/dmright.h"
#include "dmc/submit/dmresubmit.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/handlers.h"
#include "support/strbuf.h"

class DmFileArgs;
class Rh;

class RhResubmit {
public:
    explicit RhResubmit(Rh *handler) : rh(handler) {}
    ~RhResubmit();
    RhResubmit(const RhResubmit &) = delete;
    RhResubmit &operator=(const RhResubmit &) = delete;

    // The command's own steps.
    void Build(DmRight access, Error *e);
    // Releases the command (unless it failed) and frees the state.
    static void Quit(RhResubmit *r, Error *e);
    // The command ended with a failure: the state goes without a release.
    static void Drop(Rh *rh);
    void InstallHandle(Error *e);
    static RhResubmit *FromHandle(Rh *rh, Error *e);
    void StartPrompting(Error *e);
    void Prompt(const DmpResubmitChange *row, Error *e);
    int DoAction(const StrPtr &response, Error *e);
    void ListChanges(Error *e);
    void ShowHelp();
    void ViewChange(bool shortForm, Error *e);
    void EditDescription(Error *e);
    void SwitchStream(const DmpResubmitChange &row, Error *e);
    void RunEdit(Error *e);
    void RunMerge(Error *e);
    void UnsubmitFirst(int argc, StrPtr *argv, const StrPtr *remote, const std::vector<int> &changes, Error *e);

    // The engine steps.
    enum { STOP = 1, STAY = 2, NEXT = 3 };
    void ResolveChange(int change, int target, char letter, Error *e);
    void LockFiles(int change, Error *e);
    void ProcessTangent(DmpResubmitChange &row, char letter, Error *e);
    void Unshelve(DmpResubmitChange &row, int target, char letter, Error *e);
    int Submit(DmpResubmitChange &row, Error *e);
    void DropTangent(const DmpResubmitChange &row, Error *e);
    void DeleteShelf(const DmpResubmitChange &row, int how, Error *e);
    void DeleteCurrent(Error *e);
    void ReopenInto(const DmpResubmitChange &row, Error *e);
    void Restart(Error *e);
    std::vector<DmrResolve> PendingResolves(Error *e);
    bool AllResolved(Error *e);
    void ApplySquashed(int options, char letter, Error *e);
    int MergeAndSubmit(DmpResubmitChange &row, Error *e);
    int ResolveAndSubmit(DmpResubmitChange &row, Error *e);
    void ResolveStatus(Error *e);
    void CheckNoOpenFiles(Error *e);
    void Resume(Error *e);

    const DmpResubmitChange *Current() {
        Error e;
        return list->Current(&e);
    }
    const DmpResubmitChange *Next() {
        Error e;
        return list->Next(&e);
    }
    const DmpResubmitChange *CurrentReloaded(Error *e) { return list->CurrentFresh(e); }

    int verbose = 0;

private:
    // The rows of db.working of this workspace, in client-file order.
    std::vector<DmrWorking> OpenedFiles(Error *e);
    bool TangentMatches(const std::vector<DmrResolve> &resolves, const DmpResubmitChange &row, Error *e);
    void SyncQuietly(Error *e);
    void PendingMessages(Error *e);
    // The current row, which the engine may change (a tangent's pending
    // change).
    DmpResubmitChange *CurrentRow(Error *e);
    bool Stopped(const Error *e);

    Rh *rh;
    std::unique_ptr<DmFileArgs> args;
    std::unique_ptr<DmResubmitData> list;
};

// The handle that keeps the state between the client's answers. It does
// not free the state (Quit does), unless the command ended without Quit.
class ResubmitHandle : public LastChance {
public:
    explicit ResubmitHandle(RhResubmit *r) : state(r) {}
    ~ResubmitHandle() override;
    RhResubmit *state;
};
