// DmResolveData: the data side of resolve for one file argument. The
// constructor reads the client's pending resolve rows under the argument,
// each joined with the source ("theirs") and base revisions it names and
// with the opened row of its target ("yours"), under one set of read
// locks, and decides how the content of each is to be resolved. The
// resolve command hands the rows out one at a time; its callbacks find the
// object again in the request handler's handle table ("resolveData"),
// look rows up by index and refresh them after a resolve was accepted.
//
// The choices of the other resolve kinds (DescribeResolve), the path merge
// and checks of a move resolve and the attribute merge are operations of
// the same object (dmc/integ/dmresolvechoices.cc).
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/handlers.h"
#include "support/strbuf.h"

class DmFileArgs;

// Resolve kinds as RSstate holds them: kind k pending at 1 << 2k, done at
// 1 << (2k + 1).
namespace ResolveKind {
enum : int { Content = 0, Filetype = 1, Branch = 2, Delete = 3, Move = 4, Attributes = 5, Charset = 6, Count = 7 };
constexpr int Pending(int k) { return 1 << (2 * k); }
constexpr int Done(int k) { return 1 << (2 * k + 1); }
constexpr int AllPending = 0x1555;
}   // namespace ResolveKind

// One pending resolve and what it joins.
struct DmpResolve {
    // How the content is to be resolved.
    enum Kind {
        TheirsDeleted = 0,
        TwoWayRaw = 1,
        ThreeWayRaw = 2,
        ThreeWayText = 3,
        AcceptYours = 4,
        AcceptTheirs = 5,
        ShelfMissing = 6,
        TheirsMissing = 7,
    };

    DmrResolve resolve;
    DmrRev theirs;
    DmrRev base;   // RErev 0 and REtype unset when the base is unusable
    DmrWorking yours;
    int kind = TwoWayRaw;
    int pending = 0;        // the pending bits this command works on
    int index = 0;          // position among the rows, set when handed out
    int openedRev = -1;     // the revision the opened file is unchanged from
    StrBuf contentTheirs;   // a move row's neighbour's source
    // A move step sent to the client: the rows it carried, kept to check
    // and write the confirmation by.
    struct PlannedMove {
        bool sent = false;
        DmrWorking work, work2;
        DmrResolve record, record2;
        DmrHave have;
        bool hasHave = false;
        StrBuf action, packedWork2, packedRecord2;
    } move;
};

// The choices of one resolve other than content.
struct ResolveChoices {
    enum { Merge = 0, Yours = 1, Theirs = 2, Skip = 3 };
    int suggestion = Skip;
    Error title, theirs, yours, merged;
};

struct DmResolveSettings {
    bool reresolve = false;
    bool forceMerge = false;
    int accept = 0;   // 0 none, 1 yours, 2 theirs
    int actionMask = ResolveKind::AllPending;
    bool changeGiven = false;
    int change = 0;
    bool edge = false;   // on a "local-opens" server
};

class DmResolveData : public LastChance {
public:
    enum { AcceptNone = 0, AcceptYours = 1, AcceptTheirs = 2 };

    // args: the bundle with the current argument set (borrowed; it must
    // outlive the object). On failure the error is set and the rows read
    // so far stay.
    DmResolveData(DmFileArgs &args, const DmResolveSettings &settings, Error *e);
    ~DmResolveData() override;

    // The next row (its index set), or null at the end.
    DmpResolve *Next();
    // The row at index; any other index fails with "No such key".
    DmpResolve *GetRow(int index, Error *e);
    int Rows() const { return (int)rows.size(); }
    // The warning of an argument that gave no row.
    void ReportNoFiles(const StrPtr &arg, Error *e);
    // A row whose source revision is gone: its messages and true.
    bool CheckUnavailable(const DmpResolve &row, Error *e);
    // The info line before resolve kind k of the row.
    void ResolvingMessage(const DmpResolve &row, const StrPtr &localPath, int k, bool showBase, bool newTypeNames,
                          Error *e) const;
    // "//depot/file#rev" ("#none" for revision 0).
    static void RevName(const DmrRev &rev, StrBuf &out);
    // A shelved source as the base file and the shelf's specifier.
    static void ShelvedSourceName(const DmpResolve &row, StrBuf &out);
    const DmrRev *OpenedRevision(const DmpResolve &row) const;
    // Copies the opened row into every row of the same client file; hint
    // is the index to look at first.
    void UpdateWorking(const DmrWorking &w, int hint);

    // --- Choices, moves and attributes (dmc/integ/dmresolvechoices.cc) -----
    void DescribeResolve(int k, const DmpResolve &row, ResolveChoices &out, Error *e);
    // Before yours (w) moves to n's depot path: checks the target, sets
    // n's client file, fills the move's resolve record and the actions.
    void CheckMoveTarget(DmrWorking &w, DmrWorking &n, DmrResolve &record, Error *e);
    // The same for a move that also takes their content; fills n and the
    // new have row.
    void CheckMoveWithContent(const DmrWorking &w, DmrWorking &n, DmrHave &have, const DmrResolve &row, Error *e);
    // After the client moved oldFile: the rows of that file follow w.
    void RenameWorking(const StrPtr &oldFile, const DmrWorking &w);
    // Compares the three attribute sets; the suggestion (ResolveChoices).
    int AnalyseTraits(const DmpResolve &row, ResolveChoices &out, Error *e);
    // Writes the attributes AnalyseTraits prepared for this row into w's
    // set.
    void ApplyTraits(const DmpResolve &row, DmrWorking &w, Error *e);

private:
    static bool IsShelved(const DmrResolve &r);
    size_t FirstOfFile(const StrPtr &cfile, int hint) const;

    DmFileArgs &args;
    int count = 0;
    std::vector<DmpResolve> rows;
    std::vector<DmrRev> revisions;
    const ErrorId *emptyReason = nullptr;
    std::vector<DmrTraits> traitsToAdd, traitsToRemove;
    DmrResolve lastAnalysed;
    bool analysed = false;
};

// Merges the renames of a depot path: base, theirs and yours split into
// directories and file name. False when the sides conflict or the result
// is no depot file name (a "." or ".." component, a wildcard, "//"
// inside).
bool MergeDepotPaths(const StrPtr &base, const StrPtr &theirs, const StrPtr &yours, StrBuf &out);
