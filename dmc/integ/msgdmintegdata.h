// Messages of the integrate procedure: one per open flag (refusals are
// warnings, openings information), the "must resolve" lines, the move
// warnings and summaries, and the failures that end the walk.
#pragma once

#include "support/error.h"

// Codes 100 to 140 of the Integ group, apart from the ranges the other integration message structs
// use; a new message needs a number none of them has. The last number given to ErrorOf is the
// count of named arguments in the text, so the two must change together.
struct MsgDmIntegData {
    // clang-format off
    static constexpr ErrorId OpenedOther = {ErrorOf(MsgGroup::Integ, 100, E_WARN, EV_NOTYET, 4),
        "%depotFile% - can't %action% (already opened for %badAction%)[ (remapped from %movedFrom%)]"};
    // Names the client that has the file open, where OpenedByUser names a user; neither carries
    // the action.
    static constexpr ErrorId OpenedByClient = {ErrorOf(MsgGroup::Integ, 101, E_WARN, EV_NOTYET, 2),
        "%depotFile% - is already opened by client %client%"};
    static constexpr ErrorId OpenedByUser = {ErrorOf(MsgGroup::Integ, 102, E_WARN, EV_NOTYET, 2),
        "%depotFile% - is already opened by user %user%"};
    static constexpr ErrorId Existing = {ErrorOf(MsgGroup::Integ, 103, E_WARN, EV_NOTYET, 2),
        "%depotFile% - can't %action% existing file"};
    static constexpr ErrorId Deleted = {ErrorOf(MsgGroup::Integ, 104, E_WARN, EV_NOTYET, 2),
        "%depotFile% - can't %action% deleted file"};
    static constexpr ErrorId OpenedHere = {ErrorOf(MsgGroup::Integ, 105, E_WARN, EV_NOTYET, 2),
        "%depotFile% - can't %action% (already opened on this client)"};
    static constexpr ErrorId LocalDepotOnly = {ErrorOf(MsgGroup::Integ, 106, E_WARN, EV_NOTYET, 2),
        "%depotFile% - can only %action% into file in a local depot"};
    // This and AdditionallyMapped start with a client path, while most refusals here start with
    // the depot path.
    static constexpr ErrorId ChangeViewLimit = {ErrorOf(MsgGroup::Integ, 107, E_WARN, EV_NOTYET, 2),
        "%clientFile% - can't %action% into file that is restricted by client's ChangeView mapping"};
    static constexpr ErrorId AdditionallyMapped = {ErrorOf(MsgGroup::Integ, 108, E_WARN, EV_NOTYET, 2),
        "%clientFile% - can't %action% into file that is additionally mapped in client's View"};
    static constexpr ErrorId ExclusiveOpened = {ErrorOf(MsgGroup::Integ, 109, E_WARN, EV_NOTYET, 2),
        "%depotFile% - can't %action% exclusive file already opened"};
    // The quoted command between percent signs is literal text, not an argument, so the count
    // stays at 2.
    static constexpr ErrorId VirtualBranched = {ErrorOf(MsgGroup::Integ, 110, E_WARN, EV_NOTYET, 2),
        "%depotFile% - can't %action% file branched with %'integrate -v'%"};
    static constexpr ErrorId PropagatingAttributes = {ErrorOf(MsgGroup::Integ, 111, E_WARN, EV_NOTYET, 2),
        "%file% - can't %action% file with propagating attributes from an edge server"};
    static constexpr ErrorId MustSync = {ErrorOf(MsgGroup::Integ, 112, E_WARN, EV_NOTYET, 1),
        "%toFile% - must sync before integrating."};
    // Five arguments: depotFile, action, fromFile, fromRev and flag. The quoted -d is literal and
    // is not counted.
    static constexpr ErrorId NeedsDeleteFlag = {ErrorOf(MsgGroup::Integ, 113, E_WARN, EV_NOTYET, 5),
        "%depotFile% - can't %action% from %fromFile%%fromRev% without %'-d'% or %flag% flag"};
    // Takes the first four arguments of NeedsDeleteFlag; the -i flag is fixed in the text.
    static constexpr ErrorId NeedsBaseless = {ErrorOf(MsgGroup::Integ, 114, E_WARN, EV_NOTYET, 4),
        "%depotFile% - can't %action% from %fromFile%%fromRev% without -i flag"};
    // The verb is fixed as merge, so no action is passed and the count is 3.
    static constexpr ErrorId MergeUnrelated = {ErrorOf(MsgGroup::Integ, 115, E_WARN, EV_NOTYET, 3),
        "%depotFile% - can't merge unrelated file %fromFile%%fromRev%"};
    static constexpr ErrorId TypeIncompatible = {ErrorOf(MsgGroup::Integ, 116, E_WARN, EV_NOTYET, 2),
        "%depotFile% - file type of %fromFile% incompatible"};
    // The three remap refusals take the same pair, the path refused and the path it was remapped
    // from, and differ only in the cause: client view, permission or branch view.
    static constexpr ErrorId RemapNotInClient = {ErrorOf(MsgGroup::Integ, 117, E_WARN, EV_NOTYET, 2),
        "%depotFile% - not in client view (remapped from %movedFrom%)"};
    static constexpr ErrorId RemapNoPermission = {ErrorOf(MsgGroup::Integ, 118, E_WARN, EV_NOTYET, 2),
        "%depotFile% - no permission (remapped from %movedFrom%)"};
    static constexpr ErrorId RemapNotInBranch = {ErrorOf(MsgGroup::Integ, 119, E_WARN, EV_NOTYET, 2),
        "%depotFile% - not in branch view (remapped from %movedFrom%)"};
    // Same five arguments in the same order as Moved; only the advice differs. This one offers a
    // forced copy, the other -Di.
    static constexpr ErrorId MovedMerge = {ErrorOf(MsgGroup::Integ, 120, E_WARN, EV_NOTYET, 5),
        "%depotFile% - can't %action% from %fromFile%%fromRev% (moved from %movedFrom%; provide a branch/stream view that maps this file, or use 'q9 copy' to force)"};
    static constexpr ErrorId Moved = {ErrorOf(MsgGroup::Integ, 121, E_WARN, EV_NOTYET, 5),
        "%depotFile% - can't %action% from %fromFile%%fromRev% (moved from %movedFrom%; provide a branch view that maps this file, or use -Di to disregard move/deletes)"};
    // Three paths in a fixed order: the target, where its move leads, and the source that has to
    // wait.
    static constexpr ErrorId ResolveMoveFirst = {ErrorOf(MsgGroup::Integ, 122, E_WARN, EV_NOTYET, 3),
        "%depotFile% - resolve move to %moveFile% before integrating from %fromFile%"};
    // Information, not a refusal. Base file, base revision and remapped path sit in separate
    // brackets, so each optional part stands apart from the others. All eight arguments count,
    // bracketed or not.
    static constexpr ErrorId Opened = {ErrorOf(MsgGroup::Integ, 123, E_INFO, EV_NONE, 8),
        "%depotFile%%workRev% - %action% from %fromFile%%fromRev%[ using base %baseFile%][%baseRev%][ (remapped from %remappedFrom%)]"};
    // Here the action comes before the sync, and there is no base or remap part, which leaves five
    // arguments.
    static constexpr ErrorId OpenedAndSynced = {ErrorOf(MsgGroup::Integ, 124, E_INFO, EV_NONE, 5),
        "%depotFile%%workRev% - %action%/%'sync'% from %fromFile%%fromRev%"};
    // Takes the same eight arguments in the same order as Opened; the added sync word is literal.
    static constexpr ErrorId SyncedAndOpened = {ErrorOf(MsgGroup::Integ, 125, E_INFO, EV_NONE, 8),
        "%depotFile%%workRev% - %'sync'%/%action% from %fromFile%%fromRev%[ using base %baseFile%][%baseRev%][ (remapped from %remappedFrom%)]"};
    // A fault class at warning severity, and it names the flag; UnknownFlag below is fatal and
    // names nothing.
    static constexpr ErrorId FlagNotHandled = {ErrorOf(MsgGroup::Integ, 126, E_WARN, EV_FAULT, 3),
        "%depotFile%%workRev% - flag %flag% not handled!"};
    // The "must resolve" lines begin without a target path, so they make sense only beside a line
    // that names the file. The move form has no revisions and no resolve type.
    static constexpr ErrorId MustResolveMove = {ErrorOf(MsgGroup::Integ, 127, E_INFO, EV_NONE, 2),
        "must resolve move to %fromFile%[ using base %baseFile%]"};
    static constexpr ErrorId MustResolve = {ErrorOf(MsgGroup::Integ, 128, E_INFO, EV_NONE, 5),
        "must resolve %resolveType% from %fromFile%%fromRev%[ using base %baseFile%][%baseRev%]"};
    // This and MoveNotDeleted name only the move's source; MoveTargetExists takes no argument at
    // all. The text does not say which target was meant.
    static constexpr ErrorId MoveNotMapped = {ErrorOf(MsgGroup::Integ, 129, E_WARN, EV_NOTYET, 1),
        "can't open as move/add because %movedFrom% is not mapped correctly."};
    static constexpr ErrorId MoveNotDeleted = {ErrorOf(MsgGroup::Integ, 130, E_WARN, EV_NOTYET, 1),
        "can't open as move/add because %movedFrom% is not being opened for delete."};
    static constexpr ErrorId MoveTargetExists = {ErrorOf(MsgGroup::Integ, 131, E_WARN, EV_NOTYET, 0),
        "can't open as move/add because a file already exists in this location."};
    // The advice to copy from a change is bracketed with its number, so the first sentence can
    // stand alone. MoveUnmapped starts with the same sentence but gives fixed advice about the
    // mapping.
    static constexpr ErrorId MoveFailures = {ErrorOf(MsgGroup::Integ, 132, E_WARN, EV_NOTYET, 1),
        "Some files couldn't be opened for move.[  Try copying from @%change% instead?]"};
    static constexpr ErrorId MoveUnmapped = {ErrorOf(MsgGroup::Integ, 133, E_WARN, EV_NOTYET, 0),
        "Some files couldn't be opened for move.  Try expanding the mapping?"};
    static constexpr ErrorId NoSuchFiles = {ErrorOf(MsgGroup::Integ, 134, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] such file(s)."};
    // From here to MultipleStreams the severity is E_FAILED, above the E_WARN of the refusals, so
    // a test for more than a warning catches these and lets the refusals pass.
    static constexpr ErrorId IllegalName = {ErrorOf(MsgGroup::Integ, 135, E_FAILED, EV_ILLEGAL, 0),
        "Branch mapping produced illegal filename."};
    static constexpr ErrorId CopyOverOpened = {ErrorOf(MsgGroup::Integ, 136, E_FAILED, EV_NOTYET, 0),
        "Can't copy to target path with files already open."};
    static constexpr ErrorId MixedTargets = {ErrorOf(MsgGroup::Integ, 137, E_FAILED, EV_USAGE, 0),
        "Can't update target with mixed stream/non-stream paths."};
    // The only one of the stream target failures that names a path; its quotes are plain
    // characters around the argument.
    static constexpr ErrorId StreamTarget = {ErrorOf(MsgGroup::Integ, 138, E_FAILED, EV_USAGE, 1),
        "Can't update stream target with '%depotFile%'"};
    static constexpr ErrorId MultipleStreams = {ErrorOf(MsgGroup::Integ, 139, E_FAILED, EV_USAGE, 0),
        "Can't update multiple streams with single command."};
    // The one fatal message of this set: an open flag with no known meaning is a program fault,
    // not a user error.
    static constexpr ErrorId UnknownFlag = {ErrorOf(MsgGroup::Integ, 140, E_FATAL, EV_FAULT, 0),
        "DmtIntegData unknown DBT_OPEN_FLAG!"};
    // clang-format on
};
