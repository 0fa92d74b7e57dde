// Messages of grep's revision listing and its option checks.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Holds the error identifiers for grep's option checks and its empty listing: three fail the
// command, while the absence of text files is a warning. The last number in each ErrorOf equals
// the count of %name% parameters in the text.
struct MsgDmGrep {
    // clang-format off
    static constexpr ErrorId BadContext = {ErrorOf(MsgGroup::Dm, 104, E_FAILED, EV_NONE, 1),
        "%context%: invalid context length argument"};
    static constexpr ErrorId ContextTooLarge = {ErrorOf(MsgGroup::Dm, 105, E_FAILED, EV_NONE, 2),
        "%context%: larger than maximum of %maxcontext%"};
    static constexpr ErrorId MaxRevs = {ErrorOf(MsgGroup::Dm, 106, E_FAILED, EV_USAGE, 1),
        "Grep revision limit exceeded (over %maxRevs%)."};
    static constexpr ErrorId NoTextFiles = {ErrorOf(MsgGroup::Dm, 107, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] file(s) of type %'text'%."};
    // clang-format on
};
