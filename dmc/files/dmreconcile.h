// DmReconcileData: the data side of reconcile, clean and status. For each
// file argument it collects, under the table locks of one scan, the files
// on the have list that may have been changed or removed in the workspace,
// the opened files whose workspace state may contradict their action, and
// every file the depot already knows under the argument (subtracted from
// what the client finds). The client's answers change the rows in place;
// the checks then add the head revisions, other workspaces' opens and the
// exclusive-open findings, and the command's last step walks the rows.
//
// It lives for one command (a per-command procedure of the connection), so
// the client's callbacks, each a dispatch of its own, find it.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/handlers.h"
#include "support/strbuf.h"

class Dm;
class DmCaller;
class DmFileArgs;
class DmServices;

// The verdict of one candidate row.
enum DmReconcileCode {
    RC_PENDING = 0,       // a pending integration
    RC_NOT_LOCAL = 11,    // neither a local nor a stream depot
    RC_CHANGEVIEW = 12,   // restricted by the client's ChangeView
    RC_MAPPED = 13,       // additionally mapped in the client's view
    RC_EXCLUSIVE = 14,    // +l file opened elsewhere
    RC_EDGE_ATTRS = 17,   // propagating attributes on an edge server
    RC_ADD = 29,          // to open for add, or a have match of -k
    RC_EDIT = 31,         // to open for edit or delete
};

// The action of a row that needs nothing done.
inline constexpr DmAction RcNoAction = static_cast<DmAction>(10);

struct DmReconcileRow {
    DmrWorking w;   // the row the file is to get
    DmrRev rev;     // its revision (the have revision, or the match of -k)
    int code = RC_EDIT;
    StrBuf file;   // client file, for local paths and messages
    int fileType = 0xffff;
    int haveTime = 0;
    int headDelta = 0;   // have revision minus head revision
    int headRev = 0;
    int opened = 0;   // from an opened file
    int lockFirst = 0, lockEnd = 0;
    int exclFirst = 0, exclEnd = 0;
    int resolveIndex = -1;   // its move record
    int argIndex = 0;
};

struct DmReconcileArg {
    ViewMap map;   // the argument's limit map
    int localPrefix = 0;
    int summarySlash = 0;
    bool starInName = false;
    StrBuf arg;   // as typed (empty: none)
    bool hasArg = false;
};

struct DmReconcileOpened {
    DmrWorking w;
    int argIndex = 0;
};

class DmReconcileData : public LastChance {
public:
    DmReconcileData(DmFileArgs &fileArgs, int change, bool editsOrDeletes, bool edits, bool deletes, bool clean,
                    int charset, bool bypassExclusive, bool switchMode);
    ~DmReconcileData() override;

    // One file argument (the bundle set to it): its candidates and known
    // files. summaryDepth 0 asks for no summary directories.
    void AddArg(DmFileArgs &args, int localPrefix, int summarySlash, bool starInName, int summaryDepth, bool listOpened,
                const StrPtr *arg, Error *e);
    // A file the client found (or a have match of -k): found gives its
    // depot file, client file (REafile), revision, type and size.
    void AddFile(ViewMap *typeMap, bool summaryEntry, const DmrRev &found, bool useRowType, Error *e);
    void SortResults();

    // Whether the depot knows the file (by depot or client file).
    bool KnownDepotFile(const StrPtr &depotFile) const;
    bool KnownClientFile(const StrPtr &clientFile) const;

    void CheckPendingResolve(DmReconcileRow &row, Error *e);
    void CheckHeadAndLocks(DmFileArgs &args, bool clean, Error *e);
    void CheckExclusive(DmFileArgs &args, bool previewOrClean, Error *e);
    void RecheckLocks(DmReconcileRow &row, DmFileArgs &args, Error *e);
    int CheckDepotAndView(DmFileArgs &args, const StrPtr &depotFile, const StrPtr &clientFile, int code);

    // Cursors.
    void Rewind() { next = 0; }
    DmReconcileRow *NextRow();
    DmReconcileRow *GetRow(int index, Error *e);
    const DmrLocks *NextLock();
    DmReconcileArg *GetArg(int index) {
        return index >= 0 && index < (int)args.size() ? args[(size_t)index].get() : nullptr;
    }
    int ArgCount() const { return (int)args.size(); }
    int RowCount() const { return (int)results.size(); }
    std::vector<DmReconcileRow> &Results() { return results; }
    const std::vector<DmReconcileOpened> &Opened() const { return opened; }
    const std::vector<StrBuf> &SummaryDirs() const { return summaryDirs; }
    const std::vector<StrBuf> &ExclusiveFiles() const { return exclusiveFiles; }
    const DmrResolve *GetMoveResolve(const DmReconcileRow &row) const;

    // Move matching: the candidates (rows to open for add of a known
    // size, and for delete with a revision digest and size), then each
    // deleted candidate in turn with the added ones that pass the size
    // test against it. Indexes are result-row indexes.
    void PrepareMoves();
    DmReconcileRow *NextDeleted(int *index);
    DmReconcileRow *NextAddedMatch(int *index, int64_t matchSize);
    // Whether an added file of this size may be the deleted revision
    // (its type, its character set's width) within the tolerance in
    // percent; exact for any sizes.
    static bool SizesMatch(int64_t added, int64_t deleted, int type, int width, int64_t matchSize);
    // Bytes per character of a character set (0: no scaling).
    static int CharWidth(int charset);
    // Makes the pair a move/add and a move/delete with its move record;
    // nothing unless the rows are still an add and a delete.
    bool PairMove(DmReconcileRow &added, DmReconcileRow &deleted);

    // The messages of the last step, set into msg.
    static void ReportRow(const DmReconcileRow &row, int wordLevel, const StrPtr *path, bool preview, bool clean,
                          bool keep, Error *msg);
    static void ReportOutOfDate(const DmReconcileRow &row, Error *msg);
    static void ReportLock(const DmrLocks &l, Error *msg);
    static void ReportOpened(const StrPtr &localFile, const DmrWorking &w, int wordLevel, Error *msg);
    static void ReportNoFiles(const StrPtr *arg, Error *msg);

    bool checkExclusive = false;

private:
    void KnowFile(const StrPtr &depotFile, const StrPtr &clientFile, int type, int summaryDepth);

    DmFileArgs *fileArgs = nullptr;   // the command's, not owned
    Dm *dm = nullptr;
    DmServices *services = nullptr;
    DmCaller *caller = nullptr;
    StrBuf client, user;
    int change = 0;
    bool editsOrDeletes = false, edits = false, deletes = false;
    int charset = 0;
    bool bypassExclusive = false;
    bool switchMode = false;

    int next = 0;
    int lockNext = 0, lockEnd = 0;

    std::vector<DmReconcileRow> results;
    std::vector<DmrLocks> locks;
    std::vector<DmrResolve> resolves;
    std::set<std::string> knownDepot, knownClient;
    std::vector<StrBuf> exclusiveFiles;
    std::vector<DmReconcileOpened> opened;
    std::vector<std::unique_ptr<DmReconcileArg>> args;
    std::vector<StrBuf> summaryDirs;
    std::vector<int> addedCandidates, deletedCandidates;
    size_t addedNext = 0, deletedNext = 0;
    int currentDeleted = -1;
};
