// Messages of the conversion and remapping calls of a depot master.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgRmtConvert {
    // clang-format off
    static constexpr ErrorId CannotConvert = {ErrorOf(MsgGroup::Replica, 420, E_FAILED, EV_USAGE, 2),
        "Cannot perform operation on server.id '%serverId%' with role '%role%'."};
    static constexpr ErrorId NotDepotMaster = {ErrorOf(MsgGroup::Replica, 421, E_FAILED, EV_USAGE, 2),
        "Server '%server%' is not a depot-master (current journal owner is '%owner%')."};
    // clang-format on
};
