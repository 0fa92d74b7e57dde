// Messages of the table maintenance commands.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgDbMaint {
    // clang-format off
    static constexpr ErrorId DbpackUsage = {ErrorOf(MsgGroup::Server, 288, E_FAILED, EV_USAGE, 0),
        "Usage: %'dbpack [ -c pages -l 0|1|2 ] { -a | dbtable ... }'%"};
    static constexpr ErrorId DbstatUsage = {ErrorOf(MsgGroup::Server, 289, E_FAILED, EV_USAGE, 0),
        "Usage: %'dbstat [ -h -f ] { -a | dbtable ... }\n       dbstat -s'%"};
    static constexpr ErrorId DbverifyUsage = {ErrorOf(MsgGroup::Server, 290, E_FAILED, EV_USAGE, 0),
        "Usage: %'dbverify [ -t db.table ] [ -U ] [-v]'%"};
    static constexpr ErrorId TableSize = {ErrorOf(MsgGroup::Server, 291, E_INFO, EV_ADMIN, 2),
        "%name% %size% bytes"};
    // clang-format on
};
