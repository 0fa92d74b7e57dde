// RhSubmit: the state of one submit of one change on this server, from
// validation and locking through the content transfer to the commit in
// the "dm-CommitSubmit" callback. The destructor ends a submit that did
// not commit: the files it locked stay locked unless
// "submit.unlocklocked" releases them.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "dmc/submit/dmsubmit.h"
#include "support/error.h"
#include "support/strbuf.h"

class DmChangedRevs;
class DmFileArgs;
class DmParallelSendData;
struct DmSubmitLockRefusal;
class JobMgr;
class LbrFlushBatch;
class Rh;
class ViewMap;
struct DmrRev;
struct DmrWorking;

class RhSubmit {
public:
    explicit RhSubmit(Rh *rh);
    ~RhSubmit();
    RhSubmit(const RhSubmit &) = delete;
    RhSubmit &operator=(const RhSubmit &) = delete;

    // The request step: validate and lock, receive the contents, ask for
    // the commit callback.
    void Transfer(Error *e);
    // The commit callback's work; checksum: the list the request step saw.
    void Commit(const StrPtr &checksum, Error *e);
    // A submit the journal failed under (a write or a sync of it, here or
    // in another process) ends with the abort message naming the pending
    // change, unless a message of it named the change already: once the
    // journal is mended, that change holds the files. Not when the journal
    // had failed under this connection before the request step began: the
    // change itself may be lost then (the commit callback comes only after
    // a request step that read the change).
    void NamePendingChange(Error *e);
    bool JournalClean() const;
    void UnlockFiles(Error *e);
    // The abort and failure messages name the command to run again: "-e"
    // for a shelf.
    const ErrorId &AbortMessage() const;
    const ErrorId &FailedMessage() const;

    // The submit of an edge server: the change locked here and on the
    // commit server, shelved, submitted there as a shelf, and the
    // workspace brought up to date; a shelf (doShelve) is only passed on.
    void RunEdge(Error *e);

    // The callback name the commit token is made for.
    void CallbackName(int change, const StrPtr &checksum, StrBuf &out) const;

    Rh *rh;
    int change = 0, origChange = 0;
    int reopen = 0, revertUnchanged = 0, leaveUnchanged = 0, tag = 0;
    int doFiles = 1, doStream = 1, allTamperCheck = 0, noRetransfer = 0;
    int lockedCount = 0;
    bool filesLocked = false, inTransfer = false;
    // The request step ended the command itself (a warning stopped it).
    bool released = false;
    // -e: the change's shelved files are submitted; the shelf's client
    // (the change's) may differ from the submitting one.
    bool doShelve = false;
    StrBuf shelfClient;
    // Parallel transfer may be used; the "--parallel" text when given.
    bool canParallel = true, parallelGiven = false;
    StrBuf parallelOpts;
    // The rows of the last plan, walked and completed in place; none
    // when the last plan failed.
    std::vector<DmpSubmit> &Rows() { return data ? data->Rows() : noRows; }
    StrBuf changeRoot;

    // Trigger types by their place in the trigger table's type list.
    enum {
        TrigChangeSubmit = 0,
        TrigChangeContent = 1,
        TrigChangeCommit = 2,
        TrigEdgeSubmit = 18,
        TrigEdgeContent = 19,
        TrigChangeFailed = 20
    };
    // Runs the triggers of a type over the change's files; false with
    // the failure in e.
    bool RunTriggers(int type, Error *e);

    // Plans the change's files as stored now (the submit procedure over
    // the client's opened files); rows get its result.
    void List(Error *e);

private:
    void TransferSteps(Error *e);
    void CommitSteps(const StrPtr &checksum, Error *e);
    // The edge's steps: validation and locks, global locks on the
    // commit server (the rows marked for them, cleared again when
    // refused), the commit server's submit, the workspace refresh, and
    // the change put back after a failure.
    bool EdgeLockFiles(Error *e);
    bool GlobalLock(Error *e);
    void ClearGlobalLockMarks(Error *e);
    void GlobalUnlock(const std::vector<DmrWorking> &files, Error *e);
    void ListFiles();
    bool edgeContentTriggers = false;
    void ChmodReverted();
    // After an edge submit: the change's files, and those reverted unchanged.
    std::unique_ptr<DmChangedRevs> changedRevs;
    void AnnounceFile(const DmpSubmit &row, int level);
    bool CheckMovePairs(Error *e);
    bool SubmitOnCommit(Error *e);
    bool RecoverCutOff(Error *e);
    void FinishSubmitted(Error *e);
    void RefreshUnchanged(Error *e);
    // notSubmitted: the commit server surely did not submit the shelf,
    // whose archives then go with its rows.
    void RestoreChange(bool notSubmitted = false);
    void PurgeUnsubmittedArchives(const std::vector<DmrRev> &shelved);
    bool commitRefused = false;
    // This server's copy of the shelf after the commit server submitted
    // it: the rows go, and the archives no revision reads (none when the
    // archives are the commit server's own).
    void DropSubmittedShelf(Error *e);
    void NoteShelvedSpec(Error *e);
    StrBuf shelvedSpec;
    bool sharedArchives = false;
    bool globalLocks = false, commitLocks = false;
    std::vector<DmrWorking> globalMarked;
    int changedShelved = 0;
    StrBuf externalAddress;

    // The client's stream, the stream a submit writes to and the paths
    // it may also write through; false with the refusal in e.
    bool SetupStream(Error *e);
    // Writes what a file behind its head must resolve, as the plan found.
    void ScheduleResolves(Error *e);
    // Copies the content of the rows the server fills from their
    // integration source.
    bool CopyFromSources(Error *e);

    std::unique_ptr<DmSubmitData> data;
    std::vector<DmpSubmit> noRows;
    // The shelved files this submit locked (their lock rows), released
    // when a shelf submit fails.
    std::vector<DmrWorking> shelfLocked;
    // The "clients" lock on the submitting client, held from the request
    // step of a shelf through its commit.
    bool clientsHeld = false;
    bool dbHeld = false;   // the database lock, shared, with the "clients" lock
    bool LockClients(Error *e);
    void UnlockClients();
    // After a shelf's commit: the shelf's own copies of content that now
    // lives in the revisions' archives under another storage.
    void PurgeShelvedArchives();
    std::unique_ptr<DmFileArgs> fileArgs, fileArgs2;
    std::unique_ptr<ViewMap> importMap;
    StrBuf stream, streamRoot, submitStream;
    // The first real stream above submitStream's parent ("none" for a
    // mainline); whether submitStream is a task stream, whose revisions
    // are kept apart until a change of content promotes them.
    StrBuf parentStream;
    bool taskStream = false;
    bool streamSet = false;
    // What the owner check said of the change: 2 and 3 mean it has
    // shelved files, which a submit of its opened files may not leave
    // behind.
    int changeState = 0;

    bool CheckChange(Error *e);
    bool ValidateAndLock(Error *e);
    // The failure message, then the reasons given (null ones skipped); the
    // last becomes the error.
    void Refuse(std::initializer_list<const ErrorId *> reasons, Error *e);
    void ReportLockRefusals(const std::vector<DmpSubmit *> &locking, const std::vector<DmSubmitLockRefusal> &refused,
                            Error *e);
    bool CheckCollisions(Error *e);
    // A file reached through an Import+ path may not be of a task stream.
    bool CheckTaskStreams(Error *e);
    bool TransferArchives(Error *e);
    // After the transmit connections are done: each queued file's archive
    // revision must exist; the failures are reported and counted. The
    // files whose archives are there count as received.
    int VerifyParallelTransfers(Error *e);
    std::unique_ptr<DmParallelSendData> parallel;
    std::vector<StrBuf> queuedFiles;
    // No-retransfer: tells the client the archive already holds a file's
    // content (the variables of the file's "client-SendFile"): 0 not, 1
    // the client may skip a content equal to it, 2 the client is told to
    // skip its check.
    int OfferHeldArchive(const DmpSubmit &row);
    void CheckLazyCopy(const DmpSubmit &row, const StrPtr &local);
    // The commit's steps: whether the change may commit now, its files
    // as the request step planned them with their content received, the
    // unchanged ones set aside, the write, the change made durable and
    // visible, the client told, and the work that follows.
    struct CommitWork;
    bool MayCommit(Error *e);
    bool FilesAsPlanned(const StrPtr &checksum, Error *e);
    bool ContentReceived(Error *e);
    bool SetAsideUnchanged(Error *e);
    bool WriteChange(CommitWork &w, Error *e);
    void AbortWith(Error *e);
    bool PublishChange(CommitWork &w, Error *e);
    void TellSubmitted();
    void FinishCommit(CommitWork &w);
    // Digests and sizes from the archives before the commit; the fixed
    // jobs inside it; after it the workspace copies of keyword files; on a
    // refusal, the uploaded files writable again.
    bool RunContentTriggers(Error *e);
    void FixJobs(JobMgr &jobs, int number, Error *e);
    // The stream spec that goes with the change (doStream): the shelf's,
    // or the one open in the client; none turns doStream off. False when
    // it was based on an older version of the stream's spec than the
    // newest, or its resolves are pending (reported as a warning).
    bool CheckStreamSpec(Error *e);
    // Commits the spec as the stream's version at the submitted change;
    // the change stands whatever happens here.
    void SubmitStreamSpec();
    // Told after the change is: "Stream ... saved.".
    void ReportStreamSpec();
    StrBuf specStream;
    bool streamsHeld = false, specSaved = false;
    void UnlockStreams();
    void ComputeDigests(int number, int date, Error *e);
    // The change's identity by "submit.identity" (empty when unset).
    void MakeIdentity(int number, int date, StrBuf &identity, Error *e);
    void RefreshKeywordFiles();
    void RestoreWritable();
};

// The files of one change whose content this connection received and
// committed into archives ("dm-SubmitFile"); the commit requires every
// file that takes content from the client to be among them.
void RhSubmitReceiptsReset(Rh *rh, int change);
bool RhSubmitReceiptsHave(Rh *rh, int change, const StrPtr &depotFile);
// A file whose content another connection received (parallel transfer),
// once its archive revision was found.
void RhSubmitReceiptsAdd(Rh *rh, int change, const StrPtr &depotFile);
// The batch of completed opened-file rows of "dm-SubmitFile": a row with
// a depot file makes a receipt once written. Flushed every 1000 rows and
// at the end of the transfer.
// No-retransfer: the new archive revision of a file already holds
// content with this digest (hex); forced: the client was told to skip the
// digest check. A "same" answer is taken only for such a file and only
// with its digest (any digest when forced); the revision gets the
// archive's digest.
void RhSubmitHeldArchive(Rh *rh, const StrPtr &depotFile, const StrPtr &digest, bool forced);
bool RhSubmitHeldDigest(Rh *rh, int change, const StrPtr &depotFile, StrBuf &digest, bool &forced);
// The flush first makes the archive files checked in since the last one
// durable (RhSubmitArchives); when that fails, the batch fails for the
// rest of the submit.
void RhSubmitBatchAdd(Rh *rh, const DmrWorking &row, int change, const StrPtr *depotFile, Error *e);
void RhSubmitBatchFlush(Rh *rh, Error *e);
LbrFlushBatch *RhSubmitArchives(Rh *rh);
// Counts a failure against a handle name, installed or not.
void RhSubmitMarkFailed(Rh *rh, const StrPtr &handle);

// "client-SendFile" to an intermediary (a proxy above level 4, or a
// replica) names the archive it may keep a copy of: "depotName" as it
// files it, "lbrType" and "lbrRev". None for an archive kept by a script.
void RhSubmitNameArchive(Rh *rh, const DmrRev &rev);
