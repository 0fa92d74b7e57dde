// Messages of the foundation library itself (message group 1).
// Unique numbers are never reused: stored and marshalled errors carry them.
#pragma once

#include "support/error.h"

// Constant error ids that pair a packed code with a message text. ErrorOf packs the group, the
// message number, two classifications and a last argument that matches the count of %name% places
// in the text: SysError has three, BadErrorData none. Code that reports an error passes one of
// these to Error::Set and streams the values for the places after it, so changing a text's places
// means changing that count as well.
struct MsgSupport {
    // clang-format off
    static constexpr ErrorId NoParm = {ErrorOf(MsgGroup::Support, 1, E_FATAL, EV_FAULT, 1), "Required parameter '%arg%' not set!"};
    static constexpr ErrorId SysError = {ErrorOf(MsgGroup::Support, 2, E_FAILED, EV_FAULT, 3), "%operation%: %arg%: %errmsg%"};
    static constexpr ErrorId InvalidDate = {ErrorOf(MsgGroup::Support, 3, E_FAILED, EV_USAGE, 1), "Invalid date '%date%'."};
    static constexpr ErrorId BadErrorData = {ErrorOf(MsgGroup::Support, 4, E_FAILED, EV_FAULT, 0), "Corrupted error data."};

    // Option parsing.
    static constexpr ErrorId OptionInvalid = {ErrorOf(MsgGroup::Support, 5, E_FAILED, EV_USAGE, 1), "Invalid option: -%option%."};
    // The text supplies one dash. For a long option the parser passes "-batch" as %option%, so the
    // user reads "--batch".
    static constexpr ErrorId OptionNeedsArg = {ErrorOf(MsgGroup::Support, 6, E_FAILED, EV_USAGE, 1), "Option: -%option% needs argument."};
    static constexpr ErrorId OptionNeedsInt = {ErrorOf(MsgGroup::Support, 7, E_FAILED, EV_USAGE, 1),
                                               "Option: -%option% needs a non-negative integer argument."};
    // Chosen over OptionWrongCount when the command's count mask allows no arguments at all.
    static constexpr ErrorId OptionUnexpected = {ErrorOf(MsgGroup::Support, 8, E_FAILED, EV_USAGE, 0), "Unexpected arguments."};
    static constexpr ErrorId OptionWrongCount = {ErrorOf(MsgGroup::Support, 9, E_FAILED, EV_USAGE, 0), "Missing/wrong number of arguments."};

    // Per-command handles.
    static constexpr ErrorId TooManyHandles = {ErrorOf(MsgGroup::Support, 10, E_FATAL, EV_FAULT, 1), "%handle%: too many handles!"};
    static constexpr ErrorId NoSuchHandle = {ErrorOf(MsgGroup::Support, 11, E_FATAL, EV_FAULT, 1), "%handle%: no such handle!"};
    static constexpr ErrorId DeletedHandle = {ErrorOf(MsgGroup::Support, 12, E_FATAL, EV_FAULT, 1), "%handle%: deleted handled!"};

    // Password scrambler (code as stored by existing rows: 0x40210416).
    static constexpr ErrorId BadMangleParams = {0x40210416, "Bad parameters passed to mangler!"};
    // clang-format on
};
