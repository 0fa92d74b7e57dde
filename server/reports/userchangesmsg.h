// Messages of the changelist and describe reports.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Holds the usage texts, errors and output lines that the changes and describe commands share. The
// last number in each entry is the count of values to be streamed into it, in placeholder order.
struct MsgUserChanges {
    // clang-format off
    static constexpr ErrorId ChangesUsage = {ErrorOf(MsgGroup::Server, 162, E_FAILED, EV_USAGE, 0),
        "Usage: %'changes [-i -t -l -L -f -r -c client -e changelist# -m count -s status -u user] [files...]'%"};
    static constexpr ErrorId DescribeUsage = {ErrorOf(MsgGroup::Server, 225, E_FAILED, EV_USAGE, 0),
        "Usage: %'describe [-d<flags> -a -m max -s -S -f -O -I] changelist# ...'%"};
    static constexpr ErrorId InvalidValue = {ErrorOf(MsgGroup::Server, 160, E_FAILED, EV_USAGE, 2),
        "Invalid %type% '%arg%'."};
    // Takes the same five values in the same order as Pending, which lets FormatLine choose
    // between the two and fill either with one chain of values.
    static constexpr ErrorId Submitted = {ErrorOf(MsgGroup::Dm, 206, E_INFO, EV_NONE, 5),
        "%change% on %date% by %user%@%client%%description%"};
    static constexpr ErrorId Pending = {ErrorOf(MsgGroup::Dm, 207, E_INFO, EV_NONE, 5),
        "%change% on %date% by %user%@%client% *pending*%description%"};
    static constexpr ErrorId FileLine = {ErrorOf(MsgGroup::Server, 163, E_INFO, EV_NONE, 3),
        "%depotFile%%depotRev% %action%"};
    static constexpr ErrorId MovedLine = {ErrorOf(MsgGroup::Server, 571, E_INFO, EV_NONE, 4),
        "%depotFile%%depotRev% moved from %depotFile2%%depotRev2%"};
    static constexpr ErrorId DescribeNotHere = {ErrorOf(MsgGroup::Server, 164, E_FAILED, EV_USAGE, 0),
        "This option is not available on this server."};
    // Reads the same as FileLine but has its own group and number; changes sends this one and
    // describe the other.
    static constexpr ErrorId ChangeFile = {ErrorOf(MsgGroup::Dm, 217, E_INFO, EV_NONE, 3),
        "%depotFile%%depotRev% %action%"};
    // clang-format on
};
