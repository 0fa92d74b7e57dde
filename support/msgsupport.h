// Messages of the foundation library itself.
#pragma once

#include "support/error.h"

struct MsgSupport {
    static constexpr ErrorId NoParm = {ErrorOf(1, 1, E_FATAL, EV_FAULT, 1), "Required parameter '%arg%' not set!"};
    static constexpr ErrorId BadMangleParams = {0x40210416, "Bad parameters passed to mangler!"};
    static constexpr ErrorId SysError = {ErrorOf(1, 2, E_FAILED, EV_FAULT, 3), "%operation%: %arg%: %errmsg%"};
    static constexpr ErrorId InvalidDate = {ErrorOf(1, 3, E_FAILED, EV_USAGE, 1), "Invalid date '%date%'."};
};
