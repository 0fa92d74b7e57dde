// Messages of the shelve command.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Holds the ids and texts that shelve and reshelve report, as compile-time constants with no
// logic. Each entry packs a message group, a number within that group, a severity, a category and
// the count of arguments its text takes. Arguments are streamed into an Error in the order of the
// placeholders, so text, count and callers must change together.
struct MsgUserShelve {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 486, E_FAILED, EV_USAGE, 0),
        "Usage: %'shelve [ -a option -p ] [ -i [ -f | -r ] | [ -a option -p ] -r -c changelist | -c changelist [ -d ] [ -f ] [ file ... ] ] [ files ]'%"};
    // The three alternatives after the change exclude each other: -r takes neither -f nor files,
    // and -d takes no -p.
    static constexpr ErrorId UsageC = {ErrorOf(MsgGroup::Server, 487, E_FAILED, EV_USAGE, 0),
        "Usage: %'shelve -c changelist# [ -d [ -f ] [ file ... ] | [ -a option -p ] -r | [ -a option -p ] [ -f ] [ file ... ] ]'%"};
    static constexpr ErrorId UsageR = {ErrorOf(MsgGroup::Server, 488, E_FAILED, EV_USAGE, 0),
        "Usage: %'shelve -r -c changelist# [ -a option -p ]'%"};
    static constexpr ErrorId UsageI = {ErrorOf(MsgGroup::Server, 489, E_FAILED, EV_USAGE, 0),
        "Usage: %'shelve -i [ -f | -r ] [ -a option -p ]'%"};
    static constexpr ErrorId UsageFiles = {ErrorOf(MsgGroup::Server, 490, E_FAILED, EV_USAGE, 0),
        "Usage: %'shelve [ files ]'%"};
    static constexpr ErrorId UsageReshelve = {ErrorOf(MsgGroup::Server, 491, E_FAILED, EV_USAGE, 0),
        "Usage: %'reshelve -s changelist [ -p -f ] [ -c changelist ] [ file ... ]'%"};
    // Having nothing to shelve is a failure, not a notice: the severity is E_FAILED though the
    // category is EV_EMPTY.
    static constexpr ErrorId NoFiles = {ErrorOf(MsgGroup::Server, 492, E_FAILED, EV_EMPTY, 0),
        "No files to shelve."};
    static constexpr ErrorId NoDefaultFiles = {ErrorOf(MsgGroup::Server, 493, E_FAILED, EV_EMPTY, 0),
        "No files to shelve from the default changelist."};
    static constexpr ErrorId NoDeleteFiles = {ErrorOf(MsgGroup::Server, 494, E_FAILED, EV_EMPTY, 0),
        "No shelved files in changelist to delete."};
    static constexpr ErrorId Shelving = {ErrorOf(MsgGroup::Server, 495, E_INFO, EV_NONE, 1),
        "Shelving files for change %change%."};
    static constexpr ErrorId Shelved = {ErrorOf(MsgGroup::Server, 496, E_INFO, EV_NONE, 1),
        "%change% files shelved."};
    static constexpr ErrorId Promoted = {ErrorOf(MsgGroup::Server, 497, E_INFO, EV_NONE, 1),
        "%change% files promoted."};
    // The bracket holds two endings split by a bar. Change 12 with 3 files left reads "Shelved
    // change 12 partially deleted, still contains 3 file(s).", and the other ending needs no
    // count.
    static constexpr ErrorId Deleted = {ErrorOf(MsgGroup::Server, 498, E_INFO, EV_NONE, 2),
        "Shelved change %change% [partially deleted, still contains %count% file(s).|deleted.]"};
    // %change% stands outside the quoted command so that the number is still filled in.
    static constexpr ErrorId Aborted = {ErrorOf(MsgGroup::Server, 499, E_FAILED, EV_NOTYET, 1),
        "Shelve aborted -- fix problems then use '%'q9 shelve -c'% %change%'."};
    // Numbers count within their group, so the Dm entries from here on run separately from the
    // Server ones.
    static constexpr ErrorId ValidationFailed = {ErrorOf(MsgGroup::Dm, 16, E_FAILED, EV_NOTYET, 0),
        "Shelve validation failed -- fix problems then try again."};
    static constexpr ErrorId PreviouslySubmitted = {ErrorOf(MsgGroup::Dm, 17, E_FAILED, EV_NOTYET, 0),
        "Shelved changelist was previously submitted. Specify -f to permanently delete this shelf."};
    static constexpr ErrorId NotShelved = {ErrorOf(MsgGroup::Dm, 18, E_FAILED, EV_NOTYET, 1),
        "%change% is not currently shelved."};
    // %maxFiles% is a size limit, as the text says, not a number of files.
    static constexpr ErrorId TooBig = {ErrorOf(MsgGroup::Dm, 19, E_FAILED, EV_ADMIN, 2),
        "%clientFile% size greater than shelve allows (max %maxFiles%)."};
    // E_INFO despite the word "warning": setting it does not make Error::Test() true.
    static constexpr ErrorId ExclusiveWarning = {ErrorOf(MsgGroup::Dm, 20, E_INFO, EV_NONE, 1),
        "%depotFile% - warning: shelve of +l file"};
    // The one fatal entry here, marked as an internal fault rather than a user's mistake.
    static constexpr ErrorId MissingInteg = {ErrorOf(MsgGroup::Dm, 21, E_FATAL, EV_FAULT, 1),
        "%depotFile% missing integration record!"};
    // Nothing separates the two placeholders, so the revision argument must bring its own "#", as
    // in //depot/a#3.
    static constexpr ErrorId Purged = {ErrorOf(MsgGroup::Dm, 22, E_FAILED, EV_CLIENT, 2),
        "Can't copy %depotFile%%depotRev% - revision has been purged!"};
    static constexpr ErrorId NotSupported = {ErrorOf(MsgGroup::Dm, 23, E_FAILED, EV_USAGE, 0),
        "This operation is not supported."};
    // clang-format on
};
