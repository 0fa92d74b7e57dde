// Messages of the caller context: identity set-up, the client workspace
// checks and the command's limits (the data manager's group, uniques
// 960-979).
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgCaller {
    // Set-up and client workspace.
    // clang-format off
    static constexpr ErrorId BadUserOrClient = {ErrorOf(MsgGroup::Dm, 960, E_FAILED, EV_USAGE, 0),
        "Invalid user (Q9USER) or client (Q9CLIENT) name."};
    static constexpr ErrorId ServiceUserCommand = {ErrorOf(MsgGroup::Dm, 961, E_FAILED, EV_PROTECT, 0),
        "Command not allowed for a service user."};
    // A signal to the command gate: the command goes to the master.
    static constexpr ErrorId NeedsForwarding = {ErrorOf(MsgGroup::Dm, 962, E_FAILED, EV_NONE, 0),
        "Client requires forwarding."};
    static constexpr ErrorId ReadonlyUnavailable = {ErrorOf(MsgGroup::Dm, 963, E_FAILED, EV_CONTEXT, 1),
        "Client %clientName% cannot be accessed, because clients of type %'readonly'% are unavailable if the "
        "%'client.readonly.dir'% configuration variable is invalid or unset."};
    static constexpr ErrorId LockedClient = {ErrorOf(MsgGroup::Dm, 964, E_FAILED, EV_PROTECT, 2),
        "Locked client '%client%' can only be used by owner '%user%'."};
    static constexpr ErrorId HostLocked = {ErrorOf(MsgGroup::Dm, 965, E_FAILED, EV_PROTECT, 2),
        "Client '%client%' can only be used from host '%host%'."};
    static constexpr ErrorId BoundElsewhere = {ErrorOf(MsgGroup::Dm, 966, E_FAILED, EV_CONTEXT, 2),
        "Client '%client%' is restricted to use on server '%serverID%'."};
    // A caller set up without the means to reach the central server
    // refuses rather than guesses.
    static constexpr ErrorId AuthServerUnavailable = {ErrorOf(MsgGroup::Dm, 967, E_FAILED, EV_NOTYET, 0),
        "Authentication through a central authentication server is not available on this server yet."};

    // Limits.
    static constexpr ErrorId MaxScanRows = {ErrorOf(MsgGroup::Dm, 970, E_FAILED, EV_ADMIN, 1),
        "Too many rows scanned (over %maxScanRows%); see '%'q9 help maxscanrows'%'."};
    static constexpr ErrorId MaxResults = {ErrorOf(MsgGroup::Dm, 971, E_FAILED, EV_ADMIN, 1),
        "Request too large (over %maxResults%); see '%'q9 help maxresults'%'."};
    static constexpr ErrorId MaxLockTime = {ErrorOf(MsgGroup::Dm, 972, E_FAILED, EV_ADMIN, 1),
        "Operation took too long (over %maxLockTime% seconds); see '%'q9 help maxlocktime'%'."};
    static constexpr ErrorId MaxOpenFiles = {ErrorOf(MsgGroup::Dm, 973, E_FAILED, EV_ADMIN, 1),
        "Opening too many files (over %maxOpenFiles%); see '%'q9 help maxopenfiles'%'."};
    static constexpr ErrorId ClientClosed = {ErrorOf(MsgGroup::Dm, 974, E_FAILED, EV_ADMIN, 0),
        "Command terminated because client closed connection."};
    // clang-format on
};
