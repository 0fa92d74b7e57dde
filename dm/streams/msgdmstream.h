// Messages of the stream records, templates and the stream view generator.
#pragma once

#include "support/error.h"

// The last number of ErrorOf counts the parameters of the text, and callers supply them with << in
// the order they appear there, so text, count and callers have to change together. A bracketed
// part whose parameter is unset drops out or gives way to the text after the bar.
struct MsgDmStream {
    // clang-format off
    static constexpr ErrorId EndlessLoop = {ErrorOf(MsgGroup::Dm, 549, E_FAILED, EV_USAGE, 0),
        "Stream hierarchy in endless loop!"};
    // The missing stream comes first, then the one the walk started from; swapping them compiles
    // but misleads.
    static constexpr ErrorId MissingInHierarchy = {ErrorOf(MsgGroup::Dm, 575, E_FAILED, EV_UNKNOWN, 2),
        "Missing stream '%name%' in stream hierarchy for '%stream%'."};
    // Raised when a required template or an opened copy has no rows. It is fatal because the
    // tables contradict each other, which a different command can't cure.
    static constexpr ErrorId OutOfSync = {ErrorOf(MsgGroup::Dm, 816, E_FATAL, EV_FAULT, 1),
        "Stream and template table out of sync for stream %stream%!"};
    static constexpr ErrorId JoinMax1 = {ErrorOf(MsgGroup::Dm, 763, E_FAILED, EV_FAULT, 1),
        "Command exceeded map.joinmax1 size (%joinmax1% bytes).  This length can be increased by setting the "
        "map.joinmax1 configurable."};
    static constexpr ErrorId BadTypeValue = {ErrorOf(MsgGroup::Dm, 761, E_FAILED, EV_NONE, 0),
        "Invalid or  missing map type value"};
    static constexpr ErrorId NoViewSpec = {ErrorOf(MsgGroup::Dm, 762, E_WARN, EV_NONE, 0), "no viewspec for index"};
    // StreamBranchView raises it when no parent is given and the stream's own is "none".
    static constexpr ErrorId NoParent = {ErrorOf(MsgGroup::Dm, 630, E_FAILED, EV_USAGE, 1),
        "Stream '%name%' has no parent, therefore (command not allowed)."};
    // With an argument it reads "//s/x - no such stream.", without one "No such stream."
    static constexpr ErrorId NoSuchStream = {ErrorOf(MsgGroup::Dm, 508, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] such stream."};
    static constexpr ErrorId OpenTypeRefused = {ErrorOf(MsgGroup::Dm, 631, E_FAILED, EV_ILLEGAL, 1),
        "Not permitted to open stream spec with type '%type%'."};
    static constexpr ErrorId NotOpen = {ErrorOf(MsgGroup::Dm, 914, E_WARN, EV_NOTYET, 1),
        "Client %client% does not have an open stream."};
    // A client without a stream shows as "(none)".
    static constexpr ErrorId ShelfMismatch = {ErrorOf(MsgGroup::Dm, 913, E_FAILED, EV_NOTYET, 2),
        "Shelved stream %shelvedStream% does not match client stream [%clientStream%|(none)]."};
    static constexpr ErrorId AlreadyOpen = {ErrorOf(MsgGroup::Dm, 905, E_WARN, EV_NOTYET, 1),
        "Stream %stream% is already open on this client."};

    // Path checks of stream specs. The "View" and "Imported path" texts
    // end with a blank.
    static constexpr ErrorId PathWildcards = {ErrorOf(MsgGroup::Dm, 514, E_FAILED, EV_USAGE, 2),
        "%loc% wildcards (*, ...) not allowed in path: '%path%'."};
    static constexpr ErrorId PathRelative = {ErrorOf(MsgGroup::Dm, 578, E_FAILED, EV_NONE, 1),
        "View '%view%' must be relative and not contain leading slashes "};
    static constexpr ErrorId ImportSlashes = {ErrorOf(MsgGroup::Dm, 579, E_FAILED, EV_NONE, 1),
        "Imported path '%view%' requires leading slashes in full depot path "};
    static constexpr ErrorId ImportNotAccessible = {ErrorOf(MsgGroup::Dm, 544, E_FAILED, EV_CONTEXT, 1),
        "Import path '%depotFile%' is not under an accessible depot."};
    static constexpr ErrorId EmbeddedWildcards = {ErrorOf(MsgGroup::Dm, 543, E_FAILED, EV_USAGE, 1),
        "Embedded wildcards (*, ...) not allowed in '%path%'."};
    // A doubled percent sign prints as one, so the reader sees "%%x".
    static constexpr ErrorId PositionalWildcards = {ErrorOf(MsgGroup::Dm, 515, E_FAILED, EV_USAGE, 1),
        "Positional wildcards (%%%%x) not allowed in path: '%path%'."};
    // Carries no message group or number, so it can't be told apart by its code.
    static constexpr ErrorId GraphImportRef = {ErrorOf(MsgGroup::None, 0, E_FAILED, EV_NONE, 0),
        "Graph imports must be @ref"};

    // The streams listing.
    static constexpr ErrorId StreamLine = {ErrorOf(MsgGroup::Dm, 498, E_INFO, EV_NONE, 5),
        "Stream %stream% %type% %parent% '%title%'[ %status%]"};

    // Stream spec resolve.
    static constexpr ErrorId NotOpened = {ErrorOf(MsgGroup::Dm, 906, E_WARN, EV_EMPTY, 1),
        "[%argc% - stream|Stream] not opened on this client."};
    // Without a base change the bracketed end is left out.
    static constexpr ErrorId ResolvePending = {ErrorOf(MsgGroup::Dm, 908, E_INFO, EV_NONE, 5),
        "%localStream% %field% - resolving %fromStream%@%fromChange%[ using base @%baseChange%]"};
    // The caller's wording for how has to read on into the stream name that follows it.
    static constexpr ErrorId ResolveResult = {ErrorOf(MsgGroup::Dm, 649, E_INFO, EV_NONE, 5),
        "%localStream% %field% - %how% %fromStream%@%fromChange%"};
    static constexpr ErrorId FieldResolve = {ErrorOf(MsgGroup::Dm, 648, E_INFO, EV_NONE, 1), "%field% resolve"};
    // Passes text through as an argument; used as the format itself, a percent sign in it would be
    // read as the start of a parameter.
    static constexpr ErrorId ResolveText = {ErrorOf(MsgGroup::Dm, 911, E_INFO, EV_NONE, 1), "%text%"};
    // clang-format on
};
