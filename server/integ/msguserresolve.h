// Messages of the resolve commands' request side.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgUserResolve {
    // clang-format off
    static constexpr ErrorId ResolvedUsage = {ErrorOf(MsgGroup::Integ, 240, E_FAILED, EV_USAGE, 0),
        "Usage: %'resolved [ -o ] [files...]'%"};
    // clang-format on
};
