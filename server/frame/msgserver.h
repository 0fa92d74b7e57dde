// Messages of the server program's frame: start-up, request handling,
// client output, protocol handlers (message group 7, uniques 800-899).
// Unique numbers are never reused: stored and marshalled errors carry them.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgServer {
    static constexpr int Group = MsgGroup::Server;

    // Start-up, restart and the accept loop.
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 800, E_FAILED, EV_USAGE, 0), "Usage: %'q9d -h for usage.'%"};
    static constexpr ErrorId BadRoot = {ErrorOf(MsgGroup::Server, 801, E_FAILED, EV_USAGE, 0),
                                        "Root directory (set with %'$Q9ROOT'% or %'-r'% flag) invalid."};
    static constexpr ErrorId MissingReplicationMode = {ErrorOf(MsgGroup::Server, 802, E_FAILED, EV_USAGE, 1),
                                                       "Missing replication mode: please specify %missingMode%."};
    static constexpr ErrorId TargetSetOnReplica = {
        ErrorOf(MsgGroup::Server, 803, E_FAILED, EV_USAGE, 0),
        "It appears that the %'Q9TARGET'% configurable was set for this server, indicating it is a replica server "
        "of some type. If that was incorrect, issue the command '%'q9d -cshow'%' to display configurable settings, "
        "and issue the command '%'q9d \"-cunset Q9TARGET\"'%' to delete the incorrect %'Q9TARGET'% setting."};
    static constexpr ErrorId TargetMissingOnReplica = {
        ErrorOf(MsgGroup::Server, 804, E_FAILED, EV_USAGE, 0),
        "This server has been configured as a replica server of some type; however, the %'Q9TARGET'% configurable "
        "is not set. To correct this, issue the command '%'q9d -cshow'%' to display configurable settings, and issue "
        "the command '%'q9d \"-cset Q9TARGET=target:port\"'%' to add the correct %'Q9TARGET'% setting."};
    static constexpr ErrorId CommitServerFlagsIgnored = {
        ErrorOf(MsgGroup::Server, 805, E_WARN, EV_NONE, 0),
        "This server is configured as a type of commit-server. Database and librarian replication flags have been "
        "ignored."};
    static constexpr ErrorId ServerStarting = {ErrorOf(MsgGroup::Server, 806, E_INFO, EV_NONE, 4),
                                               "Varnholt Server starting %date% pid %pid% %ver%[ %mode% mode]."};
    static constexpr ErrorId ServerRestarting = {ErrorOf(MsgGroup::Server, 807, E_INFO, EV_NONE, 4),
                                                 "Varnholt Server restarting %date% pid %pid% %ver%[ %mode% mode]."};
    static constexpr ErrorId ServerShutdown = {ErrorOf(MsgGroup::Server, 808, E_INFO, EV_NONE, 2),
                                               "Varnholt Server shutdown %date% pid %pid%."};
    static constexpr ErrorId ConfigNotChangeable = {ErrorOf(MsgGroup::Server, 809, E_FAILED, EV_USAGE, 1),
                                                    "Configuration variable '%name%' may not be changed."};
    static constexpr ErrorId ReplicaNoUpgrade = {ErrorOf(MsgGroup::Server, 811, E_FAILED, EV_UPGRADE, 0),
                                                 "Replica can not upgrade automatically."};
    static constexpr ErrorId HandshakeFailed = {ErrorOf(MsgGroup::Server, 812, E_FAILED, EV_COMM, 0), "Handshake failed."};
    static constexpr ErrorId MaxCommands = {
        ErrorOf(MsgGroup::Server, 813, E_FAILED, EV_ADMIN, 1),
        "Request refused: this server is configured to run a maximum of %maxCommands% simultaneous commands. "
        "Please try again later when the load is lower."};
    static constexpr ErrorId StartupCommandInvalid = {ErrorOf(MsgGroup::Server, 814, E_FAILED, EV_USAGE, 1),
                                                      "Startup command '%cmd%' is unknown or invalid."};
    static constexpr ErrorId StartupCommandFailed = {ErrorOf(MsgGroup::Server, 955, E_FAILED, EV_NONE, 1),
                                                     "Startup command failed: %message%"};
    static constexpr ErrorId OfflineModeNotAvailable = {ErrorOf(MsgGroup::Server, 815, E_FAILED, EV_NOTYET, 1),
                                                        "The maintenance mode '%mode%' is not available yet."};

    // Dispatch.
    static constexpr ErrorId UnknownCommand = {ErrorOf(MsgGroup::Server, 816, E_FAILED, EV_USAGE, 0),
                                               "Unknown command.  Try '%'q9 help'%' for info."};
    static constexpr ErrorId NotAvailable = {ErrorOf(MsgGroup::Server, 817, E_FAILED, EV_NOTYET, 1),
                                             "The function '%function%' is not available on this server yet."};
    // Set by the caller context when a command was passed to the master;
    // the error handler swallows it.
    static constexpr ErrorId ClientNeedsForwarding = {ErrorOf(MsgGroup::Server, 819, E_FAILED, EV_NONE, 0),
                                                      "Client requires forwarding."};

    // Request handler.
    static constexpr ErrorId ForwardingReplicaUpdate = {
        ErrorOf(MsgGroup::Server, 871, E_FAILED, EV_ADMIN, 0), "A forwarding replica may not specify db.replication=update."};
    static constexpr ErrorId ConnectionBroken = {ErrorOf(MsgGroup::Server, 821, E_FAILED, EV_COMM, 1),
                                                 "Connection from %peerAddress% broken."};
    static constexpr ErrorId CommandAndText = {ErrorOf(MsgGroup::Server, 57, E_INFO, EV_NONE, 2), "%command%\n%text%"};
    static constexpr ErrorId Terminated = {ErrorOf(MsgGroup::Server, 332, E_FAILED, EV_ADMIN, 0),
                                           "Command terminated by 'q9 monitor terminate'."};

    // Client output and callback tokens.
    static constexpr ErrorId ClientFailed = {ErrorOf(MsgGroup::Server, 824, E_FAILED, EV_CLIENT, 0),
                                             "Client side operation(s) failed.  Command aborted."};
    static constexpr ErrorId IllegalUsage = {ErrorOf(MsgGroup::Server, 825, E_FAILED, EV_USAGE, 0),
                                             "Illegal command usage.  Try '%'q9 help'%' for info."};
    static constexpr ErrorId AppBlocked = {
        ErrorOf(MsgGroup::Server, 826, E_FAILED, EV_PROTECT, 1),
        "Your application '%app%' has been blocked from the server, please contact your administrator."};
    static constexpr ErrorId OperationFault = {ErrorOf(MsgGroup::Server, 827, E_FAILED, EV_FAULT, 1), "Operation: %command%"};
    static constexpr ErrorId OperationInfo = {ErrorOf(MsgGroup::Server, 828, E_INFO, EV_NONE, 1), "Operation: %command%"};
    static constexpr ErrorId PlainText = {ErrorOf(MsgGroup::Server, 829, E_INFO, EV_NONE, 1), "%text%"};
    static constexpr ErrorId DateLine = {ErrorOf(MsgGroup::Server, 830, E_INFO, EV_NONE, 1), "Date %date%:"};
    static constexpr ErrorId NetworkEstimates = {
        ErrorOf(MsgGroup::Server, 831, E_INFO, EV_NONE, 5),
        "Server network estimates: files added/updated/deleted=%filesAdded%/%filesUpdated%/%filesDeleted%, "
        "bytes added/updated=%bytesAdded%/%bytesUpdated%"};

    // Connection protocol handlers.
    static constexpr ErrorId ProxyChained = {ErrorOf(MsgGroup::Server, 832, E_FAILED, EV_ILLEGAL, 0),
                                             "Proxy servers may not be chained together"};
    static constexpr ErrorId ReplicationNeedsJournal = {ErrorOf(MsgGroup::Server, 833, E_FAILED, EV_CONTEXT, 0),
                                                        "Replication requires that journaling be enabled."};
    static constexpr ErrorId MessageToSelf = {ErrorOf(MsgGroup::Server, 834, E_FAILED, EV_ILLEGAL, 1),
                                              "Server %serverID% may not send a message to itself."};
    static constexpr ErrorId IntermediaryAuth = {
        ErrorOf(MsgGroup::Server, 835, E_FAILED, EV_PROTECT, 1), "Service user authentication problem for intermediary at %taddr%."};
    static constexpr ErrorId IntermediaryNoServer = {ErrorOf(MsgGroup::Server, 836, E_FAILED, EV_PROTECT, 1),
                                                     "No server record found for intermediary at %taddr%."};
    static constexpr ErrorId IntermediaryNoUser = {
        ErrorOf(MsgGroup::Server, 837, E_FAILED, EV_PROTECT, 1),
        "No service user specified in server record for intermediary at %taddr%."};
    static constexpr ErrorId IntermediaryUserMismatch = {
        ErrorOf(MsgGroup::Server, 838, E_FAILED, EV_PROTECT, 1),
        "Service user for intermediary at %taddr% does not match server record."};
    static constexpr ErrorId RouteProblem = {ErrorOf(MsgGroup::Server, 839, E_FAILED, EV_ILLEGAL, 0),
                                             "Problem with TCP connections between client and server"};
    static constexpr ErrorId ResolvedPortAuth = {ErrorOf(MsgGroup::Server, 369, E_FAILED, EV_ILLEGAL, 1),
                                                 "Authentication from resolved port '%port%' not allowed!"};
    static constexpr ErrorId ClientAddressMismatch = {ErrorOf(MsgGroup::Server, 841, E_FAILED, EV_PROTECT, 2),
                                                      "Client address mismatch %ipaddr% vs %peeraddr%"};
    // clang-format on
};
