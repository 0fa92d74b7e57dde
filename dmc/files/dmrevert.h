// DmRevertData: the data side of revert for one file argument. The
// constructor reads the client's opened rows that the argument names, each
// with the client's own locks row of the file, the revision it has synced
// and its resolve records, under one set of read locks, and decides for
// every opened file what revert does with it. It writes nothing: the
// driver acts on the rows (and the client's acknowledgements remove them).
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class DmFileArgs;
class ViewMap;

// One opened file and what revert does with it.
struct DmpRelease {
    enum Outcome { Abandoned = 0, Cleared = 1, Deleted = 2, Reverted = 3, PendingInteg = 4, OtherUser = 5, Moved = 6 };

    DmrWorking work;
    DmrLocks locks;
    DmrRev rev;         // the have revision (lowest values when there is none)
    int unlocked = 0;   // the file was locked by the row's own client and user
    int outcome = Abandoned;
    int haveRestore = 0;   // the move/delete half's have row must be written back
    int haveIndex = -1;
    int paired = 0;   // a move/delete half: the next row is its move/add half
    int skip = 0;
    int hasRev = 0;
};

struct DmRevertSettings {
    bool changeGiven = false;
    int change = 0;
    bool unchangedOnly = false;   // -a
    bool erase = false;           // -w
    StrBuf otherClient;           // -C, empty for the caller's own
};

class DmRevertData {
public:
    // args: the current argument set. The other half of a move is looked
    // up among all of the client's opened rows. On failure (locks, tables
    // out of sync) the error is set and no row is kept.
    DmRevertData(DmFileArgs &args, const DmRevertSettings &settings, Error *e);

    // The next row, or null at the end.
    DmpRelease *NextRow();
    std::vector<DmpRelease> &Rows() { return rows; }
    // The have row to write back for a move/delete half.
    const DmrHave *HaveRow(const DmpRelease &row) const;

    // The row's message; keep: the workspace is not touched. Outcomes
    // without a message leave msg alone.
    static void ReportOutcome(const DmpRelease &row, bool keep, int actionLevel, Error *msg);
    // After the walk: the warning of an argument that selected nothing
    // (before the bundle's next argument is set).
    void ReportEmpty(const StrPtr &arg, Error *e);

private:
    bool HasMoveDelete(const StrPtr &depotFile) const;
    void MarkMovedSkip(const StrPtr &depotFile);

    size_t cursor = 0;
    int changedRows = 0;
    bool matched = false;   // the argument named an opened file
    std::vector<DmpRelease> rows;
    std::vector<DmrHave> haves;
    const ErrorId *emptyReason;
    ViewMap *limitMap = nullptr;   // the argument's (the bundle's)
};
