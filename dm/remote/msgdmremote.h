// Messages of the calls this server makes to another server.
#pragma once

#include "support/error.h"

// Defines the errors that report a call to another server as refused, failed or answered in an
// unusable way. Each entry pairs a code built by ErrorOf with its text. The last number passed to
// ErrorOf is the count of %name% arguments in the text, so the two must change together: BadAnswer
// names func and value and passes 2.
struct MsgDmRemote {
    // clang-format off
    static constexpr ErrorId Refused = {ErrorOf(MsgGroup::Dm, 494, E_FAILED, EV_FAULT, 0),
        "Remote server refused request. Please verify that service user is correctly logged in to remote server, "
        "then retry."};
    static constexpr ErrorId DbAccess = {ErrorOf(MsgGroup::Dm, 495, E_FAILED, EV_FAULT, 1),
        "Remote depot '%depot%' database access failed."};
    static constexpr ErrorId ArchiveAccess = {ErrorOf(MsgGroup::Dm, 496, E_FAILED, EV_FAULT, 1),
        "Remote depot '%depot%' archive access failed."};
    static constexpr ErrorId CaseMismatch = {ErrorOf(MsgGroup::Dm, 497, E_FAILED, EV_ADMIN, 0),
        "Remote depot access is not supported between UNIX and NT prior to 99.2."};
    static constexpr ErrorId AuthAccess = {ErrorOf(MsgGroup::Dm, 499, E_FAILED, EV_FAULT, 0),
        "Remote authorization server access failed."};
    // Uses E_FATAL where the other entries use E_FAILED, so code that tests severity sees a failed
    // counter update as worse than a failed call.
    static constexpr ErrorId CounterFailed = {ErrorOf(MsgGroup::Dm, 500, E_FATAL, EV_FAULT, 1),
        "Remote '%counter%' counter update failed."};
    // DomainExists and DomainMissing report a clash or a gap in the installation's domains;
    // DomainAddFailed and DomainDelFailed report that access to the commit server failed during
    // the change.
    static constexpr ErrorId DomainExists = {ErrorOf(MsgGroup::Dm, 501, E_FAILED, EV_FAULT, 1),
        "A domain named %domainName% already exists in this installation."};
    static constexpr ErrorId DomainMissing = {ErrorOf(MsgGroup::Dm, 502, E_FAILED, EV_FAULT, 1),
        "There is no domain named %domainName% in this installation."};
    static constexpr ErrorId DomainAddFailed = {ErrorOf(MsgGroup::Dm, 503, E_FAILED, EV_FAULT, 1),
        "Commit server access failed while trying to add a domain named %domainName%."};
    static constexpr ErrorId DomainDelFailed = {ErrorOf(MsgGroup::Dm, 504, E_FAILED, EV_FAULT, 1),
        "Commit server access failed while trying to delete a domain named %domainName%."};
    static constexpr ErrorId ChangeExists = {ErrorOf(MsgGroup::Dm, 505, E_FAILED, EV_FAULT, 1),
        "Change %change% already exists in this installation."};
    static constexpr ErrorId ChangeMissing = {ErrorOf(MsgGroup::Dm, 506, E_FAILED, EV_FAULT, 1),
        "There is no change %change% in this installation."};
    static constexpr ErrorId ChangeAddFailed = {ErrorOf(MsgGroup::Dm, 507, E_FAILED, EV_FAULT, 1),
        "Commit server access failed while trying to add change %change%."};
    static constexpr ErrorId ChangeDelFailed = {ErrorOf(MsgGroup::Dm, 509, E_FAILED, EV_FAULT, 1),
        "Commit server access failed while trying to delete change %change%."};
    // One text covers both getting and releasing, so the message alone does not tell which of the
    // two failed.
    static constexpr ErrorId ExclusiveFailed = {ErrorOf(MsgGroup::Dm, 510, E_FAILED, EV_FAULT, 0),
        "Commit server access failed while trying to get/release exclusive (+l) filetype."};
    static constexpr ErrorId GlobalLockFailed = {ErrorOf(MsgGroup::Dm, 511, E_FAILED, EV_FAULT, 0),
        "Commit server access failed while trying to get/release global lock on file."};
    static constexpr ErrorId TooOld = {ErrorOf(MsgGroup::Dm, 512, E_FAILED, EV_UPGRADE, 0),
        "Remote server is too old to support remote access.  Install a new server."};
    // The quotes inside the percent signs mark literal text, not an argument, so the argument
    // count stays 0.
    static constexpr ErrorId JournalWaitFailed = {ErrorOf(MsgGroup::Dm, 513, E_FAILED, EV_FAULT, 0),
        "Remote %'journalwait'% failed!"};
    // The whole text is a single argument, which lets ready-made wording be reported under a code
    // of this group.
    static constexpr ErrorId PeerText = {ErrorOf(MsgGroup::Dm, 516, E_FAILED, EV_FAULT, 1), "%text%"};
    // Answers that cannot be taken as they stand.
    static constexpr ErrorId BadAnswer = {ErrorOf(MsgGroup::Dm, 517, E_FAILED, EV_FAULT, 2),
        "The other server's answer to %func% is not valid: '%value%'."};
    static constexpr ErrorId NoAnswer = {ErrorOf(MsgGroup::Dm, 518, E_FAILED, EV_FAULT, 1),
        "The other server did not answer %func%."};
    // Belongs to the Replica group, so its number 126 does not continue the Dm sequence above.
    static constexpr ErrorId GraphDeleteRefused = {ErrorOf(MsgGroup::Replica, 126, E_FAILED, EV_ILLEGAL, 2),
        "Journal graph record of depot '%depot%' names '%file%' outside the depot's archive: not deleted."};
    // clang-format on
};
