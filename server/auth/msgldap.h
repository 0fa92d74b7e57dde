// Messages of the LDAP connection, authentication and commands. The
// server's group.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgLdap {
    // Connection.
    // clang-format off
    static constexpr ErrorId InitFailed = {ErrorOf(MsgGroup::Server, 965, E_FAILED, EV_UNKNOWN, 2),
        "Failed to initialize LDAP connection to: %host%:%port%"};
    static constexpr ErrorId SetOption = {ErrorOf(MsgGroup::Server, 698, E_FAILED, EV_UNKNOWN, 2),
        "Error setting LDAP option %option%: %error%"};
    static constexpr ErrorId TlsInit = {ErrorOf(MsgGroup::Server, 697, E_FAILED, EV_UNKNOWN, 1),
        "Failed to initialize TLS: %error%"};
    static constexpr ErrorId BindFailed = {ErrorOf(MsgGroup::Server, 966, E_FAILED, EV_UNKNOWN, 2),
        "Authentication as %userdn% failed. Reason: %reason%"};
    static constexpr ErrorId BindFailedRealm = {ErrorOf(MsgGroup::Server, 967, E_FAILED, EV_UNKNOWN, 3),
        "Authentication as %user% failed with realm %realm%. Reason: %reason%"};
    static constexpr ErrorId SearchFailed = {ErrorOf(MsgGroup::Server, 699, E_FAILED, EV_UNKNOWN, 1),
        "LDAP search failed: %error%"};

    // Authentication.
    static constexpr ErrorId CheckFailed = {ErrorOf(MsgGroup::Server, 734, E_FAILED, EV_UNKNOWN, 2),
        "Authentication for %user% failed against configuration %ldap%."};
    static constexpr ErrorId CheckSucceeded = {ErrorOf(MsgGroup::Server, 733, E_INFO, EV_NONE, 2),
        "Authentication for %user% succeeded against configuration %ldap%."};
    static constexpr ErrorId UserNotFound = {ErrorOf(MsgGroup::Server, 725, E_FAILED, EV_UNKNOWN, 2),
        "User not found by LDAP search \"%query%\" starting at %basedn%"};
    static constexpr ErrorId GroupSearchEmpty = {ErrorOf(MsgGroup::Server, 726, E_FAILED, EV_UNKNOWN, 2),
        "No results were returned by the LDAP group search \"%query%\" starting at %basedn%"};
    static constexpr ErrorId SearchDetailsMissing = {ErrorOf(MsgGroup::Server, 968, E_FAILED, EV_ILLEGAL, 0),
        "User search details missing from LDAP configuration!"};
    static constexpr ErrorId AttributesMissing = {ErrorOf(MsgGroup::Server, 974, E_FAILED, EV_ILLEGAL, 0),
        "User attribute information missing from LDAP configuration!"};

    // Commands.
    static constexpr ErrorId UsageLdap = {ErrorOf(MsgGroup::Server, 970, E_FAILED, EV_USAGE, 0),
        "Usage: %'ldap [ -i | -o | -d | -t username [ -s ] ] ldapname'%"};
    static constexpr ErrorId UsageLdapDelete = {ErrorOf(MsgGroup::Server, 681, E_FAILED, EV_USAGE, 0),
        "Usage: %'ldap -d ldapname'%"};
    static constexpr ErrorId UsageLdapTest = {ErrorOf(MsgGroup::Server, 971, E_FAILED, EV_USAGE, 0),
        "Usage: %'ldap -t username [ -s ] ldapname'%"};
    static constexpr ErrorId UsageLdaps = {ErrorOf(MsgGroup::Server, 972, E_FAILED, EV_USAGE, 0),
        "Usage: %'ldaps [ -A | -t username [ -s ] ]'%"};
    static constexpr ErrorId UsageLdapsTest = {ErrorOf(MsgGroup::Server, 973, E_FAILED, EV_USAGE, 0),
        "Usage: %'ldaps -t username [ -s ]'%"};
    static constexpr ErrorId TestingAuthentication = {ErrorOf(MsgGroup::Server, 724, E_INFO, EV_NONE, 1),
        "Testing authentication against LDAP configuration %ldap%."};
    static constexpr ErrorId TestingAuthorization = {ErrorOf(MsgGroup::Server, 860, E_INFO, EV_NONE, 1),
        "Testing authorization only against LDAP configuration %ldap%."};
    static constexpr ErrorId AuthSuccessful = {ErrorOf(MsgGroup::Server, 969, E_INFO, EV_NONE, 0),
        "Authentication successful."};
    static constexpr ErrorId DiscoveredEmail = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 1),
        "Discovered Email: %email%"};
    static constexpr ErrorId DiscoveredName = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 1),
        "Discovered FullName: %name%"};
    // clang-format on
};

// Beyond the numbers this group could give: built on the spot.
struct MsgLdapUnnumbered {
    // clang-format off
    static constexpr ErrorId UsageLdapInput = {ErrorOf(MsgGroup::None, 0, E_FAILED, EV_USAGE, 0),
        "Usage: %'ldap -i'%"};
    static constexpr ErrorId UsageLdapOutput = {ErrorOf(MsgGroup::None, 0, E_FAILED, EV_USAGE, 0),
        "Usage: %'ldap -o ldapname'%"};
    static constexpr ErrorId UsageLdapsActive = {ErrorOf(MsgGroup::None, 0, E_FAILED, EV_USAGE, 0),
        "Usage: %'ldaps -A'%"};
    static constexpr ErrorId NoAttributesFound = {ErrorOf(MsgGroup::None, 0, E_WARN, EV_NONE, 0),
        "None of the specified attributes were found!"};
    // clang-format on
};

struct MsgLdapSync {
    // clang-format off
    static constexpr ErrorId UsageGroups = {ErrorOf(MsgGroup::Server, 878, E_FAILED, EV_USAGE, 0),
        "Usage: %'ldapsync -g [ -n ] [ -i <N> ] [ groups ... ]'%"};
    static constexpr ErrorId UsageUsers = {ErrorOf(MsgGroup::Server, 877, E_FAILED, EV_USAGE, 0),
        "Usage: %'ldapsync -u [ -c -U -d ] [ -n ] [ -i <N> ] [ ldapname ... ]'%"};
    static constexpr ErrorId UserAdded = {ErrorOf(MsgGroup::Server, 873, E_INFO, EV_NONE, 3),
        "User %user% added as '%name%' (%email%)"};
    static constexpr ErrorId UserUpdated = {ErrorOf(MsgGroup::Server, 874, E_INFO, EV_NONE, 5),
        "User %user% updated from '%oldName%' (%oldEmail%) to '%newName%' (%newEmail%)"};
    static constexpr ErrorId UserDeleted = {ErrorOf(MsgGroup::Server, 875, E_INFO, EV_NONE, 1),
        "User %user% deleted."};
    static constexpr ErrorId NoUserChanges = {ErrorOf(MsgGroup::Server, 876, E_INFO, EV_NONE, 0),
        "No changes made to users."};
    // clang-format on
};

// Beyond the numbers this group could give: built on the spot.
struct MsgLdapSyncUnnumbered {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::None, 0, E_FAILED, EV_USAGE, 0),
        "Usage: %'ldapsync [ -g | -u  [ -c -U -d ] ] [ -n ] [ -i <N> ] [ groups | ldapname ... ]'%"};
    static constexpr ErrorId NoValidLdap = {ErrorOf(MsgGroup::None, 0, E_FAILED, EV_UNKNOWN, 1),
        "Group %group% does not have a valid LDAP configuration!"};
    static constexpr ErrorId NoSuchConfig = {ErrorOf(MsgGroup::None, 0, E_FAILED, EV_UNKNOWN, 1),
        "No such LDAP configuration %ldap%"};
    static constexpr ErrorId MemberAdded = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 2),
        "Added user %user% to group %group%"};
    static constexpr ErrorId MemberRemoved = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 2),
        "Removed user %user% from group %group%"};
    static constexpr ErrorId NoGroupChanges = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 1),
        "No changes made to group %group%"};
    // clang-format on
};
