// Messages of the lock, unlock and reopen commands.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Each constant ties a number in the Server group to a severity, a generic code, an argument count
// and a text, so that code can raise it with Error::Set and recognise it with Error::CheckId. The
// count must equal the number of different %name% arguments in the text.
struct MsgUserLock {
    // clang-format off
    static constexpr ErrorId LockUsage = {ErrorOf(MsgGroup::Server, 655, E_FAILED, EV_USAGE, 0),
        "Usage: %'lock [-c changelist# -g] [files...]'%"};
    // Text between %' and '% is literal command syntax, printed without the marks and kept as it
    // is in translated messages.
    static constexpr ErrorId UnlockUsage = {ErrorOf(MsgGroup::Server, 656, E_FAILED, EV_USAGE, 0),
        "Usage: %'unlock [ -f ] [-c | -s changelist# | -x ] [ -r ] [files...]'%"};
    static constexpr ErrorId EdgeOnly = {ErrorOf(MsgGroup::Server, 657, E_FAILED, EV_USAGE, 0),
        "This command is only supported from an Edge Server in a distributed configuration."};
    static constexpr ErrorId GlobalNotSupported = {ErrorOf(MsgGroup::Server, 658, E_FAILED, EV_UPGRADE, 0),
        "Global option (%'-g'%) not supported on Commit Server."};
    static constexpr ErrorId DistributedOnly = {ErrorOf(MsgGroup::Server, 659, E_FAILED, EV_USAGE, 0),
        "This command is only supported in a distributed configuration."};
    // Blames the local step, which keeps it apart from GlobalLockFailed, where the global step
    // itself failed.
    static constexpr ErrorId NotLockedGlobally = {ErrorOf(MsgGroup::Server, 660, E_FAILED, EV_NOTYET, 0),
        "File(s) not locked globally due to errors locking locally."};
    static constexpr ErrorId GlobalLockFailed = {ErrorOf(MsgGroup::Server, 661, E_FAILED, EV_NOTYET, 0),
        "Failed to lock files globally."};
    static constexpr ErrorId GlobalUnlockFailed = {ErrorOf(MsgGroup::Server, 662, E_FAILED, EV_NOTYET, 0),
        "Failed to unlock files globally."};
    // The apostrophes around unlock -r are ordinary text, so %client% is the single argument
    // counted.
    static constexpr ErrorId RemoteValidClient = {ErrorOf(MsgGroup::Server, 663, E_FAILED, EV_USAGE, 1),
        "Client %client% appears to be a valid client on this server. The 'unlock -r' command should only be "
        "used to unlock files left locked by a failed push from a remote server, or from a failed unlock -g or "
        "submit from an edge server."};
    static constexpr ErrorId ReopenUsage = {ErrorOf(MsgGroup::Server, 664, E_FAILED, EV_USAGE, 0),
        "Usage: %'reopen [-c changelist#] [-t type] files...'%"};
    // With the argument utf9 this prints: Invalid charset 'utf9'.
    static constexpr ErrorId InvalidCharset = {ErrorOf(MsgGroup::Server, 665, E_FAILED, EV_USAGE, 1),
        "Invalid charset '%charset%'."};
    // clang-format on
};
