// diff and diff2 of graph files. The ordinary diff hands the command over
// in a graph-type workspace, the ordinary diff2 when both of its last two
// arguments lie in graph repositories.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Rh;

struct MsgUserGraphDiff {
    // clang-format off
    static constexpr ErrorId Diff2Usage = {ErrorOf(MsgGroup::Graph, 620, E_FAILED, EV_USAGE, 0), "Usage: %'diff2 [ -d<flags> -Od -q -u ] file file2'%"};
    static constexpr ErrorId DiffUsage = {ErrorOf(MsgGroup::Graph, 621, E_FAILED, EV_USAGE, 0), "Usage: %'diff [ -d<flags> -sr ] [files...]'%"};
    // clang-format on
};

// Reports nothing.
bool IsGraphDiff2(Rh *rh, int argc, const StrPtr *argv);
void usergraphdiff2(Rh *rh, Error *e);
void usergraphdiff(Rh *rh, Error *e);
