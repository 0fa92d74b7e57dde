// Messages of the client, label and branch form managers and of their
// deletion (dm/forms/dmdomainmgr.h).
#pragma once

#include "support/error.h"

// Holds the messages with which the managers confirm, refuse or warn. The last number in ErrorOf
// is the count of arguments a text takes, and callers push them with << in the order of the text.
// Words between %' and '% are literal and take no argument, so ReadonlyUnavailable counts one
// although it has three marked places. The E_INFO messages report success, while Validate, Save
// and Delete stop after an E_FAILED one.
struct MsgDomainMgr {
    // Confirmations (type title, name).
    // clang-format off
    static constexpr ErrorId Saved = {ErrorOf(MsgGroup::Dm, 884, E_INFO, EV_NONE, 2),
        "%domainType% %domainName% saved."};
    // Save chooses this when the row existed and nothing was written, even if the command asked
    // for a switch.
    static constexpr ErrorId NotChanged = {ErrorOf(MsgGroup::Dm, 885, E_INFO, EV_NONE, 2),
        "%domainType% %domainName% not changed."};
    static constexpr ErrorId Switched = {ErrorOf(MsgGroup::Dm, 886, E_INFO, EV_NONE, 2),
        "%domainType% %domainName% switched."};
    // Set by Delete after its last step, so it means that the rows are gone.
    static constexpr ErrorId Deleted = {ErrorOf(MsgGroup::Dm, 887, E_INFO, EV_NONE, 2),
        "%domainType% %domainName% deleted."};
    static constexpr ErrorId Locked = {ErrorOf(MsgGroup::Dm, 888, E_FAILED, EV_PROTECT, 3),
        "Locked %type% '%name%' owned by '%user%'; use -f to force update."};
    // Used for both sides of a line, so the first argument can be a client path too. The prefix
    // comes from a single map entry; with several depots it is one example of what would be
    // accepted.
    static constexpr ErrorId NotUnder = {ErrorOf(MsgGroup::Dm, 889, E_FAILED, EV_USAGE, 2),
        "Mapping '%depotFile%' is not under '%prefix%'."};
    // Raised when a view has lines but the map of listable depots is empty. An empty view passes.
    static constexpr ErrorId NoListAccess = {ErrorOf(MsgGroup::Dm, 890, E_FAILED, EV_PROTECT, 0),
        "User does not have list access for mapped depots."};
    // Delete also uses this for an unloaded domain when the manager was given no services.
    static constexpr ErrorId NoUnloadDepot = {ErrorOf(MsgGroup::Dm, 891, E_FAILED, EV_CONTEXT, 0),
        "No unload depot has been defined for this server."};

    // Loading.
    static constexpr ErrorId InvalidParent = {ErrorOf(MsgGroup::Dm, 850, E_FAILED, EV_USAGE, 1),
        "Invalid parent field '%parent%'. Check stream, parent and type."};
    static constexpr ErrorId UnloadedStreamClient = {ErrorOf(MsgGroup::Dm, 851, E_FAILED, EV_CONTEXT, 2),
        "Client %client% cannot be used with unloaded stream %stream%, switch to another stream or reload it."};
    static constexpr ErrorId NeedsStreams = {ErrorOf(MsgGroup::Dm, 852, E_FAILED, EV_CONTEXT, 1),
        "Client '%client%' requires an application that can fully support streams."};
    static constexpr ErrorId NeedsGraph = {ErrorOf(MsgGroup::Dm, 853, E_FAILED, EV_CONTEXT, 1),
        "Client '%client%' requires an application that can fully support graph clients."};
    static constexpr ErrorId AlreadyExistsUseSwitch = {ErrorOf(MsgGroup::Dm, 854, E_FAILED, EV_USAGE, 1),
        "Client '%client%' already exists; use a new client or -s without -o to switch to different stream."};
    static constexpr ErrorId StaticView = {ErrorOf(MsgGroup::Dm, 855, E_FAILED, EV_USAGE, 1),
        "Client '%client%' has a static view that will be overwritten; use -f to force switch."};
    static constexpr ErrorId StreamSpecPending = {ErrorOf(MsgGroup::Dm, 856, E_FAILED, EV_CONTEXT, 1),
        "Can't switch to %stream% while current stream spec has pending changes.  Use 'q9 stream revert' to "
        "discard."};
    // For a switch request the force meant here is forcedSwitch, otherwise the force flag of the
    // form data.
    static constexpr ErrorId OpenedNoSwitch = {ErrorOf(MsgGroup::Dm, 857, E_FAILED, EV_CONTEXT, 1),
        "Client '%client%' has files opened; use -f to force switch."};

    // Validation.
    static constexpr ErrorId ReadonlyNotConfigured = {ErrorOf(MsgGroup::Dm, 858, E_FAILED, EV_CONTEXT, 1),
        "'%type%' client type has not been configured for this server.\nStorage location "
        "'%'client.readonly.dir'%' needs to be set by the administrator."};
    // The third argument is the server id the form asks for, not the id of the server that
    // answers.
    static constexpr ErrorId ShouldNotRestrict = {ErrorOf(MsgGroup::Dm, 859, E_FAILED, EV_CONTEXT, 3),
        "%objectType% '%objectName%' should not be restricted to use on server '%serverID%'."};
    static constexpr ErrorId StreamClientGraph = {ErrorOf(MsgGroup::Dm, 860, E_FAILED, EV_USAGE, 0),
        "Stream client cannot be of type '%'graph'%'."};
    // Its number lies outside the run of its neighbours, so a new message needs a check against
    // the whole group and not just this list.
    static constexpr ErrorId NoStreamAtChange = {ErrorOf(MsgGroup::Dm, 550, E_FAILED, EV_CONTEXT, 2),
        "No stream '%stream%' existed at change %change%"};
    // Concerns the graph bit alone; a change of the readonly bit gets StorageTypeFixed, with or
    // without opened files.
    static constexpr ErrorId TypeChangeOpened = {ErrorOf(MsgGroup::Dm, 862, E_FAILED, EV_CONTEXT, 0),
        "Can't change client type when files are open!"};
    // A branch view counts as the default when its rows equal the computed ones in number, order
    // and content.
    static constexpr ErrorId DefaultBranchView = {ErrorOf(MsgGroup::Dm, 863, E_FAILED, EV_USAGE, 0),
        "You cannot use the default branch view; it is just a sample."};
    static constexpr ErrorId AutoreloadFixed = {ErrorOf(MsgGroup::Dm, 864, E_FAILED, EV_USAGE, 0),
        "The autoreload/noautoreload option may not be modified."};
    // Validate finds this out by looking for one db.label row of the label.
    static constexpr ErrorId RevisionOnlyEmpty = {ErrorOf(MsgGroup::Dm, 865, E_FAILED, EV_USAGE, 0),
        "The Revision field can only be added to empty labels."};
    static constexpr ErrorId AutomaticNoAutoreload = {ErrorOf(MsgGroup::Dm, 866, E_FAILED, EV_USAGE, 0),
        "An automatic label may not specify the autoreload option."};
    static constexpr ErrorId GraphOnlyAutomatic = {ErrorOf(MsgGroup::Dm, 867, E_FAILED, EV_USAGE, 0),
        "Graph depot paths are only permitted in automatic labels."};
    // Lines with map flag 1 are exempt.
    static constexpr ErrorId GraphMustLimit = {ErrorOf(MsgGroup::Dm, 868, E_FAILED, EV_USAGE, 0),
        "Graph depot paths must be explicitly limited in label views."};
    static constexpr ErrorId OnlyGraphLimited = {ErrorOf(MsgGroup::Dm, 869, E_FAILED, EV_USAGE, 0),
        "Only graph depot paths may be explicitly limited in label views."};
    static constexpr ErrorId ReservedName = {ErrorOf(MsgGroup::Dm, 904, E_FAILED, EV_USAGE, 1),
        "Client may not be named '%clientName%'; that is a reserved name."};
    // Here %% stands for one percent sign in the output. Validate uses it for Root and AltRoots,
    // where these characters are accepted in escaped form.
    static constexpr ErrorId EmbeddedSpecial = {ErrorOf(MsgGroup::Dm, 994, E_FAILED, EV_USAGE, 1),
        "Embedded special characters (*, %%, #, @) not allowed in '%path%'."};
    static constexpr ErrorId GraphNoOverlay = {ErrorOf(MsgGroup::Dm, 872, E_FAILED, EV_USAGE, 0),
        "Cannot use '+' or '&' mappings in the same view as graph depot paths."};
    static constexpr ErrorId StorageTypeFixed = {ErrorOf(MsgGroup::Dm, 873, E_FAILED, EV_USAGE, 0),
        "Client storage type cannot be changed after client is created."};
    // Carries a ready-made sentence as its argument, for cases without an id of their own; Save
    // uses it when a stream is open.
    static constexpr ErrorId Text = {ErrorOf(MsgGroup::Dm, 874, E_FAILED, EV_CONTEXT, 1), "%text%"};
    static constexpr ErrorId TaskStreamOpened = {ErrorOf(MsgGroup::Dm, 875, E_FAILED, EV_CONTEXT, 1),
        "Client '%client%' has files opened from a task stream; must %'revert'%, or %'revert -k'% before "
        "switching."};
    static constexpr ErrorId QuoteInName = {ErrorOf(MsgGroup::Dm, 876, E_FAILED, EV_USAGE, 1),
        "Double quotes (\") not allowed in '%id%'."};

    // Deletion.
    static constexpr ErrorId ReadonlyUnavailable = {ErrorOf(MsgGroup::Dm, 877, E_FAILED, EV_CONTEXT, 1),
        "Client %clientName% cannot be accessed, because clients of type %'readonly'% are unavailable if the "
        "%'client.readonly.dir'% configuration variable is invalid or unset."};
    // Compare Locked, which is about updating: this one names no owner.
    static constexpr ErrorId LockedNoDelete = {ErrorOf(MsgGroup::Dm, 878, E_FAILED, EV_PROTECT, 2),
        "%type% '%name%' is locked and can't be deleted."};
    // Set before anything has been removed, so the command can simply be repeated.
    static constexpr ErrorId MainUnreachable = {ErrorOf(MsgGroup::Dm, 879, E_FAILED, EV_COMM, 0),
        "Delete operation cancelled, main server is not reachable at the moment, try again later!"};
    // Delete tests for opened files first, then for pending and then for shelved changes, so a
    // client with all three gets this message.
    static constexpr ErrorId HasOpened = {ErrorOf(MsgGroup::Dm, 880, E_FAILED, EV_CONTEXT, 1),
        "Client '%client%' has files opened. To delete the client, revert any opened files and delete any "
        "pending changes first. An administrator may specify -f to force the delete of another user's client."};
    static constexpr ErrorId HasPending = {ErrorOf(MsgGroup::Dm, 881, E_FAILED, EV_CONTEXT, 1),
        "Client '%client%' has pending changes. To delete the client, delete any pending changes first. An "
        "administrator may specify -f to force the delete of another user's client."};
    // Unlike the two above, this is raised under plain -f as well.
    static constexpr ErrorId HasShelved = {ErrorOf(MsgGroup::Dm, 882, E_FAILED, EV_CONTEXT, 1),
        "Client '%client%' has files shelved; use '%'shelve -df'%' to remove them, and then try again,\nor use "
        "'%'client -df -Fs'%' to delete the client and leave the shelved changes intact."};
    // The one warning in the list; its text has one form with the argument and another without it.
    static constexpr ErrorId NoSuchChangelist = {ErrorOf(MsgGroup::Dm, 883, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] such changelist."};
    // clang-format on
};
