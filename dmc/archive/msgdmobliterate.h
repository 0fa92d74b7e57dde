// Messages of obliterate and prune.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Defines the messages for obliterate and for stream pruning: usage, refusals, and the closing
// summaries. The summaries come as a pair, one for a report-only run and one for a real deletion,
// and both take the same six counts in the same order.
struct MsgDmObliterate {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Archive, 1, E_FAILED, EV_USAGE, 0),
        "Usage: %'obliterate [-y -A -b -a -h] files...'%"};
    static constexpr ErrorId PruneUsage = {ErrorOf(MsgGroup::Archive, 2, E_FAILED, EV_USAGE, 0),
        "Usage: %'prune -d [ -y ] -S stream'%"};
    static constexpr ErrorId Disabled = {ErrorOf(MsgGroup::Archive, 3, E_FAILED, EV_ADMIN, 1),
        "Operation '%commandName%' disabled on this server."};
    static constexpr ErrorId StreamOwner = {ErrorOf(MsgGroup::Archive, 4, E_FAILED, EV_NONE, 2),
        "Stream '%stream%' is owned by user '%owner%'."};
    static constexpr ErrorId StreamType = {ErrorOf(MsgGroup::Archive, 5, E_FAILED, EV_NONE, 1),
        "Can't perform this operation on a %type% stream."};
    // Only the path is an argument; the flag is quoted literal text, so the count is 1.
    static constexpr ErrorId RevRange = {ErrorOf(MsgGroup::Archive, 6, E_FAILED, EV_USAGE, 1),
        "'%path%' has revision range (not compatible with %'-b'%)."};
    // A warning rather than information, so that it stands out from the purged lines: nothing has
    // been removed yet.
    static constexpr ErrorId ReportMode = {ErrorOf(MsgGroup::Archive, 7, E_WARN, EV_NONE, 0),
        "This was report mode.  Use %'-y'% to remove files."};
    static constexpr ErrorId Purged = {ErrorOf(MsgGroup::Archive, 8, E_INFO, EV_NONE, 2),
        "%depotFile%%depotRev% - purged"};
    static constexpr ErrorId UnloadedTaskStream = {ErrorOf(MsgGroup::Archive, 9, E_FAILED, EV_ILLEGAL, 2),
        "Can't %action% unloaded task stream files - '%depotFile%'"};
    static constexpr ErrorId NoAction = {ErrorOf(MsgGroup::Archive, 10, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] file(s) with that action."};
    // Covers the case with no counts at all, where WouldDelete would drop its bracketed groups and
    // read just "Would delete record(s)."
    static constexpr ErrorId NoRecords = {ErrorOf(MsgGroup::Archive, 11, E_INFO, EV_NONE, 0),
        "No records to delete."};
    // A bracketed group vanishes when its argument is empty. With only onRev 3 and synInteg 2 the
    // line reads "Would delete 3 revision and add 2 integration record(s)." The argument count
    // stays 6 however many groups are shown.
    static constexpr ErrorId WouldDelete = {ErrorOf(MsgGroup::Archive, 12, E_INFO, EV_NONE, 6),
        "Would delete [%onHave% client ][%onLabel% label ][%onInteg% integration ][%onWorking% opened ]"
        "[%onRev% revision ][and add %synInteg% integration ]record(s)."};
    static constexpr ErrorId Deleted = {ErrorOf(MsgGroup::Archive, 13, E_INFO, EV_NONE, 6),
        "Deleted [%onHave% client ][%onLabel% label ][%onInteg% integration ][%onWorking% opened ]"
        "[%onRev% revision ][and added %synInteg% integration ]record(s)."};
    // clang-format on
};
