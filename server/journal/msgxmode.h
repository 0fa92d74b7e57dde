// Messages of q9d's "-x" modes.
#pragma once

#include "support/error.h"

// Pairs message codes with their texts as compile-time constants. Each code packs a group, a
// number within it, a severity, a category and, last, how many parameters the text takes. That
// last number must follow the %name% marks when a text changes: the text with %ServerID% and
// %ServiceType% has 2, while words between %' and '% count as none.
struct MsgXmode {
    // clang-format off
    static constexpr ErrorId UnknownOp = {ErrorOf(MsgGroup::Server, 913, E_FAILED, EV_USAGE, 0),
        "Unknown %'-x'% operation.  Try '%'f'%', '%'i'%', '%'u'%', '%'v'%', or '%'x'%'."};
    static constexpr ErrorId ServerId = {ErrorOf(MsgGroup::Server, 929, E_INFO, EV_NONE, 1),
        "Server ID: %serverID%"};
    static constexpr ErrorId NoServerId = {ErrorOf(MsgGroup::Server, 930, E_FAILED, EV_USAGE, 0),
        "Server does not yet have a server ID."};
    static constexpr ErrorId HasServerId = {ErrorOf(MsgGroup::Server, 932, E_FAILED, EV_USAGE, 1),
        "Server already has a server ID: %serverID%"};
    static constexpr ErrorId UsageD = {ErrorOf(MsgGroup::Server, 933, E_FAILED, EV_USAGE, 0),
        "Usage: %'q9d -xD [ serverID ]'%"};
    // The only E_FATAL here: the other refusals are E_FAILED, and plain answers are E_INFO.
    static constexpr ErrorId AlreadyInitialized = {ErrorOf(MsgGroup::Dm, 731, E_FATAL, EV_NONE, 0),
        "Server Already Initialized."};
    static constexpr ErrorId Initialized = {ErrorOf(MsgGroup::Dm, 732, E_INFO, EV_NONE, 0),
        "Server initialized and ready to use."};
    static constexpr ErrorId UsageS = {ErrorOf(MsgGroup::Dm, 733, E_FAILED, EV_USAGE, 0),
        "Usage: %'q9d -xS [ servicesType ]'%"};
    static constexpr ErrorId NoServer = {ErrorOf(MsgGroup::Dm, 734, E_FAILED, EV_UNKNOWN, 1),
        "Server '%server%' doesn't exist."};
    static constexpr ErrorId ServicesType = {ErrorOf(MsgGroup::Dm, 735, E_INFO, EV_NONE, 2),
        "ServerID %ServerID% : ServicesType %ServiceType%"};
    // clang-format on
};
