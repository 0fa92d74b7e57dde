// Messages of the configure command (the server's group).
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Holds the replies of the configure command as constants numbered 470 to 475 in the server group.
// The last number given to ErrorOf equals the count of %name% parameters in the text, so the two
// must change together; the usage text has none and carries 0.
struct MsgConfigure {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 470, E_FAILED, EV_USAGE, 0),
        "Usage: %'configure { show [ allservers | <Q9NAME> | <variable> ] | set [<Q9NAME>#]variable=value | unset [<Q9NAME>#]variable }'%"};
    static constexpr ErrorId Set = {ErrorOf(MsgGroup::Server, 471, E_INFO, EV_NONE, 3),
        "For server '%serverName%', configuration variable '%variableName%' set to '%variableValue%'"};
    static constexpr ErrorId Removed = {ErrorOf(MsgGroup::Server, 472, E_INFO, EV_NONE, 2),
        "For server '%serverName%', configuration variable '%variableName%' removed."};
    static constexpr ErrorId NoneSet = {ErrorOf(MsgGroup::Server, 473, E_INFO, EV_NONE, 0),
        "No configurables have been set."};
    static constexpr ErrorId NoneSetFor = {ErrorOf(MsgGroup::Server, 474, E_INFO, EV_NONE, 1),
        "No configurables have been set for server '%serverName%'."};
    // The two flag parts print with nothing between them: "a", "b" and "1" give -ab='1'.
    static constexpr ErrorId Option = {ErrorOf(MsgGroup::Server, 475, E_INFO, EV_NONE, 3),
        "-%flag%%flag2%='%value%'"};
    // clang-format on
};
