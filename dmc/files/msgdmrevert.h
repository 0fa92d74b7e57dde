// Messages of the revert procedure: per-file outcomes and the reasons an
// argument selected nothing.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Outcomes come in pairs: abandoned, cleared, deleted and reverted each have a plain form and an
// Unlocked form for a file whose lock went too. All eight take file, have revision and the former
// action, in that order, so a caller can choose the constant first and stream the same values
// after it. The refusals that follow take other values, and the last ones speak of the arguments
// or the tables, not of one file.
struct MsgDmRevert {
    // clang-format off
    static constexpr ErrorId Abandoned = {ErrorOf(MsgGroup::Dm, 480, E_INFO, EV_NONE, 3),
        "%depotFile%%haveRev% - was %action%, abandoned"};
    static constexpr ErrorId UnlockedAbandoned = {ErrorOf(MsgGroup::Dm, 481, E_INFO, EV_NONE, 3),
        "%depotFile%%haveRev% - was %action%, unlocked and abandoned"};
    static constexpr ErrorId Cleared = {ErrorOf(MsgGroup::Dm, 482, E_INFO, EV_NONE, 3),
        "%depotFile%%haveRev% - was %action%, cleared"};
    static constexpr ErrorId UnlockedCleared = {ErrorOf(MsgGroup::Dm, 483, E_INFO, EV_NONE, 3),
        "%depotFile%%haveRev% - was %action%, unlocked and cleared"};
    static constexpr ErrorId Deleted = {ErrorOf(MsgGroup::Dm, 484, E_INFO, EV_NONE, 3),
        "%depotFile%%haveRev% - was %action%, deleted"};
    static constexpr ErrorId UnlockedDeleted = {ErrorOf(MsgGroup::Dm, 485, E_INFO, EV_NONE, 3),
        "%depotFile%%haveRev% - was %action%, unlocked and deleted"};
    static constexpr ErrorId Reverted = {ErrorOf(MsgGroup::Dm, 486, E_INFO, EV_NONE, 3),
        "%depotFile%%haveRev% - was %action%, reverted"};
    static constexpr ErrorId UnlockedReverted = {ErrorOf(MsgGroup::Dm, 487, E_INFO, EV_NONE, 3),
        "%depotFile%%haveRev% - was %action%, unlocked and reverted"};
    static constexpr ErrorId PendingInteg = {ErrorOf(MsgGroup::Dm, 488, E_INFO, EV_NONE, 2),
        "%depotFile%%haveRev% - has pending integrations, not reverted"};
    // Count 3 as for the outcomes, but the third value is a user, not an action.
    static constexpr ErrorId OtherUser = {ErrorOf(MsgGroup::Dm, 489, E_INFO, EV_NONE, 3),
        "%depotFile%%haveRev% - belongs to user %user%, not reverted"};
    static constexpr ErrorId Moved = {ErrorOf(MsgGroup::Dm, 490, E_INFO, EV_NONE, 2),
        "%depotFile%%haveRev% - has been moved, not reverted"};

    // With an argument it opens "a.c - file(s) not opened", without one "File(s) not opened".
    static constexpr ErrorId NotInChange = {ErrorOf(MsgGroup::Dm, 491, E_WARN, EV_EMPTY, 1),
        "[%argc% - file(s)|File(s)] not opened in that changelist."};
    static constexpr ErrorId NotEditOrAdd = {ErrorOf(MsgGroup::Dm, 492, E_WARN, EV_EMPTY, 1),
        "[%argc% - file(s)|File(s)] not opened for edit or add."};
    // Takes no values, so the text can't say which file's rows disagree.
    static constexpr ErrorId OutOfSync = {ErrorOf(MsgGroup::Dm, 493, E_FATAL, EV_FAULT, 0),
        "Working and locked tables out of sync!"};
    // clang-format on
};
