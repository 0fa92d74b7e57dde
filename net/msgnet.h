// Messages of the network and RPC group (group 3).
#pragma once

#include "support/error.h"

struct MsgNet {
    static constexpr int Group = 3;

    static constexpr ErrorId PartnerExited = {ErrorOf(3, 1, E_FAILED, EV_COMM, 0), "Partner exited unexpectedly."};
    static constexpr ErrorId SendFailed = {ErrorOf(3, 2, E_FAILED, EV_COMM, 0), "Send to partner failed."};
};
