// The data side of add, edit and delete in a workspace of graph
// repositories: for one file argument the workspace's have rows, its
// opened rows and the files of the commits it has are paired on the depot
// file, each pairing decides what the open does (a decision code), and
// the opened row the command writes (after talking to the client) is
// built. An add that matches nothing takes the new-file path: the
// argument's own depot and client paths in the repository that covers
// them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/msggroups.h"
#include "support/strbuf.h"

class Dm;
class DmFileArgs;
class EntityLocks;
class ViewMap;
struct DmpGraphRev;

struct MsgOpenGraph {
    // clang-format off
    static constexpr ErrorId NotInRevisions = {ErrorOf(MsgGroup::GraphData, 421, E_FATAL, EV_FAULT, 1), "File %depotFile% isn't in revisions table!"};
    static constexpr ErrorId Mirrored = {ErrorOf(MsgGroup::GraphData, 422, E_FAILED, EV_NONE, 3), "q9 %action% of '%filepath%' failed - repo '%repo%' is mirrored and cannot be updated."};
    static constexpr ErrorId NoRepo = {ErrorOf(MsgGroup::GraphData, 423, E_FAILED, EV_NONE, 1), "q9 add of '%filepath%' failed - verify that this is the correct path and the repository for this file exists."};
    static constexpr ErrorId Submodule = {ErrorOf(MsgGroup::GraphData, 424, E_FAILED, EV_USAGE, 2), "In repo %repo%, file %depotFile% is part of a submodule and therefore must be modified in the submodule, not in this repo."};
    static constexpr ErrorId Existing = {ErrorOf(MsgGroup::GraphData, 425, E_INFO, EV_NONE, 2), "%depotFile% - can't %action% existing file"};
    static constexpr ErrorId Opened = {ErrorOf(MsgGroup::GraphData, 426, E_INFO, EV_NONE, 2), "%depotFile% - opened for %action%"};
    // clang-format on
};

// Decision codes.
enum {
    GOPEN_OTHER_CLIENT = 1,
    GOPEN_OTHER_USER = 2,
    GOPEN_EXISTS = 5,
    GOPEN_OPEN = 29,
    GOPEN_EDIT = 31,
    GOPEN_DELETE = 33,
    GOPEN_ALREADY = 37,
    GOPEN_NOW_ADD = 38,
    GOPEN_NOW_EDIT = 39,
};

struct DmpOpenGraphResult {
    DmrWorkingG work;
    int code = 0;
    // The client must examine the file (its type is still open) before
    // the row is written.
    int check = 0;
};

class DmOpenGraphData {
public:
    // action: add, edit or delete (move/delete counts as delete, move/add as add).
    // fileType 0xffff: none given. Results are ready when it returns
    // without error; rows made before an error stay.
    DmOpenGraphData(DmFileArgs &args, int change, const StrPtr &arg, DmAction action, int fileType, Error *e);
    ~DmOpenGraphData();

    const DmpOpenGraphResult *NextResult() { return cursor < rows.size() ? &rows[cursor++] : nullptr; }
    static void ReportResult(const DmpOpenGraphResult &row, int clientLevel, Error *e);
    void ReportNoRows(Error *e);
    int Count() const { return (int)rows.size(); }

private:
    void Decide(Error *e);
    void NewFile(Error *e);
    // The repository slot of the client's list that covers a depot file
    // (-1 none): the innermost.
    int RepoSlot(const StrPtr &depotFile) const;
    bool CheckMirror(int slot, const StrPtr &path, const char *what, Error *e);
    void CheckSubmodule(const DmrWorkingG &row, Error *e);

    DmFileArgs &args;
    int change;
    StrBuf arg;
    DmAction action;
    bool typeGiven = false;
    int fileType = 0;
    std::unique_ptr<ViewMap> typeMap;
    std::map<std::string, std::unique_ptr<ViewMap>> submodules;
    std::vector<DmpOpenGraphResult> rows;
    size_t cursor = 0;
};

// A blob or commit id as 40 lower-case hex digits.
StrBuf DmGraphHex(const unsigned char *id);

// Writes a graph opened row whole (its repository and blob id included)
// with its twin lock row, under the client's entity lock. A row at the
// client file that names another depot file is refused.
void DmPutWorkingGraph(Dm *dm, const DmrWorkingG &row, EntityLocks *locks, Error *e);
