// Messages of zip bundles and the zip command.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Holds the texts of the zip side, numbered in the same group as the unzip messages, so a new
// number must be unused in both structs.
struct MsgDmZip {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Dvcs, 1, E_FAILED, EV_USAGE, 0),
        "Usage: %'zip [ -A -I -r remote ] -o zipfile [ files | -c change | -s shelf ]'%"};
    // File and rev are joined directly, so rev has to carry its own separator.
    static constexpr ErrorId PartialMove = {ErrorOf(MsgGroup::Dvcs, 2, E_FAILED, EV_USAGE, 4),
        "%change% performs a %action% on %file%%rev%, but the parameters of this fetch, push, or zip command include only part of the full action. Specify a wider view to include both the source and target of the change, or specify a narrower view to exclude both the source and target of the change."};
    // clang-format on
};
