// Messages of the record pipes. All are programming errors: a caller used
// an operation that the stage does not support.
#pragma once

#include "support/error.h"

struct MsgPipe {
    static constexpr ErrorId NotPositionable = {ErrorOf(4, 200, E_FATAL, EV_FAULT, 0), "Position against non-positionable pipe!"};
    static constexpr ErrorId NotProbing = {ErrorOf(4, 201, E_FATAL, EV_FAULT, 0), "Probe against non-probing pipe!"};
    static constexpr ErrorId NoArray = {ErrorOf(4, 202, E_FATAL, EV_FAULT, 0), "GetIndex() call without an array!"};
    static constexpr ErrorId DoubleRelease = {ErrorOf(4, 203, E_FATAL, EV_FAULT, 0), "Double DbPipeDb::Release()!"};
    static constexpr ErrorId NoTable = {ErrorOf(4, 204, E_FATAL, EV_FAULT, 1), "DbPipeDb over unknown table %table%!"};
    static constexpr ErrorId NotText = {ErrorOf(4, 205, E_FATAL, EV_FAULT, 1), "Column %attr% holds no text to compress!"};
};
