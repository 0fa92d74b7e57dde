// Messages of the structured logs and their reader.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgSlog {
    // clang-format off
    static constexpr ErrorId NoSuchLogfile = {ErrorOf(MsgGroup::Dm, 714, E_FAILED, EV_UNKNOWN, 1),
                                              "No such logfile '%logfile%'."};
    static constexpr ErrorId LineTooLong = {
        ErrorOf(MsgGroup::Dm, 673, E_FAILED, EV_USAGE, 1),
        "Logfile line too long. Maximum length is %maxLineLen%. This length can be increased by setting the "
        "filesys.bufsize configurable."};
    // clang-format on
};
