// Messages of the calls other servers make to this one: the replication
// group, uniques 100-159.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgRmt {
    // clang-format off
    static constexpr ErrorId NoService = {ErrorOf(MsgGroup::Replica, 100, E_FAILED, EV_USAGE, 0),
                                          "Server does not provide this service."};
    static constexpr ErrorId NotChained = {ErrorOf(MsgGroup::Replica, 101, E_FAILED, EV_USAGE, 1),
                                           "%serverType% servers may not be chained."};
    static constexpr ErrorId NotRegistered = {ErrorOf(MsgGroup::Replica, 120, E_FAILED, EV_USAGE, 2),
                                              "A %domainType% '%domainName%' is not registered by other servers."};
    static constexpr ErrorId BadChangeRecord = {ErrorOf(MsgGroup::Replica, 121, E_FAILED, EV_USAGE, 1),
                                                "The change record sent for change '%change%' is not one this "
                                                "server keeps."};
    // clang-format on
};
