// Messages of the unsubmit and tangent commands.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgUserUnsubmit {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 785, E_FAILED, EV_USAGE, 0),
        "Usage: %'unsubmit [-n -r remote] file[revRange]...'%"};
    static constexpr ErrorId NotConfigured = {ErrorOf(MsgGroup::Server, 786, E_FAILED, EV_USAGE, 0),
        "Server has not been configured to provide this service."};
    static constexpr ErrorId Relocated = {ErrorOf(MsgGroup::Server, 787, E_INFO, EV_NONE, 2),
        "%numChanges% conflicting change(s) were relocated to '%tangentPath%'."};
    // clang-format on
};
