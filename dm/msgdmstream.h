// Messages of the stream records, templates and the stream view generator.
#pragma once

#include "support/error.h"

struct MsgDmStream {
    static constexpr ErrorId EndlessLoop = {ErrorOf(MsgGroup::Dm, 549, E_FAILED, EV_USAGE, 0),
        "Stream hierarchy in endless loop!"};
    static constexpr ErrorId MissingInHierarchy = {ErrorOf(MsgGroup::Dm, 575, E_FAILED, EV_UNKNOWN, 2),
        "Missing stream '%name%' in stream hierarchy for '%stream%'."};
    static constexpr ErrorId OutOfSync = {ErrorOf(MsgGroup::Dm, 816, E_FATAL, EV_FAULT, 1),
        "Stream and template table out of sync for stream %stream%!"};
    static constexpr ErrorId JoinMax1 = {ErrorOf(MsgGroup::Dm, 763, E_FAILED, EV_FAULT, 1),
        "Command exceeded map.joinmax1 size (%joinmax1% bytes).  This length can be increased by setting the "
        "map.joinmax1 configurable."};
    static constexpr ErrorId BadTypeValue = {ErrorOf(MsgGroup::Dm, 761, E_FAILED, EV_NONE, 0),
        "Invalid or  missing map type value"};
    static constexpr ErrorId NoViewSpec = {ErrorOf(MsgGroup::Dm, 762, E_WARN, EV_NONE, 0), "no viewspec for index"};
    static constexpr ErrorId NoParent = {ErrorOf(MsgGroup::Dm, 630, E_FAILED, EV_USAGE, 1),
        "Stream '%name%' has no parent, therefore (command not allowed)."};
};
