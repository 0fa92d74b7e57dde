// The revision pipe of a file argument: the one plan through which file
// commands read the db.rev rows their current argument names, with the
// stages it is made of (change-view limits, protections, revision limits).
//
// A plan is built bottom-up, once per argument, over the command's lock
// set; the caller takes the locks, fetches, and destroys the last stage.
// Every stage that can empty the result carries the message that explains
// it, so DbPipe::Reason tells the command why an argument matched nothing.
//
// Plans and what they read (all give the same rows; they differ in what
// they touch):
//   head plan     one revision per file, no limits (or "#head" only), no
//                 re-selection: db.revhx merged with db.revdx (kind 1), or
//                 db.revhx alone (kind 2), instead of db.rev;
//   index plan    a change limit "@=N", "@>=N" or "@>N": the (file, rev)
//                 pairs of db.revcx in the allowed change range drive a
//                 lookup into the input; when the index rows mostly fall
//                 outside the argument map (more than dm.revcx.thresh1
//                 rejected before dm.revcx.thresh2 passed) the lookup
//                 gives up and passes the input through unfiltered;
//   scan plan     db.rev read where the argument map can match;
//   probe plan    a single-file argument drives the limit joins from the
//                 revision side (join kind Subst3).
// In every plan the change restrictions of the limits are applied again,
// so the index plan only saves reads.
//
// Join rules (the limit joins, left input the limit's rows, right input
// the revisions; the output is the right rows):
//   - the left input is ordered by its file column; a join of kind Subst2,
//     Subst2a or Subst3 repositions the right input at every left file,
//     so each left row sees every revision of its file; Subst scans on
//     and stops when the right input has ended;
//   - the operator is a pair test between the left row's revision and the
//     right row's revision, applied to each matching pair;
//   - each limit join carries its limit's message; its Reason is the
//     revisions' reason when they already explain the short result, else
//     the limit's own;
//   - the final selection (kinds 1 and 2) keeps the first row of each
//     file (and translated path), which is the newest that passed.
// Selection kind 2 drops files whose selected revision is delete-like,
// whichever plan produced it.
#pragma once

#include <memory>
#include <string>

#include "map/mappipes.h"
#include "map/pipejoin.h"
#include "schema/dbpipe.h"
#include "schema/dbpiperestrict.h"
#include "schema/dbpipeselect.h"
#include "schema/dbpipesort.h"

class DbLockSet;
class DmFileArgs;
class DmLimitRev;
class ViewMap;

// Flags of DmOpenAccessPipe.
enum DmAccessFlags {
    DMA_NO_REMOTE = 0x1,            // depot switch: remote depots yield nothing
    DMA_NO_REMOTE_SPEC = 0x2,       // remote and spec depots yield nothing
    DMA_NO_PROTECT = 0x4,           // no protections stage
    DMA_NO_MAPCHECK = 0x8,          // no final check against the argument map
    DMA_NO_REVTX = 0x10,            // no db.revtx rows
    DMA_ALL_REVTX = 0x20,           // db.revtx rows always, without its path map
    DMA_NO_CHANGEVIEW = 0x40,       // no change-view stage
    DMA_NO_SPEC = 0x80,             // spec depots yield nothing
    DMA_PEEK_NORESELECT = 0x100,    // the peek ceiling alone forces no re-selection
    DMA_PEEK = 0x200,               // revision tables read with the peek lock
    DMA_LOCAL_ONLY = 0x400,         // only local and stream depots
    DMA_PEEK_LABEL = 0x800,         // db.label read with the peek lock
    DMA_PEEK_HAVE = 0x1000,         // the have table read with the peek lock
    DMA_TRANS_LIMITMAP = 0x2000,    // translate through limitMap
    DMA_CHANGEVIEW_KEEP = 0x4000,   // the change view keeps rows outside it
};

// Selection kinds of DmOpenAccessPipe.
enum DmAccessKind {
    DMK_ALL = 0,        // every revision within the limits
    DMK_HEAD = 1,       // the newest passing revision of each file
    DMK_LIVEHEAD = 2,   // as 1, without files whose selected revision is delete-like
    DMK_BYFILE = 3,     // every revision, one file per Position
    DMK_NOLIMITS = 4,   // every revision; limits and the change index ignored
};

// The optional columns a plan adds: the translated path with the
// translating line's index and flag, and the change view's limit text and
// line. Any may be null.
struct DmAccessColumns {
    const char *trans = nullptr;
    const char *lineIndex = nullptr;
    const char *lineFlag = nullptr;
    const char *viewText = nullptr;
    const char *viewLine = nullptr;
};

// The general form: limits and a second view map given apart.
DbPipe *DmOpenAccessPipe(DbLockSet &ls, DmFileArgs &args, DmLimitRev &limits, ViewMap *map, ViewMap *map2, int flags,
                         int kind, const DmAccessColumns &cols = DmAccessColumns());
// With the limits of limitArgs (usually args itself).
DbPipe *DmOpenAccessPipe(DbLockSet &ls, DmFileArgs &args, DmFileArgs &limitArgs, ViewMap *map, int flags, int kind,
                         const DmAccessColumns &cols = DmAccessColumns());

// The input, or a lookup driven by db.revcx for the first change limit
// "=", ">=" or ">".
DbPipe *DmLimitByChangeIndex(DbPipe *input, DbLockSet &ls, DmLimitRev &limits, ViewMap *map, int flags);

// The message of an empty result under a limit of that kind and operator.
const ErrorId *DmRevLimitReason(int kind, int op);

// The revision-limit stages over a plan's input; for pending and shelved
// changes a new source replaces the input (which is destroyed).
DbPipe *DmOpenRevPipe(DbPipe *input, DbLockSet &ls, DmFileArgs &args, DmLimitRev &limits, ViewMap *map, int flags,
                      int kind, const DmAccessColumns &cols);

// The translation and change-view stages a replacing source needs.
// sortOrder: REdfile, the translated column when there is one, RErev.
DbPipe *DmAddTransAndChangeMap(DbPipe *input, DmFileArgs &args, const char *sortOrder, const DmAccessColumns &cols);

// Protections: a map check on REdfile against the access map, or against
// the argument map joined with it when that search tree is smaller.
class DmPipeAccess : public DbPipeMapCheck {
public:
    DmPipeAccess(DbPipe *upstream, ViewMap *accessMap, ViewMap *argMap);
    ~DmPipeAccess() override;

private:
    std::unique_ptr<ViewMap> joined;
};

// The client's change view applied to revision-like rows: per file (and
// client path), the newest change the client may see. Drop mode leaves
// out rows above the limit; keep mode only fills the limit columns. The
// limit is evaluated once per run of rows of one file.
class DmPipeChangeMap : public DbPipeThru {
public:
    // Depot column REdfile, change column REchange.
    DmPipeChangeMap(DbPipe *upstream, ViewMap *map, const char *clientColumn, const char *textColumn,
                    const char *lineColumn, int drop);
    DmPipeChangeMap(DbPipe *upstream, const char *depotColumn, const char *changeColumn, ViewMap *map,
                    const char *clientColumn, const char *textColumn, const char *lineColumn, int drop);
    ~DmPipeChangeMap() override;

    int Fetch(void *row, Error *e) override;
    // Evaluations of the change view so far (one per file run).
    int Evaluations() const { return evaluations; }

private:
    void Init(const char *depotColumn, const char *changeColumn, const char *clientColumn, const char *textColumn,
              const char *lineColumn);
    void SetAdded(void *row) const;

    ViewMap *map;
    int drop;
    std::unique_ptr<DbRecord> out;
    int depotCol = -1, changeCol = -1, clientCol = -1, textCol = -1, lineCol = -1;
    StrBuf curDepot, curClient;
    int cachedLimit = -2;
    StrBuf limitText;
    int limitLine = -1;
    bool haveCurrent = false;
    int evaluations = 0;
};

// Rejects rows whose REaction is delete-like (delete, purge, move/delete,
// archive).
class UndeletedRev : public DbPipeSelector {
public:
    int Select(const void *row) override;
};

// A sort whose reload flag can be set: it keeps its input open and, after
// serving its last row, loads and sorts the input again on the next Fetch.
class DbPipeSubSort : public DbPipeSort {
public:
    using DbPipeSort::DbPipeSort;
    ~DbPipeSubSort() override;
    void SetReload() { reload = true; }
};

// A restriction that keeps its own copy of the key row.
class DmPipeRestrictCopy : public DbPipeRestrict {
public:
    DmPipeRestrictCopy(DbPipe *upstream, const void *key, const char *columns);
};

// A pipe of a given layout that yields no rows.
class DmPipeEmpty : public DbPipe {
public:
    explicit DmPipeEmpty(const DbRecord *l) { layout = l; }
    int Fetch(void *, Error *) override { return 0; }
    void Position(const void *) override {}
    void Release() override {}
    int InMemory(Error *) override { return 1; }
    const ErrorId *Reason(int) override { return emptyReason; }
};

// Counts the rows that pass through it.
class DmPipeCount : public DbPipeThru {
public:
    using DbPipeThru::DbPipeThru;
    int Fetch(void *row, Error *e) override {
        if (!upstream->Fetch(row, e)) return 0;
        ++rows;
        return 1;
    }
};

// A join of limit rows (left) with revisions (right) that explains a
// short result: with no limit rows at all, or when the revisions do not
// explain it themselves, by the limit's own message.
class DmPipeLimitJoin : public DbPipeJoin {
public:
    DmPipeLimitJoin(DbPipe *first, DbPipe *second, const char *spec, int kind, const char *pairTest,
                    const ErrorId *reason);
    const ErrorId *Reason(int wanted) override;

private:
    DmPipeLimitJoin(DmPipeCount *first, DbPipe *second, const char *spec, int kind, const char *pairTest,
                    const ErrorId *reason);
    DmPipeCount *left;
    DbPipe *right;
};
