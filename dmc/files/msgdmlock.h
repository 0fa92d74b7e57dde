// Messages of the lock and reopen procedures: the per-file outcomes and
// the reasons an argument selected nothing.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Defines the texts and codes that report what became of each file, or why an argument matched
// none. Per-file results are E_INFO with EV_NONE, while the two messages about an empty selection
// are E_WARN with EV_EMPTY. The last number given to ErrorOf equals the count of distinct
// parameters in the text, so the two must change together.
struct MsgDmLock {
    // clang-format off
    static constexpr ErrorId Locking = {ErrorOf(MsgGroup::Dm, 652, E_INFO, EV_NONE, 1),
        "%depotFile% - locking"};
    static constexpr ErrorId AlreadyLocked = {ErrorOf(MsgGroup::Dm, 653, E_INFO, EV_NONE, 1),
        "%depotFile% - already locked"};
    // Three parameters are counted here: depotFile, user and client.
    static constexpr ErrorId AlreadyLockedBy = {ErrorOf(MsgGroup::Dm, 654, E_INFO, EV_NONE, 3),
        "%depotFile% - already locked by %user%@%client%"};
    static constexpr ErrorId NoPermission = {ErrorOf(MsgGroup::Dm, 655, E_INFO, EV_NONE, 1),
        "%depotFile% - no permission to lock file"};
    static constexpr ErrorId Unlocking = {ErrorOf(MsgGroup::Dm, 656, E_INFO, EV_NONE, 1),
        "%depotFile% - unlocking"};
    static constexpr ErrorId AlreadyUnlocked = {ErrorOf(MsgGroup::Dm, 657, E_INFO, EV_NONE, 1),
        "%depotFile% - already unlocked"};
    static constexpr ErrorId LockedBy = {ErrorOf(MsgGroup::Dm, 658, E_INFO, EV_NONE, 3),
        "%depotFile% - locked by %user%@%client%"};
    // With argc set the text starts with the argument and "file(s)"; without it, it starts with
    // "File(s)".
    static constexpr ErrorId NotInChange = {ErrorOf(MsgGroup::Dm, 659, E_WARN, EV_EMPTY, 1),
        "[%argc% - file(s)|File(s)] not opened in that changelist."};
    static constexpr ErrorId ShelvedNotLocked = {ErrorOf(MsgGroup::Dm, 660, E_WARN, EV_EMPTY, 1),
        "[%argc% - shelved|Shelved] file(s) not locked in that changelist."};

    static constexpr ErrorId CantChangeLockType = {ErrorOf(MsgGroup::Dm, 661, E_INFO, EV_NONE, 2),
        "%depotFile%%workRev% - can't change +l type with reopen; use revert -k and then edit -t to change type."};
    // Each bracketed part belongs to one optional parameter and drops out when that is empty, so a
    // change of type alone shows just the type.
    static constexpr ErrorId Reopened = {ErrorOf(MsgGroup::Dm, 662, E_INFO, EV_NONE, 5),
        "%depotFile%%workRev% - reopened[; user %user%][; type %type%][; %change%]"};
    static constexpr ErrorId ReopenedCharset = {ErrorOf(MsgGroup::Dm, 663, E_INFO, EV_NONE, 3),
        "%depotFile%%workRev% - reopened; charset %charset%"};
    // The parameters match those of Reopened, so both outcomes can be filled in the same order.
    static constexpr ErrorId NothingChanged = {ErrorOf(MsgGroup::Dm, 664, E_INFO, EV_NONE, 5),
        "%depotFile%%workRev% - nothing changed[; user %user%][; type %type%][; %change%]"};
    // clang-format on
};
