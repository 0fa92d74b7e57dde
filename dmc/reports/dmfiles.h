// DmFilesData: the revisions of one file argument for files, print and
// sizes (from db.rev, or the archived, unloaded or shelved revisions),
// read under one lock set. Rows stream: each is read when Next asks
// for it, under the set's locks, which are released when the rows end.
// With print the rows are read first and kept, as contents are opened
// between them (no table lock is held then); with a summary only the
// totals are kept.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "schema/dmrrows.h"
#include "schema/vocabactions.h"
#include "support/error.h"

class DbLockSet;
class DbPipe;
class DmFileArgs;
class ViewMap;

struct DmFilesQuery {
    bool all = false;        // every revision, not only heads
    bool sizes = false;      // sizes and du
    bool summary = false;    // totals only
    bool omitLazy = false;   // lazy copies left out of the totals
    int64_t blockSize = 0;   // 0: no block count
    int max = 0;             // files per argument, 0: no limit
    bool print = false;
    bool existing = false;   // deleted-like revisions skipped
    bool ignoreChangeView = false;
    // db.rev, the bucket rows of archive depots (db.revbx), or db.revux.
    enum Source { REVISIONS = 0, ARCHIVED = 1, UNLOADED = 2 };
    int source = REVISIONS;
    bool shelved = false;      // sizes -S: the shelved revisions (db.revsh)
    bool clientView = false;   // list -C: within the client view
    // Printing shelved revisions: a keyworded one that is no add takes the
    // change and date of the submitted revision it was shelved from.
    bool shelvedPrint = false;
    const StrPtr *casePattern = nullptr;   // -i: the lower-cased argument
};

class DmFilesData {
public:
    DmFilesData(DmFileArgs &args, const DmFilesQuery &q, Error *e);
    ~DmFilesData();

    // The next row, or null at the end or on failure (e).
    const DmrRev *Next(Error *e);
    uint64_t TotalBytes() const { return totalBytes; }
    uint64_t TotalBlocks() const { return totalBlocks; }
    int FileCount() const { return fileCount; }
    // Without rows: the chain's own reason, else "no such file(s)".
    void NoRows(const StrPtr *arg, Error *e);

private:
    bool Read(DmrRev *r, Error *e);
    void Finish();

    DmFilesQuery query;
    bool streaming = false;
    bool done = false;
    size_t given = 0;   // rows handed out
    DmrRev row;
    std::vector<DmrRev> rows;
    size_t next = 0;
    uint64_t totalBytes = 0, totalBlocks = 0;
    int fileCount = 0;
    StrBuf lastFile;
    std::unique_ptr<DbLockSet> ls;   // before the chains, which read through it
    std::unique_ptr<DbPipe> chain;
    std::unique_ptr<DbPipe> lookup;   // db.rev, else db.revtx, by file and revision
    std::unique_ptr<ViewMap> casePattern;
    const ErrorId *mapEmpty = nullptr;
};
