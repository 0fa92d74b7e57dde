// The graph halves of dirs, files, print and fstat. The ordinary
// handlers run first and, on a workspace that maps graph repositories,
// keep each argument's error (one per argument, in order) and call these;
// each lists what the same arguments name in the repositories, settles
// which error, if any, each argument shows, and releases the command.
#pragma once

#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class Rh;

struct MsgUserGraphLists {
    // clang-format off
    static constexpr ErrorId InvalidRevRef = {ErrorOf(MsgGroup::GraphData, 305, E_FAILED, EV_ILLEGAL, 1), "Invalid changelist/client/label/date/ref/sha '@%arg%'."};
    static constexpr ErrorId NotSupported = {ErrorOf(MsgGroup::GraphData, 306, E_FAILED, EV_NONE, 0), "Not supported for Graph Depot yet"};
    // clang-format on
};

void usergraphdirs(Rh *rh, Error *e, std::vector<Error> &errors);
// files and print, told apart by "func"; sizes, du and list are refused.
void usergraphfiles(Rh *rh, Error *e, std::vector<Error> &errors);
void usergraphfstat(Rh *rh, Error *e, std::vector<Error> &fileErrors, std::vector<Error> &dirErrors);
// have of the repositories (server/graph/usergraphhave.cc): argc 0 is the
// whole workspace; errors: the ordinary pass's, or none (--graph-only).
void usergraphhave(Rh *rh, int argc, const StrPtr *argv, Error *e, std::vector<Error> *errors);
// One argument's graph error against the ordinary pass's error of it
// (none: the graph error stands): limit 1 when the argument's set-up
// failed, 2 when the graph data could not be built, 0 when it listed
// nothing. who names the command in the debug lines. Clears graph.
void SettleGraphError(Rh *rh, Error &graph, Error *ordinary, const StrPtr &arg, int limit, const char *who);
