// Messages of the retype command.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Defines the usage, refusal and result messages for changing the file type of stored revisions.
struct MsgDmRetype {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Archive, 404, E_FAILED, EV_USAGE, 0),
        "Usage: %'retype [ -l -n ] -t type files...'%"};
    static constexpr ErrorId BadLbrModifier = {ErrorOf(MsgGroup::Archive, 405, E_FAILED, EV_NONE, 0),
        "Invalid %'+S'% modifier or xtempobj type used for changing librarian filetype.\n"
        "See '%'q9 help retype'%'."};
    // The old type comes before the new one, as in "//depot/a#3 - text now binary"; swapped
    // arguments would still format but state the opposite change.
    static constexpr ErrorId Line = {ErrorOf(MsgGroup::Archive, 406, E_INFO, EV_NONE, 4),
        "%depotFile%%depotRev% - %oldType% now %newType%"};
    static constexpr ErrorId NoFiles = {ErrorOf(MsgGroup::Archive, 407, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] file(s) to retype."};
    // clang-format on
};
