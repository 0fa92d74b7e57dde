// lock and unlock on a graph workspace, handed over by the ordinary
// commands after their service check and gate.
#pragma once

#include "support/error.h"

class Rh;

struct MsgUserGraphLock {
    // clang-format off
    static constexpr ErrorId LockUsage = {ErrorOf(MsgGroup::Graph, 521, E_FAILED, EV_USAGE, 0), "Usage: %'lock [-c change] file...'%"};
    static constexpr ErrorId UnlockUsage = {ErrorOf(MsgGroup::Graph, 522, E_FAILED, EV_USAGE, 0), "Usage: %'unlock [-c change] file...'%"};
    // clang-format on
};

void usergraphlock(Rh *rh, Error *e);
void usergraphunlock(Rh *rh, Error *e);
