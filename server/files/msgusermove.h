// Messages of the move and rename commands.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Supplies the refusals a move can meet, with generic codes that separate bad syntax (EV_USAGE), a
// client that is too old (EV_UPGRADE) and a server setting (EV_ADMIN).
struct MsgUserMove {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 380, E_FAILED, EV_USAGE, 0),
        "Usage: %'move [-c changelist#] [ -f ] [ -k ] [-t type] [ -r ] from to'%"};
    static constexpr ErrorId RenameUsage = {ErrorOf(MsgGroup::Server, 381, E_FAILED, EV_USAGE, 0),
        "Usage: %'move -r [-c changelist#] [ -k ] from to'%"};
    // The outer apostrophes are printed and the %' marks are not, giving: Only 2009.1 or later
    // clients support 'q9 move'.
    static constexpr ErrorId OldClient = {ErrorOf(MsgGroup::Server, 382, E_FAILED, EV_UPGRADE, 0),
        "Only %'2009.1'% or later clients support '%'q9 move'%'."};
    // Separate from OldClient because the -f form needs a later client, 2010.1 instead of 2009.1.
    static constexpr ErrorId OldClientForce = {ErrorOf(MsgGroup::Server, 383, E_FAILED, EV_UPGRADE, 0),
        "Only %'2010.1'% or later clients support '%'q9 move -f'%'."};
    static constexpr ErrorId Disabled = {ErrorOf(MsgGroup::Server, 384, E_FAILED, EV_ADMIN, 0),
        "Operation '%'move'%' disabled on this server."};
    static constexpr ErrorId NotSupported = {ErrorOf(MsgGroup::Server, 385, E_FAILED, EV_USAGE, 0),
        "This operation is not supported."};
    // clang-format on
};
