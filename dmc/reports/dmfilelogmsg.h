// Messages of the file history query.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// The last number given to ErrorOf equals the count of placeholders in the text: Rev names eight
// and passes 8, Integ names three and passes 3. Change the two together.
struct MsgDmFilelog {
    // clang-format off
    static constexpr ErrorId File = {ErrorOf(MsgGroup::Dm, 231, E_INFO, EV_NONE, 1),
        "%depotFile%"};
    static constexpr ErrorId DefaultRev = {ErrorOf(MsgGroup::Dm, 232, E_INFO, EV_USAGE, 4),
        "%depotRev% %change% %action% on %date%"};
    static constexpr ErrorId Rev = {ErrorOf(MsgGroup::Dm, 233, E_INFO, EV_USAGE, 8),
        "%depotRev% %change% %action% on %date% by %user%@%client% (%type%)%description%"};
    // Nothing separates file from revision here, so fromRev has to bring its own separator.
    static constexpr ErrorId Integ = {ErrorOf(MsgGroup::Dm, 234, E_INFO, EV_UNKNOWN, 3),
        "%how% %fromFile%%fromRev%"};
    static constexpr ErrorId NoChange = {ErrorOf(MsgGroup::Dm, 49, E_FATAL, EV_FAULT, 1),
        "Can't find %change%!"};
    // clang-format on
};
