// Messages of the repo and repos commands (server/forms/userrepo.cc).
#pragma once

#include "support/error.h"

// Constant message ids with their texts: usage errors, which fail the command and take no
// parameters, and one informational line for listing. The last number given to ErrorOf is the
// count of named parameters in the text, five for Line, so the two have to change together.
struct MsgRepoCmd {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 1016, E_FAILED, EV_USAGE, 0),
        "Usage: %'repo [ -i -o -d -f ] [ repo ]'%"};
    static constexpr ErrorId UsageInput = {ErrorOf(MsgGroup::Server, 1017, E_FAILED, EV_USAGE, 0),
        "Usage: %'repo -i'%"};
    static constexpr ErrorId UsageOutput = {ErrorOf(MsgGroup::Server, 1018, E_FAILED, EV_USAGE, 0),
        "Usage: %'repo -o repo'%"};
    static constexpr ErrorId UsageDelete = {ErrorOf(MsgGroup::Server, 1019, E_FAILED, EV_USAGE, 0),
        "Usage: %'repo -d [ -f ] repo'%"};
    static constexpr ErrorId UsageList = {ErrorOf(MsgGroup::Server, 1020, E_FAILED, EV_USAGE, 0),
        "Usage: %'repos [-e|-E filter -m max -u user -O owner --from=origin]'%"};
    static constexpr ErrorId Line = {ErrorOf(MsgGroup::Server, 1021, E_INFO, EV_NONE, 5),
        "%repo% %owner% %forked% %created% %description%"};
    // clang-format on
};
