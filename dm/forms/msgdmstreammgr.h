// Messages of the stream form manager.
#pragma once

#include "support/error.h"

// Declares the failures and the one notice of the stream form as compile-time constants, each
// tying a code made by ErrorOf to its text. The code carries the group, the message's own number,
// its severity, its category and how many parameters the text takes. That count covers the
// distinct %name% parameters; wording between %' and '% is fixed and isn't counted, so
// DepotNotStream takes 1 (depot) though it also shows type and stream. When a text gains or loses
// a parameter, the count has to follow.
struct MsgDmStreamMgr {
    // clang-format off
    static constexpr ErrorId OwnerRequired = {ErrorOf(MsgGroup::Dm, 632, E_FAILED, EV_USAGE, 1),
        "Owner field of Stream '%stream%' required."};
    static constexpr ErrorId DepthMismatch = {ErrorOf(MsgGroup::Dm, 633, E_FAILED, EV_USAGE, 2),
        "Stream %stream% name does not reflect depot depth-field '%depotDepth%'."};
    static constexpr ErrorId DepotNotStream = {ErrorOf(MsgGroup::Dm, 634, E_FAILED, EV_USAGE, 1),
        "Depot %'type'% for '%depot%' must be '%'stream'%'."};
    static constexpr ErrorId VirtualFlow = {ErrorOf(MsgGroup::Dm, 635, E_FAILED, EV_USAGE, 1),
        "Stream '%stream%' type of %'virtual'% cannot have '%'toparent'%' or '%'fromparent'%' options set."};
    static constexpr ErrorId TaskParentChange = {ErrorOf(MsgGroup::Dm, 636, E_FAILED, EV_USAGE, 3),
        "Cannot change Parent '%parent%' in %type% stream '%stream%'."};
    static constexpr ErrorId TaskParent = {ErrorOf(MsgGroup::Dm, 637, E_FAILED, EV_USAGE, 1),
        "Parent stream '%name%' is a task stream, child streams not allowed."};
    static constexpr ErrorId NoConvertToTask = {ErrorOf(MsgGroup::Dm, 638, E_FAILED, EV_USAGE, 1),
        "Cannot convert '%type%' stream to '%'task'%' stream."};
    static constexpr ErrorId NoConvertOtherDepot = {ErrorOf(MsgGroup::Dm, 639, E_FAILED, EV_USAGE, 1),
        "Cannot convert '%'task'%' stream to '%type%' - parent from different depot."};
    // The one entry in this table that reports a completed change, hence E_INFO and EV_NONE where
    // the others are E_FAILED.
    static constexpr ErrorId Converted = {ErrorOf(MsgGroup::Dm, 640, E_INFO, EV_NONE, 2),
        "Stream '%name%' converted from '%'task'%' to '%type%'."};
    static constexpr ErrorId HasChildren = {ErrorOf(MsgGroup::Dm, 641, E_FAILED, EV_CONTEXT, 1),
        "Stream '%stream%' has child streams; cannot delete until they are removed."};
    // Takes the kind of client as well as the stream, so its count is 2 where HasChildren has 1.
    static constexpr ErrorId HasClients = {ErrorOf(MsgGroup::Dm, 642, E_FAILED, EV_CONTEXT, 2),
        "Stream '%stream%' has %type% clients; cannot delete until they are removed."};
    static constexpr ErrorId OwnedBy = {ErrorOf(MsgGroup::Dm, 643, E_FAILED, EV_PROTECT, 2),
        "Stream '%stream%' is owned by '%owner%'."};
    static constexpr ErrorId FilesExist = {ErrorOf(MsgGroup::Dm, 644, E_FAILED, EV_CONTEXT, 1),
        "%stream% - can't create stream where files already exist."};
    static constexpr ErrorId PathFields = {ErrorOf(MsgGroup::Dm, 645, E_FAILED, EV_USAGE, 1),
        "'%tag%' unknown or wrong number of fields for path-type."};
    // clang-format on
};
