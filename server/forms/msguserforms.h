// Messages of the user and group commands (the server's group). The
// listing lines are command output and go unnumbered; the listings' usages
// are in dm/forms/msgdmuserforms.h.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Defines the constant messages that tell a user how to call the user and group commands, and the
// lines that list users and groups. Each constant pairs a code built by ErrorOf (group, number,
// severity, generic code, argument count) with its text. The count equals the names that stand
// between percent signs in the text. A span between %' and '% is literal and adds nothing, which
// is why the usages have 0.
struct MsgUserForms {
    // clang-format off
    static constexpr ErrorId UserUsage = {ErrorOf(MsgGroup::Server, 945, E_FAILED, EV_USAGE, 0),
        "Usage: %'user [ -f -F -d -i -o ] [ username ]'%"};
    static constexpr ErrorId UserUsageInput = {ErrorOf(MsgGroup::Server, 946, E_FAILED, EV_USAGE, 0),
        "Usage: %'user -i [ -f ]'%"};
    static constexpr ErrorId UserUsageOutput = {ErrorOf(MsgGroup::Server, 947, E_FAILED, EV_USAGE, 0),
        "Usage: %'user -o username'%"};
    static constexpr ErrorId UserUsageDelete = {ErrorOf(MsgGroup::Server, 948, E_FAILED, EV_USAGE, 0),
        "Usage: %'user -d [ -f | -F ] username'%"};
    static constexpr ErrorId GroupUsage = {ErrorOf(MsgGroup::Server, 949, E_FAILED, EV_USAGE, 0),
        "Usage: %'group [ -a -A -F -d -i -o ] groupname'%"};
    static constexpr ErrorId GroupUsageInput = {ErrorOf(MsgGroup::Server, 952, E_FAILED, EV_USAGE, 0),
        "Usage: %'group [ -a -A ] -i'%"};
    static constexpr ErrorId GroupUsageOutput = {ErrorOf(MsgGroup::Server, 953, E_FAILED, EV_USAGE, 0),
        "Usage: %'group -o groupname'%"};
    static constexpr ErrorId GroupUsageDelete = {ErrorOf(MsgGroup::Server, 954, E_FAILED, EV_USAGE, 0),
        "Usage: %'group [ -a | -F ] -d groupname'%"};

    // Group None with number 0 is common to the listing lines below, so that pair cannot tell one
    // of them from another.
    static constexpr ErrorId UserLine = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 4),
        "%user% <%email%> (%fullName%) accessed %accessDate%"};
    // The count 7 is the short line's four names plus type, endDate and passDate; text and count
    // have to change together.
    static constexpr ErrorId UserLineLong = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 7),
        "%user% <%email%> (%fullName%) accessed %accessDate% type %type% ticket expires %endDate% password last "
        "changed %passDate%"};
    static constexpr ErrorId GroupLine = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 1), "%group%"};
    static constexpr ErrorId GroupLineVerbose = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 5),
        "%group% %maxresults% %maxscanrows% %maxtimeout% %timeout%"};
    // clang-format on
};
