// DmUnsubmitData: the data half of unsubmit. One object per unit of work:
// a change (by number or row) or one file argument. It finds the submitted
// changes to lift off history, checks that each can go (its owner, every
// revision at the top of its file, no integration, label or opened file
// depending on it), and rewrites each into a pending change with shelved
// files: its revisions leave db.rev, the head indexes fall back to the
// revisions before them, the files become the shelf's db.workingx and
// db.revsh rows, its integration records become the shelf's resolved
// records, and the change takes back the number it was created under.
//
// A rewrite is whole or nothing: every lookup is made before the first
// write, and a table failure after it takes the writes back (DmRowUndo)
// inside the same lock set.
#pragma once

#include <memory>
#include <vector>

#include "db/lockmode.h"
#include "schema/dmrrows.h"
#include "support/error.h"

class Dm;
class DmErrorReporter;
class DmFileArgs;
class DmServices;
class DbLockSet;
class DbTable;
class ViewMap;

// A revision of the change: its db.revcx row and its db.rev row.
struct DmpUnsubmitRev {
    DmrRevCx cx;
    DmrRev rev;
};

class DmUnsubmitData {
public:
    // Path mode: UnsubmitPath does the work.
    DmUnsubmitData(DmFileArgs &args, Dm *dm, DmServices *services);
    // Change mode: reads and prepares the change; Unsubmit rewrites it.
    DmUnsubmitData(DmFileArgs &args, Dm *dm, DmServices *services, int change, Error *e);
    ~DmUnsubmitData();
    DmUnsubmitData(const DmUnsubmitData &) = delete;
    DmUnsubmitData &operator=(const DmUnsubmitData &) = delete;

    // Every change owning a revision under the argument, newest first.
    // With a remote's view (remoteMap) only its files count, and a change
    // of another user or client is reported and skipped.
    void UnsubmitPath(ViewMap *remoteMap, const StrPtr &arg, bool preview, DmErrorReporter *reporter, Error *e);
    // Rewrites the prepared change; preview only reports.
    void Unsubmit(bool preview, DmErrorReporter *reporter, Error *e);
    // The path set's changes one at a time, then null.
    const DmrChange *NextChange();

    const DmrChange &Change() const { return change; }
    const std::vector<DmpUnsubmitRev> &Revisions() const { return revs; }
    // The revision that becomes the file's head (0: none).
    int HeadRevFor(const StrPtr &dfile, Error *e) const;

    // Tests: the rewrite's table write numbered so fails (DmRowUndo).
    int failAtWrite = 0;

private:
    bool CheckChange(const DmrChange &c, Error *e);
    void Prepare(bool skipHeadCheck, Error *e);
    bool CheckRevision(const DmrRev &r, DbTable *locks, DbTable *revhx, DbTable *revdx, Error *e);
    bool IsTaskStreamRevision(const DmrRev &r, Error *e);
    void CheckIntegrations(DbTable *integed, Error *e);
    void CheckPathIntegrations(DbTable *integed, Error *e);
    void CheckLabels(DbLockSet &ls, Error *e);
    bool InUnsubmitSet(int change) const;
    void RememberHeadRev(const DmrRevCx &row);
    void GapAnalysis(Error *e);
    void FixMovePair(DmrWorking &w, int &base, Error *e) const;
    // The tables the rewrite and its checks use, asked of ls.
    void AskTables(DbLockSet &ls, DbLockMode mode) const;
    void Rewrite(int oldNumber, Error *e);

    DmFileArgs &args;
    Dm *dm;
    DmServices *services;

    DmrChange change;
    DmrDesc desc;
    std::vector<DmpUnsubmitRev> revs;
    std::vector<DmrInteged> integRows, integReverse;
    std::vector<DmrRevCx> headRevs;

    // Path mode.
    bool pathMode = false;
    std::vector<DmrRev> pathRevs;
    std::vector<DmrChange> changeSet;
    size_t nextChange = 0;
};
