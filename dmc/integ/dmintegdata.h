// DmIntegData: the data side of integrate, copy and merge for one group of
// file arguments. It maps the source files onto the target files, reads
// the target workspace's opened files, have list and pending resolves
// once, runs the candidates through an integration engine and decides for
// every target file what opening it means: the resolve row to record, the
// working row to write, the revision to deliver and an open flag (an
// opening, or a refusal with its reason). The command walks the results
// with Next, client-file deletions first.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/handlers.h"
#include "support/strbuf.h"

class DmFileArgs;
class DmServices;
class Dm;
class EntityLocks;
class ViewMap;
struct DmpIntegDebit;

// What the command asks of one group (the integrate state's fields).
struct DmIntegRequest {
    int isCopy = 0, isMerge = 0;
    const StrPtr *branch = nullptr, *stream = nullptr, *parent = nullptr;
    int forward = 1, reverse = 0;
    int force = 0, virtualBranch = 0, allowBaseless = 0, indirect = 1, engine = 3;
    int propagateType = 0, keepHave = 0, deleteFlags = 0, integFlags = 0;
    int change = 0, historyChange = 0, maxFiles = 0, tweaks = -1;
    int taskStreamMode = 0, keepTargets = 0, bypassExclusive = 0;
    // The handler's locks, for the shared "clientEntity" lock (null: none).
    EntityLocks *locks = nullptr;
};

// Open flags: refusals below 29, openings 29-37 and 41.
enum DmIntegOpenFlag {
    IOF_OPENED_OTHER = 0,
    IOF_OTHER_CLIENT = 1,
    IOF_OTHER_USER = 2,
    IOF_LOCKED_HERE = 10,
    IOF_NOT_LOCAL = 11,
    IOF_EXCLUSIVE = 14,
    IOF_MOVED = 27,
    IOF_RESOLVE_MOVE = 28,
    IOF_ADD = 29,
    IOF_VIRTUAL = 30,
    IOF_CHMOD = 31,
    IOF_IN_PLACE = 32,
    IOF_DELETE_FILE = 33,
    IOF_DELIVER = 34,
    IOF_SYNC_FIRST = 35,
    IOF_DELETE_NONE = 36,
    IOF_RESOLVE_ONLY = 37,
    IOF_RESOLVE_RETYPE = 41,
};

bool DmIntegIsOpening(int flag);

struct DmpIntegResult {
    DmrResolve resolve;   // RStfile: the target's client file
    DmrWorking work;
    DmrRev rev;   // to deliver, or the target's head
    DmAction openedAction = ActAdd;
    StrBuf otherClient, otherUser, movedFrom;
    int moveChange = 0;
    int openFlag = 0, moveStatus = 0, moveIndex = -1, exclFirst = 0, exclEnd = 0;
};

struct DmpIntegMoveResolve {
    DmrResolve resolve;
    int resultIndex = 0;
};

class DmIntegData : public LastChance {
public:
    // limits: the bundle that holds the revision limits (the source, or
    // the target when the source is a whole view).
    DmIntegData(DmFileArgs &source, DmFileArgs &limits, DmFileArgs &target, const DmIntegRequest &req, Error *e);
    ~DmIntegData() override;

    DmpIntegResult *Next();
    // The move-resolve row of a result, or null.
    const DmpIntegMoveResolve *MoveRow(const DmpIntegResult &r) const;
    void LockExclusive(Error *e);

    void FileMessage(const DmpIntegResult &r, int showBase, int actionLevel, int quiet, Error *e) const;
    // kind: 0 content, 1 filetype, 2 branch, 3 delete, 4 move, 5
    // attributes, 6 charset.
    void ResolveMessage(const DmpIntegResult &r, int showBase, int kind, Error *e) const;
    void MoveWarning(const DmpIntegResult &r, Error *e) const;
    void MoveSummary(Error *e) const;
    void EmptySummary(const StrPtr &source, const StrPtr &target, int newWording, Error *e) const;

    // The pending resolve kinds of a row (0-6 as above), in that order.
    std::vector<int> PendingKinds(const DmpIntegResult &r) const;
    static const char *KindName(int kind);

    std::vector<DmpIntegResult> results;
    std::vector<DmpIntegMoveResolve> moveResolves;
    std::vector<StrBuf> exclusiveFiles;
    bool hasExclusiveFiles = false;
    StrBuf targetStream;
    int handedOut = 0;

private:
    struct Walk;
    void Setup(DmFileArgs &source, DmFileArgs &limits, DmFileArgs &target, Error *e);
    void ReadWorkspace(DmFileArgs &target, Error *e);
    void Candidates(DmFileArgs &source, DmFileArgs &limits, DmFileArgs &target, std::vector<DmpIntegDebit> &out,
                    Error *e);
    void RunEngine(DmFileArgs &target, std::vector<DmpIntegDebit> &cands, Error *e);
    // The open flag of one candidate and the rows that record it, step by
    // step (dmintegdata.cc).
    struct Row;
    void Decide(DmpIntegDebit &j, Walk &w, Error *e);
    void AttachMoveOnly(const DmpIntegDebit &j);
    void FindTargetHead(Row &row, Walk &w, Error *e);
    void FindWorkspaceRows(Row &row) const;
    bool StillOwed(const Row &row, Error *e);
    bool ChooseAction(Row &row, Walk &w, Error *e);
    int TableFlag(Row &row) const;
    bool CountStreamTarget(const StrPtr &tfile, Error *e);
    void RefineFlag(Row &row);
    void FillWorkingAndResolve(Row &row) const;
    void FillByFlag(Row &row, Error *e) const;
    void TakeSourceType(Row &row, bool traits) const;
    void OpenInPlace(Row &row) const;
    void OpenForDelete(Row &row) const;
    void RefuseLockedOrPropagating(Row &row, Walk &w, Error *e) const;
    void MarkPendingTypeResolves(Row &row, Error *e) const;
    int PresenceFlag(DmAction a, const DmrRev &head, const DmrHave *have, const DmrWorking *open,
                     const StrPtr &tfile) const;
    void AdjustCopyRow(const DmpIntegDebit &j, DmpIntegResult &r);
    void MoveFixup();
    void CopyChecks(Error *e);

    DmIntegRequest req;
    int Ds = 0, Dt = 0, Rd = 0, Rb = 0, newRules = 0;
    std::unique_ptr<ViewMap> integMap, targetMap;
    Dm *dm = nullptr;
    DmServices *services = nullptr;
    DmFileArgs *targetArgs = nullptr;
    StrBuf clientName, userName;
    std::vector<DmrHave> haveRows;
    std::vector<DmrResolve> resolveRows;
    std::vector<DmrWorking> workingRows;
    std::map<std::string, size_t> haveIndex, workingIndex;
    // Copy: the target head each candidate was made against.
    std::map<std::string, DmrRev> copyHeads;
    const ErrorId *emptyReason = nullptr;
    int streamTargets = 0, otherTargets = 0;
    int matchedOpened = 0, copySourceCount = 0, copyFlagged = 0;
    int noSources = 0, skipSourceless = 0;
    int suggestChange = 0, moveFailures = 0, unmappedMoves = 0;
    int nextIndex = 0, pass = 0;
};

// 0 when the file may be a target; 11 outside local and stream depots;
// 12 restricted by the client's ChangeView, 13 otherwise read-only marked.
int DmIntegTargetCheck(DmServices &services, DmFileArgs &target, const StrPtr &depotFile, const StrPtr &clientFile);
