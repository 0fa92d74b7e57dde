// Messages of the data manager's name, body and attribute operations
// (numbers the protocol fixes, the others 170-199).
#pragma once

#include "support/error.h"

struct MsgDm16 {
    // Depots and domains.
    // clang-format off
    static constexpr ErrorId NoSuchDepot = {ErrorOf(MsgGroup::Dm, 170, E_FAILED, EV_UNKNOWN, 1),
        "Depot '%depot%' doesn't exist."};
    static constexpr ErrorId UnknownDepot = {ErrorOf(MsgGroup::Dm, 171, E_FAILED, EV_UNKNOWN, 1),
        "Depot '%depot%' unknown - use '%'depot'%' to create it."};
    static constexpr ErrorId NoSuchDomain = {ErrorOf(MsgGroup::Dm, 34, E_FAILED, EV_UNKNOWN, 2),
        "%type% '%name%' doesn't exist."};
    static constexpr ErrorId UnknownDomain = {ErrorOf(MsgGroup::Dm, 35, E_FAILED, EV_UNKNOWN, 3),
        "%type% '%name%' unknown - use '%command%' command to create it."};
    static constexpr ErrorId WrongDomainType = {ErrorOf(MsgGroup::Dm, 174, E_FAILED, EV_CONTEXT, 3),
        "%name% is a %type%, not a %type2%."};

    // Automatic labels.
    static constexpr ErrorId NotAutoLabel = {ErrorOf(MsgGroup::Dm, 180, E_FAILED, EV_CONTEXT, 1),
        "Label '%name%' isn't an automatic label. The Revision field is empty."};
    static constexpr ErrorId BadAutoLabelRev = {ErrorOf(MsgGroup::Dm, 181, E_FAILED, EV_CONTEXT, 1),
        "The Revision field in label '%name%' isn't set to a changelist or date."};

    // Spec bodies.
    static constexpr ErrorId Internal = {ErrorOf(MsgGroup::Dm, 903, E_FATAL, EV_FAULT, 1), "Internal error: %text%"};
    // A form type without a definition of its fields.
    static constexpr ErrorId UnknownSpecType = {ErrorOf(MsgGroup::Dm, 191, E_FAILED, EV_FAULT, 0), "Unknown DmxSpec type"};

    // Trait sets.
    static constexpr ErrorId EdgePropagating = {ErrorOf(MsgGroup::Dm, 687, E_FAILED, EV_ILLEGAL, 2),
        "%file% - can't %action% file with propagating attributes from an edge server"};
    // clang-format on
};
