// Messages of graph object collection.
#pragma once

#include "support/error.h"

struct MsgGraphCollect {
    // clang-format off
    static constexpr ErrorId BadTree = {ErrorOf(MsgGroup::GraphData, 250, E_FAILED, EV_FAULT, 0), "Malformed tree object found during collection."};
    static constexpr ErrorId BlobArchiveNotDone = {ErrorOf(MsgGroup::None, 0, E_FAILED, EV_NONE, 0), "Blob archive collection is not implemented yet"};
    // clang-format on
};
