// Messages shared by the archive maintenance commands.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Holds compile-time message ids for archiving, restoring and purging revisions, plus one about
// task stream files. Each entry pairs a code, packed by ErrorOf from group, number, severity,
// generic class and argument count, with its format text. The argument count equals the number of
// distinct named parameters in the text, so the two must change together. Numbers must stay unique
// across the Archive group, which other message structs also draw on: 401 here falls between the
// 400 and 402 of MsgDmSnap.
struct MsgDmArchive {
    // clang-format off
    static constexpr ErrorId TaskStreamFile = {ErrorOf(MsgGroup::Archive, 401, E_FAILED, EV_ILLEGAL, 2),
        "Can't %action% active task stream files - '%depotFile%'"};

    // Archive depots: archive, restore and purge of revisions.
    static constexpr ErrorId NotArchiveDepot = {ErrorOf(MsgGroup::Archive, 100, E_FAILED, EV_UNKNOWN, 1),
        "%depot% is not an archive depot."};
    // File and revision are printed with nothing between them, so the revision text must bring its
    // own separator: //depot/a and #3 give //depot/a#3.
    static constexpr ErrorId Archiving = {ErrorOf(MsgGroup::Archive, 101, E_INFO, EV_NONE, 3),
        "Archiving %depotFile%%depotRev% to %archiveFile%."};
    static constexpr ErrorId Restoring = {ErrorOf(MsgGroup::Archive, 102, E_INFO, EV_NONE, 3),
        "Restoring %depotFile%%depotRev% from %archiveFile%."};
    static constexpr ErrorId Purged = {ErrorOf(MsgGroup::Archive, 103, E_INFO, EV_NONE, 2),
        "Purged %depotFile%%depotRev%."};
    static constexpr ErrorId SkipHead = {ErrorOf(MsgGroup::Archive, 104, E_INFO, EV_NONE, 2),
        "Not archiving %depotFile%%depotRev%: head revision."};
    static constexpr ErrorId SkipDelta = {ErrorOf(MsgGroup::Archive, 105, E_INFO, EV_NONE, 2),
        "Not archiving %depotFile%%depotRev%: stored in delta format (+D)."};
    static constexpr ErrorId SkipLazy = {ErrorOf(MsgGroup::Archive, 106, E_INFO, EV_NONE, 2),
        "Not archiving %depotFile%%depotRev%: lazy copy."};
    static constexpr ErrorId SkipShared = {ErrorOf(MsgGroup::Archive, 107, E_INFO, EV_NONE, 2),
        "Not archiving %depotFile%%depotRev%: content used elsewhere."};
    // The quote marks around archiveBucket make it literal text, so it takes no argument and the
    // count stays at 2.
    static constexpr ErrorId SkipTrait = {ErrorOf(MsgGroup::Archive, 108, E_INFO, EV_NONE, 2),
        "Not archiving %depotFile%%depotRev%: trait '%'archiveBucket'%' has been set."};
    static constexpr ErrorId SkipClientResolve = {ErrorOf(MsgGroup::Archive, 109, E_INFO, EV_NONE, 3),
        "Not archiving %depotFile%%depotRev%: content needed by a client with a pending resolve to %clientFile%."};
    static constexpr ErrorId SkipShelfResolve = {ErrorOf(MsgGroup::Archive, 110, E_INFO, EV_NONE, 3),
        "Not archiving %depotFile%%depotRev%: content needed by a shelf with a pending resolve to %shelfFile%."};
    // The bracket picks its first half when argc is given: "//depot/x - no revisions can be
    // archived." Without it the line starts "No revisions". EV_EMPTY at warning level reports an
    // empty result, not a failed command.
    static constexpr ErrorId NoneToArchive = {ErrorOf(MsgGroup::Archive, 111, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] revisions can be archived."};
    static constexpr ErrorId NoneToRestore = {ErrorOf(MsgGroup::Archive, 112, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] revisions can be restored."};
    static constexpr ErrorId NoneToPurge = {ErrorOf(MsgGroup::Archive, 113, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] revisions can be purged."};
    static constexpr ErrorId NoSuchFiles = {ErrorOf(MsgGroup::Archive, 114, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] such file(s)."};
    // The quote marks keep the square brackets of the usage text literal; unquoted they would be
    // taken for optional groups like the one in NoneToArchive.
    static constexpr ErrorId ArchiveUsage = {ErrorOf(MsgGroup::Archive, 115, E_FAILED, EV_USAGE, 0),
        "Usage: %'archive -D depot [-n -h -p -q -t ] files...'%"};
    static constexpr ErrorId RestoreUsage = {ErrorOf(MsgGroup::Archive, 116, E_FAILED, EV_USAGE, 0),
        "Usage: %'restore -D depot [-n] files...'%"};
    // clang-format on
};
