// Messages of the diff, diff2, filelog and cstat commands.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// The last argument of ErrorOf is the number of parameters in the text and must match it. Numbers
// in the Server group are shared with MsgUserHistory below, which holds 520 and 521, hence the gap
// after 519.
struct MsgUserDiff {
    // clang-format off
    static constexpr ErrorId DiffUsage = {ErrorOf(MsgGroup::Server, 515, E_FAILED, EV_USAGE, 0),
        "Usage: %'diff [ -d<flags> -f -m max -Od -s<flag> -t ] [files...]'%"};
    // Used when options are malformed or clash; the three forms after it follow a wrong argument
    // count and depend on whether a branch, a stream or neither is in play.
    static constexpr ErrorId Diff2Usage = {ErrorOf(MsgGroup::Server, 516, E_FAILED, EV_USAGE, 0),
        "Usage: %'diff2 [ -d<flags> -Od -q -t -u ] [ -b branchName ] [ -S stream ] [ -P parent ] file file2'%"};
    static constexpr ErrorId Diff2BranchUsage = {ErrorOf(MsgGroup::Server, 517, E_FAILED, EV_USAGE, 0),
        "Usage: %'diff2 [ -d<flags> -Od -q -t -u ] -b branchName [ [ file ] file2 ]'%"};
    static constexpr ErrorId Diff2StreamUsage = {ErrorOf(MsgGroup::Server, 518, E_FAILED, EV_USAGE, 0),
        "Usage: %'diff2 [ -d<flags> -Od -q -t -u ] -S stream [ -P parent ] [ [ file ] file2 ]'%"};
    static constexpr ErrorId Diff2FilesUsage = {ErrorOf(MsgGroup::Server, 519, E_FAILED, EV_USAGE, 0),
        "Usage: %'diff2 [ -d<flags> -Od -q -t -u ] file file2'%"};
    static constexpr ErrorId NeedPaths = {ErrorOf(MsgGroup::Server, 522, E_FAILED, EV_USAGE, 0),
        "File argument(s) require filepath(s), see '%'q9 help diff2'%'."};
    // Takes the place of the body when a differing pair cannot be compared as text.
    static constexpr ErrorId FilesDiffer = {ErrorOf(MsgGroup::Server, 523, E_INFO, EV_NONE, 0),
        "(... files differ ...)"};
    static constexpr ErrorId ListedPath = {ErrorOf(MsgGroup::Server, 524, E_INFO, EV_NONE, 1),
        "%path%"};
    // Parameters are filled in order, so the status must be streamed before the path.
    static constexpr ErrorId ListedState = {ErrorOf(MsgGroup::Server, 525, E_INFO, EV_NONE, 2),
        "%status% %path%"};
    // clang-format on
};

struct MsgUserHistory {
    // clang-format off
    static constexpr ErrorId FilelogUsage = {ErrorOf(MsgGroup::Server, 520, E_FAILED, EV_USAGE, 0),
        "Usage: %'filelog [ -c changelist# -h -i -l -L -t -m maxRevs -p -s ] files...'%"};
    static constexpr ErrorId CstatUsage = {ErrorOf(MsgGroup::Server, 521, E_FAILED, EV_USAGE, 0),
        "Usage: %'cstat [files...]'%"};
    // Numbered in the Graph group, so 241 does not compete with the Server numbers above.
    static constexpr ErrorId NotSupported = {ErrorOf(MsgGroup::Graph, 241, E_FAILED, EV_USAGE, 0),
        "This operation is not supported."};
    // clang-format on
};
