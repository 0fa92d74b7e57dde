// Messages of the unshelve command.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Pairs each outcome's error code with its text. The last number given to ErrorOf counts the
// %name% parameters in the text, 0 for Usage and 1 for the three others, so the two must change
// together.
struct MsgUserUnshelve {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 528, E_FAILED, EV_USAGE, 0),
        "Usage: %'unshelve -s changelist# [ -f -n ] [-c changelist#] [-b branch|-S stream [-P parent]] [file ...]'%"};
    static constexpr ErrorId NoFiles = {ErrorOf(MsgGroup::Server, 529, E_FAILED, EV_EMPTY, 1),
        "[%argc% - no|No] file(s) to unshelve."};
    static constexpr ErrorId NotLocal = {ErrorOf(MsgGroup::Server, 530, E_FAILED, EV_NOTYET, 1),
        "Change %changeNum% belongs to a client not local to this server."};
    static constexpr ErrorId ModifiedDuringTransfer = {ErrorOf(MsgGroup::Server, 531, E_FAILED, EV_EMPTY, 1),
        "%depotFile% - warning: shelved file was modified during transfer!"};
    // clang-format on
};
