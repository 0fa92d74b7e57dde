// switch on a graph workspace (handed over by the ordinary switch) and the
// graph command's "branches" word: list, create and delete branches of the
// repositories the workspace maps, and move the workspace between them.
#pragma once

#include "support/error.h"

class Rh;

struct MsgUserGraphSwitch {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Graph, 520, E_FAILED, EV_USAGE, 0), "Usage: %'switch [-l | [-a|-c|-d|-r repo] branch]'%"};
    // clang-format on
};

void usergraphswitch(Rh *rh, Error *e);
void userGraphBranches(Rh *rh, Error *e);
