// Messages of the record pipes. All are programming errors: a caller used
// an operation that the stage does not support.
#pragma once

#include "support/error.h"

struct MsgPipe {
    // clang-format off
    static constexpr ErrorId NotPositionable = {ErrorOf(MsgGroup::Schema, 200, E_FATAL, EV_FAULT, 0), "Position against non-positionable pipe!"};
    static constexpr ErrorId NotProbing = {ErrorOf(MsgGroup::Schema, 201, E_FATAL, EV_FAULT, 0), "Probe against non-probing pipe!"};
    static constexpr ErrorId NoArray = {ErrorOf(MsgGroup::Schema, 202, E_FATAL, EV_FAULT, 0), "GetIndex() call without an array!"};
    static constexpr ErrorId DoubleRelease = {ErrorOf(MsgGroup::Schema, 203, E_FATAL, EV_FAULT, 0), "Double DbPipeDb::Release()!"};
    static constexpr ErrorId NoTable = {ErrorOf(MsgGroup::Schema, 204, E_FATAL, EV_FAULT, 1), "DbPipeDb over unknown table %table%!"};
    static constexpr ErrorId NotText = {ErrorOf(MsgGroup::Schema, 205, E_FATAL, EV_FAULT, 1), "Column %attr% holds no text to compress!"};
    // clang-format on
};
