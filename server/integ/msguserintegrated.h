// Messages of the integration report commands.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgUserIntegrated {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Integ, 302, E_FAILED, EV_USAGE, 0),
        "Usage: %'integrated [ -r ] [ -b branch ] [ files... ]'%"};
    // clang-format on
};
