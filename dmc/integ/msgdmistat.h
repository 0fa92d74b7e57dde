// Messages of the stream integration status and the interchanges report.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgDmIstat {
    // clang-format off
    static constexpr ErrorId VirtualStream = {ErrorOf(MsgGroup::Integ, 303, E_FAILED, EV_USAGE, 1),
        "Stream '%name%' is a virtual stream (command not allowed)."};
    // Client and description meet with no space between them, so the description argument has to
    // bring its own separator.
    static constexpr ErrorId ChangeLine = {ErrorOf(MsgGroup::Integ, 304, E_INFO, EV_NONE, 5),
        "%change% on %date% by %user%@%client%%description%"};
    static constexpr ErrorId RevisionLine = {ErrorOf(MsgGroup::Integ, 305, E_INFO, EV_NONE, 3),
        "%depotFile%%depotRev% %action%"};
    // Same text as MsgDmInteg::AllIntegrated under a different code, 306 against 1, so the two
    // remain distinct messages.
    static constexpr ErrorId AllIntegrated = {ErrorOf(MsgGroup::Integ, 306, E_WARN, EV_EMPTY, 1),
        "[%argc% - all|All] revision(s) already integrated."};
    // clang-format on
};
