// Messages of the diff and merge engine.
#pragma once

#include "support/error.h"

struct MsgDiff {
    // clang-format off
    static constexpr ErrorId NoWrite = {ErrorOf(MsgGroup::Diff, 60, E_FATAL, EV_FAULT, 0),
        "can't write to a FileMultiMerge!"};
    // clang-format on
};
