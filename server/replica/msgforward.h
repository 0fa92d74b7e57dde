// Messages of relaying commands to the master and to the authentication
// server, and of fetching archives from the master: the server's group,
// uniques 94-101 and 266-285 (and the replica group's 740).
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgForward {
    // clang-format off
    static constexpr ErrorId ServiceUserRefused = {
        ErrorOf(MsgGroup::Server, 266, E_FAILED, EV_FAULT, 0),
        "Remote server refused request. Please verify that service user is correctly logged in to remote server, "
        "then retry."};
    static constexpr ErrorId TargetFailed = {ErrorOf(MsgGroup::Server, 267, E_FAILED, EV_COMM, 0),
                                             "Replica access to %'Q9TARGET'% server failed."};
    // The cause beside the two above when the connection itself broke: a
    // master that only stopped is no refused service user.
    static constexpr ErrorId TargetLost = {ErrorOf(MsgGroup::Replica, 740, E_FAILED, EV_COMM, 1),
        "Connection to %'Q9TARGET'% server %target% lost: it stopped or cannot be reached."};
    static constexpr ErrorId AuthServerFailed = {ErrorOf(MsgGroup::Server, 268, E_FAILED, EV_FAULT, 0),
                                                 "Remote authorization server access failed."};
    static constexpr ErrorId ServiceUserRequired = {
        ErrorOf(MsgGroup::Server, 269, E_FAILED, EV_ADMIN, 0),
        "This server requires service user authentication for remote server access. Please configure service user "
        "accounts for servers which connect to this one."};
    static constexpr ErrorId TransferFailed = {ErrorOf(MsgGroup::Server, 94, E_FAILED, EV_FAULT, 1),
                                               "Transfer of librarian file '%file%' failed."};
    static constexpr ErrorId TimezoneMismatch = {
        ErrorOf(MsgGroup::Server, 95, E_WARN, EV_ADMIN, 0),
        "Replica Timezone does not match master.  This will cause problems with keywords."};
    // clang-format on
};
