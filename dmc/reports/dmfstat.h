// DmFstatData: the file status of one file argument. A file is known three
// ways (revisions in the depot, the client's have list, the client's
// opened files); the query reads all three, joins them on the depot file
// (and the client file, where the view maps one depot file twice) and
// folds them into one result row per file and client file. Two passes
// then add the other clients' opens and locks and the pending resolves,
// each under its own lock set; the handler sorts the rows and takes them
// out one at a time, with cursors over each row's lock, resolve and lazy
// copy rows.
#pragma once

#include <cstdint>
#include <memory>

#include "db/dbarray.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbLockSet;
class DbPipe;
class DbPipeJoin;
class Dm;
class DmFileArgs;
class EntityLocks;
class ViewMap;

// One entry of the letter sorts: its letter, reverse flag and column
// specification.
struct DmFstatSortEntry {
    char letter;
    int reverse;
    const char *spec;
};

// The letter sort of a letter and reverse flag, or null.
const DmFstatSortEntry *DmFstatLetterSort(char letter, int reverse);

struct DmFstatQuery {
    bool sinceChange = false;   // -c
    bool exactChange = false;   // -e
    int change = 0;
    bool mapped = false;      // -Rc
    bool have = false;        // -Rh
    bool opened = false;      // -Ro
    bool shelved = false;     // -Rs
    bool notAtHead = false;   // -Rn
    bool lazy = false;        // -Oz
    bool allRevs = false;     // -Of
    bool haveRev = false;     // -Oh: the have revision's digest and size
    int limit = 0;            // result limit, 0 none
    const DmFstatSortEntry *sort = nullptr;
    bool typeColumn = false;   // "NEtype" filled without a letter sort
    bool unload = false;       // -U
    bool ignoreChangeView = false;
    StrBuf sortAttr1, sortAttr2;    // names of the sort attribute columns
    EntityLocks *locks = nullptr;   // the command's, for "clientEntity"
    bool clientExists = false;
    bool typeModifiers = false;    // client API level above 78
    bool expandsAndmaps = false;   // the client expands "&" lines itself
    // File list arguments (-L): the probe join.
    bool fileList = false;
};

// The result row. The first 14 columns are a revision row's.
struct DmpFstatResult {
    StrBuf REdfile;
    int32_t RErev = 0;
    int32_t REtype = 0;
    DmAction REaction = ActAdd;
    int32_t REchange = 0;
    int32_t REdate = 0;
    int32_t REmodtime = 0;
    unsigned char REdigest[16] = {};
    int64_t REsize = 0;
    int32_t REtraitlot = 0;
    int32_t REalazy = 0;
    StrBuf REafile;
    StrBuf REarev;
    int32_t REatype = 0;

    int32_t isInDepot = 0;
    int32_t isOnClient = 0;
    int32_t isOpened = 0;
    int32_t isMapped = 0;
    StrBuf MEcfile;
    int32_t mapFlag = 0;
    StrBuf changeView;
    StrBuf movedFile;
    int32_t movedRev = 0;   // "RErev": the moved-from file's head
    int32_t NEhrev = 0;
    int32_t NEwrev = 0;
    StrBuf NEtype;
    DmAction openAction = ActAdd;
    int32_t openChange = 0;
    int32_t openType = 0;
    StrBuf openUser;
    int32_t openTraitLot = 0;
    int32_t openModTime = 0;
    int32_t openCharset = 0;
    int32_t lockFirst = 0, lockEnd = 0;
    int32_t resolveFirst = 0, resolveEnd = 0;
    int32_t lazyFirst = 0, lazyEnd = 0;
    int32_t resolvedCount = 0;
    int32_t unresolvedCount = 0;
    int32_t reresolvableCount = 0;
    int32_t lockState = 0;
    StrBuf sortAttr1;
    StrBuf sortAttr2;
};

// The row's revision columns as a revision row.
DmrRev DmFstatRevision(const DmpFstatResult &r);

class DmFstatData {
public:
    DmFstatData(DmFileArgs &args, const DmFstatQuery &q, Error *e);
    ~DmFstatData();
    DmFstatData(const DmFstatData &) = delete;
    DmFstatData &operator=(const DmFstatData &) = delete;

    // Other clients' opens and locks of each row.
    void ReadLocks(DmFileArgs &args, Error *e);
    // The pending resolves of each opened row; keep: the records too
    // (else only the counts).
    void ReadResolves(DmFileArgs &args, bool shelved, int change, bool keep, Error *e);
    // mode 1 compares text naturally (attribute sorts), 0 plainly.
    void Sort(const char *spec, int mode);

    const DmpFstatResult *Next(bool resolvedOnly, bool unresolvedOnly, Error *e);
    const DmrLocks *NextLock();
    const DmrResolve *NextResolve();
    const DmrRev *NextLazyCopy();
    // The change's description once a row was handed out, else null;
    // another user's restricted change that the caller may not see gives
    // the restricted text.
    const StrPtr *GetDescription(int change, StrBuf &out, Error *e);
    void NoRows(const StrPtr &arg, Error *e);

    // For the attribute sort preparation and the record.
    int Count() const { return results ? results->Count() : 0; }
    DmpFstatResult *Row(int i) { return results ? static_cast<DmpFstatResult *>(results->Get(i)) : nullptr; }
    void Rewind() { readIndex = given = 0; }
    int Given() const { return given; }
    int OpenedRows() const { return openedRows; }

private:
    void Build(DmFileArgs &args, Error *e);
    bool ReadClientRows(DmFileArgs &args, Error *e);
    DbPipe *RevisionSide(DbLockSet &ls, DmFileArgs &args, ViewMap *pathMap, Error *e);
    DbPipe *ShelvedSide(DmFileArgs &args, ViewMap *pathMap, Error *e);
    void Merge(DmFileArgs &args, DbPipe *chain, DbPipeJoin *outer, Error *e);

    DmFstatQuery q;
    Dm *dm = nullptr;
    StrBuf callerUser;
    ViewMap *accessMap = nullptr;
    DbKeepAlive *resultOwner = nullptr;
    int innerWhich = 0;   // the inner join's sides of the row the outer join holds
    bool lockless = false;
    StrBuf clientName;
    int limit = 0;
    int readIndex = 0, given = 0, openedRows = 0;
    bool probeMode = false;
    bool mapHasLines = false;
    std::unique_ptr<DbArray> haveRows, openRows, shelfRows;
    std::unique_ptr<DbArray> results, lockRows, resolveRows, lazyRows;
    std::unique_ptr<ViewMap> shelfMap;
    std::unique_ptr<DbLockSet> mainLocks;   // before the pipes that read through it
    std::unique_ptr<DbPipe> movedLookup, haveLookup, lazyPipe;
    std::unique_ptr<DbPipe> chain;
    DbPipe *endReasonSource = nullptr;
    int lockNext = 0, lockEndAt = 0, resolveNext = 0, resolveEndAt = 0, lazyNext = 0, lazyEndAt = 0;
    bool mapEmpty = false;
};
