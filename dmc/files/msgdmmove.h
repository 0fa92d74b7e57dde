// Messages of the move procedure: what became of each file and why one was
// not moved.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Constants for what a move reports about a file or about the whole command. ErrorOf builds each
// id from group, code, severity, EV_ class and the number of values the text takes. That last
// number has to agree with the %name% fields, and callers add the values with << in the order of
// the text. Apart from EdgeAttributes, IllegalTarget and Mismatched, the messages here are E_INFO.
struct MsgDmMove {
    // clang-format off
    static constexpr ErrorId Moved = {ErrorOf(MsgGroup::Dm, 320, E_INFO, EV_NONE, 4),
        "%toFile%%toRev% - moved from %fromFile%%fromRev%"};
    // Two values: the file and the action it is already open for. MsgDmOpen::BadAction has the
    // requested action between them and takes three, so the two are not interchangeable.
    static constexpr ErrorId BadAction = {ErrorOf(MsgGroup::Dm, 321, E_INFO, EV_NONE, 2),
        "%depotFile% - can't move (already opened for %badAction%)"};
    static constexpr ErrorId Existing = {ErrorOf(MsgGroup::Dm, 322, E_INFO, EV_NONE, 1),
        "%depotFile% - can't move to an existing file"};
    static constexpr ErrorId NotLocalTarget = {ErrorOf(MsgGroup::Dm, 323, E_INFO, EV_NONE, 1),
        "%depotFile% - can't move to a spec or remote depot"};
    static constexpr ErrorId OtherUser = {ErrorOf(MsgGroup::Dm, 324, E_INFO, EV_NONE, 2),
        "%depotFile% - is already opened by user %user%"};
    static constexpr ErrorId RenameSynced = {ErrorOf(MsgGroup::Dm, 325, E_INFO, EV_NONE, 1),
        "%clientFile% - is synced; can't use -r with existing target"};
    // Going by the texts, -f gets past Synced below but not past this one.
    static constexpr ErrorId Unresolved = {ErrorOf(MsgGroup::Dm, 326, E_INFO, EV_NONE, 1),
        "%depotFile% - is unresolved, can't force move"};
    static constexpr ErrorId Synced = {ErrorOf(MsgGroup::Dm, 327, E_INFO, EV_NONE, 1),
        "%clientFile% - is synced; use -f to force move"};
    static constexpr ErrorId NotLocalSource = {ErrorOf(MsgGroup::Dm, 328, E_INFO, EV_NONE, 1),
        "%depotFile% - can't move from a spec or remote depot"};
    static constexpr ErrorId ChangeView = {ErrorOf(MsgGroup::Dm, 329, E_INFO, EV_NONE, 2),
        "%clientFile% - can't %action% file that is restricted by client's ChangeView mapping"};
    static constexpr ErrorId AdditionallyMapped = {ErrorOf(MsgGroup::Dm, 330, E_INFO, EV_NONE, 2),
        "%clientFile% - can't %action% file that is additionally mapped in client's View"};
    static constexpr ErrorId EdgeAttributes = {ErrorOf(MsgGroup::Dm, 331, E_FAILED, EV_ILLEGAL, 2),
        "%file% - can't %action% file with propagating attributes from an edge server"};

    static constexpr ErrorId WarnMoved = {ErrorOf(MsgGroup::Dm, 332, E_INFO, EV_USAGE, 2),
        "%depotFile% - warning: %action% of moved file"};
    static constexpr ErrorId WarnPurged = {ErrorOf(MsgGroup::Dm, 333, E_INFO, EV_USAGE, 2),
        "%depotFile% - warning: %action% of purged file"};
    static constexpr ErrorId WarnDeleted = {ErrorOf(MsgGroup::Dm, 334, E_INFO, EV_USAGE, 2),
        "%depotFile% - warning: %action% of deleted file"};
    // The quoted %'sync'% and %'resolve'% are fixed words, not values, so the count is 2: file and
    // revision.
    static constexpr ErrorId SyncBeforeSubmit = {ErrorOf(MsgGroup::Dm, 335, E_INFO, EV_USAGE, 2),
        "%depotFile% - must %'sync'%/%'resolve'% %workRev% before submitting"};
    // User and client are separate values around the @, which with the file makes three.
    static constexpr ErrorId LockedBy = {ErrorOf(MsgGroup::Dm, 336, E_INFO, EV_USAGE, 3),
        "%depotFile% - locked by %user%@%client%"};
    static constexpr ErrorId AlsoOpenedBy = {ErrorOf(MsgGroup::Dm, 337, E_INFO, EV_USAGE, 3),
        "%depotFile% - also opened by %user%@%client%"};

    static constexpr ErrorId IllegalTarget = {ErrorOf(MsgGroup::Dm, 339, E_FAILED, EV_USAGE, 0),
        "Branch mapping produced illegal filename."};
    static constexpr ErrorId Mismatched = {ErrorOf(MsgGroup::Dm, 340, E_FATAL, EV_FAULT, 0),
        "Mismatched move on client!"};
    // clang-format on
};
