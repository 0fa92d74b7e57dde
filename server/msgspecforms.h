// Messages of the spec, remote and property commands.
#pragma once

#include "support/error.h"

struct MsgSpecForms {
    static constexpr ErrorId UsageJobspec = {ErrorOf(MsgGroup::Server, 552, E_FAILED, EV_USAGE, 0),
        "Usage: %'jobspec [ -i -o ]'%"};
    static constexpr ErrorId UsageSpec = {ErrorOf(MsgGroup::Server, 553, E_FAILED, EV_USAGE, 0),
        "Usage: %'spec [ -d | -i | -o ] type'%"};
};
