// Messages of grep's request side.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgUserGrep {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 570, E_FAILED, EV_USAGE, 0),
        "Usage: %'grep [ -a -i -n -A after -B before -C context -t -s ] [ -v | -l | -L ] [ -F | -G ] -e pattern files...'%"};
    // clang-format on
};
