// Messages of the protections, user and group forms (the data manager's
// group, uniques 794-839). The group form's confirmations and the listing
// lines are command output and go unnumbered.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Supplies the texts behind the protections, user and group forms: refusals, confirmations, the
// usages of two listings and the comment blocks that explain the fields of a form. Each entry
// joins a code from ErrorOf to a text, and the last number in the code is how many different
// %name% parameters the text takes. Wording between %' and '% is fixed and not counted, so
// UsersCentralReplica takes 0. Numbers don't strictly follow the order of declaration: 837 stands
// after 839, and 809 to 816 aren't used here, so search the whole table before giving out a
// number.
struct MsgDmUserForms {
    // Protections form.
    // clang-format off
    static constexpr ErrorId BadIndicator = {ErrorOf(MsgGroup::Dm, 794, E_FAILED, EV_USAGE, 1),
        "Indicator must be 'user' or 'group', not '%value%'."};
    // The second and third literals join into one line of output; the space that ends the second
    // keeps "'##'" and "comments." apart.
    static constexpr ErrorId OldAdminComments = {ErrorOf(MsgGroup::Dm, 795, E_FAILED, EV_USAGE, 0),
        "Lumra Q9Admin tool not compatible with '##' comments in protection table.\n"
        "If you wish to continue using Lumra Q9Admin to administer the protection table please remove all '##' "
        "comments."};
    static constexpr ErrorId SubTableMode = {ErrorOf(MsgGroup::Dm, 796, E_FAILED, EV_USAGE, 1),
        "Can't add '%perm%' entry to sub-protections table."};
    // With a table rooted at //depot/a, an entry for //depot/a/x/... fits, while one for
    // //depot/b/... gets this message with the root as its parameter.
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
    // Without a 'super' entry nobody would keep unrestricted use of the protect command, which is
    // what would be needed to put the table right again; an 'owner' has it for one path at most.
    static constexpr ErrorId LastSuper = {ErrorOf(MsgGroup::Dm, 803, E_FAILED, EV_USAGE, 0),
        "Can't delete last valid 'super' entry from protections table."};
    static constexpr ErrorId ProtectSaved = {ErrorOf(MsgGroup::Dm, 804, E_INFO, EV_NONE, 0), "Protections saved."};
    static constexpr ErrorId ProtectNotChanged = {ErrorOf(MsgGroup::Dm, 805, E_INFO, EV_NONE, 0),
        "Protections not changed."};
    static constexpr ErrorId BadSpecRevision = {ErrorOf(MsgGroup::Dm, 806, E_FAILED, EV_USAGE, 1),
        "Unintelligible revision specification '%arg%'."};
    // The brackets hold two wordings, one that puts the argument before "no" and one that opens
    // with "No". An empty result counts as a failure here, while NoSuchUsers below is a warning.
    static constexpr ErrorId NoSuchSpecRevision = {ErrorOf(MsgGroup::Dm, 807, E_FAILED, EV_EMPTY, 1),
        "[%argc% - no|No] file(s) at that revision."};
    static constexpr ErrorId ProtectTableEmpty = {ErrorOf(MsgGroup::Dm, 808, E_FAILED, EV_EMPTY, 0),
        "Protections table is empty."};

    // User form.
    static constexpr ErrorId UserNameChange = {ErrorOf(MsgGroup::Dm, 817, E_FAILED, EV_USAGE, 1),
        "User name can't be changed from '%user%'."};
    static constexpr ErrorId OldClientPassword = {ErrorOf(MsgGroup::Dm, 818, E_FAILED, EV_UPGRADE, 0),
        "You need a 98.2 or newer client to set a password."};
    static constexpr ErrorId PasswdOnly = {ErrorOf(MsgGroup::Dm, 819, E_FAILED, EV_USAGE, 0),
        "Passwords can only be set by 'q9 passwd' at this security level."};
    static constexpr ErrorId UserTypeChange = {ErrorOf(MsgGroup::Dm, 820, E_FAILED, EV_USAGE, 0),
        "User type can't be changed."};
    // The text offers -f as the way round, as NotUserDelete does. The categories differ: this one
    // is a usage error, that one a matter of permission (EV_PROTECT).
    static constexpr ErrorId AuthMethodChange = {ErrorOf(MsgGroup::Dm, 821, E_FAILED, EV_USAGE, 0),
        "User's authentication method can't be changed; use -f to force switch."};
    static constexpr ErrorId ReviewNotUnder = {ErrorOf(MsgGroup::Dm, 822, E_FAILED, EV_USAGE, 2),
        "Path '%depotFile%' is not under '%prefix%'."};
    static constexpr ErrorId NotUserDelete = {ErrorOf(MsgGroup::Dm, 823, E_FAILED, EV_PROTECT, 1),
        "Not user '%user%'; use -f to force delete."};
    // Carries E_INFO although the text refuses the deletion, so the refusal can't be read from the
    // severity.
    static constexpr ErrorId UserHasOpened = {ErrorOf(MsgGroup::Dm, 824, E_INFO, EV_NONE, 2),
        "User %user% has file(s) open on %value% client(s) and can't be deleted."};
    static constexpr ErrorId UserSaved = {ErrorOf(MsgGroup::Dm, 825, E_INFO, EV_NONE, 1), "User %user% saved."};
    static constexpr ErrorId UserNotChanged = {ErrorOf(MsgGroup::Dm, 826, E_INFO, EV_NONE, 1),
        "User %user% not changed."};
    static constexpr ErrorId UserDeleted = {ErrorOf(MsgGroup::Dm, 827, E_INFO, EV_NONE, 1), "User %user% deleted."};
    // The count is 2 although three parameters appear in the text: %group% is used twice, once in
    // the explanation and once in the suggested command, and is counted once.
    static constexpr ErrorId LastGroupMember = {ErrorOf(MsgGroup::Dm, 828, E_FAILED, EV_USAGE, 2),
        "User %user% is the last member of group %group% and cannot be deleted.\n"
        "Delete the group via 'q9 group -d -F %group%', then try again."};
    // A warning, not a failure: a listing that matches no user is an empty answer. Compare
    // NoSuchGroup, where one named group is missing and the severity is E_FAILED with EV_UNKNOWN.
    static constexpr ErrorId NoSuchUsers = {ErrorOf(MsgGroup::Dm, 829, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] such user(s)."};
    static constexpr ErrorId UsersCentralReplica = {ErrorOf(MsgGroup::Dm, 830, E_FAILED, EV_USAGE, 0),
        "%'Users -c'% and %'-r'% may not be used together."};
    static constexpr ErrorId UsersReplicaOnly = {ErrorOf(MsgGroup::Dm, 831, E_FAILED, EV_USAGE, 0),
        "%'Users -c'% and %'-r'% only allowed on replica servers."};

    // Group form.
    static constexpr ErrorId NotGroupOwner = {ErrorOf(MsgGroup::Dm, 832, E_FAILED, EV_PROTECT, 2),
        "User '%user%' is not an owner of group '%group%'."};
    // Despite the name this is a refusal for lack of permission (EV_PROTECT), not a complaint
    // about a duplicate name.
    static constexpr ErrorId GroupExists = {ErrorOf(MsgGroup::Dm, 833, E_FAILED, EV_PROTECT, 1),
        "No permission to modify existing group %group%."};
    static constexpr ErrorId LdapFieldsAll = {ErrorOf(MsgGroup::Dm, 834, E_FAILED, EV_USAGE, 0),
        "All three LDAP fields must be set for LDAP group synchronization."};
    // A separate condition from LdapFieldsAll: a form with its LDAP fields complete can still be
    // refused for having no owner.
    static constexpr ErrorId LdapNeedsOwner = {ErrorOf(MsgGroup::Dm, 835, E_FAILED, EV_USAGE, 0),
        "At least one group owner is required for LDAP group synchronization."};
    static constexpr ErrorId NoSuchGroup = {ErrorOf(MsgGroup::Dm, 836, E_FAILED, EV_UNKNOWN, 1),
        "Group '%group%' doesn't exist."};
    // This entry and the next four have the same arguments to ErrorOf, group None and number 0
    // included, so their codes are equal. Code that looks at the code alone can't tell a created
    // group from a deleted one; the text is the only difference.
    static constexpr ErrorId GroupCreated = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 1), "Group %group% created."};
    static constexpr ErrorId GroupNotCreated = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 1),
        "Group %group% not created."};
    static constexpr ErrorId GroupUpdated = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 1), "Group %group% updated."};
    static constexpr ErrorId GroupNotUpdated = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 1),
        "Group %group% not updated."};
    static constexpr ErrorId GroupDeleted = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 1), "Group %group% deleted."};

    // The usages of the user and group listings.
    static constexpr ErrorId UsersUsage = {ErrorOf(MsgGroup::Dm, 838, E_FAILED, EV_USAGE, 0),
        "Usage: %'users [ -l -a -r -c ] [ -m max ] [ user ... ]'%"};
    // The brackets and bars are the notation of the usage line itself, not a choice of wordings as
    // in NoSuchUsers.
    static constexpr ErrorId GroupsUsage = {ErrorOf(MsgGroup::Dm, 839, E_FAILED, EV_USAGE, 0),
        "Usage: %'groups [ -m max ] [ [ [ -i [ -v ] ] user | group ] | [ -v [ group ] ]  | [ -g | -u | -o name ] ]'%"};

    // The protects report.
    static constexpr ErrorId BadProtectRow = {ErrorOf(MsgGroup::Dm, 837, E_FAILED, EV_USAGE, 1),
        "Invalid protections row '%row%'."};

    // The compiler joins these literals into one text, so each line brings its own '#' and
    // newline, and the last has no newline. The order of the modes is part of the meaning, since a
    // level is said to include the permissions above it: with 'open' moved above 'read', the text
    // would no longer say that open grants read. A mode with '=' covers one right alone, so
    // denying '=branch' stops integrating from a file but not reading it. In a host pattern, /16
    // fixes the first 16 bits, which are the first two numbers of an IPv4 address, and leaves the
    // other two free.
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

    // Explains the fields of the user form, again without a number or parameters. The fields
    // marked "Read only" are Type and Access. %'$Q9PASSWD'% and the other marked words stay fixed
    // wording, which is why the count remains 0 in spite of the many percent signs.
    static constexpr ErrorId UserComment = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 0),
        "# A %'Varnholt User'% Specification.\n"
        "#\n"
        "#  %'User'%:        The user's user name.\n"
        "#  %'Type'%:        Either '%'service'%', '%'operator'%', or '%'standard'%'.\n"
        "#               Default: '%'standard'%'. Read only.\n"
        "#  %'Email'%:       The user's email address; for email review.\n"
        "#  %'Update'%:      The date this specification was last modified.\n"
        "#  %'Access'%:      The date this user was last active.  Read only.\n"
        "#  %'FullName'%:    The user's real name.\n"
        "#  %'JobView'%:     Selects jobs for inclusion during changelist creation.\n"
        "#  %'Password'%:    If set, user must have matching %'$Q9PASSWD'% on client.\n"
        "#  %'AuthMethod'%:  '%'varnholt'%' if using standard authentication or '%'ldap'%' if\n"
        "#               this user should use native %'LDAP'% authentication.\n"
        "#  %'Reviews'%:     Listing of depot files to be reviewed by user."};

    // Mind the units when changing this text: MaxLockTime is in milliseconds, while Timeout and
    // PasswordTimeout are in seconds. A limit of 30 seconds is thus 30000 for a lock but 30 for a
    // timeout, and the 12-hour default of Timeout equals 43200. The limits accept the words
    // 'unlimited' and 'unset' as well as numbers. Owners are described as able to change the group
    // without super access, which fits NotGroupOwner being a permission failure.
    static constexpr ErrorId GroupComment = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 0),
        "# A %'Varnholt Group'% Specification.\n"
        "#\n"
        "#  %'Group'%:       The name of the group.\n"
        "#  %'MaxResults'%:  Limits the rows (unless '%'unlimited'%' or '%'unset'%') any one\n"
        "#               operation can return to the client.\n"
        "#               See '%'q9 help maxresults'%'.\n"
        "#  %'MaxScanRows'%: Limits the rows (unless '%'unlimited'%' or '%'unset'%') any one\n"
        "#               operation can scan from any one database table.\n"
        "#               See '%'q9 help maxresults'%'.\n"
        "#  %'MaxLockTime'%: Limits the time (in milliseconds, unless '%'unlimited'%' or\n"
        "#               '%'unset'%') any one operation can lock any database table when\n"
        "#               scanning data. See '%'q9 help maxresults'%'.\n"
        "#  %'MaxOpenFiles'%:\n"
        "#               Limits files (unless '%'unlimited'%' or '%'unset'%') any one\n"
        "#               operation can open. See '%'q9 help maxresults'%'.\n"
        "#  %'Timeout'%:     A time (in seconds, unless '%'unlimited'%' or '%'unset'%')\n"
        "#               which determines how long a '%'q9 login'%'\n"
        "#               session ticket remains valid (default is 12 hours).\n"
        "#  %'PasswordTimeout'%:\n"
        "#               A time (in seconds, unless '%'unlimited'%' or '%'unset'%')\n"
        "#               which determines how long a '%'q9 password'%'\n"
        "#               password remains valid (default is unset).\n"
        "#  %'LdapConfig'%:  The LDAP configuration to use when populating the group's\n"
        "#               user list from an LDAP query. See '%'q9 help ldap'%'.\n"
        "#  %'LdapSearchQuery'%:\n"
        "#               The LDAP query used to identify the members of the group.\n"
        "#  %'LdapUserAttribute'%:\n"
        "#               The LDAP attribute that represents the user's username.\n"
        "#  %'LdapUserDNAttribute'%:\n"
        "#               The LDAP attribute in the group object that contains the\n"
        "#               DN of the user object.\n"
        "#  %'Subgroups'%:   Other groups automatically included in this group.\n"
        "#  %'Owners'%:      Users allowed to change this group without requiring super\n"
        "#               access permission.\n"
        "#  %'Users'%:       The users in the group.  One per line."};
    // clang-format on
};
