// Messages of the calls other servers make to this one: the replication
// group, uniques 100-119.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgRmt {
    // clang-format off
    static constexpr ErrorId NoService = {ErrorOf(MsgGroup::Replica, 100, E_FAILED, EV_USAGE, 0),
                                          "Server does not provide this service."};
    static constexpr ErrorId NotChained = {ErrorOf(MsgGroup::Replica, 101, E_FAILED, EV_USAGE, 1),
                                           "%serverType% servers may not be chained."};
    // clang-format on
};
