// Messages of the submit procedure and its lists.
#pragma once

#include "support/error.h"

// Gives submit its message ids, grouped by the step that reports them: stops of the plan, lock
// lines, stale lines, per-file lines and the stop during the writes. The lock, stale and per-file
// groups are E_INFO throughout, so severity alone does not show that a file holds up the submit.
// E_FATAL is kept for two states of the stored records, a file with no rev row and a file that
// became unresolved. The numbers share the Dm group with the other message structs, so a new
// message needs one that none of them uses.
struct MsgDmSubmit {
    // Stops of the plan.
    // clang-format off
    static constexpr ErrorId FilesOpenByShelfClient = {ErrorOf(MsgGroup::Dm, 920, E_INFO, EV_NONE, 2),
        "Cannot submit - files are open by client %client% at change %change%."};
    // EV_NOTYET fits a refusal the user can clear and then retry. The text gives three ways out:
    // unshelve and resolve as an add, drop the file from the shelf, or submit the underlying
    // revision first.
    static constexpr ErrorId ShelvedNoRevisions = {ErrorOf(MsgGroup::Dm, 921, E_FAILED, EV_NOTYET, 1),
        "Shelved file %depotFile% has no submitted revisions. Perhaps the file was obliterated after the shelf was "
        "created, or perhaps the shelf was pushed from another server where the underlying file exists. You may "
        "unshelve the file and resolve it to specify that the new file should be added, or you may remove the "
        "file from the shelf, or you may submit the underlying revision first, but you may not submit this shelf "
        "as-is."};
    // Same wording as MsgDmShelve::NoRev but number 922 instead of 14, so the id still tells which
    // procedure stopped.
    static constexpr ErrorId MissingFromRev = {ErrorOf(MsgGroup::Dm, 922, E_FATAL, EV_FAULT, 1),
        "%depotFile% is missing from the rev table!"};
    // One branch or delete integration per file is accepted; the second one causes the stop. The
    // quoted command is literal text, which leaves depotFile as the single argument.
    static constexpr ErrorId MultipleBranchDelete = {ErrorOf(MsgGroup::Dm, 923, E_FAILED, EV_NOTYET, 1),
        "In the change being submitted, %depotFile% has more than one 'branch' or 'delete' integration. Use "
        "'%'q9 resolved'%' to display the integrations that are contained in this change. Revert any file(s) "
        "containing multiple 'branch' or 'delete' integrations. Then re-integrate those files containing at most "
        "one such integration. Then retry the submit."};
    // Names one file, although the conflict is between two kinds of file in the same change.
    static constexpr ErrorId TaskAndImport = {ErrorOf(MsgGroup::Dm, 924, E_FAILED, EV_USAGE, 1),
        "Not permitted to update a task stream and Import+ file at the same time '%depotFile%'."};
    static constexpr ErrorId MovedNoResolve = {ErrorOf(MsgGroup::Dm, 925, E_FAILED, EV_CONTEXT, 2),
        "%depotFile% - moved from %movedFile% but has no matching resolve record; must 'add -d' or 'move' to "
        "correct."};

    // Lock lines.
    static constexpr ErrorId Locking = {ErrorOf(MsgGroup::Dm, 926, E_INFO, EV_NONE, 1), "%depotFile% - locking"};
    static constexpr ErrorId AlreadyLocked = {ErrorOf(MsgGroup::Dm, 927, E_INFO, EV_NONE, 1),
        "%depotFile% - already locked"};
    // Needs the holder's user and client as well as the file; AlreadyLocked is the form that names
    // no holder.
    static constexpr ErrorId AlreadyLockedBy = {ErrorOf(MsgGroup::Dm, 928, E_INFO, EV_NONE, 3),
        "%depotFile% - already locked by %user%@%client%"};
    static constexpr ErrorId NoPermissionToLock = {ErrorOf(MsgGroup::Dm, 929, E_INFO, EV_NONE, 1),
        "%depotFile% - no permission to lock file"};
    static constexpr ErrorId UnicodeOnNonUnicode = {ErrorOf(MsgGroup::Dm, 930, E_INFO, EV_NONE, 1),
        "%depotFile% - cannot submit unicode type file using non-unicode server"};
    // The release limit is fixed in the text and is not an argument, so a change to the limit
    // needs a change here too.
    static constexpr ErrorId Utf16OldClient = {ErrorOf(MsgGroup::Dm, 931, E_INFO, EV_NONE, 1),
        "%depotFile% - utf16 files can not be submitted by pre-2007.2 clients"};
    // From here to AdditionallyMapped the word "warning" is only part of the text. The ids carry
    // E_INFO, so code that sorts by severity sees them as information.
    static constexpr ErrorId FromStreamClient = {ErrorOf(MsgGroup::Dm, 932, E_INFO, EV_USAGE, 2),
        "%depotFile% - warning: cannot submit from stream %stream% client"};
    static constexpr ErrorId FromNonStreamClient = {ErrorOf(MsgGroup::Dm, 933, E_INFO, EV_USAGE, 1),
        "%depotFile% - warning: cannot submit from non-stream client"};
    static constexpr ErrorId NotMappedInStream = {ErrorOf(MsgGroup::Dm, 934, E_INFO, EV_USAGE, 2),
        "%depotFile% - warning: file not mapped in stream %stream% client"};
    // The space after the change is inside the optional part, which keeps the spacing right both
    // ways: "restricted to 12 by client's" with a change, "restricted by client's" without.
    static constexpr ErrorId ChangeViewRestricted = {ErrorOf(MsgGroup::Dm, 935, E_INFO, EV_USAGE, 2),
        "%depotFile% - warning: cannot submit file that is restricted [to %change% ]by client's ChangeView "
        "mapping"};
    // Takes a client path, unlike the other lock lines, which take a depot path.
    static constexpr ErrorId AdditionallyMapped = {ErrorOf(MsgGroup::Dm, 936, E_INFO, EV_USAGE, 1),
        "%clientFile% - warning: cannot submit file that is additionally mapped in client's View"};

    // Stale lines.
    static constexpr ErrorId OpenedAtHead = {ErrorOf(MsgGroup::Dm, 939, E_INFO, EV_NONE, 2),
        "%depotFile% - opened at head rev %workRev%"};
    static constexpr ErrorId AddOfAdded = {ErrorOf(MsgGroup::Dm, 1014, E_INFO, EV_NONE, 2),
        "%depotFile% - %action% of added file; must %'revert'%"};
    // Leaves two ways out, sync and add again or revert, while DeletedRevert leaves only the
    // revert. The commands are literal, so the count is 2: file and action.
    static constexpr ErrorId DeletedSyncAdd = {ErrorOf(MsgGroup::Dm, 1015, E_INFO, EV_NONE, 2),
        "%depotFile% - %action% of deleted file; must %'sync'% & %'add -d'% or %'revert'%"};
    static constexpr ErrorId DeletedRevert = {ErrorOf(MsgGroup::Dm, 1016, E_INFO, EV_NONE, 2),
        "%depotFile% - %action% of deleted file; must %'revert'%"};
    // Names no source; MustResolveTo is the form that says what to resolve from.
    static constexpr ErrorId ResolveBefore = {ErrorOf(MsgGroup::Dm, 1017, E_INFO, EV_NONE, 1),
        "%depotFile% - must %'resolve'% before submitting"};

    // Per-file lines of the walk and the lists.
    static constexpr ErrorId Refreshing = {ErrorOf(MsgGroup::Dm, 1019, E_INFO, EV_NONE, 2),
        "%depotFile%%depotRev% - refreshing"};
    // The file stays open and only changes changelist, whereas UnchangedReverted reports that it
    // is no longer open.
    static constexpr ErrorId UnchangedMoved = {ErrorOf(MsgGroup::Dm, 1020, E_INFO, EV_NONE, 2),
        "%depotFile%%depotRev% - unchanged, moved to default changelist"};
    static constexpr ErrorId UnchangedReverted = {ErrorOf(MsgGroup::Dm, 1021, E_INFO, EV_NONE, 2),
        "%depotFile%%depotRev% - unchanged, reverted"};
    // The source revision follows its path directly: "//depot/b", "//depot/a" and "#2" give
    // "//depot/b - must resolve //depot/a#2".
    static constexpr ErrorId MustResolveTo = {ErrorOf(MsgGroup::Dm, 1022, E_INFO, EV_NONE, 3),
        "%toFile% - must %'resolve'% %fromFile%%fromRev%"};
    static constexpr ErrorId MustResolveFrom = {ErrorOf(MsgGroup::Dm, 1023, E_INFO, EV_NONE, 2),
        "%fromFile% - must %'resolve'% %fromRev%"};
    // Repeats the text of MsgDmShelve::NeedsMove under its own number, so a change of wording has
    // to be made in both.
    static constexpr ErrorId NeedsMove = {ErrorOf(MsgGroup::Dm, 918, E_INFO, EV_NONE, 3),
        "%depotFile% - needs %direction%file %movedFile%"};

    // Stops of the commit's writes.
    static constexpr ErrorId GotUnresolved = {ErrorOf(MsgGroup::Dm, 66, E_FATAL, EV_FAULT, 1),
        "%toFile% got unresolved!"};
    // clang-format on
};
