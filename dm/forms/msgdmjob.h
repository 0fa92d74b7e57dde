// Messages of the job, fix and property rows and of the fix commands' data
// side (the data manager's group).
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgDmJob {
    // clang-format off
    static constexpr ErrorId JobUnknown = {ErrorOf(MsgGroup::Dm, 996, E_FAILED, EV_UNKNOWN, 1),
        "Job '%job%' unknown - use 'job' to create it."};
    static constexpr ErrorId NoSuchFix = {ErrorOf(MsgGroup::Dm, 997, E_FAILED, EV_UNKNOWN, 0), "No such fix."};
    static constexpr ErrorId Fixed = {ErrorOf(MsgGroup::Dm, 236, E_INFO, EV_NONE, 3),
        "%job% fixed by %change% (%status%)."};
    static constexpr ErrorId Unfixed = {ErrorOf(MsgGroup::Dm, 238, E_INFO, EV_NONE, 2),
        "Deleted fix %job% by %change%."};
    static constexpr ErrorId NoSuchProperty = {ErrorOf(MsgGroup::Dm, 917, E_FAILED, EV_UNKNOWN, 4),
        "No such property '%settingName%' sequence %settingSequence% user %settingUser% group %settingGroup%."};
    static constexpr ErrorId FixLine = {ErrorOf(MsgGroup::Dm, 239, E_INFO, EV_NONE, 6),
        "%job% fixed by %change% on %date% by %user%@%client% (%status%)"};
    // clang-format on
};
