// Messages of the interchanges and istat commands.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgUserInterchanges {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Integ, 307, E_FAILED, EV_USAGE, 0),
        "Usage: %'interchanges -f -l -t -r -u user -F [ -b branch to... | -S stream [ -P parent ] [ files... ] | from to ]'%"};
    static constexpr ErrorId UsageBranch = {ErrorOf(MsgGroup::Integ, 308, E_FAILED, EV_USAGE, 0),
        "Usage: %'interchanges -f -l -t -r -u user [ -b branch to... ]'%"};
    static constexpr ErrorId UsageStream = {ErrorOf(MsgGroup::Integ, 309, E_FAILED, EV_USAGE, 0),
        "Usage: %'interchanges -f -l -t -r -u user -F -S stream [ -P parent ] [ files... ]'%"};
    static constexpr ErrorId NotConfigured = {ErrorOf(MsgGroup::Integ, 310, E_FAILED, EV_USAGE, 1),
        "Stream %stream% not configured to '%'copy'%' or '%'merge'%' changes in this direction."};
    static constexpr ErrorId UsageIstat = {ErrorOf(MsgGroup::Integ, 311, E_FAILED, EV_USAGE, 0),
        "Usage: %'istat [ -a -c -C -r -s ] stream'%"};
    // clang-format on
};

class Rh;
class StrBuf;
class StrPtr;

// A stream name without a leading "//" is taken in the depot of the
// client's stream.
void RhExpandStreamName(Rh *rh, const StrPtr &name, StrBuf &out);
