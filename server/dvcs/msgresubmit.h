// Messages of resubmit and switch.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Covers the resubmit dialogue: the prompt and its help, the list of changes, and the reasons to
// stop or refuse to resume. The codes run from 228 to 240 and go on in MsgSwitch, in the same
// group as MsgPush, so a new message here needs a code that none of the three uses.
struct MsgResubmit {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Dvcs, 228, E_FAILED, EV_USAGE, 0),
        "Usage: %'resubmit [ [ -l | -e | -m ] | [ -i [ [ -r remote ] file[revRange]... ] [ -R ]'%"};
    static constexpr ErrorId CurrentChange = {ErrorOf(MsgGroup::Dvcs, 229, E_INFO, EV_NONE, 0),
        "Current change:"};
    // The letters must match those listed in Help, and case matters: r resolves while R shows the
    // merge status, and v is the short view while V adds full diffs.
    static constexpr ErrorId Prompt = {ErrorOf(MsgGroup::Dvcs, 230, E_INFO, EV_NONE, 0),
        "Specify next action ( l/m/e/c/r/R/s/d/b/v/V/a/q ) or ? for help: "};
    // Echoes what the user typed as a parameter, so it is never taken for part of the format.
    static constexpr ErrorId NotAChoice = {ErrorOf(MsgGroup::Dvcs, 231, E_INFO, EV_NONE, 1),
        "Action '%response%' is not a valid choice."};
    // One message built from adjacent literals, each ending in its own newline except the last.
    // Tabs line up the letters, and a description that runs on starts its second line with a tab
    // and spaces. An action added to Prompt needs its line here.
    static constexpr ErrorId Help = {ErrorOf(MsgGroup::Dvcs, 232, E_INFO, EV_NONE, 0),
        "    The following actions are available:\n"
        "\tc\t\tModify the change description for this change\n"
        "\tm\t\tMerge this change, then submit if no conflicts\n"
        "\te\t\tMerge this change, then exit for further editing\n"
        "\tr\t\tInteractively resolve this change, then\n"
        "\t                submit if no conflicts\n"
        "\ta\t\tAdd (squash) this change into the next unsubmitted\n"
        "\t                change\n"
        "\ts\t\tSkip this change and move on to the next\n"
        "\td\t\tDelete this change without submitting it\n"
        "\tb\t\tBegin again from the earliest remaining change\n"
        "\tl\t\tList the changes remaining to be processed\n"
        "\tv\t\tView the current change in short form\n"
        "\tV\t\tView the current change with full diffs\n"
        "\tR\t\tDisplay the status of resolved and unresolved merges\n"
        "\tq\t\tQuit the resubmit operation\n"
        "\t?\t\tDisplay this help."};
    static constexpr ErrorId Unsubmitted = {ErrorOf(MsgGroup::Dvcs, 233, E_INFO, EV_NONE, 0),
        "Unsubmitted changes:"};
    // The end of a run that stops for the user to look over the files. The change is then open but
    // not submitted, and -R is the way to carry on.
    static constexpr ErrorId UnshelvedResolved = {ErrorOf(MsgGroup::Dvcs, 234, E_INFO, EV_NONE, 1),
        "%change% unshelved and resolved. After reviewing the change, run resubmit with the '-R' flag to resume the resubmit process."};
    // A failure, unlike UnshelvedResolved: here the user has something to correct before running
    // the command again.
    static constexpr ErrorId Halted = {ErrorOf(MsgGroup::Dvcs, 235, E_FAILED, EV_CONTEXT, 0),
        "Resubmit halted. Correct the problems and rerun resubmit."};
    // Open files block a fresh start, but they are also what a suspended resubmit leaves behind,
    // so the text explains both cases.
    static constexpr ErrorId FilesOpen = {ErrorOf(MsgGroup::Dvcs, 236, E_FAILED, EV_USAGE, 0),
        "Can't resubmit while files are open. If the open files are from a suspended resubmit, and the changes are fully resolved, include the -R flag to resume the resubmit by submitting the resolved change from the opened files."};
    // The opposite case to FilesOpen: -R was asked for, but nothing shows that this change was
    // being resubmitted.
    static constexpr ErrorId CantResume = {ErrorOf(MsgGroup::Dvcs, 237, E_FAILED, EV_USAGE, 1),
        "Can't resume the resubmit of change %change%. It appears that no prior resubmit was in progress for this change. Use 'resubmit -e' to initiate the resubmit of this change."};
    // The parameters are file, revision, the change the file is open in and the change being
    // resumed, in that order. Swapping the last two would send the user to the wrong change.
    static constexpr ErrorId OpenElsewhere = {ErrorOf(MsgGroup::Dvcs, 238, E_FAILED, EV_USAGE, 4),
        "Can't resume resubmit, %depotFile%%depotRev% is open in change %workingChange%, not %unsubmittedChange%."};
    static constexpr ErrorId LockedBy = {ErrorOf(MsgGroup::Dvcs, 239, E_FAILED, EV_CONTEXT, 3),
        "%depotFile% - already locked by %user%@%client%"};
    static constexpr ErrorId NoLockPermission = {ErrorOf(MsgGroup::Dvcs, 240, E_FAILED, EV_PROTECT, 1),
        "%depotFile% - no permission to lock file"};
    // clang-format on
};

// Messages of switch, with codes 241 to 251; 252 is already taken by MsgPush.
struct MsgSwitch {
    // clang-format off
    static constexpr ErrorId UsageLocal = {ErrorOf(MsgGroup::Dvcs, 241, E_FAILED, EV_USAGE, 0),
        "Usage: %'switch [ -c -l -L -m -r -v ] [ -Rx ] [ -P parent ] stream'%"};
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Dvcs, 242, E_FAILED, EV_USAGE, 0),
        "Usage: %'switch [ -l -L -r -v ] stream'%"};
    static constexpr ErrorId NoStreamField = {ErrorOf(MsgGroup::Dvcs, 243, E_FAILED, EV_USAGE, 0),
        "Switch requires a stream client,  this client does not have a stream field!"};
    // The quoted '@' is plain text and not a parameter, so the count is 0.
    static constexpr ErrorId StreamAtChange = {ErrorOf(MsgGroup::Dvcs, 244, E_FAILED, EV_USAGE, 0),
        "StreamAtChange '@' specifier not valid when creating a new stream!"};
    static constexpr ErrorId StreamExists = {ErrorOf(MsgGroup::Dvcs, 245, E_FAILED, EV_USAGE, 1),
        "Stream '%name%' exists already, cannot use this stream name."};
    static constexpr ErrorId NonStreamClient = {ErrorOf(MsgGroup::Dvcs, 246, E_FAILED, EV_USAGE, 1),
        "Cannot create new stream '%stream%' from non-stream client."};
    // The plain quotes outside the %' and '% marks are printed, so the user sees 'q9 revert' in
    // quotes.
    static constexpr ErrorId NumberedChange = {ErrorOf(MsgGroup::Dvcs, 247, E_FAILED, EV_USAGE, 0),
        "Can't switch while files are open in a numbered changelist; '%'q9 revert'%' files or '%'q9 reopen'%' files into the default changelist"};
    // Applies to the -r option only; the text itself offers switching without it.
    static constexpr ErrorId Unresolved = {ErrorOf(MsgGroup::Dvcs, 248, E_FAILED, EV_USAGE, 0),
        "Can't switch (-r) while files are unresolved; '%'q9 resolve'%' files or use '%'q9 switch'%' without the (-r) option."};
    // The whole text is the parameter, one line for each stream listed. BranchCurrent is the same
    // line with " *" after it to mark the current one, so a listing should use one or the other
    // for a stream.
    static constexpr ErrorId Branch = {ErrorOf(MsgGroup::Dvcs, 249, E_INFO, EV_NONE, 1),
        "%branch%"};
    static constexpr ErrorId BranchCurrent = {ErrorOf(MsgGroup::Dvcs, 250, E_INFO, EV_NONE, 1),
        "%branch% *"};
    static constexpr ErrorId AlreadyInitialized = {ErrorOf(MsgGroup::Dvcs, 251, E_FAILED, EV_USAGE, 0),
        "Already initialized."};
    // clang-format on
};
