// Messages of the resolve commands' request side.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgUserResolve {
    // clang-format off
    static constexpr ErrorId ResolvedUsage = {ErrorOf(MsgGroup::Integ, 240, E_FAILED, EV_USAGE, 0),
        "Usage: %'resolved [ -o ] [files...]'%"};
    static constexpr ErrorId ResolveUsage = {ErrorOf(MsgGroup::Integ, 241, E_FAILED, EV_USAGE, 0),
        "Usage: %'resolve [ -af -am -as -at -ay -A<flags> -c changelist# -d<flags> -f -n -N -o -t -v ] [ files... ]'%"};
    static constexpr ErrorId NoSafeFlag = {ErrorOf(MsgGroup::Integ, 242, E_FAILED, EV_UPGRADE, 0),
        "Your client doesn't support the %'-as'% flag."};
    static constexpr ErrorId NoVerboseFlag = {ErrorOf(MsgGroup::Integ, 243, E_FAILED, EV_UPGRADE, 0),
        "Your client doesn't support the %'-v'% flag."};
    static constexpr ErrorId NotOffered = {ErrorOf(MsgGroup::Integ, 244, E_FAILED, EV_USAGE, 1),
        "Resolve confirmation for index %index% was not asked for by this command."};
    static constexpr ErrorId UnknownStep = {ErrorOf(MsgGroup::Integ, 245, E_FATAL, EV_COMM, 1),
        "Internal function '%function%' unregistered!"};
    static constexpr ErrorId Outcome = {ErrorOf(MsgGroup::Integ, 246, E_INFO, EV_NONE, 3),
        "%toFile% - %how% %fromFile%"};
    static constexpr ErrorId ActionPending = {ErrorOf(MsgGroup::Integ, 247, E_INFO, EV_NONE, 2),
        "%localPath% - %resolveType% resolve is not available yet; left pending."};
    // clang-format on
};
