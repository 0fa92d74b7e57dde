// filelog of a graph file: the commits that changed the file, newest
// first, along the parent that kept its content. The ordinary filelog
// hands the command over when its single argument lies in a repository.
#pragma once

#include <optional>

#include "lbr/gitgraph.h"
#include "schema/dmrrows.h"
#include "support/error.h"

class Dm;
class GraphCommit;
class Rh;

struct MsgUserGraphFilelog {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Graph, 610, E_FAILED, EV_USAGE, 0), "Usage: %'filelog [ -d -m max ] -n repo filespec'%"};
    // clang-format on
};

// The repository holding a depot path (the one nested deepest), looked
// up by the path's leading directories; false when none does.
bool FindRepoOfPath(Dm *dm, const StrPtr &path, DmrRepo &row, Error *e);

// The repository of the command's single file argument, or nothing;
// errors stay here.
std::optional<DmrRepo> FindGraphFilelogRepo(Rh *rh);
void usergraphfilelog(Rh *rh, const DmrRepo &repo, Error *e);
// One entry: action 1 "edit", 0 "merge".
void SendFilelogGraphEntry(Rh *rh, GraphCommit *commit, const GraphSha &blob, int action, Error *e);
