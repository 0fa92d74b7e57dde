// Messages of the admin command (the server's group).
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgUserAdmin {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 956, E_FAILED, EV_USAGE, 0),
        "Usage: %'admin { checkpoint | journal | resetpassword | restart | stop | updatespecdepot | setldapusers }'%"};
    static constexpr ErrorId UsageUpdateSpecDepot = {ErrorOf(MsgGroup::Server, 957, E_FAILED, EV_USAGE, 0),
        "Usage: %'admin updatespecdepot [ -a | -s type ]'%"};
    static constexpr ErrorId UsageResetPassword = {ErrorOf(MsgGroup::Server, 958, E_FAILED, EV_USAGE, 0),
        "Usage: %'admin resetpassword -a | -u user'%"};
    static constexpr ErrorId UsageSetLdapUsers = {ErrorOf(MsgGroup::Server, 959, E_FAILED, EV_USAGE, 0),
        "Usage: %'admin setldapusers [ -n ]'%"};
    static constexpr ErrorId NoSpecType = {ErrorOf(MsgGroup::Server, 960, E_WARN, EV_ADMIN, 1),
        "No form specifications of type %specName% were found."};
    static constexpr ErrorId NoSpecDepot = {ErrorOf(MsgGroup::Server, 961, E_FAILED, EV_ADMIN, 0),
        "Can't create forms - no '%'spec'%' depot found."};
    static constexpr ErrorId ExternalAuth = {ErrorOf(MsgGroup::Server, 962, E_FAILED, EV_ILLEGAL, 0),
        "Cannot reset password with external authentication."};
    static constexpr ErrorId LdapNeeded = {ErrorOf(MsgGroup::Server, 963, E_FAILED, EV_ILLEGAL, 0),
        "LDAP authentication must be enabled to perform this operation."};
    static constexpr ErrorId NoUsersUpdated = {ErrorOf(MsgGroup::Server, 964, E_FAILED, EV_EMPTY, 0),
        "No users were updated."};
    static constexpr ErrorId Tickets = {ErrorOf(MsgGroup::Server, 299, E_WARN, EV_USAGE, 0),
        "Must upgrade to %'2004.2 q9'% to access tickets."};
    static constexpr ErrorId UsageServerId = {ErrorOf(MsgGroup::Server, 427, E_FAILED, EV_USAGE, 0),
        "Usage: %'serverid [ serverID ]'%"};
    static constexpr ErrorId UsageCheckpoint = {ErrorOf(MsgGroup::Server, 428, E_FAILED, EV_USAGE, 0),
        "Usage: %'admin checkpoint [ -z | -Z ] [ prefix ]'%"};
    static constexpr ErrorId UsageJournal = {ErrorOf(MsgGroup::Server, 429, E_FAILED, EV_USAGE, 0),
        "Usage: %'admin journal [ -z ] [ prefix ]'%"};
    static constexpr ErrorId UsageImport = {ErrorOf(MsgGroup::Server, 433, E_FAILED, EV_USAGE, 0),
        "Usage: %'admin import [ -l ] [ -b batchsize ] [ -f ]'%"};
    static constexpr ErrorId Imported = {ErrorOf(MsgGroup::Server, 434, E_INFO, EV_NONE, 1),
        "Imported %count% journal record(s)."};
    static constexpr ErrorId BadPrefix = {ErrorOf(MsgGroup::Server, 435, E_FAILED, EV_ILLEGAL, 1),
        "Journal prefix '%prefix%' must be a path under the server root or the journal directory."};
    // clang-format on
};
