// opened and reopen on a graph workspace, handed over by the ordinary
// commands after their option parsing, service check and gate.
#pragma once

#include "support/error.h"

class Rh;

struct MsgUserGraphOpened {
    // clang-format off
    static constexpr ErrorId OpenedUsage = {ErrorOf(MsgGroup::Graph, 523, E_FAILED, EV_USAGE, 0), "Usage: %'opened [ -a -m max ] [ -c changelist# -C client -u user -s -g | -x ] [ files... ]'%"};
    static constexpr ErrorId ReopenUsage = {ErrorOf(MsgGroup::Graph, 524, E_FAILED, EV_USAGE, 0), "Usage: %'reopen [-c changelist#] files...'%"};
    // clang-format on
};

void usergraphopened(Rh *rh, Error *e);
void usergraphreopen(Rh *rh, Error *e);
