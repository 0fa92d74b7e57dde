// DmArchiveData: the revisions of one file argument that archive, restore
// or purge work on, with each one's state. The rows are read under read
// locks (peek in a preview) and held here; the commits write them back in
// batches of "dm.flushtry" rows so other commands run between batches.
#pragma once

#include <memory>
#include <vector>

#include "schema/dmrrows.h"
#include "schema/vocabactions.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbLockSet;
class DbPipe;
class DbTable;
class Dm;
class DmFileArgs;
class ViewMap;

// The work row: the revision, its place in the archive depot and its
// bucket row (read from db.revbx when already archived, else the revision
// row moved to that place).
struct DmpBucket {
    DmrRev rev;
    StrBuf archiveFile;
    DmrRev bucket;
    int head = 0;
    int state = 0;
    StrBuf toFile;   // states 9 and 10: the file of the pending resolve
};

class DmArchiveData {
public:
    enum Mode { ARCHIVE = 0, RESTORE = 1, PURGE = 2 };
    enum State {
        NONE = 0,
        ARCHIVED = 1,
        RESTORED = 2,
        HEAD = 3,
        TYPE = 4,
        LAZY = 5,
        BRANCHED = 6,
        BUCKETED = 7,
        DELETED = 8,
        RESOLVING = 9,
        SHELVING = 10
    };

    // notKeepHead: the head revision may be archived (no -h). forceText:
    // RCS-delta revisions too (-t).
    DmArchiveData(DmFileArgs &args, const StrPtr &depot, ViewMap *archiveMap, int mode, bool forceText,
                  bool notKeepHead, bool preview, Error *e);
    ~DmArchiveData();
    DmArchiveData(const DmArchiveData &) = delete;
    DmArchiveData &operator=(const DmArchiveData &) = delete;

    // Rows in state 1 that a pending resolve of a workspace (db.resolve)
    // or of a shelf (db.resolvex) reads go to state 9 or 10.
    void CheckPendingResolves(DmFileArgs &args, Error *e);

    DmpBucket *Next() { return cursor < rows.size() ? &rows[cursor++] : nullptr; }
    void Rewind() { cursor = 0; }
    int ToArchive() const { return toArchive; }
    int Archived() const { return archived; }
    size_t Count() const { return rows.size(); }

    // Writes the rows of state 1 (archive) or 2 (restore, purge), batch
    // rows under one set of write locks.
    void CommitArchive(int batch, Error *e) { Commit(ARCHIVE, batch, e); }
    void CommitRestore(int batch, Error *e) { Commit(RESTORE, batch, e); }
    void CommitPurge(int batch, Error *e) { Commit(PURGE, batch, e); }

    static void ReportArchiving(const DmpBucket &b, Error *e);
    static void ReportRestoring(const DmpBucket &b, Error *e);
    static void ReportPurged(const DmpBucket &b, Error *e);
    // The message of a skipped state; nothing for the others.
    static void ReportSkipped(const DmpBucket &b, Error *e);
    static const char *ReasonName(int state);
    // The end of an argument: why nothing was there to work on.
    void ReportNone(const StrPtr &arg, Error *e);

    // A binary, compressed revision without keywords: its gzip file moves
    // byte for byte.
    static bool RawCompressed(int lbrType) { return (lbrType & 0x10d0000) == 0x10000 && (lbrType & 0x3f) == 3; }

private:
    void CheckResolves(DmFileArgs &args, int table, Error *e);
    void Commit(int mode, int batch, Error *e);
    bool IsHead(const DmrRev &r, DbTable *revhx, DbTable *revdx, Error *e);

    Dm *dm;
    int mode;
    bool preview;
    std::vector<DmpBucket> rows;
    size_t cursor = 0;
    int toArchive = 0, archived = 0;
    bool mapEmpty = false;
    const ErrorId *emptyReason = nullptr;
    std::unique_ptr<DbLockSet> ls;
    std::unique_ptr<DbPipe> access;
    StrBuf headFile;
    int headRev = 0;
};

// The map from the local and stream depots' files to their places in the
// archive depot: //D/path to //depot/D/path. "%depot% is not an archive
// depot." when no depot of that name is an archive depot.
ViewMap *DmArchiveDepotMap(Dm *dm, const StrPtr &depot, Error *e);
