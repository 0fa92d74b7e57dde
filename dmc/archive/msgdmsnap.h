// Messages of the snap command.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Defines the usage, per-revision and report-mode messages for snapping lazy copies.
struct MsgDmSnap {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Archive, 400, E_FAILED, EV_USAGE, 0),
        "Usage: %'snap [ -n ] source target'%"};
    static constexpr ErrorId CopyLine = {ErrorOf(MsgGroup::Archive, 402, E_INFO, EV_NONE, 4),
        "%depotFile%%depotRev% - copy from %lbrFile% %lbrRev%"};
    // The flag that asked for report mode is quoted literal text, so no argument is taken.
    static constexpr ErrorId ReportMode = {ErrorOf(MsgGroup::Archive, 403, E_WARN, EV_NONE, 0),
        "This was report mode (%'-n'%),  no files were snapped (copied)."};
    // clang-format on
};
