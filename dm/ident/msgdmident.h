// Messages of the data manager's identity records: protections, groups,
// graph permissions and public keys, users and tickets, triggers, remotes,
// repositories and servers (the data manager's group, uniques 1000-1023).
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgDmIdent {
    // Protections.
    // clang-format off
    static constexpr ErrorId ReadOnlyAlways = {ErrorOf(MsgGroup::Dm, 1000, E_FAILED, EV_CONTEXT, 3),
        "%field% is a read-only always field and can't be changed from '%value%'.\n"
        "The [%spec%|job] may have been updated while you were editing."};
    static constexpr ErrorId NoOwnerForPath = {ErrorOf(MsgGroup::Dm, 1001, E_FAILED, EV_UNKNOWN, 1),
        "No 'owner' entry matching path '%path%'."};
    static constexpr ErrorId NoOwnerEntry = {ErrorOf(MsgGroup::Dm, 1002, E_FAILED, EV_UNKNOWN, 0),
        "No 'owner' entry matching provided path."};
    static constexpr ErrorId AccessNotEnabled = {ErrorOf(MsgGroup::Dm, 1003, E_FAILED, EV_PROTECT, 1),
        "Access for user '%user%' has not been enabled by '%'q9 protect'%'."};

    // Graph permissions and public keys.
    static constexpr ErrorId NoMatchingPerms = {ErrorOf(MsgGroup::Dm, 1004, E_WARN, EV_EMPTY, 0), "No matching permissions."};
    static constexpr ErrorId PubKeyExists = {ErrorOf(MsgGroup::Dm, 1005, E_FAILED, EV_ILLEGAL, 2),
        "Public Key for '%user%/%scope%' already exists, use '-f' to replace."};
    static constexpr ErrorId PubKeyDuplicate = {ErrorOf(MsgGroup::Dm, 1006, E_FAILED, EV_ILLEGAL, 0),
        "pubkey failed - duplicate key exists!"};
    static constexpr ErrorId PubKeyMissing = {ErrorOf(MsgGroup::Dm, 1007, E_FAILED, EV_UNKNOWN, 2),
        "Public Key for %user% with %scope% scope does not exist."};

    // Users and triggers.
    static constexpr ErrorId NoSuchUser = {ErrorOf(MsgGroup::Dm, 358, E_FAILED, EV_UNKNOWN, 1), "User %user% doesn't exist."};
    static constexpr ErrorId TriggerDepotFile = {ErrorOf(MsgGroup::Dm, 793, E_FAILED, EV_USAGE, 2),
        "Trigger depot file '%file%' not found, purged or wrong type for trigger '%trigger%'."};

    // Remotes, repositories, servers.
    static constexpr ErrorId NoSuchRemote = {ErrorOf(MsgGroup::Dm, 1010, E_FAILED, EV_UNKNOWN, 1),
        "Remote '%remote%' doesn't exist."};
    static constexpr ErrorId NoSuchRepo = {ErrorOf(MsgGroup::Dm, 1011, E_FAILED, EV_UNKNOWN, 1), "Repo '%repo%' doesn't exist."};
    static constexpr ErrorId NoSuchServer = {ErrorOf(MsgGroup::Dm, 1012, E_FAILED, EV_UNKNOWN, 1),
        "Server '%server%' doesn't exist."};
    // A depot map that would run into the archive-limit numbers.
    static constexpr ErrorId RemoteMapTooLong = {ErrorOf(MsgGroup::Dm, 1013, E_FAILED, EV_TOOBIG, 2),
        "Remote '%remote%' may have at most %max% depot map lines."};
    // clang-format on
};
