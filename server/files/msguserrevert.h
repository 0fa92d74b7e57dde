// Messages of the revert command and its callbacks.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Supplies the E_FAILED messages that refuse a revert, told apart by generic code: EV_USAGE for
// options, EV_UPGRADE for the client and EV_NOTYET for a purged file.
struct MsgUserRevert {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 58, E_FAILED, EV_USAGE, 0),
        "Usage: %'revert [ -a -n -k -w -c changelist# -C client ] [--remote=rmt] files...'%"};
    static constexpr ErrorId NoDiffSupport = {ErrorOf(MsgGroup::Server, 59, E_FAILED, EV_UPGRADE, 0),
        "Client doesn't have necessary support for %'diff -s'%."};
    // Takes no arguments: the flag and both command names are literal text.
    static constexpr ErrorId RemoteNotHere = {ErrorOf(MsgGroup::Server, 60, E_FAILED, EV_USAGE, 0),
        "The %'--remote'% flag is only available on a server created by the %'q9 clone'% or %'q9 init'% "
        "commands."};
    // %file% is the only argument, and the two suggested commands are printed inside ordinary
    // apostrophes.
    static constexpr ErrorId Purged = {ErrorOf(MsgGroup::Server, 61, E_FAILED, EV_NOTYET, 1),
        "%file% has been purged and cannot be reverted. Use '%'q9 revert -k'%' and then '%'q9 sync'%' to get a "
        "newer revision."};
    // clang-format on
};
