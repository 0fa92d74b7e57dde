// DmUnzipData: the import engine of one command (unzip, the receiving side
// of push, the fetching side of fetch). It reads a bundle's MANIFEST and
// journal entries into record arrays, checks them as a whole, compares
// them with this server's history under peek locks and decides which
// integration records are imported. Nothing is written to the database
// before the commit, so every step here leaves the server as it was.
//
// The callers drive the steps in a fixed order: ReadManifest (or ParseZip,
// which reads it), ParseZip, ReadIntegrations, AnalyzeConflicts; each step
// does nothing useful once the Error holds a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "dmc/submit/dmdigesttally.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class ArchiveLimits;
class DmArchiveChecker;
class DmArchiveCleaner;
class DmArchivePurger;
class DmDigester;
class StrDict;
class ViewMap;
class DbJournal;
class DbLockSet;
class DbPipe;
class DbTable;
class Dm;
class DmFileArgs;
class DmServices;
class JobMgr;
class ProgressReport;
class UnzipFile;

// Where the push and fetch request sides send each conflict at once; the
// base does nothing (unzip passes none).
class DmErrorReporter {
public:
    virtual ~DmErrorReporter() = default;
    virtual void Report(Error *) {}
};

// An imported change: the db.change row and the import's working columns.
struct DmpImportedChange {
    DmrChange ch;
    StrBuf changeRoot;
    int32_t reservedChange = 0;
    int32_t finalChange = -1;
    int32_t presentChange = 0;
    int32_t fileCount = 0;
    int32_t presentCount = 0;
    int32_t fromIntegCount = 0;
    int32_t intoIntegCount = 0;
    int32_t descSlot = 0;
};

// An imported revision (db.rev, or db.revsh for a shelf).
struct DmpImportedRevision {
    DmrRev rev;
    int32_t changeSlot = -1;
    int32_t archiveDecision = 0;
    int32_t sourceSlot = -1;
    int32_t alreadyPresent = 0;
    StrBuf targetLbrFile;
    StrBuf targetLbrRev;
    int32_t targetLbrType = 0;
    int32_t presentChange = -1;
    int32_t streamSlot = -1;
    int32_t contextSlot = -1;
    int32_t localHeadSlot = -1;
};

struct DmpImportedIntegration {
    DmrInteged in;
    int32_t changeSlot = -1;
    int32_t partnerSlot = -1;
    int32_t integDecision = 0;
    int32_t targetChange = -1;
};

struct DmpImportedFix {
    DmrFix fix;
    int32_t imported = 0;
    int32_t changeSlot = -1;
};

struct DmpImportedTraitLot {
    DmrTraits trait;
    int32_t newLot = -1;
    int32_t refCount = 0;
};

// The position of a result walk: the next change, revision and
// integration to report.
struct ImportResultCursor {
    int change = 0;
    int revision = 0;
    int integration = 0;
};

struct UnzipStreamRow {
    DmrStream st;
    int32_t touched = 0;
};

// Integration decisions.
enum {
    ID_IMPORT = 0,
    ID_DANGLING = 1,
    ID_PRESENT = 2,
    ID_NO_PARTNER = 3,
    ID_CHANGE_NOT_IMPORTED = 4,
    ID_UNKNOWN = 5,
};

// Revision states of ClassifyIntegRevision.
enum { IR_NEW = 0, IR_PRESENT = 1, IR_TARGET_ONLY = 2, IR_MISSING = 3 };

// Archive decisions.
enum {
    AD_UNKNOWN = 0,
    AD_NONE = 1,
    AD_NEW = 2,
    AD_NEW_RCS = 3,
    AD_SOURCE = 4,
    AD_TARGET = 5,
    AD_ERROR = 6,
    AD_ALREADY = 7,
    AD_NEW_LAZY = 8,
    AD_NEW_RCS_LAZY = 9,
    AD_ARCH_ONLY = 10,
    AD_ARCH_ONLY_LAZY = 11,
    AD_AUDIT_ONLY = 12,
    AD_LIMITED = 13,
};

class DmUnzipData {
public:
    static constexpr int StatCount = 20;
    static constexpr int ManifestLimit = 10000;

    DmUnzipData(DmServices *services, Dm *dm, JobMgr *jobMgr);
    ~DmUnzipData();
    DmUnzipData(const DmUnzipData &) = delete;
    DmUnzipData &operator=(const DmUnzipData &) = delete;

    // --- Options (before the first step) -----------------------------------
    void SetOverwrite();
    void ClearCopyRcs() { copyRcs = false; }
    void SetRetainLbrRevisions() { retainLbrRevisions = true; }
    void SetPushTriggers() { pushTriggers = true; }
    void SetShelveTriggers() { shelveTriggers = true; }
    // Change records only (unzip -I -f -R together).
    void SetBulkChanges() { bulkChanges = true; }
    void SetImportUser(const StrPtr &u) { importUser.Set(u); }
    void SetClientOverride(const StrPtr &c) { clientOverride.Set(c); }
    void SetArchiveChecker(DmArchiveChecker *c) { archiveChecker = c; }
    void SetDigester(DmDigester *d) { digester = d; }

    // --- Steps -----------------------------------------------------------------
    void ReadManifest(UnzipFile &bundle, Error *e);
    void ParseZip(UnzipFile &bundle, DmFileArgs &fileArgs, Error *e);
    void ReadIntegrations(UnzipFile &bundle, DmFileArgs &fileArgs, Error *e);
    void AnalyzeConflicts(DmErrorReporter *reporter, ProgressReport *revisionProgress,
                          ProgressReport *integrationProgress, Error *e);

    // --- Accessors -----------------------------------------------------------
    bool IsShelf() const { return shelfChange != -1; }
    int ShelfChange() const { return shelfChange; }
    bool ManifestRead() const { return manifestRead; }
    bool PartnerCompressedBinary() const { return partnerCompressedBinary; }
    bool PartnerFullArchive() const { return partnerFullArchive; }
    bool Overwrite() const { return overwrite; }
    bool CopyRcs() const { return copyRcs; }
    bool BulkChanges() const { return bulkChanges; }
    int RevisionCount() const { return revisions ? revisions->Count() : 0; }
    int ChangeCount() const { return changes ? changes->Count() : 0; }
    int IntegrationCount() const { return integrations ? integrations->Count() : 0; }
    int ContextCount() const { return contextRevs ? contextRevs->Count() : 0; }
    int FixCount() const { return fixes ? fixes->Count() : 0; }
    int TraitCount() const { return traits ? traits->Count() : 0; }
    int TraitLotCount() const { return traitLots ? traitLots->Count() : 0; }
    int NewChangeCount() const;
    int NewRevisionCount() const;
    int ChangesWritten() const { return (int)stats[5]; }
    int RevisionsWritten() const { return (int)stats[6]; }
    int ConflictCount() const { return conflictChanges ? conflictChanges->Count() : 0; }
    const DbArray *ConflictChanges() const { return conflictChanges.get(); }

    DmpImportedRevision *Revision(int i) const;
    // The slots of the first new revision of each imported file (the
    // files the import locks).
    std::vector<int> FilesToLock() const;
    DmpImportedChange *Change(int i) const;
    DmpImportedIntegration *Integration(int i) const;
    DmpImportedFix *Fix(int i) const;
    const DmrRev *ContextRev(int i) const;
    const DmrDesc *Desc(int i) const;
    DbArray *ImportedRevisions() { return revisions.get(); }
    int StreamCount() const { return streams ? streams->Count() : 0; }
    const DmrStream *Stream(int i) const;

    // The statistics block, for the info line of the push and fetch
    // request sides ("Import statistics: dataset=... results=... ...").
    void GetStatistics(int64_t out[StatCount]) const;

    // --- Lookups of the later steps ------------------------------------------
    int FindChangeSlot(int change) const;
    int FindContextSlot(const DmrRev &rev) const;
    // The change record of the integration (its changeSlot set), or null.
    DmpImportedChange *FindIntegChange(DmpImportedIntegration &integ);
    // Another imported revision whose archive the revision at slot can
    // share (sourceSlot set), or null.
    DmpImportedRevision *FindSourceArchive(DmpImportedRevision &rev, int slot);
    void CheckTaskStream(DmpImportedRevision &rev, Error *e);
    void CheckShelveLimits(Error *e);
    void CheckIdentities(Error *e);

    // --- Conflict analysis -----------------------------------------------------
    bool SameRevision(const DmpImportedRevision &imported, const DmrRev &local, DbPipe *integed, Error *e);
    void AlignRevisions(int firstImported, const DmrRev &localHead, DmErrorReporter *reporter, Error *e);
    void RecordConflict(int change, Error *e);
    void ResetAnalysis();

    // --- Archive decisions -------------------------------------------------------
    // Where each imported revision's content will live here: the decision,
    // the target librarian fields, and the numbers new archive revisions are
    // named after ("1." and the change's reserved number).
    void AnalyzeArchives(bool preview, Error *e);
    static const char *ArchiveDecisionName(int decision);
    // The summary line of a revision's decision.
    void ArchiveSummary(const DmpImportedRevision &r, StrBuf &out) const;
    int ChangeCounter() const { return changeCounter; }
    // A local revision with the imported revision's digest: under its
    // librarian file's name, else under the sources of its change's "from"
    // integrations. 1 with the row filled.
    int FindTargetArchive(const DmpImportedRevision &rev, DmrRev &row, Error *e);
    // The newest revision of the depot file with that digest.
    int FindTargetArchiveByNameAndDigest(const StrPtr &name, const unsigned char digest[16], DmrRev &row, Error *e);
    // An arriving archive of the revision at slot gets this server's
    // librarian fields; an archive no decision asked for is refused. 1 for
    // a whole RCS file.
    int ApplyRemap(int slot, DmrRev &arriving, const StrPtr &lbrFile, const StrPtr &lbrRev, Error *e);
    // The archive requests of "push-SendArchives" from the decisions; the
    // number of archives asked for. want off: "nothing" everywhere.
    int WriteArchiveRequests(StrDict &out, bool want) const;
    // Removes what the import wrote (new archives, fetched archives, copied
    // RCS files), never the archives that were here already.
    void CleanFailedArchives(DmArchiveCleaner &cleaner);
    // "1.N": N; -1 for a revision of another form; "Invalid changelist
    // number" for "1." not followed by a number.
    static int ParseLbrRev(const StrPtr &lbrRev, Error *e);
    // Before anything is copied: every archive the import writes lies
    // under a path the user may write, and a kept partner revision name is
    // not already taken in its archive here.
    void CheckArchiveTargets(DmFileArgs &fileArgs, Error *e);

    // --- Locks on the imported files ---------------------------------------------
    // Each imported file not already present, opened and locked for the
    // user in the client (with exclusive "+l" rows when exclusive is set):
    // first a check of every file against the locks of others, then the
    // lock pass. 1 when all are locked (or the import is a shelf).
    int LockImportedFiles(DmErrorReporter *reporter, bool exclusive, const StrPtr &user, const StrPtr &client,
                          Error *e);
    void UnlockImportedFiles(DmErrorReporter *reporter, bool exclusive, const StrPtr &user, const StrPtr &client,
                             Error *e);
    // Inside the commit lock: no imported file changed here since the
    // conflict analysis captured its head.
    void CheckConcurrentChanges(Error *e);

    // --- Commit ------------------------------------------------------------------
    // Every table the commit writes, in write mode, locked; the caller holds
    // the server's commit lock.
    void LockForCommit(DbLockSet &ls, Error *e);
    // Changes, descriptions, revisions, traits and integrations under the locks of
    // LockForCommit. Every "already present" refusal is found before the
    // first row is written, so a refused commit writes nothing. The first
    // and last change numbers written, -1 when none.
    void Commit(DbLockSet &ls, int &firstChange, int &lastChange, ProgressReport *revisionProgress, Error *e);
    bool RevTableWasEmpty() const { return revTableWasEmpty; }
    int LastImportedChange() const { return lastImportedChange; }
    // The librarian fields of a row to be written for the revision.
    void SetTargetArchive(const DmpImportedRevision &r, DmrRev &row, Error *e) const;
    // The next revision whose archive the import copies or receives, in
    // array order; null after the last.
    DmpImportedRevision *NextArchiveRevision();
    void RewindArchiveRevisions() { archiveCursor = 0; }
    // Once the archives copied are checked against their revisions: a lazy
    // copy of a bundle revision whose size is not its source's is refused
    // (a copy of an archive here is held to that row's at the analysis).
    void CheckLazyCopySizes(Error *e);

    // --- Pending changes for the push triggers ------------------------------------
    // 1 when a revision of the change at slot passes the trigger's paths.
    int TriggerPathMatches(int slot, ViewMap &paths);
    // The change at its reserved number, pending, with its revisions in
    // db.revpx while a trigger runs. 0 on success.
    int MakePendingChange(int slot, Error *e);
    void RemovePendingChange(int slot, Error *e);

    // --- Results ------------------------------------------------------------------
    // skip: 1 no changes, 2 no revisions, 4 no integrations.
    ImportResultCursor NewResultCursor(int skip) const;
    // The next item's message (info) into e; 0 when all are reported.
    int NextResultMessage(ImportResultCursor &c, Error *e) const;
    // The next change's tagged variables; 0 at the end.
    int NextTaggedChange(ImportResultCursor &c, StrDict &out) const;
    const DmrChange *NextConflict();
    void SortConflicts();
    // One change-checksum note per committed change, as a submit of it here
    // would have written.
    void WriteChangeDigestNotes(Error *e);
    // Imported fixes written by the commit: the fix row with the final
    // change; 0 after the last.
    void RewindImportedFixes() { fixCursor = 0; }
    int NextImportedFix(DmrFix &row);

    // --- Purges after the commit -------------------------------------------------
    // Imported revisions of files that keep a limited number of revisions
    // ("+S") were written.
    bool WroteLimitedRevisions() const { return stats[8] > 0; }
    // Asks the purger for each such revision.
    void PurgeStoredRevisions(DmArchivePurger &purger, Error *e);

    // --- Archive limits of a fetch ---------------------------------------------
    void SetArchiveLimits(std::unique_ptr<ArchiveLimits> limits);
    // After AnalyzeArchives: new archives of a limited file beyond its
    // number become "limited" (not fetched).
    void ApplyRetainDecisions(Error *e);
    // After the commit: each limited file that received new archives keeps
    // its number of them.
    void PurgeLimitedFiles(DmArchivePurger &purger, Error *e);

    // --- Integration decisions -------------------------------------------------
    void DecideIntegrations(ProgressReport *progress, Error *e);
    bool FindPartnerInteg(DmpImportedIntegration &integ);
    void ClassifyIntegRevision(const StrPtr &file, int rev, int &state, int &change, Error *e);
    static const char *DecisionName(int decision);

private:
    struct Probes;

    void ReadJournalEntry(UnzipFile &bundle, const char *entry, DbArray *chg, DbArray *dsc, DbArray *rev,
                          DbArray *integ, Error *e);
    void ReadContext(UnzipFile &bundle, Error *e);
    void ReadFixes(UnzipFile &bundle, Error *e);
    void ReadTraits(UnzipFile &bundle, Error *e);
    void SortImported();
    void BuildRevisionIndexes();
    void LoadStreamsOfInterest(Error *e);
    void CheckRecords(DmFileArgs &fileArgs, Error *e);
    void CheckNameClashes(Error *e);
    bool ArchiveOfAnother(const DmrRev &row, Error *e);
    void CheckNames(DmpImportedRevision &rev, Error *e);
    void OpenAnalysisProbes();
    bool LocalRev(const StrPtr &file, int rev, DmrRev &out, Error *e);
    void MoveTargetLocal(const DmrRev &local, StrBuf &target, Error *e);
    void MoveTargetImported(const DmrRev &imported, StrBuf &target);
    int FirstRevisionOf(const StrPtr &file) const;
    void LockRow(const DmpImportedRevision &r, const StrPtr &user, const StrPtr &client, DmrWorking &w) const;
    int FindRevisionSlot(const StrPtr &file, int rev) const;
    void AssignChangeNumbers(Error *e);
    void CheckCommitRefusals(DbLockSet &ls, DbTable *changeTable, DbTable *revTable, Error *e);
    void CommitChanges(DbTable *changeTable, DbTable *identityTable, DbTable *descTable, int &firstChange,
                       int &lastChange, Error *e);
    void CommitRevisions(DbLockSet &ls, ProgressReport *progress, Error *e);
    int RowChange(const DmpImportedRevision &r) const;
    void AssignTraitLot(int32_t &lot, Error *e);
    void CommitTraits(DbTable *traitTable, Error *e);
    // The record whose decision writes the integration at slot i.
    const DmpImportedIntegration &DecidingInteg(int i) const;
    int IntegChange(int i) const;
    void CommitIntegrations(DbTable *integTable, Error *e);
    void CommitFixes(DbLockSet &ls, Error *e);
    void MarkStreamChanges(int lastChange, Error *e);
    void CommitShelf(DbLockSet &ls, Error *e);
    bool revTableWasEmpty = false;

    Dm *dm;
    DmServices *services;
    JobMgr *jobMgr;

    int archiveCursor = 0, changeCursor = 0, fixCursor = 0;
    DbRecord changeLayout, revisionLayout, integLayout, fixLayout, traitLotLayout, streamLayout;
    std::unique_ptr<DbArray> changes, descs, revisions, contextRevs, integrations, localHeads, fixes, workingRecs,
        resolveRecs, traits, traitLots, streams, conflictChanges;
    int streamCursor = -1;
    int resultCursor = 0;
    int changeCounter = 0;
    bool manifestRead = false;
    // Bytes of the bundle's rows held so far: their text as read and a
    // record per row, against "cmd.memory.limit".
    int64_t heldBytes = 0;
    int analysisPasses = 0;
    bool overwrite = false;
    bool retainLbrRevisions = false;
    bool partnerCompressedBinary = false, partnerFullArchive = false;
    bool copyRcs = true;
    bool pushTriggers = false, shelveTriggers = false;
    bool bulkChanges = false;
    StrBuf importUser, clientOverride;
    int shelfChange = -1;
    int lastImportedChange = 0;

    // The revision indexes: {change, slot}, {digest, slot}, {lbrfile, slot}.
    std::vector<std::pair<int, int>> changeIndex;
    std::vector<int> digestIndex, lbrfileIndex;

    bool RcsCopyAllowed(const DmrRev &r, int autocompress, Error *e);

    DmArchiveChecker *archiveChecker = nullptr;
    DmDigester *digester = nullptr;
    std::unique_ptr<ArchiveLimits> archiveLimits;
    // One tally per imported change, when change checksums are journalled.
    std::vector<std::unique_ptr<DigestTally>> changeTallies;
    std::unique_ptr<DbLockSet> archiveLocks;
    std::unique_ptr<DbPipe> archiveProbe;
    std::unique_ptr<DbLockSet> analysisLocks;
    std::unique_ptr<Probes> probes;
    int64_t stats[StatCount] = {};
};
