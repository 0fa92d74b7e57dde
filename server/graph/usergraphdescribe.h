// describe -n: one commit of a graph repository, its files against each
// parent and the differences. The ordinary describe hands the command
// over when -n is given.
#pragma once

#include "support/error.h"

class Rh;

struct MsgUserGraphDescribe {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Graph, 600, E_FAILED, EV_USAGE, 0), "Usage: %'describe -n repo [-s] commit'%"};
    static constexpr ErrorId CommitNotFound = {ErrorOf(MsgGroup::Graph, 601, E_FAILED, EV_UNKNOWN, 2), "Commit '%sha%' not found in %repo%."};
    static constexpr ErrorId AffectedFiles = {ErrorOf(MsgGroup::Graph, 602, E_INFO, EV_NONE, 0), "Affected files ...\n"};
    static constexpr ErrorId AffectedFile = {ErrorOf(MsgGroup::Graph, 603, E_INFO, EV_NONE, 2), "%depotFile% (%action%)"};
    static constexpr ErrorId Differences = {ErrorOf(MsgGroup::Graph, 604, E_INFO, EV_NONE, 0), "\nDifferences ..."};
    static constexpr ErrorId FileHeader = {ErrorOf(MsgGroup::Graph, 605, E_INFO, EV_NONE, 2), "\n==== %repoFile% (%type%) ====\n"};
    // clang-format on
};

void usergraphdescribe(Rh *rh, Error *e);
