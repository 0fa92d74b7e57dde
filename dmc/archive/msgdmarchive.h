// Messages shared by the archive maintenance commands.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgDmArchive {
    // clang-format off
    static constexpr ErrorId TaskStreamFile = {ErrorOf(MsgGroup::Archive, 401, E_FAILED, EV_ILLEGAL, 2),
        "Can't %action% active task stream files - '%depotFile%'"};
    // clang-format on
};
