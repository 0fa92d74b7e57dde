// Messages of the sync commands and their delivery.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Supplies what a sync says about a file, the refusals that leave a file alone, and the faults
// found when files are delivered and acknowledged. Per-file refusals are E_INFO, so a file left
// unchanged does not by itself look like a failed command to code that tests severity. Broken
// acknowledgements and unreadable revision records are E_FATAL instead. In the file lines the
// revision follows the path directly, so its value must carry its own separator.
struct MsgUserSync {
    // clang-format off
    static constexpr ErrorId Added = {ErrorOf(MsgGroup::Server, 200, E_INFO, EV_NONE, 3),
        "%depotFile%%depotRev% - added as %localPath%"};
    // Prints %haveRev%, the revision being removed from the client, where the lines for added and
    // updated files print %depotRev%.
    static constexpr ErrorId Deleted = {ErrorOf(MsgGroup::Server, 201, E_INFO, EV_NONE, 3),
        "%depotFile%%haveRev% - deleted as %localPath%"};
    static constexpr ErrorId Replacing = {ErrorOf(MsgGroup::Server, 202, E_INFO, EV_NONE, 3),
        "%depotFile%%depotRev% - replacing %localPath%"};
    // Refusals over an opened file print %workRev%. The later ones over a modified or existing
    // local file print %depotRev% and the local path instead.
    static constexpr ErrorId CantDelete = {ErrorOf(MsgGroup::Server, 203, E_INFO, EV_NONE, 3),
        "%depotFile%%workRev% - is opened for %action% and can't be deleted"};
    static constexpr ErrorId CantReplace = {ErrorOf(MsgGroup::Server, 204, E_INFO, EV_NONE, 3),
        "%depotFile%%workRev% - is opened for %action% and can't be replaced"};
    static constexpr ErrorId Updating = {ErrorOf(MsgGroup::Server, 205, E_INFO, EV_NONE, 3),
        "%depotFile%%depotRev% - updating %localPath%"};
    static constexpr ErrorId Refreshing = {ErrorOf(MsgGroup::Server, 206, E_INFO, EV_NONE, 3),
        "%depotFile%%depotRev% - refreshing %localPath%"};
    // Takes two values; OpenedForNotChanged adds the action and takes three, so the two cannot be
    // swapped without changing the arguments.
    static constexpr ErrorId OpenedNotChanged = {ErrorOf(MsgGroup::Server, 207, E_INFO, EV_NONE, 2),
        "%depotFile%%workRev% - is opened and not being changed"};
    static constexpr ErrorId OpenedForNotChanged = {ErrorOf(MsgGroup::Server, 208, E_INFO, EV_NONE, 3),
        "%depotFile%%workRev% - is opened for %action% - not changed"};
    static constexpr ErrorId OpenedLater = {ErrorOf(MsgGroup::Server, 209, E_INFO, EV_NONE, 2),
        "%depotFile%%workRev% - is opened at a later revision - not changed"};
    // The -p refusals name the file without a revision, so they take a single value.
    static constexpr ErrorId PublishSynced = {ErrorOf(MsgGroup::Server, 210, E_INFO, EV_NONE, 1),
        "%depotFile% - can't %'sync -p'% a file that's synced"};
    static constexpr ErrorId PublishOpened = {ErrorOf(MsgGroup::Server, 211, E_INFO, EV_NONE, 1),
        "%depotFile% - can't %'sync -p'% a file that's opened"};
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 212, E_FAILED, EV_USAGE, 0),
        "Usage: %'sync [ -f -k -n -N -p -q -r -s ] [-m max] [files...]'%"};
    // Leaves out -f, -k, -p and -r from the full list in Usage.
    static constexpr ErrorId UpdateUsage = {ErrorOf(MsgGroup::Server, 213, E_FAILED, EV_USAGE, 0),
        "Usage: %'sync [ -n -N -q -s ] [-m max] [files...]'%"};
    // Leaves out -f, -k, -r and -s from the full list in Usage.
    static constexpr ErrorId PublishUsage = {ErrorOf(MsgGroup::Server, 214, E_FAILED, EV_USAGE, 0),
        "Usage: %'sync [ -n -N -p -q ] [-m max] [files...]'%"};
    // Five values in fixed order: three file counts, then two byte counts. With 2, 1, 0, 500 and
    // 40 it reads added/updated/deleted=2/1/0 and added/updated=500/40.
    static constexpr ErrorId Estimates = {ErrorOf(MsgGroup::Server, 215, E_INFO, EV_NONE, 5),
        "Server network estimates: files added/updated/deleted=%filesAdded%/%filesUpdated%/%filesDeleted%, "
        "bytes added/updated=%bytesAdded%/%bytesUpdated%"};
    // Concerns a file that does not belong to the client, while TookUnexpected concerns an
    // acknowledgement nobody was waiting for.
    static constexpr ErrorId TookBadRow = {ErrorOf(MsgGroup::Server, 216, E_FATAL, EV_ILLEGAL, 1),
        "Acknowledged file %clientFile% is not the client's."};
    static constexpr ErrorId CantOverwrite = {ErrorOf(MsgGroup::Server, 217, E_INFO, EV_NONE, 3),
        "%depotFile%%depotRev% - can't overwrite existing file %localPath%"};
    static constexpr ErrorId CantDeleteModified = {ErrorOf(MsgGroup::Server, 218, E_INFO, EV_NONE, 3),
        "%depotFile%%depotRev% - can't delete modified file %localPath%"};
    static constexpr ErrorId CantReplaceModified = {ErrorOf(MsgGroup::Server, 219, E_INFO, EV_NONE, 3),
        "%depotFile%%depotRev% - can't replace modified file %localPath%"};
    static constexpr ErrorId CantUpdateModified = {ErrorOf(MsgGroup::Server, 220, E_INFO, EV_NONE, 3),
        "%depotFile%%depotRev% - can't update modified file %localPath%"};
    // Generic code EV_USAGE on an E_INFO message: the sync goes on, but the submit has to wait for
    // the resolve.
    static constexpr ErrorId MustResolve = {ErrorOf(MsgGroup::Server, 221, E_INFO, EV_USAGE, 2),
        "%depotFile% - must %'resolve'% %revRange% before submitting"};
    static constexpr ErrorId MovedMissing = {ErrorOf(MsgGroup::Server, 985, E_INFO, EV_NONE, 2),
        "%depotFile% - can't sync moved file,  %fromFile% is missing from the rev table!"};
    // No space separates %direction% from the word file, so a non-empty direction must end in its
    // own space.
    static constexpr ErrorId NeedsPartner = {ErrorOf(MsgGroup::Server, 986, E_INFO, EV_NONE, 3),
        "%depotFile% - needs %direction%file %movedFile%"};
    static constexpr ErrorId ReopenMissing = {ErrorOf(MsgGroup::Server, 987, E_INFO, EV_NONE, 2),
        "%depotFile% - can't %action% missing file"};
    static constexpr ErrorId FaultBadRevision = {ErrorOf(MsgGroup::Server, 512, E_FATAL, EV_ILLEGAL, 1),
        "Revision record '%revRec%' of a fault cannot be read."};
    // E_FAILED, not E_FATAL as in FaultBadRevision: here the record could be read but names
    // nothing to deliver.
    static constexpr ErrorId FaultNoRevision = {ErrorOf(MsgGroup::Server, 513, E_FAILED, EV_UNKNOWN, 2),
        "%depotFile%%depotRev% - no such revision to deliver."};
    static constexpr ErrorId FaultNoPermission = {ErrorOf(MsgGroup::Server, 514, E_FAILED, EV_PROTECT, 1),
        "%depotFile% - no permission to read this file."};
    static constexpr ErrorId TookUnexpected = {ErrorOf(MsgGroup::Server, 222, E_FATAL, EV_ILLEGAL, 1),
        "Acknowledgement of %clientFile% was not expected."};
    // clang-format on
};
