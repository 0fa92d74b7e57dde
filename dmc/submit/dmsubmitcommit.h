// The data side of a submit on a standard server beside the submit
// procedure (which plans the rows): the checksum over the rows that ties
// the request step to the commit, the lock, set-aside and unlock passes,
// and the commit's writes.
#pragma once

#include <functional>
#include <vector>

#include "dmc/submit/dmsubmit.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DmServices;
class ViewMap;
class EntityLocks;

// The change's opened files of client (in client-file order), for
// unlocking and for the question whether a change has files at all.
void DmSubmitOpenedFiles(Dm *dm, const StrPtr &client, int change, std::vector<DmrWorking> &rows, Error *e);

// The checksum of a file list: what the client echoes with the commit
// callback must equal the list found again under the commit's locks.
void DmSubmitChecksum(const std::vector<DmpSubmit> &rows, StrBuf &out);

// The common directory of the files, "..." or "*" appended.
void DmSubmitChangeRoot(const std::vector<DmpSubmit> &rows, StrBuf &out);

// The number the change is committed under: its own while the "change"
// counter still equals it, else the counter's next value.
int DmSubmitNumber(Dm *dm, int origChange, Error *e);

// What a commit writes beside its rows: the integration records of the
// files' resolves, and for a shelf (its rows are the shelved files) the
// client and user the submitted change then belongs to.
struct DmSubmitExtra {
    std::vector<DmrInteged> integs;
    bool shelf = false;
    StrBuf client, user;
    DmSubmitData *task = nullptr;
    // A shelf's commit: the resolves from it of workspaces that unshelved
    // its files, left for DmSubmitDropUnshelved where entity locks guard
    // those workspaces' rows.
    std::vector<DmrResolve> unshelved;
    // The committed-change counter stays out of the commit's lock set: the
    // caller raises it (Dm::SetMaxCommitChange) once readers may see the
    // change, as a server does whose changes count only once durable.
    bool publishLater = false;
    // The submitted change's identity ("submit.identity"); a change that
    // has one already keeps it.
    StrBuf identity;
};

// Deletes the records, each under its workspace's entity lock.
void DmSubmitDropUnshelved(Dm *dm, const std::vector<DmrResolve> &records, EntityLocks *locks, Error *e);

// The integration records of the plan's rows and their sourced resolves
// (a walk of the plan), for the revisions the rows become under change: a
// forward record per resolve that counts as an integration (a run of
// "moved from" records taken as one), then the reverse records for the
// sources. A resolve still unresolved stops it.
void DmSubmitIntegRecords(DmSubmitData &plan, int change, std::vector<DmrInteged> &out, Error *e);

// Writes the new revisions, the have rows of the client, removes the
// opened-file and lock rows and puts the change in its submitted state,
// all under one lock set; a refusal (a revision that exists) writes
// nothing and leaves the change pending.
// With reopen the files stay open in the default change at the new
// revision. Rows marked excluded are skipped. Keyword-expanded files lose
// their have rows: the workspace copy is refreshed after the commit.
// The older revisions a limited-revision type no longer keeps (the plan's
// purges) are marked purged in the same pass.
// The same lock set moves a renumbered change's fixes to its new number,
// drops pending revisions a cut-off attempt left and raises the
// committed-change snapshot. With jobs set it also holds the job tables
// and runs jobs last, so that the fixed jobs change with the commit.
// The extra's integration records are written and the files' resolves
// deleted in the same lock set; a shelf's rows leave the shelf (shelved
// file, revision and resolves) instead of a client's opened files.
// With the extra's task (the plan of a task stream's submit, its rows in
// step with rows) the new revisions and integration records go to the
// task stream's tables, and the same lock set promotes what the plan
// marked: the files' integration records into db.integed and their
// task-stream revisions into db.rev.
void DmSubmitWrite(Dm *dm, std::vector<DmpSubmit> &rows, int origChange, int change, int date, const StrPtr &changeRoot,
                   int reopen, EntityLocks *locks, std::vector<DmrRev> &purged, const std::function<void()> &jobs,
                   Error *e, DmSubmitExtra &extra);

// The revision a row commits as: its change, date, time, traitlot and,
// for content from the client, the client's digest and size. A row whose
// digest was computed keeps it.
void DmSubmitStampRev(const DmpSubmit &row, int change, int date, DmrRev &out);

// Whether a row's new revision is keyword-expanded content to refresh
// after the commit.
bool DmSubmitHasKeywords(const DmpSubmit &row);

// Writes the digests and sizes computed after the commit into the rows'
// revisions (and the head index).
void DmSubmitPutDigests(Dm *dm, const std::vector<const DmrRev *> &revs, Error *e);

// Of the client files, those that have a have row now.
void DmSubmitHaveRows(Dm *dm, const std::vector<DmrHave> &wanted, std::vector<bool> &present, Error *e);

// Whether another revision than the purged one still names its archive
// revision (a lazy copy), so its content must stay.
bool DmSubmitArchiveShared(Dm *dm, const DmrRev &purged, Error *e);

// Whether an added file collides with the head revisions: 1 when a file
// lies below it as a directory, 2 when one of its directories is a file
// (named in other); 0 when it is free.
int DmSubmitCollision(Dm *dm, const StrPtr &file, StrBuf &other, Error *e);

// The stored opened-file row of w.WOcfile into w; 0 when there is none.
// With own, also whether the file's lock is that row's own (its lock row
// names the row's client and user, and no other workspace holds one),
// read under the same locks: one lock set per file transferred.
int DmSubmitGetWorking(Dm *dm, DmrWorking &w, Error *e, bool *own = nullptr);

// Marks (excluded = 1) the edits whose content, type and attributes equal
// their head revision's, as the opened-file rows now say.
void DmSubmitFindUnchanged(std::vector<DmpSubmit> &rows);

// The head revision's digest the plan keeps in an edit's row (the new
// revision row holds it until the commit); false when it is not known.
bool DmSubmitHeadDigest(const DmpSubmit &row, unsigned char *digest);

// Why a row could not be locked: its file is locked by another workspace
// (the lock row in lock), its head moved on since the plan, or its
// opened-file row is no longer the one planned.
struct DmSubmitLockRefusal {
    enum Why { LockedElsewhere = 1, HeadMoved = 2, OpenedChanged = 3 };
    size_t row = 0;   // index into the rows given
    Why why = LockedElsewhere;
    DmrLocks lock;
};

// Marks the rows' opened files locked, in one pass over the tables. The
// plan that chose the rows read the tables in an earlier lock set, so
// each row is checked again under this pass's write locks; any refusal
// writes nothing, and no two submits can both lock one file.
void DmSubmitLockRows(Dm *dm, std::vector<DmpSubmit *> &rows, int taskStream, EntityLocks *locks,
                      std::vector<DmSubmitLockRefusal> &refused, Error *e);

// Takes the rows marked excluded out of the submit in one pass over the
// tables: with revert each is reverted, else it goes back to the default
// change unlocked. done gets the index of each row handled, in order; a
// failure stops at its row.
void DmSubmitSetAside(Dm *dm, std::vector<DmpSubmit> &rows, int revert, EntityLocks *locks, std::vector<size_t> &done,
                      Error *e);

// Sets the lock rows of a shelf's files (each names the change as its
// client) in one pass, with the same checks as DmSubmitLockRows against
// the shelved rows; any refusal writes nothing. The shelved rows stay as
// they are.
void DmSubmitLockShelf(Dm *dm, std::vector<DmpSubmit *> &rows, int taskStream,
                       std::vector<DmSubmitLockRefusal> &refused, Error *e);
// Removes the lock rows of a shelf's files in one pass.
void DmSubmitUnlockShelf(Dm *dm, const std::vector<DmrWorking> &rows, Error *e);

// The plan's rows that must resolve before they can be submitted: each
// opened file moves up to the head it now resolves against and gets its
// pending resolve rows (the integrations the plan scheduled), in one pass.
void DmSubmitScheduleResolves(Dm *dm, const StrPtr &client, DmSubmitData &plan, EntityLocks *locks, Error *e);

// Unlocks the opened files that are locked, in one pass.
void DmSubmitUnlockRows(Dm *dm, const std::vector<DmrWorking> &rows, EntityLocks *locks, Error *e);

// Writes completed opened-file rows in one pass, each only over a stored
// row of the same change, have revision, type and action; the others fail
// with their own message (failed[i] set, the message in each error).
void DmSubmitPutCompleted(Dm *dm, const std::vector<DmrWorking> &rows, std::vector<Error> &failed, EntityLocks *locks,
                          Error *e);

// Deletes a purged revision's archive revision, journalled first so that
// replicas drop theirs; errors are ignored (the revision is purged in the
// tables already). Storage of the temporary-object kinds is left alone,
// and so is content a lazy copy still shares.
void DmSubmitPurgeArchive(Dm *dm, DmServices *services, const DmrRev &purged);
// The same for several: their journal notes are made durable together
// before any archive goes.
void DmSubmitPurgeArchives(Dm *dm, DmServices *services, const std::vector<DmrRev> &purged);

// A protections map (patterns on its left only) as a map of each path to
// itself, so that one lookup per file decides; null for null.
ViewMap *DmAccessChecker(ViewMap *access);
