// Messages of unload and reload.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Defines the messages for unloading clients, labels and task streams and for reloading them.
// Refusals about ownership, locks and open files stand beside the failures of a reload, which
// state whether anything was changed. Leftover files after a successful reload are only warnings.
// The numbers do not follow the order of declaration, so look through the whole struct before
// picking a new one.
struct MsgDmUnload {
    // clang-format off
    static constexpr ErrorId WrongKind = {ErrorOf(MsgGroup::Archive, 20, E_FAILED, 36, 2),
        "%domain% must be a %domainType%."};
    static constexpr ErrorId AlreadyUnloaded = {ErrorOf(MsgGroup::Archive, 21, E_FAILED, 36, 1),
        "%domain% has already been unloaded."};
    static constexpr ErrorId NotOwned = {ErrorOf(MsgGroup::Archive, 22, E_FAILED, EV_USAGE, 1),
        "Client, label, or task stream %domainName% is not owned by you."};
    // EV_NOTYET because the user can clear the obstacle; the text names the steps that do so.
    static constexpr ErrorId ExclusiveOpens = {ErrorOf(MsgGroup::Archive, 23, E_FAILED, EV_NOTYET, 2),
        "%domainType% %domainName% has file(s) exclusively or globally opened or has promoted shelves, and may not be unloaded. Revert these opened files and delete the promoted shelves, then retry the unload."};
    static constexpr ErrorId Unloaded = {ErrorOf(MsgGroup::Archive, 24, E_INFO, EV_NONE, 2),
        "%object% %name% unloaded."};
    static constexpr ErrorId Partitioned = {ErrorOf(MsgGroup::Archive, 25, E_FAILED, EV_USAGE, 1),
        "Can't unload partitioned client %domainName%."};
    // The outer apostrophes are printed and the inner marks only quote, so the user sees '-L' with
    // its apostrophes.
    static constexpr ErrorId NeedLocked = {ErrorOf(MsgGroup::Archive, 26, E_FAILED, EV_USAGE, 2),
        "Specify the '%'-L'%' flag in order to unload locked %domainType% %domainName%."};
    static constexpr ErrorId NeedForce = {ErrorOf(MsgGroup::Archive, 27, E_FAILED, EV_USAGE, 0),
        "Specify the '%'-f'%' flag in order to unload clients or labels owned by another user."};
    static constexpr ErrorId UnloadUsage = {ErrorOf(MsgGroup::Archive, 28, E_FAILED, EV_USAGE, 0),
        "Usage: %'unload [ -f -L -p -z ] [ -c client | -l label | -s stream ] | [ -a | -al | -ac ] [ -d date | -u user ] [ -o output ]'%"};
    static constexpr ErrorId NoReloadNeeded = {ErrorOf(MsgGroup::Archive, 29, E_FAILED, 36, 1),
        "%domain% does not require reloading."};
    // Same shape as Unloaded: the kind of object first, then its name.
    static constexpr ErrorId Reloaded = {ErrorOf(MsgGroup::Archive, 30, E_INFO, EV_NONE, 2),
        "%object% %name% reloaded."};
    static constexpr ErrorId ReloadUsage = {ErrorOf(MsgGroup::Archive, 31, E_FAILED, EV_USAGE, 0),
        "Usage: %'reload [ -f ] [ -c client ] | [ -l label ] | [ -s stream ] [ -p address ]'%"};
    static constexpr ErrorId NotDistributed = {ErrorOf(MsgGroup::Archive, 32, E_FAILED, EV_USAGE, 0),
        "This command is only supported in a distributed configuration."};
    static constexpr ErrorId AlreadyBound = {ErrorOf(MsgGroup::Archive, 33, E_FAILED, EV_USAGE, 2),
        "%objectType% '%objectName%' is already bound to this server, transfer from remote server is not needed."};
    // A reload reads the whole file before it writes: a record it cannot
    // place stops it with the file and its revision row kept.
    static constexpr ErrorId BadUnloadRecord = {ErrorOf(MsgGroup::Archive, 34, E_FAILED, EV_FAULT, 2),
        "Unload file %file% of %domain% holds a record that cannot be reloaded; nothing was reloaded."};
    // The domain comes first here but the file comes first in BadUnloadRecord, which matters to a
    // caller that supplies arguments in the order of the text.
    static constexpr ErrorId NoUnloadRecord = {ErrorOf(MsgGroup::Archive, 35, E_FAILED, EV_FAULT, 2),
        "%domain% is unloaded but its unload file %file% is not recorded; nothing was reloaded."};
    // The one E_FATAL entry in this struct. It speaks of how the command was set up, not of
    // anything the user typed.
    static constexpr ErrorId NoFileArgs = {ErrorOf(MsgGroup::Archive, 36, E_FATAL, EV_FAULT, 0),
        "Unload needs the command's file arguments."};
    // The ownership refusal for an object that is already unloaded; NotOwned is the wording for
    // one that is not described as unloaded.
    static constexpr ErrorId NotOwnedUnloaded = {ErrorOf(MsgGroup::Archive, 38, E_FAILED, EV_USAGE, 1),
        "Unloaded client, label, or task stream %domainName% is not owned by you."};
    // Only a warning, because the reload itself has succeeded and just the file here is left over;
    // reason carries the cause of the failed removal.
    static constexpr ErrorId PurgeFailed = {ErrorOf(MsgGroup::Archive, 39, E_WARN, EV_NONE, 2),
        "%file% was reloaded elsewhere but could not be removed here: %reason%"};
    // The counterpart of PurgeFailed without the "elsewhere": the reload is done and only the
    // leftover file needs attention.
    static constexpr ErrorId RemoveFailed = {ErrorOf(MsgGroup::Archive, 44, E_WARN, EV_NONE, 2),
        "%file% was reloaded but could not be removed: %reason%"};
    // What another server may send into this one's unload depot.
    static constexpr ErrorId NotTheUnloadFile = {ErrorOf(MsgGroup::Archive, 37, E_FAILED, EV_ILLEGAL, 2),
        "%lbrFile% is not the unload file of %domain%."};
    // clang-format on
};
