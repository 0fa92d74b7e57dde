// Messages of the standby's journal copy and of the cluster member
// command.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Defines the errors for the standby's journal copy and the cluster member command. All are
// E_FAILED, and nearly all are classed as EV_USAGE, even those about the server's role or setup
// rather than its arguments; a caller that sorts by category cannot tell these apart. Monitoring
// being off and a takeover mismatch have categories of their own.
struct MsgCluster {
    // clang-format off
    static constexpr ErrorId JournalcopyUsage = {ErrorOf(MsgGroup::Replica, 600, E_FAILED, EV_USAGE, 0),
        "Usage: %'journalcopy [ -i <N> ] [ -b <N> ] [ -l ] [ --durable-only ] [ --non-acknowledging ]'%"};
    static constexpr ErrorId NotStandbyReplica = {ErrorOf(MsgGroup::Replica, 601, E_FAILED, EV_USAGE, 0),
        "This command must be used with a standby replica."};
    // Names the subcommands as alternatives, so a subcommand added or renamed has to be changed
    // here too.
    static constexpr ErrorId ClusterUsage = {ErrorOf(MsgGroup::Replica, 602, E_FAILED, EV_USAGE, 0),
        "Usage: %'cluster [ new-master | master-changed | end-journal | members-set | set-gen-number | "
        "to-workspace | restore-clients ]'%"};
    static constexpr ErrorId NotClusterMember = {ErrorOf(MsgGroup::Replica, 603, E_FAILED, EV_USAGE, 0),
        "Server is not a member of a cluster."};
    static constexpr ErrorId NotDepotStandby = {ErrorOf(MsgGroup::Replica, 604, E_FAILED, EV_USAGE, 0),
        "Server is not a depot-standby."};
    static constexpr ErrorId NotWorkspaceServer = {ErrorOf(MsgGroup::Replica, 605, E_FAILED, EV_USAGE, 0),
        "Server is not a workspace-server."};
    // The usage line itself is the argument, so this one code can serve differing syntaxes;
    // callers cannot tell from the code which one was meant.
    static constexpr ErrorId UsageText = {ErrorOf(MsgGroup::Replica, 606, E_FAILED, EV_USAGE, 1),
        "Usage: %usage%"};
    // Kept apart from the negative case below: a value such as abc belongs here, while -5 is
    // numeric and belongs there.
    static constexpr ErrorId NonNumericCounter = {ErrorOf(MsgGroup::Replica, 607, E_FAILED, EV_USAGE, 1),
        "Non-numeric value not allowed for counter '%counter%'."};
    static constexpr ErrorId NegativeCounter = {ErrorOf(MsgGroup::Replica, 608, E_FAILED, EV_USAGE, 1),
        "Negative value not allowed for counter '%counter%'."};
    // The outer quotes are part of the text and the inner %' and '% mark the command as literal,
    // so the argument count stays 0.
    static constexpr ErrorId NoServerId = {ErrorOf(MsgGroup::Replica, 609, E_FAILED, EV_USAGE, 0),
        "Server identity has not been defined, use '%'q9d -xD'%' to specify it."};
    static constexpr ErrorId BadListenAddress = {ErrorOf(MsgGroup::Replica, 610, E_FAILED, EV_USAGE, 1),
        "Q9PORT for this server is not valid: %q9port%."};
    static constexpr ErrorId MonitoringOff = {ErrorOf(MsgGroup::Replica, 611, E_FAILED, EV_ADMIN, 0),
        "Monitoring off, required to be on in a DCS cluster."};
    // The takeover's own failure: the copied journal was not applied up to
    // the counter update.
    static constexpr ErrorId TakeoverMismatch = {ErrorOf(MsgGroup::Replica, 612, E_FAILED, EV_FAULT, 2),
        "Journal Counter Rotation Mismatch counter %counter% should be %journal%"};
    // clang-format on
};
