// Messages of the depot, depots, server and servers commands' request
// side.
#pragma once

#include "support/error.h"

struct MsgUserDepot {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 676, E_FAILED, EV_USAGE, 0),
        "Usage: %'depot [ -i -o -t type ] [ -d [ -f ] ] depotname'%"};
    static constexpr ErrorId UsageInput = {ErrorOf(MsgGroup::Server, 677, E_FAILED, EV_USAGE, 0),
        "Usage: %'depot -i'%"};
    static constexpr ErrorId UsageOutput = {ErrorOf(MsgGroup::Server, 678, E_FAILED, EV_USAGE, 0),
        "Usage: %'depot -o depotname'%"};
    static constexpr ErrorId UsageDelete = {ErrorOf(MsgGroup::Server, 679, E_FAILED, EV_USAGE, 0),
        "Usage: %'depot -d depotname'%"};
    static constexpr ErrorId UsageDepots = {ErrorOf(MsgGroup::Server, 680, E_FAILED, EV_USAGE, 0),
        "Usage: %'depots [ -t type ]'%"};
    static constexpr ErrorId EitherCase = {ErrorOf(MsgGroup::Server, 696, E_FAILED, EV_USAGE, 0),
        "Specify either %'-e'% or %'-E'%, not both."};
    // One depot of the listing.
    static constexpr ErrorId DepotLine = {ErrorOf(MsgGroup::Server, 682, E_INFO, EV_NONE, 6),
        "%type% %depotName% %updateDate% %location% %map% '%description%'"};
    static constexpr ErrorId DepotLineExtra = {ErrorOf(MsgGroup::Server, 683, E_INFO, EV_NONE, 7),
        "%type% %depotName% %updateDate% %location% %address% %map% '%description%'"};

    static constexpr ErrorId UsageServer = {ErrorOf(MsgGroup::Server, 684, E_FAILED, EV_USAGE, 0),
        "Usage: %'server [ -i | -o [ -l ] | -d | -g ] [ -c edge-server|commit-server ] [ serverID ]'%"};
    static constexpr ErrorId UsageServerInput = {ErrorOf(MsgGroup::Server, 685, E_FAILED, EV_USAGE, 0),
        "Usage: %'server -i [ -c edge-server|commit-server ]'%"};
    static constexpr ErrorId UsageServerOutput = {ErrorOf(MsgGroup::Server, 686, E_FAILED, EV_USAGE, 0),
        "Usage: %'server -o [ -l | -c edge-server|commit-server ] serverID'%"};
    static constexpr ErrorId UsageServerDelete = {ErrorOf(MsgGroup::Server, 687, E_FAILED, EV_USAGE, 0),
        "Usage: %'server -d serverID'%"};
    static constexpr ErrorId UsageServerConfigure = {ErrorOf(MsgGroup::Server, 688, E_FAILED, EV_USAGE, 0),
        "Usage: %'server -c edge-server|commit-server serverID'%"};
    static constexpr ErrorId UsageServers = {ErrorOf(MsgGroup::Server, 695, E_FAILED, EV_USAGE, 0),
        "Usage: %'servers [ -J | --replication-status ]'%"};
    // One server of the listing, and one row of the replication status.
    static constexpr ErrorId ServerLine = {ErrorOf(MsgGroup::Server, 690, E_INFO, EV_NONE, 6),
        "%serverID% %type% %name% %address% %services% '%description%'"};
    static constexpr ErrorId JournalLine = {ErrorOf(MsgGroup::Server, 691, E_INFO, EV_NONE, 9),
        "%serverID% '%lastUpdate%' %serverType% %persistedJnl%/%persistedPos% %appliedJnl%/%appliedPos% "
        "%jaFlags% %isAlive%"};
    // clang-format on
};
