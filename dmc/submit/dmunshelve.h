// DmUnshelveData: the data half of unshelve. For one shelved change and
// the caller's workspace it picks the shelved files the arguments select,
// decides for each what restoring it means (open it for the shelved
// action, open it and schedule a resolve, make it writable in place,
// deliver the target's head first, or refuse it), takes the exclusive
// locks the files need and hands the rows, with their pending resolves,
// other openers and revision copies, to the request half. It lives as the
// command's procedure "unshelvedata" so that the callbacks find it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/handlers.h"
#include "support/strbuf.h"

class Dm;
class DmFileArgs;
class DmServices;
class ViewMap;

// One result row.
struct DmpUnshelve {
    enum {
        Open = 0,           // no have row needed (add-like, or an add over a live head reopened as edit)
        OpenDelete = 1,     // delete-like: the client file is removed
        OpenHave = 2,       // the client has a have row for the file
        Merge = 3,          // edit over this client's opened edit: a resolve merges the shelved content
        Same = 4,           // as 3, the client's file is identical to the shelved revision
        InPlace = 5,        // -b/-S edit, the client has the revision: made writable in place
        HeadFirst = 6,      // -b/-S edit, the target head is delivered first
        OpenedOther = 7,    // opened here for another action
        AddExists = 8,      // a pending add would open a file that exists
        EditGone = 9,       // an edit's target does not exist or is deleted
        OtherPath = 10,     // opened here under another client path
        MoveHalf = 11,      // the other half of a move is missing
        Exclusive = 12,     // +l file opened or locked elsewhere
        Propagating = 13,   // edge server, propagating attributes
        InProgress = 15,
    };
    DmrWorking work;   // the opened-file row to write
    DmrHave have;      // the have row to write
    DmrRev rev;        // the revision to deliver
    int32_t disposition = InProgress;
    StrBuf shelfFile;            // the shelved row's client file "//N/..."
    bool pulledTraits = false;   // work names a fetched shelf's (pulled) set
    int32_t exclStart = 0, exclEnd = 0, openStart = 0, openEnd = 0, resStart = 0, resEnd = 0, copyStart = 0,
            copyEnd = 0;
};

// A selected shelved file: its db.workingx row, the target depot file, the
// target client file and the client-map line that made it.
struct DmpUnshelveFile {
    DmrWorking shelved;
    StrBuf dfile, cfile;
    int32_t slot = 0;
};

class DmUnshelveData : public LastChance {
public:
    DmUnshelveData(int shelf, bool newClient);
    ~DmUnshelveData() override;

    // Adds the shelved files one argument selects (argText null: the whole
    // client). An empty selection goes to warnings.
    void AddFiles(DmFileArgs &fileArgs, DmFileArgs &argArgs, const StrPtr *argText, const StrPtr *branch,
                  const StrPtr *stream, const StrPtr *parent, Error *warnings, Error *e);
    // A shelf copied in from elsewhere needs a change of its own when its
    // files are opened here or go to another branch.
    void PrepareShelfCopy(DmFileArgs &fileArgs, int shelf, Error *e);
    // Fills the rows and their side lists. Stops (e above warning) for a
    // locked shelf, a missing shelved revision, a task-stream shelf and a
    // ChangeView limit.
    void Decide(DmFileArgs &fileArgs, bool preview, bool bypassExclusive, Error *e);

    // Global exclusive locks: from the commit server on an edge server,
    // in db.excl on a commit server. A refused lock is disposition 12.
    void LockExclusive(bool bypassExclusive, Error *e);
    // Depot-file order, and disposition 11 for a move half alone.
    void PairMoves();

    DmpUnshelve *Next();
    void Rewind() { cursor = 0; }
    DmpUnshelve *GetRow(int index);
    int RowCount() const { return (int)rows.size(); }
    DmpUnshelve *MarkSame(DmpUnshelve *row);
    const DmrLocks *NextOpener();
    DmrResolve *NextResolve();
    const DmrRev *NextRevCopy();
    static bool HasExclusive(const DmpUnshelve &row) { return row.exclEnd > row.exclStart; }
    static bool IsFailure(const DmpUnshelve &row);
    // The resolves of a row (its range of the list).
    std::vector<DmrResolve> ResolvesOf(const DmpUnshelve &row) const;

    void OutcomeMessage(const DmpUnshelve &row, int actionLevel, Error *e) const;
    static void OpenerMessage(const DmrLocks &opener, Error *e);
    static void ResolveMessage(const DmpUnshelve &row, const DmrResolve &resolve, Error *e);
    // A shelved resolve record moved into the client: dropped (to file
    // emptied) or translated to the target's paths.
    void AdjustResolve(DmrResolve &resolve, const DmrWorking &unshelved, Error *e);

    // Makes the acknowledged row (of shelved file shelfFile) a holder of
    // its set, under the batch's traits and counters write locks.
    void TakeTraits(DmrWorking &row, const StrPtr &shelfFile, Error *e);

    const std::vector<StrBuf> &ExclusiveFiles() const { return exclusiveFiles; }
    const std::vector<DmpUnshelve> &Rows() const { return rows; }
    int NewChange() const { return newChange; }
    int Shelf() const { return shelf; }

    // Set by the decline callback when the client could not write a file.
    bool deliveryFailed = false;

private:
    // The steps of Decide for each selected file. A bool step returns
    // false to stop (the error set) or, for DecideBranchedEdit, to go on
    // to the next file.
    struct DecideScope;
    struct DecideFile;
    enum class Step { On, Next, Stop };
    bool DecideShelvedRevision(DecideScope &s, DecideFile &d, Error *e);
    void DecideNewRow(DecideFile &d);
    bool DecideTargetHead(DecideScope &s, DecideFile &d, Error *e);
    Step DecidePendingAdd(DecideScope &s, DecideFile &d, Error *e);
    Step DecideOtherOpeners(DecideScope &s, DecideFile &d, Error *e);
    void DecideGlobalLock(DecideScope &s, DecideFile &d);
    bool DecideBranchedEdit(DecideScope &s, DecideFile &d);
    Step DecideEdgeAttributes(DecideScope &s, DecideFile &d, Error *e);
    void DecideResolve(DecideFile &d);
    bool DecideKeywordRevision(DecideScope &s, DecideFile &d, Error *e);
    void DecideOpening(DecideFile &d);

    bool Mapped() const { return mapped; }
    // Whether this server holds attributes of set lot.
    static bool PulledSetHere(Dm *d, int lot, Error *e);

    int shelf;
    bool newClient;
    bool mapped = false;
    int moveCount = 0;
    int newChange = 0;
    int cursor = 0;
    int openCur = 0, openEnd = 0, resCur = 0, resEnd = 0, copyCur = 0, copyEnd = 0;
    bool overlays = false;
    std::unique_ptr<ViewMap> targetMap;
    std::vector<DmpUnshelveFile> list;
    std::vector<DmpUnshelve> rows;
    std::vector<DmrResolve> resolves;
    std::vector<DmrRev> revCopies;
    std::vector<DmrLocks> openers;
    std::vector<StrBuf> exclusiveFiles;
    // A fetched shelf's sets, each with the set of this server's own its
    // unshelved files share (0 until the first is written).
    std::map<int, int> pulledSets;
    StrBuf user, client;
    Dm *dm = nullptr;
    DmServices *services = nullptr;
};
