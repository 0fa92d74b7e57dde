// Undo planning: for every file a submitted revision range touches, the
// revision before the range, the opened row that backs the range out, the
// "undid" resolve records and what the workspace needs. The object lives
// under the handler name "undodata" until the confirmations are in.
#pragma once

#include <set>
#include <vector>

#include "db/lockmode.h"
#include "schema/dmrrows.h"
#include "schema/vocabactions.h"
#include "support/error.h"
#include "support/handlers.h"

class DmFileArgs;
class EntityLocks;

// Flags of a planning row: workspace bits, or one of the codes above 21.
enum DmUndoFlag {
    UNDO_HAVE = 1,    // the have row at the opened path is written (or deleted)
    UNDO_SYNC = 2,    // the workspace file at the opened path is delivered (or deleted)
    UNDO_HAVE2 = 4,   // the have row at the partner's path is deleted
    UNDO_SYNC2 = 8,   // the workspace file at the partner's path is delivered (or deleted)
    UNDO_NOOP = 22,
    UNDO_HALF_MOVE = 23,
    UNDO_TWICE = 24,
    UNDO_OPENED = 25,
    UNDO_NOT_MAPPED = 26,
};

struct DmpUndo {
    DmrRev newest;
    DmrRev restore;
    DmrWorking opened;
    DmrWorking partner;
    DmrHave have;
    int resolveStart = 0, resolveEnd = 0;
    int flags = 0;
    // A refused row's other name (refusal 23).
    StrBuf moved;
};

class DmUndoData : public LastChance {
public:
    // args holds the argument; locks the command's entity locks (or null).
    DmUndoData(DmFileArgs *args, int change, EntityLocks *locks, Error *e);
    ~DmUndoData() override;

    int refused = 0, noops = 0;

    // The next row that is not a no-op, from the first; index its number.
    DmpUndo *NextFile(int *index = nullptr);
    // The resolve entries of a row.
    const DmrResolve *Integ(const DmpUndo &row, int i) const;
    int IntegCount(const DmpUndo &row) const { return row.resolveEnd - row.resolveStart; }
    int Count() const { return (int)rows.size(); }
    DmpUndo &Row(int i) { return rows[i]; }

    void CheckNothingToDo(const StrPtr &arg, Error *e);
    void ReportOpened(const DmpUndo &row, Error *e);
    void ReportInteg(const DmrResolve &r, Error *e);
    void ReportProblem(const DmpUndo &row, Error *e);
    // The confirmation of row index: its opened rows, have rows and
    // resolve records are written.
    void ServerUndoFile(int index, Error *e);
    // The row's confirmation was asked for; only such rows are confirmed,
    // each once.
    void MarkSent(int index) { sent.insert(index); }

    static bool MovePair(const DmpUndo &row) {
        return row.partner.WOaction == ActMoveAdd && !row.partner.WOdfile.IsEmpty();
    }

private:
    void CollectRevisions(Error *e);
    void CheckNames(Error *e);
    void FindRestoreRevisions(Error *e);
    void PlanOpens(Error *e);
    void PlanWorkspace(Error *e);
    void SortRows();
    DbLockMode ReadMode() const;

    DmFileArgs *args;
    EntityLocks *locks;
    int change;
    int cursor = 0;
    bool lockless = false;
    const ErrorId *emptyReason = nullptr;
    std::vector<DmpUndo> rows;
    std::vector<DmrResolve> resolves;
    std::set<int> sent, confirmed;
};
