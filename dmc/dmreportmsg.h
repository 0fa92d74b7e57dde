// Messages of the report queries.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgDmReport {
    // With argc set to 12 this reads "12 - no such changelist."; without it, "No such changelist."
    static constexpr ErrorId NoSuchChange = {ErrorOf(MsgGroup::Dm, 840, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] such changelist."};
    static constexpr ErrorId TooTwisted = {ErrorOf(MsgGroup::Dm, 841, E_FAILED, EV_FAULT, 0),
        "Client map too twisted for directory list."};
};
