// Messages of the data manager's name, body and attribute operations
// (group 20, uniques 300-349).
#pragma once

#include "support/error.h"

struct MsgDm16 {
    // Depots and domains.
    static constexpr ErrorId NoSuchDepot = {ErrorOf(20, 300, E_FAILED, EV_UNKNOWN, 1),
        "Depot '%depot%' doesn't exist."};
    static constexpr ErrorId UnknownDepot = {ErrorOf(20, 301, E_FAILED, EV_UNKNOWN, 1),
        "Depot '%depot%' unknown - use '%'depot'%' to create it."};
    static constexpr ErrorId NoSuchDomain = {ErrorOf(20, 302, E_FAILED, EV_UNKNOWN, 2),
        "%type% '%name%' doesn't exist."};
    static constexpr ErrorId UnknownDomain = {ErrorOf(20, 303, E_FAILED, EV_UNKNOWN, 3),
        "%type% '%name%' unknown - use '%command%' command to create it."};
    static constexpr ErrorId WrongDomainType = {ErrorOf(20, 304, E_FAILED, EV_CONTEXT, 3),
        "%name% is a %type%, not a %type2%."};

    // Automatic labels.
    static constexpr ErrorId NotAutoLabel = {ErrorOf(20, 310, E_FAILED, EV_CONTEXT, 1),
        "Label '%name%' isn't an automatic label. The Revision field is empty."};
    static constexpr ErrorId BadAutoLabelRev = {ErrorOf(20, 311, E_FAILED, EV_CONTEXT, 1),
        "The Revision field in label '%name%' isn't set to a changelist or date."};

    // Spec bodies.
    static constexpr ErrorId Internal = {ErrorOf(20, 320, E_FAILED, EV_FAULT, 1), "Internal error: %text%"};
    // A form type without a definition of its fields.
    static constexpr ErrorId UnknownSpecType = {ErrorOf(20, 321, E_FAILED, EV_FAULT, 0), "Unknown DmxSpec type"};

    // Trait sets.
    static constexpr ErrorId EdgePropagating = {ErrorOf(20, 330, E_FAILED, EV_ILLEGAL, 2),
        "%file% - can't %action% file with propagating attributes from an edge server"};
};
