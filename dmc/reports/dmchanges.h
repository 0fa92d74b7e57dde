// DmChangesData: the changelists of one argument (or of the whole server),
// newest first, filtered by client, user, status, change number and
// change or date ranges, with restricted changes of other users hidden
// unless forced; read under one lock set into memory.
//
// How the changes are found depends on the argument: a path with many
// revisions walks the change table newest first and probes each change's
// files (so -m stops early); a path with few revisions collects the
// changes of its revisions (with -i also what was integrated into them);
// shelved and pending changes of a path come from the shelved revisions
// and the locks table; no argument (or only a change or date range) scans
// the change table itself, positioned at the range's top.
#pragma once

#include <memory>
#include <unordered_set>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbLockSet;
class DbPipe;
class DbTable;
class DmFileArgs;
class EntityLocks;
class ViewMap;

struct DmChangesQuery {
    bool hasArg = false;   // a file argument was given
    bool client = false;
    StrBuf clientName;
    int status = -1;   // -1 any, 0 pending, 1 submitted, 2 shelved
    bool user = false;
    StrBuf userName;           // a leading "-" (and more) excludes that user
    int minChange = 0;         // -e
    bool integrated = false;   // -i
    bool reverse = false;      // -r: oldest first
    int max = 0;
    bool longDesc = false;   // -l
    bool brief = false;      // -L: descriptions cut to 250 characters
    bool force = false;      // -f
    bool ignoreChangeView = false;
};

class DmChangesData {
public:
    // entityLocks: the command's, to hold the client's "clientEntity" lock
    // around a scan limited by revisions; may be null.
    DmChangesData(DmFileArgs &args, const DmChangesQuery &q, EntityLocks *entityLocks, Error *e);
    const DmrChange *Next() { return next < rows.size() ? &rows[next++] : nullptr; }
    size_t Count() const { return rows.size(); }
    // The text shown as the row Next gave last: with -L its first 250
    // characters, with -l the full description, else the short one.
    const StrPtr &Description(const DmrChange &row);

    // The files of every listed change: a submitted change's revisions, a
    // pending change's opened files as revisions at their working
    // revision, or with shelved its shelved revisions.
    void LoadFiles(bool shelved, Error *e);
    // The files of the row Next gave last (empty before LoadFiles).
    const std::vector<DmrRev> &Files() const;

    static constexpr int ST_SUBMITTED = 0x01, ST_SHELVED = 0x02, ST_RESTRICTED = 0x04, ST_PROMOTED = 0x10,
                         ST_UNSUBMITTED = 0x20;

private:
    struct Range {
        bool isDate;
        int op;
        int value;
    };

    bool TakeRangeOnly();
    bool CountsAsLarge(Error *e);
    void Scan(Error *e);
    void ScanLarge(DbLockSet &ls, Error *e);
    void ScanRevisions(DbLockSet &ls, DbTable *change, Error *e);
    void ScanShelvedOrPending(DbLockSet &ls, DbTable *changex, Error *e);
    void ScanTable(DbTable *table, Error *e);
    // Applies the filters, the restricted check and -m to one row; false
    // ends the scan.
    bool Offer(DmrChange &row, Error *e);
    bool Wanted(const DmrChange &row) const;
    bool InRanges(const DmrChange &row) const;
    bool Visible(const DmrChange &row, Error *e);
    ViewMap *Limit();

    DmChangesQuery q;
    DmFileArgs &args;
    bool large = false;
    bool excluding = false;
    StrBuf exclude;       // the excluded user of "-u -name"
    int peekChange = 0;   // the snapshot of a lockless read; 0 none
    std::vector<Range> ranges;
    DbTable *revcxSide = nullptr;   // the restricted check's tables
    DbTable *workingxSide = nullptr;
    DbTable *revtxSide = nullptr;   // with a task stream
    // The task stream's changes with a revision the caller can see, found
    // in one scan the first time a restricted one needs it.
    std::unique_ptr<std::unordered_set<int>> visibleTaskChanges;
    DbTable *descTable = nullptr;   // with -L

    std::vector<DmrChange> rows;
    std::vector<StrBuf> briefText;
    std::vector<std::vector<DmrRev>> files;
    size_t next = 0;
    DmrDesc desc;
};
