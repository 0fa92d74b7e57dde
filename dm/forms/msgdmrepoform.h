// Messages of the repo form (dm/forms/dmrepomgr.h).
#pragma once

#include "support/error.h"

struct MsgDmRepoForm {
    // clang-format off
    static constexpr ErrorId Saved = {ErrorOf(MsgGroup::Dm, 842, E_INFO, EV_NONE, 1), "Repo %repoName% saved."};
    static constexpr ErrorId NotChanged = {ErrorOf(MsgGroup::Dm, 843, E_INFO, EV_NONE, 1),
        "Repo %repoName% not changed."};
    static constexpr ErrorId Deleted = {ErrorOf(MsgGroup::Dm, 844, E_INFO, EV_NONE, 1), "Repo %repoName% deleted."};
    static constexpr ErrorId NotInGraphDepot = {ErrorOf(MsgGroup::Dm, 845, E_FAILED, EV_CONTEXT, 1),
        "Repo name '%repo%' must be located in a valid graph depot."};
    static constexpr ErrorId NeedForce = {ErrorOf(MsgGroup::Dm, 846, E_FAILED, EV_USAGE, 1),
        "To change the value of the %fieldName% field, you must specify the -f flag."};
    static constexpr ErrorId NoCreate = {ErrorOf(MsgGroup::Dm, 847, E_FAILED, EV_PROTECT, 2),
        "User %user% does not have administrative privileges to create repo %repo%."};
    static constexpr ErrorId NoDelete = {ErrorOf(MsgGroup::Dm, 848, E_FAILED, EV_PROTECT, 2),
        "User %user% does not have administrative privileges to delete repo %repo%."};
    static constexpr ErrorId DefaultBranchRefs = {ErrorOf(MsgGroup::Dm, 849, E_INFO, EV_NONE, 1),
        "DefaultBranch '%defaultbranch%' must begin with \"refs/\" if git is to use it."};

    static constexpr ErrorId Comment = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 0),
        "# A %'Varnholt Repo'% Specification.\n#\n#  %'Name'%:        The name of this repo.\n#  %'Owner'%:       "
        "The user who created this repo.\n#  %'Created'%:     The date this specification was created.\n#  "
        "%'Pushed'%:      The date of the last '%'push'%' to this repo.\n#  %'Options'%:     Repo options:\n#      "
        "                 %'[no]lfs'%\n#  %'Description'%: A short description of the remote server (optional).\n#"
        "  %'MirroredFrom'%:  Upstream URL that this repo is mirrored (readonly) from.\n#  %'DefaultBranch'%: The "
        "default branch to clone (eg, \"refs/heads/trunk\" or\n#                 \"trunk\"); it must begin with "
        "\"refs/\" if git is to use it.\n#\n#                   See 'q9 help repo' for detailed information.\n"};
    // clang-format on
};
