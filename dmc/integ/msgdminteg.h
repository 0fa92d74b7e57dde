// Messages of the integration engines.
#pragma once

#include "support/error.h"

struct MsgDmInteg {
    // clang-format off
    static constexpr ErrorId AllIntegrated = {ErrorOf(MsgGroup::Integ, 1, E_WARN, EV_EMPTY, 1),
        "[%argc% - all|All] revision(s) already integrated."};
    static constexpr ErrorId AllIntegratedPending = {ErrorOf(MsgGroup::Integ, 2, E_WARN, EV_EMPTY, 1),
        "[%argc% - all|All] revision(s) already integrated in pending changelist."};
    // clang-format on
};
