// Messages of the foundation library itself (message group 1).
// Unique numbers are never reused: stored and marshalled errors carry them.
#pragma once

#include "support/error.h"

struct MsgSupport {
    static constexpr ErrorId NoParm = {ErrorOf(1, 1, E_FATAL, EV_FAULT, 1), "Required parameter '%arg%' not set!"};
    static constexpr ErrorId SysError = {ErrorOf(1, 2, E_FAILED, EV_FAULT, 3), "%operation%: %arg%: %errmsg%"};
    static constexpr ErrorId InvalidDate = {ErrorOf(1, 3, E_FAILED, EV_USAGE, 1), "Invalid date '%date%'."};
    static constexpr ErrorId BadErrorData = {ErrorOf(1, 4, E_FAILED, EV_FAULT, 0), "Corrupted error data."};

    // Option parsing.
    static constexpr ErrorId OptionInvalid = {ErrorOf(1, 5, E_FAILED, EV_USAGE, 1), "Invalid option: -%option%."};
    static constexpr ErrorId OptionNeedsArg = {ErrorOf(1, 6, E_FAILED, EV_USAGE, 1), "Option: -%option% needs argument."};
    static constexpr ErrorId OptionNeedsInt = {ErrorOf(1, 7, E_FAILED, EV_USAGE, 1),
                                               "Option: -%option% needs a non-negative integer argument."};
    static constexpr ErrorId OptionUnexpected = {ErrorOf(1, 8, E_FAILED, EV_USAGE, 0), "Unexpected arguments."};
    static constexpr ErrorId OptionWrongCount = {ErrorOf(1, 9, E_FAILED, EV_USAGE, 0), "Missing/wrong number of arguments."};

    // Per-command handles.
    static constexpr ErrorId TooManyHandles = {ErrorOf(1, 10, E_FATAL, EV_FAULT, 1), "%handle%: too many handles!"};
    static constexpr ErrorId NoSuchHandle = {ErrorOf(1, 11, E_FATAL, EV_FAULT, 1), "%handle%: no such handle!"};
    static constexpr ErrorId DeletedHandle = {ErrorOf(1, 12, E_FATAL, EV_FAULT, 1), "%handle%: deleted handled!"};

    // Password scrambler (code as stored by existing rows: 0x40210416).
    static constexpr ErrorId BadMangleParams = {0x40210416, "Bad parameters passed to mangler!"};
};
