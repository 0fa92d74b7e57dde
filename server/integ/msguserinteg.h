// Messages of the integrate, copy and merge commands.
#pragma once

#include "support/error.h"

struct MsgUserInteg {
    // clang-format off
    static constexpr ErrorId UsageInteg = {ErrorOf(MsgGroup::Integ, 150, E_FAILED, EV_USAGE, 0),
        "Usage: %'integrate [ -c changelist# -D<flags> -f -h -m max -n -Obr -q -r -s from ] [ -b branch to... | from to ] [ -S stream [ -P parent ] files... ]'%"};
    static constexpr ErrorId UsageIntegBranch = {ErrorOf(MsgGroup::Integ, 151, E_FAILED, EV_USAGE, 0),
        "Usage: %'integrate [ -c changelist# -D<flags> -f -h -m max -n -Obr -q -r -s from ] -b branch [ to... ]'%"};
    static constexpr ErrorId UsageIntegStream = {ErrorOf(MsgGroup::Integ, 152, E_FAILED, EV_USAGE, 0),
        "Usage: %'integrate [ -c changelist# -D<flags> -f -h -m max -n -Obr -q -r -s from ] -S stream [ -P parent ] [ files... ]'%"};
    static constexpr ErrorId UsageCopy = {ErrorOf(MsgGroup::Integ, 153, E_FAILED, EV_USAGE, 0),
        "Usage: %'copy [ -c changelist# -f -F -m max -n -q -r -s from -v ] [ -b branch to... | -S stream [ -P parent ] [ file... ] | from to ]'%"};
    static constexpr ErrorId UsageCopyBranch = {ErrorOf(MsgGroup::Integ, 154, E_FAILED, EV_USAGE, 0),
        "Usage: %'copy [ -c changelist# -f -F -m max -n -q -r -s from -v ] -b branch [ to... ]'%"};
    static constexpr ErrorId UsageCopyStream = {ErrorOf(MsgGroup::Integ, 155, E_FAILED, EV_USAGE, 0),
        "Usage: %'copy [ -c changelist# -f -F -m max -n -q -r -s from -v ] -S stream [ -P parent ] [ file... ]'%"};
    static constexpr ErrorId UsageMerge = {ErrorOf(MsgGroup::Integ, 156, E_FAILED, EV_USAGE, 0),
        "Usage: %'merge [ -c changelist# -F -m max -n -Ob -q -r -s from ] [ -b branch to... | -S stream [ -P parent | --from parent ] [ file... ] | from to ]'%"};
    static constexpr ErrorId UsageMergeBranch = {ErrorOf(MsgGroup::Integ, 157, E_FAILED, EV_USAGE, 0),
        "Usage: %'merge [ -c changelist# -F -m max -n -Ob -q -r -s from ] -b branch [ to... ]'%"};
    static constexpr ErrorId UsageMergeStream = {ErrorOf(MsgGroup::Integ, 158, E_FAILED, EV_USAGE, 0),
        "Usage: %'merge [ -c changelist# -F -m max -n -Ob -q -r -s from ] [ -S stream ] [ -P parent | --from parent ] [ file... ]'%"};
    static constexpr ErrorId VirtualTarget = {ErrorOf(MsgGroup::Integ, 159, E_FAILED, EV_USAGE, 0),
        "Target stream is virtual, cannot update."};
    static constexpr ErrorId TaskTarget = {ErrorOf(MsgGroup::Integ, 160, E_FAILED, EV_USAGE, 1),
        "Target of integration '%stream%' requires an appropriate task stream client."};
    static constexpr ErrorId NeedsMerge = {ErrorOf(MsgGroup::Integ, 266, E_FAILED, EV_USAGE, 1),
        "Stream %stream% needs '%'merge'%' not '%'copy'%' in this direction."};
    static constexpr ErrorId NeedsCopy = {ErrorOf(MsgGroup::Integ, 267, E_FAILED, EV_USAGE, 1),
        "Stream %stream% needs '%'copy'%' not '%'merge'%' in this direction."};
    static constexpr ErrorId TaskFlow = {ErrorOf(MsgGroup::Integ, 268, E_FAILED, EV_USAGE, 1),
        "Stream %stream% is a task stream and therefore cannot '%'merge'%' or '%'copy'%' to/from streams other than its parent."};
    static constexpr ErrorId CopyOverMerges = {ErrorOf(MsgGroup::Integ, 269, E_FAILED, EV_USAGE, 1),
        "Stream %stream% cannot '%'copy'%' over outstanding '%'merge'%' changes."};
    // clang-format on
};
