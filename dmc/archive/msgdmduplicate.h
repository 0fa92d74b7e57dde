// Messages of the duplicate command.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Defines the usage, result and conflict messages for duplicating revisions.
struct MsgDmDuplicate {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Archive, 408, E_FAILED, EV_USAGE, 0),
        "Usage: %'duplicate [ -n -q ] from[revRange] to'%"};
    // The new revision is named first and its source second, the reverse of the from-to order in
    // the usage text.
    static constexpr ErrorId Duplicated = {ErrorOf(MsgGroup::Archive, 409, E_INFO, EV_NONE, 4),
        "%file%%rev% duplicated from %file2%%rev2%"};
    static constexpr ErrorId Exists = {ErrorOf(MsgGroup::Archive, 410, E_INFO, EV_NONE, 2),
        "%file%%rev% already exists"};
    static constexpr ErrorId Opened = {ErrorOf(MsgGroup::Archive, 411, E_INFO, EV_NONE, 4),
        "%file%%rev% is opened for %action% on client %client%"};
    // clang-format on
};
