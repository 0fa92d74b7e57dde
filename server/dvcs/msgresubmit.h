// Messages of resubmit and switch.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgResubmit {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Dvcs, 228, E_FAILED, EV_USAGE, 0),
        "Usage: %'resubmit [ [ -l | -e | -m ] | [ -i [ [ -r remote ] file[revRange]... ] [ -R ]'%"};
    static constexpr ErrorId CurrentChange = {ErrorOf(MsgGroup::Dvcs, 229, E_INFO, EV_NONE, 0),
        "Current change:"};
    static constexpr ErrorId Prompt = {ErrorOf(MsgGroup::Dvcs, 230, E_INFO, EV_NONE, 0),
        "Specify next action ( l/m/e/c/r/R/s/d/b/v/V/a/q ) or ? for help: "};
    static constexpr ErrorId NotAChoice = {ErrorOf(MsgGroup::Dvcs, 231, E_INFO, EV_NONE, 1),
        "Action '%response%' is not a valid choice."};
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
    static constexpr ErrorId UnshelvedResolved = {ErrorOf(MsgGroup::Dvcs, 234, E_INFO, EV_NONE, 1),
        "%change% unshelved and resolved. After reviewing the change, run resubmit with the '-R' flag to resume the resubmit process."};
    static constexpr ErrorId Halted = {ErrorOf(MsgGroup::Dvcs, 235, E_FAILED, EV_CONTEXT, 0),
        "Resubmit halted. Correct the problems and rerun resubmit."};
    static constexpr ErrorId FilesOpen = {ErrorOf(MsgGroup::Dvcs, 236, E_FAILED, EV_USAGE, 0),
        "Can't resubmit while files are open. If the open files are from a suspended resubmit, and the changes are fully resolved, include the -R flag to resume the resubmit by submitting the resolved change from the opened files."};
    static constexpr ErrorId CantResume = {ErrorOf(MsgGroup::Dvcs, 237, E_FAILED, EV_USAGE, 1),
        "Can't resume the resubmit of change %change%. It appears that no prior resubmit was in progress for this change. Use 'resubmit -e' to initiate the resubmit of this change."};
    static constexpr ErrorId OpenElsewhere = {ErrorOf(MsgGroup::Dvcs, 238, E_FAILED, EV_USAGE, 4),
        "Can't resume resubmit, %depotFile%%depotRev% is open in change %workingChange%, not %unsubmittedChange%."};
    static constexpr ErrorId LockedBy = {ErrorOf(MsgGroup::Dvcs, 239, E_FAILED, EV_CONTEXT, 3),
        "%depotFile% - already locked by %user%@%client%"};
    static constexpr ErrorId NoLockPermission = {ErrorOf(MsgGroup::Dvcs, 240, E_FAILED, EV_PROTECT, 1),
        "%depotFile% - no permission to lock file"};
    // clang-format on
};
