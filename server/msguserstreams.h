// Messages of the stream commands.
#pragma once

#include "support/error.h"

struct MsgUserStreams {
    static constexpr ErrorId UsageStreams = {ErrorOf(MsgGroup::Server, 975, E_FAILED, EV_USAGE, 0),
        "Usage: %'streams [ -U -F filter -T fields -m max ] [ streamPath... ]'%"};
};
