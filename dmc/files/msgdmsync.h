// Messages of the sync procedure.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Constants for sync: nothing to do, an index outside its total, and two refusals of a single
// file. The codes come from separate stretches of the Dm group, so their order here means nothing.
struct MsgDmSync {
    // clang-format off
    static constexpr ErrorId UpToDate = {ErrorOf(MsgGroup::Dm, 870, E_WARN, EV_EMPTY, 1),
        "[%argc% - file(s)|File(s)] up-to-date."};
    static constexpr ErrorId IndexRange = {ErrorOf(MsgGroup::Dm, 871, E_FATAL, EV_FAULT, 2),
        "Index out of range %index% of %total%"};
    static constexpr ErrorId PendingIntegrations = {ErrorOf(MsgGroup::Dm, 697, E_FAILED, EV_ILLEGAL, 2),
        "%clientFile% - can't %action% file with pending integrations."};
    // The file comes first, then the directory that is a link.
    static constexpr ErrorId BelowLink = {ErrorOf(MsgGroup::Dm, 119, E_FAILED, EV_ILLEGAL, 2),
        "%clientFile% - not delivered: its directory %linkFile% is a symbolic link in the workspace."};
    // clang-format on
};
