// Messages of the populate work list.
#pragma once

#include "support/error.h"

// Defines compile-time message ids, four refusals at E_FAILED and two E_INFO lines, where the last
// number of each id equals the count of distinct placeholders in its text and has to change with
// it.
struct MsgDmPopulate {
    // clang-format off
    static constexpr ErrorId TargetNotEmpty = {ErrorOf(MsgGroup::Dm, 678, E_FAILED, EV_ILLEGAL, 0),
        "Can't populate target path when files already exist."};
    static constexpr ErrorId MultipleStreams = {ErrorOf(MsgGroup::Dm, 728, E_FAILED, EV_ILLEGAL, 0),
        "Can't update multiple streams with single command."};
    static constexpr ErrorId NoTargetStream = {ErrorOf(MsgGroup::Dm, 727, E_FAILED, EV_ILLEGAL, 1),
        "Can't update stream target with '%depotFile%'"};
    static constexpr ErrorId MixedTargets = {ErrorOf(MsgGroup::Dm, 726, E_FAILED, EV_ILLEGAL, 0),
        "Can't update target with mixed stream/non-stream paths."};
    // Brackets mark optional text, yet the source inside them still counts towards the 2. The
    // leading space sits inside too, so without a source the line reads "Populate //depot/b."
    static constexpr ErrorId Description = {ErrorOf(MsgGroup::Dm, 679, E_INFO, EV_NONE, 2),
        "Populate %target%[ from %source%]."};
    static constexpr ErrorId LocalOnly = {ErrorOf(MsgGroup::Dm, 251, E_INFO, EV_NONE, 2),
        "%depotFile% - can only %action% into file in a local depot"};
    // clang-format on
};
