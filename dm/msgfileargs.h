// Messages of file arguments: their maps, revision specifiers, graph
// repository limits, integration views and change views. Numbers the
// protocol fixes are kept (41, 369, 702; the graph group's 88 and 160);
// the others are 380-449.
#pragma once

#include "support/error.h"

// Gives each complaint about a file argument a compile-time ErrorId, which pairs a code built by
// ErrorOf with its text. There is no state and no order of calls; a caller names a member and
// supplies the parameters. The last number in ErrorOf is how many different parameters the text
// takes, counting %!% as one, so the text and that number have to change together. The warnings
// here all carry EV_EMPTY.
struct MsgFileArgs {
    // Arguments and their maps.
    // clang-format off
    static constexpr ErrorId EmptyFileName = {ErrorOf(MsgGroup::Dm, 380, E_FAILED, EV_USAGE, 0),
        "An empty string is not allowed as a file name."};
    static constexpr ErrorId MustReferToClient = {ErrorOf(MsgGroup::Dm, 381, E_FAILED, EV_UNKNOWN, 2),
        "%path% - must refer to client '%client%'."};
    // The kind of domain is a parameter, so one text serves them all: "Client" and "ws1" give
    // "Client ws1 has been unloaded, and must be reloaded to be used."
    static constexpr ErrorId Unloaded = {ErrorOf(MsgGroup::Dm, 702, E_FAILED, 36, 2),
        "%domainType% %domain% has been unloaded, and must be reloaded to be used."};
    // The bracket holds two forms. With argc set to a.c the text reads "a.c - file(s) not in
    // client view."; without argc the part after the bar is used, "File(s) not in client view.",
    // and its capital is there because it then opens the sentence.
    static constexpr ErrorId NotInClientView = {ErrorOf(MsgGroup::Dm, 382, E_WARN, EV_EMPTY, 1),
        "[%argc% - file(s)|File(s)] not in client view."};
    static constexpr ErrorId ProtectedNamespace = {ErrorOf(MsgGroup::Dm, 383, E_WARN, EV_EMPTY, 1),
        "[%argc% - protected|Protected] namespace - access denied."};
    static constexpr ErrorId NoPermission = {ErrorOf(MsgGroup::Dm, 369, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] permission for operation on file(s)."};
    // The three Alt messages repeat the wording of the three plain ones, with %!% in front. The
    // marker counts as a parameter, hence 2 here against 1 there. Their codes differ too, so code
    // that looks for one of these conditions by code has to test both forms.
    static constexpr ErrorId AltNotInClientView = {ErrorOf(MsgGroup::Dm, 384, E_WARN, EV_EMPTY, 2),
        "%!%[%argc% - file(s)|File(s)] not in client view."};
    static constexpr ErrorId AltProtectedNamespace = {ErrorOf(MsgGroup::Dm, 385, E_WARN, EV_EMPTY, 2),
        "%!%[%argc% - protected|Protected] namespace - access denied."};
    static constexpr ErrorId AltNoPermission = {ErrorOf(MsgGroup::Dm, 386, E_WARN, EV_EMPTY, 2),
        "%!%[%argc% - no|No] permission for operation on file(s)."};
    // Unlike NoPermission this is a failure, not a warning, and it takes no parameter: it refuses
    // the operation as a whole instead of naming a file.
    static constexpr ErrorId NoPermissionForOperation = {ErrorOf(MsgGroup::Dm, 41, E_FAILED, EV_PROTECT, 0),
        "You don't have permission for this operation."};
    static constexpr ErrorId NoGraphDepot = {ErrorOf(MsgGroup::Graph, 88, E_FAILED, EV_USAGE, 1),
        "There is no graph depot named %depot%."};

    // Client and local paths.
    static constexpr ErrorId MustCreateClient = {ErrorOf(MsgGroup::Dm, 390, E_FAILED, EV_USAGE, 2),
        "%arg% - must create client '%client%' to access local files."};
    static constexpr ErrorId NotUnderRoot = {ErrorOf(MsgGroup::Dm, 391, E_FAILED, EV_USAGE, 2),
        "Path '%path%' is not under client's root '%root%'."};
    static constexpr ErrorId NoClientToLocal = {ErrorOf(MsgGroup::Dm, 392, E_FAILED, EV_USAGE, 1),
        "%clientFile% - can't translate to local path -- no client!"};
    // Close to NotUnderRoot, but the second parameter is client, not root, so the two cannot share
    // one set of arguments.
    static constexpr ErrorId NotUnderClient = {ErrorOf(MsgGroup::Dm, 393, E_FAILED, EV_USAGE, 2),
        "Path '%path%' is not under client '%client%'."};

    // Revision specifiers.
    static constexpr ErrorId Unintelligible = {ErrorOf(MsgGroup::Dm, 400, E_FAILED, EV_USAGE, 1),
        "Unintelligible revision specification '%arg%'."};
    // The limit is a parameter, so the text stays right when the caller's maximum changes.
    static constexpr ErrorId TooManySpecs = {ErrorOf(MsgGroup::Dm, 401, E_FAILED, EV_USAGE, 1),
        "Too many revision specifications (max %max%)."};
    static constexpr ErrorId NoRevHere = {ErrorOf(MsgGroup::Dm, 402, E_FAILED, EV_USAGE, 0),
        "A revision specification (# or @) cannot be used here."};
    static constexpr ErrorId NoRangeHere = {ErrorOf(MsgGroup::Dm, 403, E_FAILED, EV_USAGE, 0),
        "A revision range cannot be used here."};
    static constexpr ErrorId NoPendingHere = {ErrorOf(MsgGroup::Dm, 404, E_FAILED, EV_USAGE, 0),
        "Can't use a pending changelist number for this command."};
    static constexpr ErrorId NoRelative = {ErrorOf(MsgGroup::Dm, 405, E_FAILED, EV_USAGE, 1),
        "Can't yet do relative operations on '%rev%'."};
    // This bracket has no bar, so without revSpec all of it goes, dash included: "Unexpected
    // argument syntax". With #x the text ends in " - #x".
    static constexpr ErrorId UnexpectedSyntax = {ErrorOf(MsgGroup::Dm, 406, E_FAILED, EV_USAGE, 1),
        "Unexpected argument syntax[ - %revSpec%]"};
    static constexpr ErrorId TooManyAutoLabels = {ErrorOf(MsgGroup::Dm, 407, E_FAILED, EV_USAGE, 1),
        "Too many automatic labels (label '%label%' may refer to itself)."};
    // The text writes the @ itself, so arg is the bare name: rel1 shows as '@rel1', while passing
    // @rel1 would show '@@rel1'.
    static constexpr ErrorId InvalidRevName = {ErrorOf(MsgGroup::Dm, 408, E_FAILED, EV_ILLEGAL, 1),
        "Invalid changelist/client/label/date '@%arg%'."};
    static constexpr ErrorId AutoreloadFetch = {ErrorOf(MsgGroup::Dm, 409, E_FAILED, EV_FAULT, 0),
        "autoreload label could not be fetched"};

    // Graph repository limits.
    static constexpr ErrorId NoCommitNamed = {ErrorOf(MsgGroup::Dm, 410, E_FAILED, EV_USAGE, 1), "No commit named %sha%"};
    // This one is numbered in the graph group, unlike its neighbours, which is why 411 does not
    // occur in the list.
    static constexpr ErrorId NoSuchReference = {ErrorOf(MsgGroup::Graph, 160, E_FAILED, EV_USAGE, 1),
        "Reference %refName% does not exist."};
    static constexpr ErrorId NoMatchingRepos = {ErrorOf(MsgGroup::Dm, 412, E_FAILED, EV_USAGE, 1),
        "%spec% - No matching repos."};

    // Integration and relation views.
    static constexpr ErrorId InvalidParent = {ErrorOf(MsgGroup::Dm, 420, E_FAILED, EV_CONTEXT, 1),
        "Invalid parent field '%parent%'. Check stream, parent and type."};
    static constexpr ErrorId HavemapInView = {ErrorOf(MsgGroup::Dm, 421, E_FAILED, EV_USAGE, 0),
        "Havemap entries found in non-client view!"};
    static constexpr ErrorId OverlayInBranch = {ErrorOf(MsgGroup::Dm, 422, E_FAILED, EV_USAGE, 0),
        "Overlay (+) mappings are not allowed in branch views."};
    // The only fatal entry of the struct; the others are warnings or failures.
    static constexpr ErrorId RelateMapEmpty = {ErrorOf(MsgGroup::Dm, 423, E_FATAL, EV_FAULT, 0), "RelateMap has empty maps!"};
    static constexpr ErrorId NoSourceInBranch = {ErrorOf(MsgGroup::Dm, 424, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] source file(s) in branch view."};
    static constexpr ErrorId NoTargetInBranch = {ErrorOf(MsgGroup::Dm, 425, E_WARN, EV_EMPTY, 2),
        "%!%[%argc% - no|No] target file(s) in branch view."};
    // Blames the client and branch views together, where NoTargetInBranch blames the branch view
    // alone; choosing the right one tells the user which view to look at.
    static constexpr ErrorId NoTargetInBoth = {ErrorOf(MsgGroup::Dm, 426, E_WARN, EV_EMPTY, 2),
        "%!%[%argc% - no|No] target file(s) in both client and branch view."};

    // Change views and revision lists.
    static constexpr ErrorId ChangeViewNotChange = {ErrorOf(MsgGroup::Dm, 430, E_FAILED, EV_USAGE, 1),
        "Could not translate '%change%' into a changelist number. Change maps can only use changelist numbers "
        "or automatic labels. Please check your client or stream mappings."};
    static constexpr ErrorId MustBeLocalDepot = {ErrorOf(MsgGroup::Dm, 431, E_FAILED, EV_USAGE, 1),
        "%path% - must refer to a local depot in depot syntax."};
    // clang-format on
};
