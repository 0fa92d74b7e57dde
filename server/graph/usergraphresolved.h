// resolved on a graph workspace, handed over by the ordinary command after
// its service check and gate.
#pragma once

#include "support/error.h"

class Rh;

struct MsgUserGraphResolved {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Graph, 525, E_FAILED, EV_USAGE, 0), "Usage: %'resolved'%"};
    // clang-format on
};

void usergraphresolved(Rh *rh, Error *e);
