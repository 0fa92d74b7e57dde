// Messages of the graph permission commands and of public keys.
#pragma once

#include "support/error.h"

// Holds the replies for graph permissions and public keys as compile-time constants, each pairing
// an error code with its text. The last number of a code is the count of %name% places in the
// text, and the two must change together. Wrong usage is E_FAILED with EV_USAGE, while listed rows
// and confirmations are E_INFO with EV_NONE. The numbers identify the messages within
// MsgGroup::Graph, so each must stay unique there.
struct MsgGraphPerm {
    // clang-format off
    static constexpr ErrorId UsageGrant = {ErrorOf(MsgGroup::Graph, 400, E_FAILED, EV_USAGE, 0), "Usage: %'grant-permission [ -r ref ] -p perm -g group|-u user -d graphdepot|-n //repo/name'%"};
    // Same options as the grant form above; a change to one synopsis usually belongs in the other.
    static constexpr ErrorId UsageRevoke = {ErrorOf(MsgGroup::Graph, 401, E_FAILED, EV_USAGE, 0), "Usage: %'revoke-permission [ -r ref ] -p perm -g group|-u user -d graphdepot|-n //repo/name'%"};
    static constexpr ErrorId UsageShow = {ErrorOf(MsgGroup::Graph, 402, E_FAILED, EV_USAGE, 0), "Usage: %'show-permission [ -r ref ] [ -u user ] [ -g group ] [ -p perm ] -d graphdepot|-n //repo/name'%"};
    static constexpr ErrorId UsageCheck = {ErrorOf(MsgGroup::Graph, 403, E_FAILED, EV_USAGE, 0), "Usage: %'check-permission -n //repo/name [ -r ref ] -u user -p perm'%"};
    // This and the next two depend on the permission named, so they carry it as their one
    // argument; the synopses above take none.
    static constexpr ErrorId RefNotRequired = {ErrorOf(MsgGroup::Graph, 404, E_FAILED, EV_USAGE, 1), "Usage: -r (ref) not required for permission '%perm%'"};
    static constexpr ErrorId RepoRequired = {ErrorOf(MsgGroup::Graph, 405, E_FAILED, EV_USAGE, 1), "Usage: -n (repo) required for permission '%perm%'"};
    static constexpr ErrorId RefRequired = {ErrorOf(MsgGroup::Graph, 406, E_FAILED, EV_USAGE, 1), "Usage: -r (ref) required for permission '%perm%'"};
    // One row is five values in this order: repository, branch, type, user, permission.
    static constexpr ErrorId PermRow = {ErrorOf(MsgGroup::Graph, 407, E_INFO, EV_NONE, 5), "%repo% %branch% %type% %user% %perm%"};
    static constexpr ErrorId PermNames = {ErrorOf(MsgGroup::Graph, 408, E_INFO, EV_NONE, 1), "%perm%"};

    // Public keys.
    static constexpr ErrorId UsagePubkeys = {ErrorOf(MsgGroup::Graph, 409, E_FAILED, EV_USAGE, 0), "Usage: %'pubkeys [-u user] [-s scope]'%"};
    static constexpr ErrorId UsagePubkey = {ErrorOf(MsgGroup::Graph, 410, E_FAILED, EV_USAGE, 0), "Usage: %'pubkey -d | -i [-f] [-u user] [-s scope]'%"};
    static constexpr ErrorId PubKeyLine = {ErrorOf(MsgGroup::Graph, 411, E_INFO, EV_NONE, 1), "%key%"};
    // Takes the user first and the scope second, as does PubKeyUpdated, so code that fills either
    // can pass its values in the same order.
    static constexpr ErrorId PubKeyDeleted = {ErrorOf(MsgGroup::Graph, 412, E_INFO, EV_NONE, 2), "Public Key for %user% with %scope% scope deleted."};
    static constexpr ErrorId PubKeyUpdated = {ErrorOf(MsgGroup::Graph, 413, E_INFO, EV_NONE, 2), "Public Key for %user% with %scope% scope updated."};
    // clang-format on
};
