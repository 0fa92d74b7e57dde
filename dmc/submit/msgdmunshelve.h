// Messages of the unshelve data procedure: the stops of its plan, the
// per-file outcomes and the must-resolve line.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Gives unshelve its message ids, split by severity. E_FAILED marks a locked shelf or a client
// that cannot take the file, E_FATAL a file with no revision row, and E_INFO the outcome for one
// file, which includes files that were not unshelved. Callers therefore cannot take E_INFO to mean
// that the file was opened.
struct MsgDmUnshelve {
    // clang-format off
    static constexpr ErrorId ShelfLocked = {ErrorOf(MsgGroup::Dm, 24, E_FAILED, EV_USAGE, 0),
        "File(s) in this shelve are locked - try again later!"};
    static constexpr ErrorId NotInRevs = {ErrorOf(MsgGroup::Dm, 25, E_FATAL, EV_FAULT, 1),
        "File %depotFile% isn't in revisions table!"};
    static constexpr ErrorId TaskStreamRequired = {ErrorOf(MsgGroup::Dm, 26, E_FAILED, EV_USAGE, 2),
        "%depotFile% - can't unshelve for %action%, task stream client required."};
    // E_FAILED with a change number here, while the submit message of the same name is E_INFO and
    // takes only the file.
    static constexpr ErrorId AdditionallyMapped = {ErrorOf(MsgGroup::Dm, 27, E_FAILED, EV_NOTYET, 2),
        "%clientFile% - can't unshelve from revision at change %change% (additionally mapped in client's View)"};
    static constexpr ErrorId ChangeViewRestricted = {ErrorOf(MsgGroup::Dm, 28, E_FAILED, EV_NOTYET, 2),
        "%depotFile% - can't unshelve from revision at change %change% (restricted by client's ChangeView)"};
    static constexpr ErrorId Unshelved = {ErrorOf(MsgGroup::Dm, 29, E_INFO, EV_NONE, 3),
        "%depotFile%%depotRev% - unshelved, opened for %action%"};
    static constexpr ErrorId AlreadyOpened = {ErrorOf(MsgGroup::Dm, 30, E_INFO, EV_NONE, 2),
        "%depotFile% - can't unshelve (already opened for %badAction%)"};
    // Counterpart of FileMissing: an add needs the file to be absent, an edit needs it to exist
    // and not be deleted.
    static constexpr ErrorId FileExists = {ErrorOf(MsgGroup::Dm, 31, E_INFO, EV_NONE, 2),
        "Can't unshelve %depotFile% to open for %badAdd%: file already exists."};
    static constexpr ErrorId FileMissing = {ErrorOf(MsgGroup::Dm, 32, E_INFO, EV_NONE, 2),
        "Can't unshelve %depotFile% to open for %badEdit%: file does not exist or has been deleted."};
    // Here the client path is the obstacle; in AlreadyOpened it is the action the file is open
    // for.
    static constexpr ErrorId OtherClientPath = {ErrorOf(MsgGroup::Dm, 33, E_INFO, EV_NONE, 2),
        "%depotFile% - can't unshelve (already opened for %action% using a different client view path)"};
    // E_INFO, unlike MsgDmShelve::MustResolve, because the resolve is due before submitting and
    // does not refuse the unshelve.
    static constexpr ErrorId MustResolve = {ErrorOf(MsgGroup::Dm, 84, E_INFO, EV_USAGE, 3),
        "%depotFile% - must %'resolve'% %fromFile%%rev% before submitting"};
    // clang-format on
};
