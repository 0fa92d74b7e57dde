// Messages of the spec definition editor (dm/forms/dmspecedit.h) and of the
// remote form (dm/forms/dmremotesmgr.h).
#pragma once

#include "support/error.h"

struct MsgDmSpecEdit {
    // clang-format off
    static constexpr ErrorId CustomNotAllowed = {ErrorOf(MsgGroup::Dm, 703, E_FAILED, EV_USAGE, 1),
        "Custom spec of type '%specType%' is not allowed. Set %'spec.custom=1'% to override."};
    static constexpr ErrorId UnknownFieldType = {ErrorOf(MsgGroup::Dm, 704, E_FAILED, EV_USAGE, 2),
        "Unknown type '%type%' for field '%field%'."};
    static constexpr ErrorId UnknownFieldOption = {ErrorOf(MsgGroup::Dm, 705, E_FAILED, EV_USAGE, 2),
        "Unknown option '%option%' for field '%field%'."};
    static constexpr ErrorId MultiWordDefault = {ErrorOf(MsgGroup::Dm, 706, E_FAILED, EV_USAGE, 1),
        "%field% can't have a default multi-word value."};
    static constexpr ErrorId SameCode = {ErrorOf(MsgGroup::Dm, 707, E_FAILED, EV_USAGE, 2),
        "Fields '%field%' and '%field2%' have the same code."};
    static constexpr ErrorId SameTag = {ErrorOf(MsgGroup::Dm, 708, E_FAILED, EV_USAGE, 2),
        "Fields '%field%' and '%field2%' have the same tag."};
    // Arguments whose names begin with "code" are held back from clients,
    // hence "fieldCode".
    static constexpr ErrorId BuiltinChanged = {ErrorOf(MsgGroup::Dm, 709, E_FAILED, EV_USAGE, 1),
        "Builtin field %fieldCode% cannot be changed."};
    static constexpr ErrorId PresetSemicolon = {ErrorOf(MsgGroup::Dm, 710, E_FAILED, EV_USAGE, 1),
        "Default for '%field%' can't have ;'s in it."};
    static constexpr ErrorId NeedsPreset = {ErrorOf(MsgGroup::Dm, 711, E_FAILED, EV_USAGE, 2),
        "Field '%field%' needs a preset value to be type '%opt%'."};
    static constexpr ErrorId CodeRange = {ErrorOf(MsgGroup::Dm, 712, E_FAILED, EV_USAGE, 3),
        "Field codes must be between %low%-%hi% for %type% specs."};
    // The client definitions no form is ever parsed with.
    static constexpr ErrorId VariantNotEditable = {ErrorOf(MsgGroup::Dm, 713, E_FAILED, EV_USAGE, 1),
        "Spec %type% is a fixed variant of the client spec and cannot be customized."};
    static constexpr ErrorId Saved = {ErrorOf(MsgGroup::Dm, 780, E_INFO, EV_NONE, 1), "Spec %type% saved."};
    static constexpr ErrorId NotChanged = {ErrorOf(MsgGroup::Dm, 781, E_INFO, EV_NONE, 1), "Spec %type% not changed."};
    static constexpr ErrorId Deleted = {ErrorOf(MsgGroup::Dm, 782, E_INFO, EV_NONE, 1), "Spec %type% deleted."};
    static constexpr ErrorId NotDefined = {ErrorOf(MsgGroup::Dm, 783, E_INFO, EV_NONE, 1), "Spec %type% not defined."};

    static constexpr ErrorId SpecComment = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 0),
        "# A %'Varnholt Spec'% Specification.\n#\n#  Updating this form can be dangerous!\n#  To update the job "
        "spec, see '%'q9 help jobspec'%' for proper directions.\n#  Otherwise, see '%'q9 help spec'%'.\n"};
    // clang-format on
};

struct MsgDmRemoteForm {
    // clang-format off
    static constexpr ErrorId Saved = {ErrorOf(MsgGroup::Dm, 784, E_INFO, EV_NONE, 1), "Remote %remoteName% saved."};
    static constexpr ErrorId NotChanged = {ErrorOf(MsgGroup::Dm, 785, E_INFO, EV_NONE, 1),
        "Remote %remoteName% not changed."};
    static constexpr ErrorId Deleted = {ErrorOf(MsgGroup::Dm, 786, E_INFO, EV_NONE, 1), "Remote %remoteName% deleted."};

    static constexpr ErrorId Comment = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 0),
        "# A %'Varnholt Remote'% Specification.\n#\n#  %'RemoteID'%:    The remote identifier.\n#  %'Address'%:     "
        "The %'Q9PORT'% used by the remote server.\n#  %'Owner'%:       The user who created this remote.\n#  "
        "%'RemoteUser'%:  The user to use when connecting to the remote server.\n#               May be overridden "
        "on fetch/push/login by --remote-user.\n#  %'Options'%:     Remote options:\n#                      %'[un]"
        "locked [no]compress [no]copyrcs'%\n#  %'Update'%:      The date this specification was last modified.\n#  "
        "%'Access'%:      The date of the last '%'push/fetch'%' on this remote.\n#  %'Description'%: A short "
        "description of the remote server (optional).\n#  %'LastFetch'%:   The last changelist that was fetched.\n#  "
        "%'LastPush'%:    The last changelist that was pushed.\n#  %'DepotMap'%:    Lines to map local files to "
        "remote files.\n#  %'ArchiveLimits'%: Lines to limit the archives fetched (optional)\n#\n#                   "
        "See 'q9 help remote' for detailed information.\n"};
    // clang-format on
};
