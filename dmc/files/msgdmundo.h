// Messages of undo.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Constants for undo. In NeedsFile no space separates %direction% from "file", so the two print as
// one word unless the value ends in a space.
struct MsgDmUndo {
    // clang-format off
    static constexpr ErrorId NeedsFile = {ErrorOf(MsgGroup::Dm, 98, E_INFO, EV_NONE, 3),
        "%depotFile% - needs %direction%file %movedFile%"};
    static constexpr ErrorId Disabled = {ErrorOf(MsgGroup::Dm, 99, E_FAILED, EV_ADMIN, 1),
        "Operation '%commandName%' disabled on this server."};
    // The whole syntax is fixed text, so the count is 0.
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Dm, 100, E_FAILED, EV_USAGE, 0),
        "Usage: %'undo [ -n ] [ -c change ] file[revRange]'%"};
    // clang-format on
};
