// Messages of the calls other servers make to this one: the replication
// group, uniques 100-159.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Constant ids for refusing the calls of other servers; all are E_FAILED, so none is a mere
// notice. The generic code tells the refusals apart: EV_PROTECT where the calling server may not
// do what it asks, EV_UNKNOWN for an unregistered client, EV_NOTYET for a lock held elsewhere. The
// uniques share the Replica group with other message structs, so a new number must be free in the
// whole group.
struct MsgRmt {
    // clang-format off
    static constexpr ErrorId NoService = {ErrorOf(MsgGroup::Replica, 100, E_FAILED, EV_USAGE, 0),
                                          "Server does not provide this service."};
    static constexpr ErrorId NotChained = {ErrorOf(MsgGroup::Replica, 101, E_FAILED, EV_USAGE, 1),
                                           "%serverType% servers may not be chained."};
    // The count is 2 because the kind of domain is a value as well as its name, which lets one id
    // serve different kinds.
    static constexpr ErrorId NotRegistered = {ErrorOf(MsgGroup::Replica, 120, E_FAILED, EV_USAGE, 2),
                                              "A %domainType% '%domainName%' is not registered by other servers."};
    static constexpr ErrorId BadChangeRecord = {ErrorOf(MsgGroup::Replica, 121, E_FAILED, EV_USAGE, 1),
                                                "The change record sent for change '%change%' is not one this "
                                                "server keeps."};
    static constexpr ErrorId NotAFile = {ErrorOf(MsgGroup::Replica, 122, E_FAILED, EV_USAGE, 1),
                                         "'%file%' is not a file of the workspace named."};
    // Takes four values, in text order: file, user, client, change. The @ is plain text, so user
    // and client are separate values, not one joined name.
    static constexpr ErrorId LockedElsewhere = {
        ErrorOf(MsgGroup::Replica, 123, E_FAILED, EV_NOTYET, 4),
        "%depotFile% - already locked on Commit Server by %user%@%client% at change %change%"};
    static constexpr ErrorId ExclusiveHeld = {ErrorOf(MsgGroup::Replica, 124, E_FAILED, EV_NONE, 2),
                                              "%depotFile% - can't %action% exclusive file already opened"};
    static constexpr ErrorId NoWorkspace = {ErrorOf(MsgGroup::Replica, 125, E_FAILED, EV_UNKNOWN, 1),
                                            "Client '%client%' is not registered on this server."};
    static constexpr ErrorId NotAWriter = {ErrorOf(MsgGroup::Replica, 127, E_FAILED, EV_PROTECT, 1),
                                           "Server '%serverID%' is not one whose names, changes and counters "
                                           "this server keeps."};
    // The server named first is the one refused; the target is the server whose services it tried
    // to set.
    static constexpr ErrorId NotOwnServices = {ErrorOf(MsgGroup::Replica, 128, E_FAILED, EV_PROTECT, 3),
                                               "Server '%serverID%' may not set the services of server "
                                               "'%target%' to '%role%'."};
    static constexpr ErrorId NotItsChange = {ErrorOf(MsgGroup::Replica, 129, E_FAILED, EV_USAGE, 2),
                                             "Change %change% is not a pending change of client '%client%'."};
    // clang-format on
};
