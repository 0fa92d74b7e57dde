// Messages of the annotate command.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Holds the usage text of annotate and the four line layouts that SendLines picks from by -a and
// -u. The last number in each entry counts the values, which must be streamed in the order of the
// placeholders.
struct MsgUserAnnotate {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 586, E_FAILED, EV_USAGE, 0),
        "Usage: %'annotate [ -aciIqtTu -d<flags> ] files...'%"};
    static constexpr ErrorId Line = {ErrorOf(MsgGroup::Server, 587, E_INFO, EV_NONE, 3),
        "%tab%%lower%: %data%"};
    // Changing the punctuation shifts the columns SendLines computes.
    static constexpr ErrorId LineAll = {ErrorOf(MsgGroup::Server, 588, E_INFO, EV_NONE, 4),
        "%tab%%lower%-%upper%: %data%"};
    static constexpr ErrorId LineUser = {ErrorOf(MsgGroup::Server, 589, E_INFO, EV_NONE, 6),
        "%tab1%%lower%: %tab2%%name% %date% %data%"};
    static constexpr ErrorId LineAllUser = {ErrorOf(MsgGroup::Server, 590, E_INFO, EV_NONE, 7),
        "%tab1%%lower%-%upper%: %tab2%%name% %date% %data%"};
    // clang-format on
};
