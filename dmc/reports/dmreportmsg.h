// Messages of the report queries.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// The last ErrorOf number matches the parameters in the text: 1 for NoSuchChange, 2 for
// PriorMissing and 0 for TooTwisted. Keep the two in step when a text changes.
struct MsgDmReport {
    // clang-format off
    static constexpr ErrorId NoSuchChange = {ErrorOf(MsgGroup::Dm, 840, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] such changelist."};
    // Informational, unlike TooTwisted, since a missing prior revision can be normal.
    static constexpr ErrorId PriorMissing = {ErrorOf(MsgGroup::Dm, 616, E_INFO, EV_NONE, 2),
        "Unable to show the differences for file %depotFile% because the revision prior to %depotRev% is missing "
        "from the revisions table. If the prior revisions of this file were obliterated, this is a normal "
        "situation; otherwise it may indicate repository damage and should be investigated further."};
    static constexpr ErrorId TooTwisted = {ErrorOf(MsgGroup::Dm, 841, E_FAILED, EV_FAULT, 0),
        "Client map too twisted for directory list."};
    // clang-format on
};
