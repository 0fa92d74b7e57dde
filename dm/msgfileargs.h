// Messages of file arguments: their maps, revision specifiers, graph
// repository limits, integration views and change views (data-manager
// group 6, uniques 600-699).
#pragma once

#include "support/error.h"

struct MsgFileArgs {
    // Arguments and their maps.
    static constexpr ErrorId EmptyFileName = {ErrorOf(6, 600, E_FAILED, EV_USAGE, 0),
        "An empty string is not allowed as a file name."};
    static constexpr ErrorId MustReferToClient = {ErrorOf(6, 601, E_FAILED, EV_UNKNOWN, 2),
        "%path% - must refer to client '%client%'."};
    static constexpr ErrorId Unloaded = {ErrorOf(6, 602, E_FAILED, 36, 2),
        "%domainType% %domain% has been unloaded, and must be reloaded to be used."};
    static constexpr ErrorId NotInClientView = {ErrorOf(6, 603, E_WARN, EV_EMPTY, 1),
        "[%argc% - file(s)|File(s)] not in client view."};
    static constexpr ErrorId ProtectedNamespace = {ErrorOf(6, 604, E_WARN, EV_EMPTY, 1),
        "[%argc% - protected|Protected] namespace - access denied."};
    static constexpr ErrorId NoPermission = {ErrorOf(6, 605, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] permission for operation on file(s)."};
    static constexpr ErrorId AltNotInClientView = {ErrorOf(6, 606, E_WARN, EV_EMPTY, 2),
        "%!%[%argc% - file(s)|File(s)] not in client view."};
    static constexpr ErrorId AltProtectedNamespace = {ErrorOf(6, 607, E_WARN, EV_EMPTY, 2),
        "%!%[%argc% - protected|Protected] namespace - access denied."};
    static constexpr ErrorId AltNoPermission = {ErrorOf(6, 608, E_WARN, EV_EMPTY, 2),
        "%!%[%argc% - no|No] permission for operation on file(s)."};
    static constexpr ErrorId NoPermissionForOperation = {ErrorOf(6, 609, E_FAILED, EV_PROTECT, 0),
        "You don't have permission for this operation."};
    static constexpr ErrorId NoGraphDepot = {ErrorOf(6, 610, E_FAILED, EV_USAGE, 1),
        "There is no graph depot named %depot%."};

    // Client and local paths.
    static constexpr ErrorId MustCreateClient = {ErrorOf(6, 615, E_FAILED, EV_USAGE, 2),
        "%arg% - must create client '%client%' to access local files."};
    static constexpr ErrorId NotUnderRoot = {ErrorOf(6, 616, E_FAILED, EV_USAGE, 2),
        "Path '%path%' is not under client's root '%root%'."};
    static constexpr ErrorId NoClientToLocal = {ErrorOf(6, 617, E_FAILED, EV_USAGE, 1),
        "%clientFile% - can't translate to local path -- no client!"};
    static constexpr ErrorId NotUnderClient = {ErrorOf(6, 618, E_FAILED, EV_USAGE, 2),
        "Path '%path%' is not under client '%client%'."};

    // Revision specifiers.
    static constexpr ErrorId Unintelligible = {ErrorOf(6, 620, E_FAILED, EV_USAGE, 1),
        "Unintelligible revision specification '%arg%'."};
    static constexpr ErrorId TooManySpecs = {ErrorOf(6, 621, E_FAILED, EV_USAGE, 1),
        "Too many revision specifications (max %max%)."};
    static constexpr ErrorId NoRevHere = {ErrorOf(6, 622, E_FAILED, EV_USAGE, 0),
        "A revision specification (# or @) cannot be used here."};
    static constexpr ErrorId NoRangeHere = {ErrorOf(6, 623, E_FAILED, EV_USAGE, 0),
        "A revision range cannot be used here."};
    static constexpr ErrorId NoPendingHere = {ErrorOf(6, 624, E_FAILED, EV_USAGE, 0),
        "Can't use a pending changelist number for this command."};
    static constexpr ErrorId NoRelative = {ErrorOf(6, 625, E_FAILED, EV_USAGE, 1),
        "Can't yet do relative operations on '%rev%'."};
    static constexpr ErrorId UnexpectedSyntax = {ErrorOf(6, 626, E_FAILED, EV_USAGE, 1),
        "Unexpected argument syntax[ - %revSpec%]"};
    static constexpr ErrorId TooManyAutoLabels = {ErrorOf(6, 627, E_FAILED, EV_USAGE, 1),
        "Too many automatic labels (label '%label%' may refer to itself)."};
    static constexpr ErrorId InvalidRevName = {ErrorOf(6, 628, E_FAILED, EV_ILLEGAL, 1),
        "Invalid changelist/client/label/date '@%arg%'."};
    static constexpr ErrorId AutoreloadFetch = {ErrorOf(6, 629, E_FAILED, EV_FAULT, 0),
        "autoreload label could not be fetched"};

    // Graph repository limits.
    static constexpr ErrorId NoCommitNamed = {ErrorOf(6, 640, E_FAILED, EV_USAGE, 1), "No commit named %sha%"};
    static constexpr ErrorId NoSuchReference = {ErrorOf(6, 641, E_FAILED, EV_USAGE, 1),
        "Reference %refName% does not exist."};
    static constexpr ErrorId NoMatchingRepos = {ErrorOf(6, 642, E_FAILED, EV_USAGE, 1),
        "%spec% - No matching repos."};

    // Integration and relation views.
    static constexpr ErrorId InvalidParent = {ErrorOf(6, 650, E_FAILED, EV_CONTEXT, 1),
        "Invalid parent field '%parent%'. Check stream, parent and type."};
    static constexpr ErrorId HavemapInView = {ErrorOf(6, 651, E_FAILED, EV_USAGE, 0),
        "Havemap entries found in non-client view!"};
    static constexpr ErrorId OverlayInBranch = {ErrorOf(6, 652, E_FAILED, EV_USAGE, 0),
        "Overlay (+) mappings are not allowed in branch views."};
    static constexpr ErrorId RelateMapEmpty = {ErrorOf(6, 653, E_FATAL, EV_FAULT, 0), "RelateMap has empty maps!"};
    static constexpr ErrorId NoSourceInBranch = {ErrorOf(6, 654, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] source file(s) in branch view."};
    static constexpr ErrorId NoTargetInBranch = {ErrorOf(6, 655, E_WARN, EV_EMPTY, 2),
        "%!%[%argc% - no|No] target file(s) in branch view."};
    static constexpr ErrorId NoTargetInBoth = {ErrorOf(6, 656, E_WARN, EV_EMPTY, 2),
        "%!%[%argc% - no|No] target file(s) in both client and branch view."};

    // Change views and revision lists.
    static constexpr ErrorId ChangeViewNotChange = {ErrorOf(6, 660, E_FAILED, EV_USAGE, 1),
        "Could not translate '%change%' into a changelist number. Change maps can only use changelist numbers "
        "or automatic labels. Please check your client or stream mappings."};
    static constexpr ErrorId MustBeLocalDepot = {ErrorOf(6, 661, E_FAILED, EV_USAGE, 1),
        "%path% - must refer to a local depot in depot syntax."};
};
