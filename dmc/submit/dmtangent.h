// DmTangentData: moves the history at and after a change, for the files
// of the file arguments, into a fresh numbered directory of the tangent
// depot ("//tangent/000001/..."). The moved revisions keep their numbers,
// changes and archives; each file's head falls back to its revision before
// the change (with a branch copy of that revision in the tangent); the
// integration records, opened files, have rows and pending resolves that
// point at moved revisions follow them, and the changes' roots too.
//
// The constructor plans under read locks (and creates the tangent depot
// and takes the tangent number); Execute writes every table in one lock
// set after checking that the plan still holds, and takes its writes back
// when one fails, so a tangent is written whole or not at all.
#pragma once

#include <memory>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"

class DbTable;
class DmFileArgs;
class ViewMap;

// A revision where it stands (old) and in the tangent (moved).
struct DmpTangentRev {
    DmrRev old, moved;
};

// One file: the revision that stays as its head (action delete and the
// oldest moved revision minus 1 when none stays), its branch copy's index
// (-1 none) and the range of its moved revisions (newest first).
struct DmpTangentResult {
    DmrRev head;
    int branch = -1;
    int first = 0, last = 0;
};

struct DmpTangentOpen {
    DmrWorking work;
    DmrHave have;
};

class DmTangentData {
public:
    // args holds the argument. user, client and map are the fetch form's
    // (the changes of that user and client within the map); without a map
    // the argument's map is used.
    DmTangentData(DmFileArgs &args, int startChange, bool preview, const StrPtr *user, const StrPtr *client,
                  ViewMap *map, Error *e);
    ~DmTangentData();
    DmTangentData(const DmTangentData &) = delete;
    DmTangentData &operator=(const DmTangentData &) = delete;

    const DmpTangentResult *Next();
    int BranchedMessage(const DmpTangentResult &row, Error *e) const;
    int RelocatedMessage(const DmpTangentResult &row, Error *e) const;
    // Writes the tangent when apply is set and the plan is no preview.
    void Execute(bool apply, bool stash, Error *e);

    int ChangeCount() const { return (int)changes.size(); }
    const StrPtr &TangentPath() const { return tangentPath; }
    const std::vector<DmpTangentRev> &Moved() const { return moved; }

    // Tests: Execute's table write numbered so fails.
    int failAtWrite = 0;

private:
    void FindDepot(Error *e);
    void Plan(int startChange, const StrPtr *user, const StrPtr *client, ViewMap *map, Error *e);
    void BranchHead(DmpTangentResult &a, const DmrRev *prior, Error *e);
    void FillInteg(const DmpTangentResult &a, DbTable *integed, Error *e);
    void RelocateChangeRoots(DbTable *change, ViewMap *map, Error *e);
    bool Translate(const StrPtr &from, StrBuf &to, Error *e) const;
    const DmpTangentResult *Find(const StrPtr &dfile) const;
    bool IsRelocated(const StrPtr &dfile, int rev) const;
    bool IsBranchBase(const StrPtr &dfile, int rev) const;
    // Execute's walk: with write clear only the traces.
    void Write(bool write, bool stash, Error *e);
    bool StillPlanned(DbTable *rev, DbTable *revhx, DbTable *revdx, Error *e) const;

    DmFileArgs &args;
    bool preview;
    StrBuf tangentPath, tangentPrefix;
    std::unique_ptr<ViewMap> tangentMap;
    std::vector<DmpTangentRev> branches, moved;
    std::vector<DmrInteged> newIntegs, oldIntegs;
    std::vector<DmpTangentOpen> opened;
    std::vector<DmrResolve> resolves;
    std::vector<DmrHave> staleHaves;
    std::vector<DmpTangentResult> results;
    std::vector<DmrChange> changes;
    size_t cursor = 0;
};
