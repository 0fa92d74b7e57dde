// DmShelveData: the data side of shelving one pending change. It selects
// the opened files a shelve works on (for a delete, the shelved files),
// joins them with what the change's shelf already holds, and decides for
// each file what the shelve does: add it to the shelf, update it, remove
// it, or refuse it with a problem; and where the content comes from (the
// client, a server copy of its integration source, or a lazy copy of that
// source's archive). The request side walks the rows, reports, transfers
// and writes. Planning reads under its own lock set, nested in the lock
// set the caller holds for its pass.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "dmc/submit/dmsubmit.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DmServices;
class DmFileArgs;

// One file of the plan.
struct DmpShelve {
    enum Action { Add = 0, Update = 1, Remove = 2 };
    enum Problem {
        None = 0,
        ShelfLocked = 1,     // validation pass: another shelve's mark is on the shelved file
        ShelfUnlocked = 2,   // final pass: this shelve's mark is gone
        MoveHalf = 3,        // one half of a move without the other
        NoPermission = 4,
        ShelfResolve = 5,    // a pending resolve against a shelf
        UnshelvedOpen = 6,   // a workspace that unshelved the file must still resolve it
        Propagating = 7,     // propagating attributes on an edge server
    };
    enum Source { NoContent = 0, FromClient = 1, ServerCopy = 2, LazyCopy = 3 };

    DmrWorking opened;    // the selected opened file (in a delete, the shelved file)
    DmrWorking shelved;   // the file as the shelf holds it now
    DmrRev rev;           // the shelved revision to write, or the one being removed
    bool hasOpened = false, hasShelved = false;
    int32_t shelveAction = Add;
    int32_t problem = None;
    int32_t source = NoContent;
    int32_t resolveStart = 0, resolveEnd = 0;
    int32_t unchanged = 0;
    // The shelved file's archive before this shelve (empty: none of its
    // own, e.g. a lazy copy or a delete).
    StrBuf prevAfile, prevArev;
    int32_t prevAtype = 0;
    // The head revision, for leave-unchanged.
    int32_t headTraitlot = 0, headAction = 10, headType = 65535;
    unsigned char headDigest[16] = {};
    // The content of an update is written apart and takes the old one's
    // place when the shelf rows are written: the archive revision the
    // transfer writes (empty: rev's own).
    StrBuf stagingArev;
};

struct DmpShelveResolve {
    DmrResolve resolve;
    DmrRev rev;   // the source revision (REdfile empty when there is none)
};

// One file of a reshelve: the source's shelved file copied into the
// target's shelf.
struct DmpShelveCopy {
    DmrWorking target;   // the target shelved row
    DmrRev source;       // the source shelved revision
    DmrRev rev;          // the target shelved revision
    int32_t resolveStart = 0, resolveEnd = 0;
    int32_t replace = 0;   // an existing target shelved file is replaced
    int32_t existingTraitlot = 0;
    int32_t pulledTraits = 0;   // target's lot is a set the pull wrote here
};

class DmShelveData {
public:
    DmShelveData(DmFileArgs &fileArgs, int change);

    // Adds to the selection the files of one argument bundle: the
    // change's opened files of the caller (fromShelf: its shelved files)
    // under the bundle's limit. With argText an argument that selects
    // nothing sets "not opened in that changelist" into argErrors.
    void SelectFiles(DmFileArgs &args, bool fromShelf, const StrPtr *argText, Error *argErrors, Error *e);
    // Copies of the selected rows, and a selection given back (by depot
    // file, as Selected gives them).
    std::vector<DmrWorking> Selected() const;
    void SetSelected(const std::vector<DmrWorking> &s);
    // 0 when the selection holds the same client files as other, else -1.
    int SameSelection(const std::vector<DmrWorking> &other) const;

    void Plan(DmFileArgs &fileArgs, int force, int replace, int del, int validationPass, int keepRcsType,
              int leaveUnchanged, int edgeSubmit, Error *e);
    // The number of rows given problem 3.
    int CheckMoves();

    DmpShelve *Next();
    void Rewind() { cursor = 0; }
    const DmpShelveResolve *NextResolve();
    std::vector<DmpShelve> &Rows() { return rows; }
    std::vector<DmpShelveResolve> &Resolves() { return resolves; }

    int MoveHalves() const { return moveHalves; }
    int LockProblems() const { return lockProblems; }
    int Remaining() const { return remaining; }
    int AttributeFiles() const { return attributeFiles; }
    const NetworkEstimates &Estimates() const { return estimates; }

    // The row's problem message (problems 1 to 7).
    static void ProblemMessage(const DmpShelve &row, int change, Error *e);
    // "%action% %depotFile%%depotRev%" and the unchanged line.
    static void ActionMessage(const DmpShelve &row, int actionLevel, Error *e);
    static void UnchangedMessage(const DmpShelve &row, Error *e);
    // Leave-unchanged: the opened edit's content equals the head's.
    static bool IsUnchanged(const DmpShelve &row);
    // Reshelve: the copies of the selected shelved files of the source
    // into the target's shelf, their check against what the target holds
    // and their writes.
    static int CountShelved(Dm *dm, int change, Error *e);
    void PlanCopy(Dm *dm, int target, Error *e);
    DmpShelveCopy *NextCopy();
    void CheckCopyTarget(Dm *dm, int target, int force, Error *e);
    // services numbers the sets a copy of a fetched shelf needs (the
    // commit server on an edge); none: the database's own counter.
    void WriteCopies(Dm *dm, DmServices *services, Error *e);
    std::vector<DmpShelveCopy> &Copies() { return copies; }
    const std::vector<DmrResolve> &CopyResolves() const { return copyResolves; }

    // The shelved client file of a depot file: "//<change>/" and the depot
    // file without its first two characters.
    static void ShelfFile(int change, const StrPtr &depotFile, StrBuf &out);
    // Whether the change's shelf holds that content (digest) of a depot
    // file, and the size it records for it.
    static bool ShelvedSize(Dm *dm, int change, const StrPtr &depotFile, const unsigned char *digest, int64_t *size,
                            Error *e);

private:
    // The plan's steps for each file of the join; a step that returns
    // false stops the plan with the error set.
    struct PlanScope;
    struct PlanSources;
    struct PlanPair {
        const DmrWorking *opened, *shelved;
    };
    std::vector<PlanPair> PlanJoin(PlanScope &s, std::vector<DmrWorking> &shelf, Error *e);
    bool PlanOverwrite(PlanScope &s, const DmrWorking *o, const DmrWorking *sh, Error *e);
    bool PlanSides(PlanScope &s, DmpShelve &r, const DmrWorking *o, const DmrWorking *sh, DmrRev &previous, Error *e);
    bool PlanRemoval(PlanScope &s, DmpShelve &r, const DmrWorking *o, const DmrRev &previous, Error *e);
    int PlanBlockingWorkspaces(PlanScope &s, const DmpShelve &r, Error *e);
    bool PlanNewRevision(PlanScope &s, DmpShelve &r, const DmrWorking *sh, PlanSources &src, Error *e);
    bool PlanHeadFacts(PlanScope &s, DmpShelve &r, Error *e);
    void PlanContentSource(PlanScope &s, DmpShelve &r, const PlanSources &src);
    bool PlanProblems(PlanScope &s, DmpShelve &r, const DmrWorking *sh, const PlanSources &src, Error *e);

    void OwnPulledSets(Dm *dm, DmServices *services, Error *e);
    int change;
    StrBuf clientName, userName;
    std::shared_ptr<DmFileArgs> readers;   // the user's read rights
    Error readersError;
    int cursor = 0;
    int resolveCursor = 0, resolveEnd = 0;
    int moveHalves = 0;
    int lockProblems = 0;
    int remaining = 0;
    int attributeFiles = 0;
    std::vector<DmpShelve> rows;
    std::vector<DmpShelveResolve> resolves;
    // The selected working rows (DmrWorking), by depot file.
    DbArray selected;
    DbRecord byDepotFile;
    const DmrWorking &Sel(int i) const { return *static_cast<const DmrWorking *>(selected.Get(i)); }
    NetworkEstimates estimates;
    std::vector<DmpShelveCopy> copies;
    std::vector<DmrResolve> copyResolves;
};
