// Messages of the protections, user and group forms (the data manager's
// group, uniques 794-839).
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgDmUserForms {
    // Protections form.
    static constexpr ErrorId BadIndicator = {ErrorOf(MsgGroup::Dm, 794, E_FAILED, EV_USAGE, 1),
        "Indicator must be 'user' or 'group', not '%value%'."};
    static constexpr ErrorId OldAdminComments = {ErrorOf(MsgGroup::Dm, 795, E_FAILED, EV_USAGE, 0),
        "Lumra Q9Admin tool not compatible with '##' comments in protection table.\n"
        "If you wish to continue using Lumra Q9Admin to administer the protection table please remove all '##' "
        "comments."};
    static constexpr ErrorId SubTableMode = {ErrorOf(MsgGroup::Dm, 796, E_FAILED, EV_USAGE, 1),
        "Can't add '%perm%' entry to sub-protections table."};
    static constexpr ErrorId SubTablePath = {ErrorOf(MsgGroup::Dm, 797, E_FAILED, EV_USAGE, 1),
        "All paths in sub-protections table must be under path '%path%'."};
    static constexpr ErrorId OwnerExclusion = {ErrorOf(MsgGroup::Dm, 798, E_FAILED, EV_USAGE, 0),
        "Can't add exclusionary 'owner' entries."};
    static constexpr ErrorId OwnerPathEnd = {ErrorOf(MsgGroup::Dm, 799, E_FAILED, EV_USAGE, 0),
        "Paths in 'owner' entries must end with '/...'."};
    static constexpr ErrorId OwnerPathAll = {ErrorOf(MsgGroup::Dm, 800, E_FAILED, EV_USAGE, 0),
        "Paths in 'owner' entries must be more specific than '//...'."};
    static constexpr ErrorId OwnerPathWild = {ErrorOf(MsgGroup::Dm, 801, E_FAILED, EV_USAGE, 0),
        "Can't add 'owner' entry with embedded wildcards in path."};
    static constexpr ErrorId OwnerPathTwice = {ErrorOf(MsgGroup::Dm, 802, E_FAILED, EV_USAGE, 1),
        "Multiple 'owner' entries matching path '%path%' found."};
    static constexpr ErrorId LastSuper = {ErrorOf(MsgGroup::Dm, 803, E_FAILED, EV_USAGE, 0),
        "Can't delete last valid 'super' entry from protections table."};
    static constexpr ErrorId ProtectSaved = {ErrorOf(MsgGroup::Dm, 804, E_INFO, EV_NONE, 0), "Protections saved."};
    static constexpr ErrorId ProtectNotChanged = {ErrorOf(MsgGroup::Dm, 805, E_INFO, EV_NONE, 0),
        "Protections not changed."};
    static constexpr ErrorId BadSpecRevision = {ErrorOf(MsgGroup::Dm, 806, E_FAILED, EV_USAGE, 1),
        "Unintelligible revision specification '%arg%'."};
    static constexpr ErrorId NoSuchSpecRevision = {ErrorOf(MsgGroup::Dm, 807, E_FAILED, EV_EMPTY, 1),
        "[%argc% - no|No] file(s) at that revision."};
    static constexpr ErrorId ProtectTableEmpty = {ErrorOf(MsgGroup::Dm, 808, E_FAILED, EV_EMPTY, 0),
        "Protections table is empty."};

    static constexpr ErrorId ProtectComment = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 0),
        "# %'Varnholt Protections'% Specification.\n"
        "#\n"
        "#  %'SubPath'%:     The root path of the sub-protections table (only used when\n"
        "#               editing a sub-prorections table).\n"
        "#\n"
        "#  %'Update'%:      The date this specification was last modified (read-only).\n"
        "#\n"
        "#  %'Protections'%:\n"
        "#      Each line contains a protection mode, a group/user indicator, the\n"
        "#      group/user name, client host id and a depot file path pattern.\n"
        "#      A user gets the highest privilege granted on any line.\n"
        "#\n"
        "#      %'Mode'%:    The permission level or right being granted or denied.  Each\n"
        "#               permission level includes all the permissions above it, except\n"
        "#               for '%'review'%' and '%'owner'%'.  Each permission right only includes\n"
        "#               the specific right and not all the lesser rights. Modes\n"
        "#               preceded by '=' are rights; all other modes are levels.\n"
        "#\n"
        "#               %'list'%   - users can see names but not contents of files;\n"
        "#                        users can see all non-file related metadata\n"
        "#                        (%'clients'%, %'users'%, %'changelists'%, %'jobs'%, etc.)\n"
        "#\n"
        "#               %'read'%   - users can %'sync'%, %'diff'%, and %'print'% files\n"
        "#\n"
        "#               %'open'%   - users can %'add'%, %'edit'%, %'delete'%, and %'integrate'% files\n"
        "#\n"
        "#               %'write'%  - users can %'submit'% open files\n"
        "#\n"
        "#               %'admin'%  - permits those administrative commands and command\n"
        "#                        options that don't affect the server's security\n"
        "#\n"
        "#               %'owner'%  - allows access to the '%'q9 protect'%' command, for\n"
        "#                        the specified path.\n"
        "#\n"
        "#               %'super'%  - allows access to the '%'q9 protect'%' command\n"
        "#\n"
        "#               %'review'% - allows access to the '%'q9 review'%' command; implies\n"
        "#                        read access\n"
        "#\n"
        "#               %'=read'%  - if this right is denied, users cannot sync, diff,\n"
        "#                        or print files\n"
        "#\n"
        "#               %'=branch'% - if this right is denied, users are not permitted\n"
        "#                         to use files as a source for '%'q9 integrate'%'\n"
        "#\n"
        "#               %'=open'%   - if this right is denied, users cannot open files\n"
        "#                         (%'add'%, %'edit'%, %'delete'%, %'integrate'%)\n"
        "#\n"
        "#               %'=write'%  - if this right is denied, users cannot submit open\n"
        "#                         files\n"
        "#\n"
        "#      %'Group/User'% indicator: either '%'group'%' or '%'user'%'.\n"
        "#\n"
        "#      %'Name'%:    A %'Varnholt'% group or user name; may be wildcarded.\n"
        "#\n"
        "#      %'Host'%:    The %'IP'% address of a client host; may be wildcarded, or\n"
        "#               may instead use %'CIDR'% syntax, e.g. %'172.16.0.0/16'% would match\n"
        "#               all %'IPv4'% addresses which start with %'172.16'%.\n"
        "#\n"
        "#      %'Path'%:    The part of the depot being granted access."};
};
