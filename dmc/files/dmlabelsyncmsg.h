// Messages of the label synchronisation of labelsync and tag.
#pragma once

#include "support/error.h"

// Holds the messages the label code sets into an Error, each pairing an id with its text. Refusals
// are E_FAILED, empty outcomes E_WARN and reports on single files E_INFO. The last number given to
// ErrorOf equals the count of arguments named in the text, so the two must change together, along
// with the values callers stream in.
struct MsgLabelSync {
    // clang-format off
    static constexpr ErrorId NotOwner = {ErrorOf(MsgGroup::Dm, 892, E_FAILED, EV_PROTECT, 2),
        "Can't modify label '%label%' owned by '%user%'."};
    static constexpr ErrorId Locked = {ErrorOf(MsgGroup::Dm, 893, E_FAILED, EV_PROTECT, 1),
        "Can't modify locked label '%label%'.\nUse 'label' to change label options."};
    static constexpr ErrorId HasRevision = {ErrorOf(MsgGroup::Dm, 894, E_FAILED, EV_NOTYET, 1),
        "Label '%label%' has a Revision field and must remain empty."};
    static constexpr ErrorId InSync = {ErrorOf(MsgGroup::Dm, 995, E_WARN, EV_EMPTY, 1),
        "[%argc% - label|Label] in sync."};
    static constexpr ErrorId NotInLabel = {ErrorOf(MsgGroup::Dm, 896, E_WARN, EV_EMPTY, 1),
        "[%argc% - file(s)|File(s)] not in label."};
    // The two fields join without a separator, so the revision has to arrive already formatted, as
    // FormatResult does with FmtRevSpec.
    static constexpr ErrorId Added = {ErrorOf(MsgGroup::Dm, 897, E_INFO, EV_NONE, 2),
        "%depotFile%%haveRev% - added"};
    static constexpr ErrorId Deleted = {ErrorOf(MsgGroup::Dm, 898, E_INFO, EV_NONE, 2),
        "%depotFile%%haveRev% - deleted"};
    static constexpr ErrorId Replaced = {ErrorOf(MsgGroup::Dm, 899, E_INFO, EV_NONE, 2),
        "%depotFile%%haveRev% - replaced"};
    static constexpr ErrorId Updated = {ErrorOf(MsgGroup::Dm, 900, E_INFO, EV_NONE, 2),
        "%depotFile%%haveRev% - updated"};
    static constexpr ErrorId NoSuchFiles = {ErrorOf(MsgGroup::Dm, 375, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] such file(s)."};
    // clang-format on
};
