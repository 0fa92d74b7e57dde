// Shelver: one shelve of a pending change. It checks who may touch the
// change and its shelf, plans in two passes (validation under read locks,
// then, after the content moved, the final pass under write locks that
// writes the shelf), runs the shelve triggers and moves file contents
// into the shelf's archives. The same object deletes shelved files (-d)
// and promotes an existing shelf (-p).
#pragma once

#include <memory>
#include <vector>

#include "dm/ident/dmright.h"
#include "dmc/submit/dmshelve.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbLockSet;
class DmFileArgs;
class DmParallelSendData;
class LbrStatus;
class Rh;
class StrBufDict;
class StrPtr;

// The shelve triggers of type (14 shelve-submit, 15 shelve-commit, 16
// shelve-delete) over the depot files, for change. A refusing trigger's
// text goes to the client and, but for shelve-commit, the validation
// failure is left in e; false when a trigger refused.
enum { ShelveSubmitTrigger = 14, ShelveCommitTrigger = 15, ShelveDeleteTrigger = 16 };
bool RhRunShelveTriggers(Rh *rh, int type, const std::vector<StrBuf> &files, int change, Error *e);

// Promotion from an edge server: the shelf locked on the commit server
// (false when refused; the connection holding the lock stays open), the
// change copied there as it is here, and "rmt-PropagateShelf" with vars,
// whose refusal clears the promoted bit here and there again.
bool RhLockShelfOnCommit(Rh *rh, int change, Error *e);
void RhShelfChangeToCommit(Rh *rh, int change, Error *e);
bool RhPropagateShelf(Rh *rh, int change, const StrBufDict &extra, Error *e);
// The same for a shelf of another client (its name goes as the client).
bool RhPropagateClientShelf(Rh *rh, const StrPtr &client, int change, const StrBufDict &extra, Error *e);

class Shelver {
public:
    Shelver(Rh *rh, DmRight permission, int argCount, StrPtr *argList, Error *e);
    ~Shelver();
    Shelver(const Shelver &) = delete;
    Shelver &operator=(const Shelver &) = delete;

    // The procedure; skipClientLocks when the caller holds the client.
    void Shelve(int skipClientLocks, Error *e);

    int change = 0;
    int tagged = 0;
    int openFiles = 0;
    int force = 0, del = 0, promote = 0, replace = 0, promoteOnly = 0;
    int doFiles = 1, doStream = 1;
    int edgeSubmit = 0, quiet = 0, runTriggers = 1, noReopen = 0, lazyCheck = 1;
    int leaveUnchanged = 0, keepRcsType = 0;
    int digestMode = 0;
    int parallelAllowed = 1;
    StrBuf parallelOptions;
    StrBuf handle;
    // The client to check the change against when it is not the
    // caller's (a switch shelf's change names the workspace and its
    // stream). Such a shelve is this server's own: it is neither refused
    // for a client elsewhere nor promoted.
    const StrPtr *clientOverride = nullptr;

    // "shelved" of the transfer exchange: empty for a shelve, "edgeSubmit"
    // for the first half of an edge submit. The server's value, bound into
    // the transfer token.
    const char *ShelvedValue() const { return edgeSubmit ? "edgeSubmit" : ""; }

private:
    enum {
        TrigShelveSubmit = ShelveSubmitTrigger,
        TrigShelveCommit = ShelveCommitTrigger,
        TrigShelveDelete = ShelveDeleteTrigger
    };

    // The procedure's steps; false where it ends.
    bool CheckChange(const DmrChange &ch, Error *e);
    bool LockEntities(int skipClientLocks, const StrPtr *otherClient, Error *e);
    void UnlockEntities(int skipClientLocks, const StrPtr *otherClient);
    bool LockChange(Error *e);
    void UnlockChange(Error *ue);
    void AnnounceShelving();
    bool ValidationPass(Error *e);
    bool ReadyToTransfer(Error *e);
    bool Transfer(Error *e);
    bool FinalPass(Error *e);
    bool SettleChange(Error *e);
    void ReportShelved();

    void Prepare(int validationPass, Error *e);
    bool RunTriggers(int type, Error *e);
    void ReportProblems(Error *e);
    void ReportBrokenMoves(Error *e);
    void ReportLockConflicts(Error *e);
    void MarkShelvedFiles(int set, Error *e);
    void UnmarkShelvedFiles();
    // The stream spec open with the change must not be behind its stream:
    // a warning ends the shelve before anything is written.
    bool StreamSpecCurrent(Error *e);
    int ShelveStreamSpec(Error *e);
    void ReportUnchanged(Error *e);
    void TransferFiles(Error *e);
    bool CopyFromSource(DmpShelve &row, Error *e);
    void CheckLazy(const DmpShelve &row, const StrPtr &local);
    int VerifyParallelTransfers(Error *e);
    // The content of a row the final pass is about to write is in its
    // archive (or, for an update that sent nothing, is the shelf's own).
    bool ContentArrived(const DmpShelve &row);
    void WriteShelf(Error *e);
    void RemoveReplacedArchives(Error *e);
    void LogReplacedArchive(const DmpShelve &row, Error *e);
    // A replicated archive revision the shelf now writes itself is no
    // longer waited for.
    void ClearTransferStatus(const DmrRev &rev, LbrStatus &status, Error *e);
    // Archives written apart for updates: dropped when the shelve fails.
    void DropStagedArchives();
    void ReleaseLocks();
    // The edge server's side of promotion: "rmt-LockShelf" before the
    // transfer, the change copied to the commit server, and
    // "rmt-PropagateShelf", undone when refused.
    bool LockShelfOnCommit(Error *e);
    void CopyChangeToCommit(Error *e);
    bool Promote(Error *e);
    const ErrorId &AbortMessage() const;
    // The tagged output's "change" and "openFiles".
    void SetTaggedChange();

    Rh *rh;
    DmRight permission;
    int argCount;
    StrPtr *argList;
    // This server is an edge (local opens) or a commit server.
    bool onEdge = false, onCommit = false;
    int hadShelf = 0;
    // The change is shelved, but its files are on another server: a
    // delete clears the mark without files to remove here.
    bool shelfElsewhere = false;
    int hasShelvedStream = 0;
    int nothingShelved = 0;
    bool pushToCommit = false, lockedOnCommit = false;
    // The commit server takes the promoted files from this server's
    // transmit connections.
    bool parallelToCommit = false;
    bool filesChanged = false;
    bool staged = false;
    std::unique_ptr<DmFileArgs> fileArgs;
    std::unique_ptr<DmShelveData> data;
    std::unique_ptr<DmParallelSendData> planner;
    std::unique_ptr<DbLockSet> locks;
    std::vector<DmrWorking> firstSelection;
    bool haveFirstSelection = false;
};
