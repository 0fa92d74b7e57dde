// Messages of the fix commands (the server's group).
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgUserFix {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 170, E_FAILED, EV_USAGE, 0),
        "Usage: %'fix [ -d ] [ -s status ] -c changelist# jobName ...'%"};
    static constexpr ErrorId UsageFixes = {ErrorOf(MsgGroup::Server, 171, E_FAILED, EV_USAGE, 0),
        "Usage: %'fixes [ -i -m max -c changelist# -j jobName ] [files...]'%"};
    // clang-format on
};
