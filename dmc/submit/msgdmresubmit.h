// Messages of the resubmit change list.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Defines three E_FAILED refusals and one E_INFO line that describes a change, as constants that
// hold no state.
struct MsgDmResubmit {
    // clang-format off
    static constexpr ErrorId NoShelvedFiles = {ErrorOf(MsgGroup::Dm, 312, E_FAILED, EV_FAULT, 1),
        "Cannot resubmit shelved %change% because no shelved files were found."};
    static constexpr ErrorId MultipleStreams = {ErrorOf(MsgGroup::Dm, 313, E_FAILED, EV_USAGE, 1),
        "Cannot resubmit change %change% because it affects multiple stream depots."};
    // Takes no argument, because the refusal is about the mix across the changes and not about one
    // of them.
    static constexpr ErrorId MixedDepots = {ErrorOf(MsgGroup::Dm, 314, E_FAILED, EV_USAGE, 0),
        "Cannot resubmit these changes because some affect stream depots while others affect classic depots."};
    // Nothing separates the client from the description, so the description must bring its own
    // leading space.
    static constexpr ErrorId Describe = {ErrorOf(MsgGroup::Dm, 315, E_INFO, EV_NONE, 5),
        "%change% on %date% by %user%@%client%%description%"};
    // clang-format on
};
