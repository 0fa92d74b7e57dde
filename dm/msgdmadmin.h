// Messages of the administrative sub-procedures (the data manager's group).
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgDmAdmin {
    // clang-format off
    static constexpr ErrorId Created = {ErrorOf(MsgGroup::Dm, 998, E_INFO, EV_NONE, 1), "%depotFile% - created"};
    static constexpr ErrorId NowLdap = {ErrorOf(MsgGroup::Dm, 999, E_INFO, EV_NONE, 1),
        "%user% - now authenticates against LDAP"};
    static constexpr ErrorId NeedSuperUser = {ErrorOf(MsgGroup::Dm, 1008, E_FAILED, EV_USAGE, 0),
        "At least one super user with AuthMethod of 'varnholt' must exist to perform this operation."};
    static constexpr ErrorId MustReset = {ErrorOf(MsgGroup::Dm, 1009, E_INFO, EV_NONE, 1),
        "%user% - must reset password"};
    static constexpr ErrorId NoUsersWithPasswords = {ErrorOf(MsgGroup::Dm, 915, E_FAILED, EV_EMPTY, 0),
        "No users with passwords found."};
    static constexpr ErrorId NoStoredPassword = {ErrorOf(MsgGroup::Dm, 916, E_FAILED, EV_UNKNOWN, 1),
        "%user% - no such user, or user does not have a stored password."};
    // clang-format on
};
