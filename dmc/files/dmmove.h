// DmMoveData: the data side of move and rename for one pair of file
// arguments. The constructor reads the workspace's opened files (for a
// rename, its have list) under the source argument, maps each onto the
// target argument, and decides under one set of read locks whether and how
// each file moves, preparing the rows the client echoes back when it has
// moved the file. It writes nothing but the exclusive-open reservations of
// TakeExclusiveLocks; the confirmed moves are written by DmWriteMoveRows
// (dmc/files/dmackrows.h).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DmFileArgs;
class DmServices;
class ViewMap;

struct DmMoveResult {
    // Statuses: 0-4 are moves that are carried out, the others refusals.
    enum {
        Added = 0,          // an add moves on
        Edited = 1,         // a new move pair
        MovedOn = 2,        // the move/add half moves on
        Undone = 3,         // moved back onto its own move/delete half
        Synced = 4,         // forced onto a synced target
        BadAction = 5,      // opened for another action (rename: opened)
        Existing = 6,       // the target exists in the depot
        TargetOpened = 7,   // the target is opened here
        NotLocalTarget = 8,
        OtherUser = 9,
        RenameSynced = 10,   // rename onto a synced target
        Unresolved = 11,     // forced move of an unresolved file
        NeedsForce = 12,     // the target is synced
        NotLocalSource = 13,
        ChangeView = 14,
        AdditionallyMapped = 15,
        EdgeAttributes = 16,
        // An exclusive (+l) target another workspace holds.
        Exclusive = 17,
        NameClash = 18,   // a directory of the target is a depot file, or the target one
    };
    DmrWorking work;    // the source's row as it is to be written
    DmrWorking work2;   // the target's row as it is to be written
    StrBuf toDepotFile, toClientFile, fromClientFile;
    bool hasResolve = false;
    DmrResolve resolve;   // statuses 1 and 4
    bool hasHave = false;
    DmrHave have;                     // statuses 3 and 4
    std::vector<DmrLocks> lockRows;   // other workspaces' opens of the target
    DmAction sourceHeadAction = ActAdd;
    int notAtHead = 0;
    int sourceHeadRev = 0;
    int status = 0;
    // The target waits for its exclusive-open reservation.
    bool reserve = false;
    // NameClash: its kind (DmNameClash) and the file in the way.
    int clash = 0;
    StrBuf clashWith;

    bool Moves() const { return status <= Synced; }
    // The action word the client echoes with the move: "add", "edit",
    // "move", "undo" or "sync".
    const char *ActionWord() const;
};

class DmMoveData {
public:
    // from and to hold the source and the target argument; whole is a
    // bundle of the same command with no argument (depot types, ChangeView
    // marks, the access map). fileType: -t, 0xffff for none. Failures are
    // left in e; the files planned before one stay in the results.
    DmMoveData(DmFileArgs &from, DmFileArgs &to, DmFileArgs &whole, bool hasChange, int change, int fileType,
               bool force, bool rename, Error *e);
    ~DmMoveData();

    std::vector<DmMoveResult> &Results() { return results; }

    // On an edge or commit server: reserves in db.excl the exclusive (+l)
    // targets planned to move, through the same calls open uses (the
    // commit server decides for an edge). A reservation another workspace
    // holds refuses its file.
    void TakeExclusiveLocks(Error *e);
    const std::vector<StrBuf> &ExclusiveFiles() const { return exclusiveFiles; }

    // The messages of a result, each set into msg; false when none.
    static void StatusMessage(const DmMoveResult &r, int wordLevel, Error *msg);
    static bool HeadWarning(const DmMoveResult &r, Error *msg);
    static bool SyncWarning(const DmMoveResult &r, Error *msg);
    static void OtherLockMessage(const DmrLocks &l, Error *msg);
    // Nothing planned: why (a warning), else nothing.
    void ReportNoRows(const StrPtr &sourceArg, Error *e);

private:
    void Plan(const DmrWorking &v, const DmrRev *head, Error *e);
    // Plan's steps; false where the file's plan ends (its status says why).
    bool MayMove(DmMoveResult &x, const DmrWorking &v);
    bool TargetFree(DmMoveResult &x, DmrRev *targetHead, bool *hasTargetHead, Error *e);
    bool MeetTarget(DmMoveResult &x, const DmrWorking &v, const DmrRev *targetHead, bool *fill, Error *e);
    void MoveOverSynced(DmMoveResult &x, const DmrWorking &v, const DmrHave &h, const DmrRev *targetHead);
    bool PairHalves(DmMoveResult &x, const DmrWorking &v, Error *e);
    void SetActions(DmMoveResult &x, const DmrWorking &v);
    void CheckTargetLocks(DmMoveResult &x, Error *e);
    void StepB(DmMoveResult &x, const DmrWorking &v, const DmrRev *targetHead);
    void CheckExclusive(DmMoveResult &x, Error *e);

    DmFileArgs &from, &to, &whole;
    bool hasChange, force, rename;
    int change, fileType;
    StrBuf client, user;
    std::unique_ptr<ViewMap> relate;
    std::vector<DmMoveResult> results;
    // The workspace's opened rows by client file, read once.
    std::unordered_map<std::string, DmrWorking> opened;
    int candidates = 0;   // source rows before the target checks
    bool coordinates = false;
    // The tables of the planning lock set.
    struct Tables;
    Tables *t = nullptr;
    std::vector<StrBuf> exclusiveFiles;
};
