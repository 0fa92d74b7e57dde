// Messages of the receiving side of push (and of fetch, which shares it).
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgPush {
    // clang-format off
    static constexpr ErrorId NotCompatible = {ErrorOf(MsgGroup::Dvcs, 200, E_FAILED, EV_ADMIN, 1),
        "Servers are not compatible: %mismatchType%"};
    static constexpr ErrorId ClientExists = {ErrorOf(MsgGroup::Dvcs, 201, E_FAILED, EV_USAGE, 1),
        "Client %client% exists on the destination server. Use a different client for this operation."};
    static constexpr ErrorId MustFetch = {ErrorOf(MsgGroup::Dvcs, 202, E_INFO, EV_NONE, 0),
        "Cannot push changes.\nYou must fetch changes from the remote server first, using the %'fetch -t'% command."};
    static constexpr ErrorId NoChangesToPush = {ErrorOf(MsgGroup::Dvcs, 203, E_INFO, EV_NONE, 0),
        "No changes to push."};
    static constexpr ErrorId Pushed = {ErrorOf(MsgGroup::Dvcs, 204, E_INFO, EV_NONE, 2),
        "%numChanges% change(s) containing a total of %numRevs% file revision(s) were successfully pushed."};
    static constexpr ErrorId PreviewOnly = {ErrorOf(MsgGroup::Dvcs, 205, E_INFO, EV_NONE, 0),
        "This was preview mode; no modifications were made."};
    static constexpr ErrorId ImportStatistics = {ErrorOf(MsgGroup::Dvcs, 206, E_INFO, EV_NONE, 5),
        "Import statistics: dataset=%dataset% results=%results% revisions=%revisions% integrations=%integrations% archives=%archives%"};
    static constexpr ErrorId RcsFileAppeared = {ErrorOf(MsgGroup::Dvcs, 207, E_FAILED, EV_USAGE, 1),
        "Cannot import the archive file '%lbrFile%': a file of that name was made here during the import."};
    static constexpr ErrorId NoTransfer = {ErrorOf(MsgGroup::Dvcs, 208, E_FAILED, EV_USAGE, 1),
        "%function% arrived outside a transfer this server asked for."};
    // clang-format on
};
