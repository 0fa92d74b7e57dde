// Messages of the integration records report.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgDmIntegrated {
    // clang-format off
    static constexpr ErrorId Row = {ErrorOf(MsgGroup::Integ, 300, E_INFO, EV_NONE, 5),
        "%toFile%%toRev% - %how% %fromFile%%fromRev%"};
    static constexpr ErrorId NoIntegrated = {ErrorOf(MsgGroup::Integ, 301, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] file(s) integrated."};
    // clang-format on
};
