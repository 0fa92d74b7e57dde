// Messages of the open procedure (add, edit, delete).
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Constants for what add, edit and delete report about a file: opened, refused, or accepted with a
// warning. The last argument of ErrorOf is the number of values the text takes, so Opened, with
// file, revision and action, has 3. Some texts also stand in MsgDmMove under other codes. The
// codes share the Dm group with the other message structs, so a new one must be unused in all of
// them.
struct MsgDmOpen {
    // clang-format off
    static constexpr ErrorId Opened = {ErrorOf(MsgGroup::Dm, 940, E_INFO, EV_NONE, 3),
        "%depotFile%%workRev% - opened for %action%"};
    static constexpr ErrorId Current = {ErrorOf(MsgGroup::Dm, 941, E_INFO, EV_NONE, 3),
        "%depotFile%%workRev% - currently opened for %action%"};
    static constexpr ErrorId Reopened = {ErrorOf(MsgGroup::Dm, 942, E_INFO, EV_NONE, 3),
        "%depotFile%%workRev% - reopened for %action%"};
    // The order is file, requested action, then the action that blocks it; an edit of a file open
    // for delete reads "can't edit (already opened for delete)".
    static constexpr ErrorId BadAction = {ErrorOf(MsgGroup::Dm, 943, E_INFO, EV_NONE, 3),
        "%depotFile% - can't %action% (already opened for %badAction%)"};
    static constexpr ErrorId OtherClient = {ErrorOf(MsgGroup::Dm, 944, E_INFO, EV_NONE, 2),
        "%depotFile% - is already opened by client %client%"};
    static constexpr ErrorId OtherUser = {ErrorOf(MsgGroup::Dm, 945, E_INFO, EV_NONE, 2),
        "%depotFile% - is already opened by user %user%"};
    // The value is the changelist the file is in now, not the one asked for. The word reopen
    // stands in %'...'% as fixed text and adds nothing to the count of 2.
    static constexpr ErrorId OtherChange = {ErrorOf(MsgGroup::Dm, 946, E_INFO, EV_NONE, 2),
        "%depotFile% - can't change from %change% - use '%'reopen'%'"};
    static constexpr ErrorId OtherType = {ErrorOf(MsgGroup::Dm, 951, E_INFO, EV_NONE, 2),
        "%depotFile% - can't change from %type% - use '%'reopen'%'"};
    static constexpr ErrorId Existing = {ErrorOf(MsgGroup::Dm, 952, E_INFO, EV_NONE, 2),
        "%depotFile% - can't %action% existing file"};
    static constexpr ErrorId OnThisClient = {ErrorOf(MsgGroup::Dm, 953, E_INFO, EV_NONE, 2),
        "%depotFile% - can't %action% (already opened on this client)"};
    static constexpr ErrorId WarnExisting = {ErrorOf(MsgGroup::Dm, 954, E_INFO, 1, 2),
        "%depotFile% - warning: %action% of existing file"};
    static constexpr ErrorId WarnDeleted = {ErrorOf(MsgGroup::Dm, 955, E_INFO, 1, 2),
        "%depotFile% - warning: %action% of deleted file"};
    // The codes from here to AddedAsNew run from 688 to 696, outside the ranges around them, so
    // the order of lines is no guide to the next free code.
    static constexpr ErrorId WarnMoved = {ErrorOf(MsgGroup::Dm, 688, E_INFO, 1, 2),
        "%depotFile% - warning: %action% of moved file"};
    static constexpr ErrorId WarnPurged = {ErrorOf(MsgGroup::Dm, 689, E_INFO, 1, 2),
        "%depotFile% - warning: %action% of purged file"};
    static constexpr ErrorId NotLocalDepot = {ErrorOf(MsgGroup::Dm, 690, E_INFO, EV_NONE, 2),
        "%depotFile% - can only %action% file in a local depot"};
    static constexpr ErrorId ChangeViewLimited = {ErrorOf(MsgGroup::Dm, 691, E_INFO, EV_NONE, 2),
        "%clientFile% - can't %action% file that is restricted by client's ChangeView mapping"};
    static constexpr ErrorId AdditionallyMapped = {ErrorOf(MsgGroup::Dm, 692, E_INFO, EV_NONE, 2),
        "%clientFile% - can't %action% file that is additionally mapped in client's View"};
    // Workspace path first, depot path second.
    static constexpr ErrorId NotMapped = {ErrorOf(MsgGroup::Dm, 693, E_INFO, EV_NONE, 2),
        "%clientFile% - can't open %depotFile% (not mapped in client), must sync first."};
    static constexpr ErrorId OtherStream = {ErrorOf(MsgGroup::Dm, 694, E_INFO, 1, 2),
        "%depotFile% - warning: cannot submit from stream %stream% client"};
    static constexpr ErrorId NoStream = {ErrorOf(MsgGroup::Dm, 695, E_INFO, 1, 1),
        "%depotFile% - warning: cannot submit from non-stream client"};
    // The text has no field for a file; its one value is the action.
    static constexpr ErrorId AddedAsNew = {ErrorOf(MsgGroup::Dm, 696, E_INFO, 1, 1),
        "opened for %action% as new file; use '%'move'%' to recover moved files."};
    static constexpr ErrorId LockedBy = {ErrorOf(MsgGroup::Dm, 956, E_INFO, 1, 3),
        "%depotFile% - locked by %user%@%client%"};
    static constexpr ErrorId AlsoOpenedBy = {ErrorOf(MsgGroup::Dm, 957, E_INFO, 1, 3),
        "%depotFile% - also opened by %user%@%client%"};
    // Adjacent literals join into one string, so each piece but the last needs its closing space.
    static constexpr ErrorId NoRevAdd = {ErrorOf(MsgGroup::Dm, 958, E_FAILED, EV_FAULT, 1),
        "File %depotFile% isn't in revisions table. The file may have been obliterated by an administrator. "
        "Make a backup copy of your local file before proceeding. Then use 'q9 sync' to synchronize your "
        "client state with the server. Then copy the desired file back into your workspace location. "
        "Then retry the add."};
    // Reports the same missing row as NoRevAdd, but as E_FATAL and with no steps to recover.
    static constexpr ErrorId NoRev = {ErrorOf(MsgGroup::Dm, 959, E_FATAL, EV_FAULT, 1),
        "File %depotFile% isn't in revisions table!"};
    // clang-format on
};
