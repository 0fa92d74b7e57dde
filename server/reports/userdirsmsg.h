// Messages of the directory list.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Defines what a directory listing reports: a usage error, a refusal of the ... wildcard that
// points to * instead, and an informational line holding just the directory name.
struct MsgUserDirs {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 165, E_FAILED, EV_USAGE, 0),
        "Usage: %'dirs [-C -D -H] [-S stream] [-i] dirs...'%"};
    static constexpr ErrorId NoDots = {ErrorOf(MsgGroup::Server, 166, E_FAILED, EV_USAGE, 0),
        "Wildcard ... not allowed by '%'q9 dirs'%'.  Use %'*'% instead."};
    static constexpr ErrorId Dir = {ErrorOf(MsgGroup::Server, 167, E_INFO, EV_NONE, 1), "%dirName%"};
    // clang-format on
};
