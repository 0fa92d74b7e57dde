// DmSubmitData: the data side of submitting one changelist. Building it
// reads the change's opened files (or its shelved files) with each file's
// head revision, lock, resolve records and their sources under one lock
// set, and decides per file whether it can be locked and submitted,
// whether it is stale, how the new revision gets its content and what the
// new revision row is. The driver then walks the rows, reports, transfers
// and commits; nothing here writes except the two task-stream steps.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DmFileArgs;
class DmIntegOpen;
class DmServices;
class ViewMap;

// A command's estimate of the transfer it is about to make.
struct NetworkEstimates {
    int64_t filesAdded = 0;
    int64_t filesUpdated = 0;
    int64_t filesDeleted = 0;
    int64_t bytesAdded = 0;
    int64_t bytesUpdated = 0;
    int64_t bytesDeleted = 0;
};

// One opened file of the change and the revision it is to become.
struct DmpSubmit {
    enum LockState {
        Lockable = 0,
        LockedHere = 1,
        LockedElsewhere = 2,
        NoPermission = 3,
        MoveHalfMissing = 4,
        UnicodeServer = 5,
        Utf16Client = 6,
        WrongClientKind = 7,
        NotInStream = 8,
        ChangeViewRestricted = 9,
        LockedOnEdge = 10,
        AdditionallyMapped = 11,
    };
    enum StaleState { Fresh = 0, AddOfExisting = 1, ChangeOfDeleted = 2, MustResolve = 3 };
    enum Transfer { NoContent = 0, FromClient = 1, ServerCopy = 2, LazyCopy = 3, FromShelf = 4 };

    DmrWorking work;
    DmrRev rev;   // first the head revision, then the revision to be made
    DmrLocks lock;
    int32_t headType = 0;
    int32_t shelfArchiveType = 65535;
    int32_t lockState = 0;
    int32_t staleState = 0;
    int32_t transfer = 0;
    int32_t contributors = 0;
    int32_t resolveFirst = 0, resolveEnd = 0;
    int32_t unsourcedFirst = 0, unsourcedEnd = 0;
    int32_t integFirst = 0, integEnd = 0;
    int32_t purgeFirst = 0, purgeEnd = 0;
    int32_t reopenFile = 0;
    int32_t excluded = 0;
    int32_t rewritten = 0;
    int32_t headNoContent = 0;
    int32_t taskPromote = 0;
    int32_t archiveReused = 0;
    int32_t hasIntegration = 0;
    int32_t digestComputed = 0;   // rev holds the digest and size to commit
};

// A resolve record with the revision it integrated from.
struct DmpSubmitResolve {
    DmrResolve resolve;
    DmrRev rev;
};

class DmSubmitData {
public:
    // args: the query's file arguments (data manager, caller, services,
    // write and limit maps); viewArgs: the bundle for the per-file view
    // checks. The three stream names stay the caller's and may be null
    // (empty). shelfClient: the client of the shelf whose opened files
    // refuse the submit (null for none); currentClient: the submitting
    // client in shelf mode. The constructor runs the whole plan; on
    // failure the error says why and the rows hold what was made.
    DmSubmitData(DmFileArgs *args, DmFileArgs *viewArgs, const StrPtr *clientStream, const StrPtr *streamRoot,
                 const StrPtr *parentStream, int change, int reopen, int serverUnicode, int clientKnowsUtf16,
                 int clientResolveLevel, int taskStream, int shelfMode, int edgeSubmit, const StrPtr *shelfClient,
                 const StrPtr *currentClient, ViewMap *importMap, Error *e);
    ~DmSubmitData();
    DmSubmitData(const DmSubmitData &) = delete;
    DmSubmitData &operator=(const DmSubmitData &) = delete;

    // Whether a resolve record counts as an integration for the file.
    static int ResolveIsIntegration(const DmrWorking &w, const DmrResolve &r);

    // Streams whose Import+ paths the change touches.
    void AddStream(const StrPtr &depotPath);
    const StrPtr *GetStream(int i) const;

    // Walking. Next advances even past the end; set RowCursor(0) to walk
    // again.
    DmpSubmit *Next(Error *e);
    void SetRowCursor(int c) { rowCursor = c; }
    int RowCursor() const { return rowCursor; }
    DmpSubmitResolve *NextResolve();
    DmrResolve *NextUnsourcedResolve();
    DmrResolve *NextInteg();
    DmrRev *NextPurge();
    int Count() const { return (int)rows.size(); }
    int ResolveCount() const { return (int)resolves.size(); }
    DmpSubmit *Row(int i) { return i >= 0 && i < Count() ? &rows[(size_t)i] : nullptr; }
    // The last of a run of "moved from" records with one target and
    // source; any other record itself.
    DmpSubmitResolve *LastMovedFrom(DmpSubmitResolve *r);

    // Message lines; each sets one info message in msg.
    static void ReportLock(const DmpSubmit &row, const StrPtr &clientStream, Error *msg);
    static void ReportStale(const DmpSubmit &row, int protocolLevel, int newClient, Error *msg);
    static void ReportRefresh(const DmpSubmit &row, Error *msg);
    static void ReportMustResolveTo(const DmrResolve &r, Error *msg);
    static void ReportMustResolveFrom(const DmrResolve &r, Error *msg);
    static void ReportNeedsMove(const DmpSubmit &row, Error *msg);

    // Broken move pairs; with reuseArchives unchanged moved content keeps
    // the old archive.
    int CheckMoves(int reuseArchives);
    void ComputeDigest();
    // The change identity of kind "checksum": an MD5 over each file's new
    // revision (name, number, date, digest, action, archive) and their
    // count, taken over the rows as stamped for the commit.
    void ChecksumIdentity(StrBuf &result) const;
    void PromoteTaskIntegs(Error *e);
    void PromoteTaskRevs(Error *e);

    // Results and totals.
    const StrPtr &Digest() const { return digest; }
    const NetworkEstimates &Estimates() const { return estimates; }
    int MoveCount() const { return moveCount; }
    int IntegrationFiles() const { return integrationFiles; }
    int TaskPromotions() const { return taskPromotions; }
    const std::vector<DmrWorking> &ShelfClientFiles() const { return shelfClientFiles; }
    // Opened files of the change the query's limit left out (no longer in
    // the client's view or protections): a commit would strand them.
    const std::vector<DmrWorking> &OutsideLimit() const { return outsideLimit; }
    std::vector<DmpSubmit> &Rows() { return rows; }
    std::vector<DmpSubmitResolve> &Resolves() { return resolves; }
    std::vector<DmrResolve> &UnsourcedResolves() { return unsourcedResolves; }
    std::vector<DmrResolve> &Integs() { return integs; }
    std::vector<DmrRev> &Purges() { return purges; }

private:
    void Plan(DmFileArgs *args, DmFileArgs *viewArgs, int change, const StrPtr *shelfClient, Error *e);

    // The plan's steps, in this order for each opened file; a step that
    // returns false stops the plan with the error set.
    struct PlanScope;
    struct PlanFile;
    bool PlanShelfClient(PlanScope &s, const StrPtr &shelfClient, int change, Error *e);
    std::vector<DmrWorking> PlanOpened(PlanScope &s, int change, Error *e);
    bool PlanHead(PlanScope &s, PlanFile &f, Error *e);
    bool PlanStale(PlanScope &s, PlanFile &f, Error *e);
    bool PlanRefusals(PlanScope &s, PlanFile &f, Error *e);
    bool PlanLock(PlanScope &s, PlanFile &f, Error *e);
    bool PlanMustResolve(PlanFile &f, Error *e);
    bool PlanResolves(PlanScope &s, PlanFile &f, Error *e);
    bool PlanPurges(PlanScope &s, PlanFile &f, Error *e);
    void PlanRevision(PlanScope &s, PlanFile &f);

    int purgeCursor = 0, purgeEnd = 0;
    int rowCursor = 0;
    int resolveCursor = 0, resolveEnd = 0;
    int unsourcedCursor = 0, unsourcedEnd = 0;
    int integCursor = 0, integEnd = 0;
    int reopen = 0;
    int moveCount = 0;
    int taskStream = 0;
    int serverUnicode = 0;
    int clientKnowsUtf16 = 0;
    int clientResolveLevel = 0;
    StrBuf digest;
    int integrationFiles = 0;
    int taskPromotions = 0;
    int shelfMode = 0;
    int edgeSubmit = 0;
    StrBuf clientStream;
    StrBuf streamRoot;
    StrBuf parentStream;
    int hasParentStream = 0;
    StrBuf currentClient;
    NetworkEstimates estimates;
    ViewMap *writeMap = nullptr;
    ViewMap *limitMap = nullptr;
    ViewMap *importMap = nullptr;
    std::vector<DmpSubmit> rows;
    std::vector<DmpSubmitResolve> resolves;
    std::vector<DmrResolve> unsourcedResolves;
    std::vector<DmrResolve> integs;
    std::vector<DmrRev> purges;
    std::vector<DmrWorking> shelfClientFiles;
    std::vector<DmrWorking> outsideLimit;
    std::vector<StrBuf> streams;
    std::unique_ptr<DmIntegOpen> integPipe;
    DmServices *services = nullptr;
    Dm *dm = nullptr;
    int change = 0;
};
