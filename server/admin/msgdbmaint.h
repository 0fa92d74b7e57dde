// Messages of the table maintenance and log commands.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Holds the usage texts and results of the table maintenance and log commands, numbered 288 to 298
// in the server group. Usage texts are E_FAILED with EV_USAGE, while the other messages carry
// EV_ADMIN and a milder severity. The last number given to ErrorOf is the count of %name%
// parameters.
struct MsgDbMaint {
    // clang-format off
    static constexpr ErrorId DbpackUsage = {ErrorOf(MsgGroup::Server, 288, E_FAILED, EV_USAGE, 0),
        "Usage: %'dbpack [ -c pages -l 0|1|2 ] { -a | dbtable ... }'%"};
    // The second line starts with seven blanks, the width of "Usage: ", so that both forms of the
    // command line up.
    static constexpr ErrorId DbstatUsage = {ErrorOf(MsgGroup::Server, 289, E_FAILED, EV_USAGE, 0),
        "Usage: %'dbstat [ -h -f ] { -a | dbtable ... }\n       dbstat -s'%"};
    static constexpr ErrorId DbverifyUsage = {ErrorOf(MsgGroup::Server, 290, E_FAILED, EV_USAGE, 0),
        "Usage: %'dbverify [ -t db.table ] [ -U ] [-v]'%"};
    // The only text here with parameters, name and size, hence the 2.
    static constexpr ErrorId TableSize = {ErrorOf(MsgGroup::Server, 291, E_INFO, EV_ADMIN, 2),
        "%name% %size% bytes"};
    static constexpr ErrorId LogstatUsage = {ErrorOf(MsgGroup::Server, 292, E_FAILED, EV_USAGE, 0),
        "Usage: %'logstat [ -s | -l log ]'%"};
    static constexpr ErrorId LogtailUsage = {ErrorOf(MsgGroup::Server, 293, E_FAILED, EV_USAGE, 0),
        "Usage: %'logtail [ -b blocksize ] [ -s starting offset ] [ -m maxBlocks ] [ -l log ]'%"};
    static constexpr ErrorId LogparseUsage = {ErrorOf(MsgGroup::Server, 294, E_FAILED, EV_USAGE, 0),
        "Usage: %'logparse [ -e ] [-T field...] [-F filter] [-s offset] [-m max] logfilename'%"};
    static constexpr ErrorId LogschemaUsage = {ErrorOf(MsgGroup::Server, 295, E_FAILED, EV_USAGE, 0),
        "Usage: %'logschema [-a | recordtype]'%"};
    static constexpr ErrorId LogrotateUsage = {ErrorOf(MsgGroup::Server, 296, E_FAILED, EV_USAGE, 0),
        "Usage: %'logrotate [ -l log ]'%"};
    // This message and the next are warnings, not failures: they report that there is no log to
    // work on.
    static constexpr ErrorId NoLogFiles = {ErrorOf(MsgGroup::Server, 297, E_WARN, EV_ADMIN, 0),
        "No journal or log files found."};
    static constexpr ErrorId NoErrorLog = {ErrorOf(MsgGroup::Server, 298, E_WARN, EV_ADMIN, 0),
        "Varnholt server is not logging to an errorLog."};
    // clang-format on
};
