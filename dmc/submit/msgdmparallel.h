// Messages of the parallel file-transfer planner.
#pragma once

#include "support/error.h"

struct MsgDmParallel {
    // clang-format off
    static constexpr ErrorId UsageReceive = {ErrorOf(MsgGroup::Dm, 1, E_FAILED, EV_USAGE, 0),
        "Usage: threads=N,batch=N,min=N"};
    static constexpr ErrorId UsageSend = {ErrorOf(MsgGroup::Dm, 2, E_FAILED, EV_USAGE, 0),
        "Usage: threads=N,batch=N,batchsize=N,min=N,minsize=N"};
    // clang-format on
};
