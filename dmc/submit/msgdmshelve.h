// Messages of the shelve data procedure: the per-file problems of a plan,
// the report lines and the plan's own refusals.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Gives a shelve its message ids, with the severity telling the outcomes apart: E_INFO for report
// lines, E_FAILED for refusals, E_FATAL for a missing table row. Words written as %'resolve'% are
// literal text and stay out of the argument count, so MustResolve counts 3: depotFile, file and
// srev.
struct MsgDmShelve {
    // clang-format off
    static constexpr ErrorId Locked = {ErrorOf(MsgGroup::Dm, 3, E_INFO, EV_NOTYET, 1),
        "%depotFile% - shelved file locked, try again later."};
    static constexpr ErrorId Unlocked = {ErrorOf(MsgGroup::Dm, 4, E_INFO, EV_NOTYET, 1),
        "%depotFile% - shelved file unlocked, try again later."};
    // The direction runs straight into "file", so any space between them has to come from the
    // argument.
    static constexpr ErrorId NeedsMove = {ErrorOf(MsgGroup::Dm, 5, E_INFO, EV_NONE, 3),
        "%depotFile% - needs %direction%file %movedFile%"};
    static constexpr ErrorId NoPermission = {ErrorOf(MsgGroup::Dm, 6, E_INFO, EV_PROTECT, 1),
        "%depotFile% - no permission to shelve file"};
    static constexpr ErrorId MustResolve = {ErrorOf(MsgGroup::Dm, 7, E_FAILED, EV_NOTYET, 3),
        "%depotFile% - must %'resolve'% %file%%srev% before shelving"};
    // The "@" is inside the optional part and goes with the user: "bob@ws" with one, "ws" without.
    static constexpr ErrorId UnshelvedNeedsResolve = {ErrorOf(MsgGroup::Dm, 8, E_FAILED, EV_NOTYET, 3),
        "%depotFile% - unshelved file for [%user%@]%client% needs %'resolve'%"};
    static constexpr ErrorId PropagatingTraits = {ErrorOf(MsgGroup::Dm, 9, E_FAILED, EV_NOTYET, 2),
        "%file% - can't %action% file with propagating attributes from an edge server"};
    // No gap separates path and revision, so the revision carries its own mark: "//depot/a" and
    // "#3" print as "//depot/a#3".
    static constexpr ErrorId Action = {ErrorOf(MsgGroup::Dm, 10, E_INFO, EV_NONE, 3),
        "%action% %depotFile%%depotRev%"};
    static constexpr ErrorId Unchanged = {ErrorOf(MsgGroup::Dm, 11, E_INFO, EV_NONE, 2),
        "%depotFile%%depotRev% - unchanged, not shelved"};
    static constexpr ErrorId AlreadyShelved = {ErrorOf(MsgGroup::Dm, 12, E_FAILED, EV_NOTYET, 1),
        "%depotFile% - already shelved, use %'-f'% to update."};
    // Points to -r, where AlreadyShelved points to -f.
    static constexpr ErrorId MovedShelved = {ErrorOf(MsgGroup::Dm, 13, E_FAILED, EV_NOTYET, 1),
        "%depotFile% - can't overwrite a shelved moved file, use %'-r'% to replace."};
    static constexpr ErrorId NoRev = {ErrorOf(MsgGroup::Dm, 14, E_FATAL, EV_FAULT, 1),
        "%depotFile% is missing from the rev table!"};
    // The argument is the limit itself, not the number of files found.
    static constexpr ErrorId TooManyFiles = {ErrorOf(MsgGroup::Dm, 15, E_FAILED, EV_ADMIN, 1),
        "Shelve file limit exceeded (over %maxFiles%)."};
    // clang-format on
};
