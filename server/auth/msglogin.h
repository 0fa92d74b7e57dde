// Messages of authentication: password proofs and authentication
// triggers, the second factor and its trigger answers, login, tickets,
// passwd, logout and renameuser. The server's group.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgLogin {
    // Proofs and authentication triggers.
    // clang-format off
    static constexpr ErrorId PasswordTooShort = {ErrorOf(MsgGroup::Server, 543, E_FAILED, EV_ILLEGAL, 1),
        "Password should be at least %size% characters in length."};
    static constexpr ErrorId PasswordWeak = {ErrorOf(MsgGroup::Server, 600, E_FAILED, EV_ILLEGAL, 0),
        "Password should be mixed case or contain non alphabetic characters."};
    static constexpr ErrorId NoAuthTrigger = {ErrorOf(MsgGroup::Server, 612, E_FAILED, EV_ILLEGAL, 1),
        "Command unavailable: external authentication '%triggerType%' trigger not found."};
    static constexpr ErrorId PasswordInvalid = {ErrorOf(MsgGroup::Server, 38, E_FAILED, EV_ILLEGAL, 0),
        "Password invalid."};
    static constexpr ErrorId LoginInvalid = {ErrorOf(MsgGroup::Server, 617, E_FAILED, EV_ILLEGAL, 0),
        "Login invalid."};
    static constexpr ErrorId PasswordNotChanged = {ErrorOf(MsgGroup::Server, 123, E_INFO, EV_NONE, 0),
        "Password not changed."};
    static constexpr ErrorId NoLdapConfigs = {ErrorOf(MsgGroup::Server, 692, E_FAILED, EV_ILLEGAL, 0),
        "No LDAP configurations found."};
    static constexpr ErrorId LdapEmptyPassword = {ErrorOf(MsgGroup::Server, 622, E_FAILED, EV_ILLEGAL, 0),
        "Cannot attempt LDAP login with empty password."};
    static constexpr ErrorId AuthFailed = {ErrorOf(MsgGroup::Server, 689, E_FAILED, EV_UNKNOWN, 0),
        "Authentication failed."};

    // Second factor.
    static constexpr ErrorId NoSuchUser = {ErrorOf(MsgGroup::Server, 37, E_FAILED, EV_UNKNOWN, 1),
        "User %user% doesn't exist."};
    static constexpr ErrorId No2fa = {ErrorOf(MsgGroup::Server, 894, E_INFO, EV_NONE, 1),
        "User %user% does not use second factor authentication."};
    static constexpr ErrorId No2faConfigured = {ErrorOf(MsgGroup::Server, 890, E_FAILED, EV_ILLEGAL, 0),
        "Second factor authentication not configured!"};
    static constexpr ErrorId PersistDisabled = {ErrorOf(MsgGroup::Server, 927, E_FAILED, 36, 0),
        "Persistent second factor authentication has been disabled on this server."};
    static constexpr ErrorId AlreadyApproved = {ErrorOf(MsgGroup::Server, 893, E_INFO, EV_NONE, 0),
        "Second factor authentication already approved."};
    static constexpr ErrorId Approved = {ErrorOf(MsgGroup::Server, 896, E_INFO, EV_NONE, 1),
        "Second factor authentication approved[ for user %user%]."};
    static constexpr ErrorId MustInitFirst = {ErrorOf(MsgGroup::Server, 903, E_FAILED, EV_ILLEGAL, 0),
        "Cannot check status! Must init-auth first!"};
    static constexpr ErrorId UnknownMethod = {ErrorOf(MsgGroup::Server, 899, E_FAILED, EV_ILLEGAL, 1),
        "Unknown method '%method%'!"};
    static constexpr ErrorId NoMethods = {ErrorOf(MsgGroup::Server, 900, E_FAILED, EV_ILLEGAL, 0),
        "No available second factor authentication methods for user!"};
    static constexpr ErrorId UnexpectedReturn = {ErrorOf(MsgGroup::Server, 889, E_FAILED, EV_NOTYET, 0),
        "Unexpected return code from trigger!"};
    static constexpr ErrorId MethodsHeader = {ErrorOf(MsgGroup::Server, 897, E_INFO, EV_NONE, 0),
        "Available second factor authentication methods: "};
    static constexpr ErrorId MethodLine = {ErrorOf(MsgGroup::Server, 898, E_INFO, EV_NONE, 2), "%id%: %desc%"};
    static constexpr ErrorId ChooseMethod = {ErrorOf(MsgGroup::Server, 910, E_INFO, EV_NONE, 0),
        "Enter the number for the chosen method: "};
    static constexpr ErrorId EnterOtp = {ErrorOf(MsgGroup::Server, 909, E_INFO, EV_NONE, 1),
        "Enter OTP[ (%challenge%)]: "};
    static constexpr ErrorId ExternalNeedsClient = {ErrorOf(MsgGroup::Server, 613, E_FAILED, EV_UPGRADE, 0),
        "Only %'2004.2'% or later clients support '%'q9 login'%' for external authentication."};
    static constexpr ErrorId Beginning2fa = {ErrorOf(MsgGroup::Server, 892, E_INFO, EV_NONE, 2),
        "Beginning second factor authentication for user '%user%' against server at '%port%'"};
    static constexpr ErrorId Login2Usage = {ErrorOf(MsgGroup::Server, 931, E_FAILED, EV_USAGE, 0),
        "Usage: %'login2 [ -s [ -a ] | -p -R -m method -S state ] [ -h host ] [ username ]'%"};
    static constexpr ErrorId MethodWithList = {ErrorOf(MsgGroup::Server, 928, E_FAILED, EV_ILLEGAL, 0),
        "Method cannot be provided to list-methods!"};
    static constexpr ErrorId MethodRequired = {ErrorOf(MsgGroup::Server, 902, E_FAILED, EV_ILLEGAL, 0),
        "Method required to init-auth"};
    static constexpr ErrorId BadState = {ErrorOf(MsgGroup::Server, 901, E_FAILED, EV_ILLEGAL, 0),
        "Bad state! Must be: list-methods, init-auth or check-auth."};
    static constexpr ErrorId HostStatus = {ErrorOf(MsgGroup::Server, 895, E_INFO, EV_NONE, 3),
        "User %user% on host %host%: %status%"};
    static constexpr ErrorId UnknownScheme = {ErrorOf(MsgGroup::Server, 904, E_FAILED, EV_ILLEGAL, 1),
        "Unknown second factor authentication scheme: %scheme%"};
    // Authentication-log texts of the second factor (never sent).
    static constexpr ErrorId LogOtpApproved = {ErrorOf(MsgGroup::Server, 919, E_INFO, EV_NONE, 0),
        "Second factor authentication approved by auth-check-2fa trigger (otp prompt)."};
    static constexpr ErrorId LogOtpRejected = {ErrorOf(MsgGroup::Server, 918, E_FAILED, EV_USAGE, 0),
        "Second factor authentication rejected by auth-check-2fa trigger (otp prompt)."};
    static constexpr ErrorId LogExternalApproved = {ErrorOf(MsgGroup::Server, 917, E_INFO, EV_NONE, 0),
        "Second factor authentication approved by auth-check-2fa trigger (external prompt)."};
    static constexpr ErrorId LogExternalRejected = {ErrorOf(MsgGroup::Server, 916, E_FAILED, EV_USAGE, 0),
        "Second factor authentication rejected by auth-check-2fa trigger (external prompt)."};
    static constexpr ErrorId LogOverride = {ErrorOf(MsgGroup::Server, 915, E_INFO, EV_NONE, 0),
        "Second factor authentication approved by super-user override."};
    static constexpr ErrorId LogSkipped = {ErrorOf(MsgGroup::Server, 914, E_INFO, EV_NONE, 0),
        "Second factor authentication skipped and approved by auth-pre-2fa trigger."};

    // Login and tickets.
    static constexpr ErrorId ServiceAllHosts = {ErrorOf(MsgGroup::Server, 443, E_FAILED, EV_USAGE, 0),
        "Service user may not login to all hosts."};
    static constexpr ErrorId LdapNotEnabled = {ErrorOf(MsgGroup::Server, 694, E_FAILED, EV_ILLEGAL, 0),
        "Cannot login until LDAP authentication is enabled."};
    static constexpr ErrorId NotNecessary = {ErrorOf(MsgGroup::Server, 603, E_INFO, EV_NONE, 1),
        "'%'login'%' not necessary, no password set for [user %user%|this user]."};
    static constexpr ErrorId SsoFailed = {ErrorOf(MsgGroup::Server, 615, E_FAILED, EV_UNKNOWN, 1),
        "Single sign-on on client failed: %result%"};
    static constexpr ErrorId SsoNotSet = {ErrorOf(MsgGroup::Server, 616, E_FAILED, EV_UNKNOWN, 0),
        "Single sign-on on client failed: '%'Q9LOGINSSO'%' not set."};
    static constexpr ErrorId EnterPassword = {ErrorOf(MsgGroup::Server, 905, E_INFO, EV_NONE, 0),
        "Enter password: "};
    static constexpr ErrorId Attempting = {ErrorOf(MsgGroup::Server, 859, E_INFO, EV_NONE, 2),
        "Attempting login for user '%user%' against server '%port%'"};
    static constexpr ErrorId SsoNeedsClient = {ErrorOf(MsgGroup::Server, 614, E_FAILED, EV_UPGRADE, 0),
        "Only %'2007.2'% or later clients support '%'q9 login'%' for single sign-on."};
    static constexpr ErrorId LoginUsage = {ErrorOf(MsgGroup::Server, 606, E_FAILED, EV_USAGE, 0),
        "Usage: %'login [ -s | -p ] [ -a | -h host ] [ -r remotespec ] [ username ]'%"};
    static constexpr ErrorId LoginRemoteUsage = {ErrorOf(MsgGroup::Server, 624, E_FAILED, EV_USAGE, 0),
        "Usage: %'login -r remotespec [ -a ] [ -s | -p ]'%"};
    static constexpr ErrorId SecurityNeedsClient = {ErrorOf(MsgGroup::Server, 608, E_FAILED, EV_UPGRADE, 0),
        "Only %'2003.2'% or later clients support '%'q9 login'%' at this server security level."};
    static constexpr ErrorId RemoteNoAddress = {ErrorOf(MsgGroup::Server, 623, E_FAILED, EV_USAGE, 1),
        "Remote %remoteName% does not contain a valid address."};
    static constexpr ErrorId ByPassword = {ErrorOf(MsgGroup::Server, 611, E_INFO, EV_NONE, 1),
        "User %user% was authenticated by password not ticket."};
    static constexpr ErrorId TicketExpires = {ErrorOf(MsgGroup::Server, 610, E_INFO, EV_NONE, 3),
        "User %user% ticket expires in %hours% hours %minutes% minutes."};
    static constexpr ErrorId StatusPasswordExpired = {ErrorOf(MsgGroup::Server, 926, E_INFO, EV_NONE, 1),
        "User %user% password has expired and must be reset."};
    static constexpr ErrorId StatusPasswordWeak = {ErrorOf(MsgGroup::Server, 924, E_INFO, EV_NONE, 1),
        "User %user% password is too weak and must be reset."};
    static constexpr ErrorId StatusPasswordUnset = {ErrorOf(MsgGroup::Server, 923, E_INFO, EV_NONE, 1),
        "Password must be set for user %user% before access can be granted."};
    static constexpr ErrorId StatusSessionExpired = {ErrorOf(MsgGroup::Server, 925, E_INFO, EV_NONE, 1),
        "User %user% session has expired."};
    static constexpr ErrorId LoggedIn = {ErrorOf(MsgGroup::Server, 609, E_INFO, EV_NONE, 1), "User %user% logged in."};
    static constexpr ErrorId TicketText = {ErrorOf(MsgGroup::Server, 604, E_INFO, EV_NONE, 1), "%ticket%"};

    // passwd.
    static constexpr ErrorId PasswdUsage = {ErrorOf(MsgGroup::Server, 265, E_FAILED, EV_USAGE, 0),
        "Usage: %'passwd [ -O oldPasswd -P newPasswd ] [ username ]'%"};
    static constexpr ErrorId PasswdNeedsClient = {ErrorOf(MsgGroup::Server, 36, E_FAILED, EV_UPGRADE, 0),
        "Only %'99.1'% or later clients support '%'q9 passwd'%'."};
    static constexpr ErrorId PasswdSecurityClient = {ErrorOf(MsgGroup::Server, 601, E_FAILED, EV_UPGRADE, 0),
        "Only %'2003.2'% or later clients support '%'q9 passwd'%' at this server security level."};
    static constexpr ErrorId NotAtThisSecurity = {ErrorOf(MsgGroup::Server, 602, E_FAILED, EV_UPGRADE, 0),
        "This operation is not permitted at this server security level."};
    static constexpr ErrorId PasswordTooLong = {ErrorOf(MsgGroup::Server, 527, E_FAILED, EV_ILLEGAL, 1),
        "Password should be no longer than %maxLength% bytes in length."};
    static constexpr ErrorId LdapPasswd = {ErrorOf(MsgGroup::Server, 693, E_FAILED, EV_ILLEGAL, 0),
        "Cannot change password for LDAP user."};
    static constexpr ErrorId ExternalOtherUser = {ErrorOf(MsgGroup::Server, 336, E_FAILED, EV_ILLEGAL, 0),
        "Cannot change password for another user with external authentication."};
    static constexpr ErrorId PasswordsDiffer = {ErrorOf(MsgGroup::Server, 39, E_FAILED, EV_ILLEGAL, 0),
        "Passwords don't match."};
    static constexpr ErrorId EnterOld = {ErrorOf(MsgGroup::Server, 906, E_INFO, EV_NONE, 0), "Enter old password: "};
    static constexpr ErrorId EnterNew = {ErrorOf(MsgGroup::Server, 907, E_INFO, EV_NONE, 0), "Enter new password: "};
    static constexpr ErrorId ReenterNew = {ErrorOf(MsgGroup::Server, 908, E_INFO, EV_NONE, 0),
        "Re-enter new password: "};
    static constexpr ErrorId PasswordDeleted = {ErrorOf(MsgGroup::Server, 122, E_INFO, EV_NONE, 0),
        "Password deleted."};
    static constexpr ErrorId PasswordUpdated = {ErrorOf(MsgGroup::Server, 121, E_INFO, EV_NONE, 0),
        "Password updated."};

    // logout.
    static constexpr ErrorId LogoutUsage = {ErrorOf(MsgGroup::Server, 607, E_FAILED, EV_USAGE, 0),
        "Usage: %'logout [ -a | -h host ] [ username ]'%"};
    static constexpr ErrorId NoApproval = {ErrorOf(MsgGroup::Server, 920, E_WARN, EV_NONE, 2),
        "User %user% has no second factor authentication approval[ for host %host%|s]."};
    static constexpr ErrorId NoHostTickets = {ErrorOf(MsgGroup::Server, 921, E_INFO, EV_NONE, 2),
        "No host specific tickets found for user %user% and host %host%."};
    static constexpr ErrorId Reset2fa = {ErrorOf(MsgGroup::Server, 922, E_INFO, EV_NONE, 2),
        "Second factor authentication has been reset for user %user%[ on host %target%]."};
    static constexpr ErrorId LoggedOut = {ErrorOf(MsgGroup::Server, 605, E_INFO, EV_NONE, 2),
        "User %user% logged out[ on host %target%]."};

    // renameuser.
    static constexpr ErrorId RenameUsage = {ErrorOf(MsgGroup::Server, 618, E_FAILED, EV_USAGE, 0),
        "Usage: %'renameuser [-f] --from=old --to=new'%"};
    static constexpr ErrorId RenameCurrent = {ErrorOf(MsgGroup::Server, 620, E_FAILED, EV_USAGE, 1),
        "User %user% is the current user, and cannot be renamed."};
    static constexpr ErrorId RenameExists = {ErrorOf(MsgGroup::Server, 619, E_FAILED, EV_USAGE, 1),
        "User %user% already exists."};
    static constexpr ErrorId RenameHasChanges = {ErrorOf(MsgGroup::Server, 712, E_FAILED, EV_USAGE, 1),
        "User %user% has already created changelists in this server."};
    static constexpr ErrorId RenameHasSpecs = {ErrorOf(MsgGroup::Server, 621, E_FAILED, EV_USAGE, 1),
        "User %user% has already created workspaces, labels, or other spec objects in this server."};
    static constexpr ErrorId Renamed = {ErrorOf(MsgGroup::Server, 710, E_INFO, EV_NONE, 2),
        "User %oldUser% renamed to %newUser%."};
    // clang-format on
};

// The answers of second-factor trigger programs.
struct MsgJson {
    // clang-format off
    static constexpr ErrorId TooManyTokens = {ErrorOf(MsgGroup::Server, 625, E_FAILED, 36, 1),
        "JSON error: parse failed, input has too many tokens. Limit is %limit%."};
    static constexpr ErrorId BadSyntax = {ErrorOf(MsgGroup::Server, 626, E_FAILED, 36, 0),
        "JSON error: parse failed, bad syntax."};
    static constexpr ErrorId MissingTokens = {ErrorOf(MsgGroup::Server, 627, E_FAILED, 36, 0),
        "JSON error: parse failed, missing tokens."};
    static constexpr ErrorId KeyNotFound = {ErrorOf(MsgGroup::Server, 628, E_FAILED, 36, 2),
        "JSON error: not found key name \"%tname%\" in token at index %index%."};
    static constexpr ErrorId WrongType = {ErrorOf(MsgGroup::Server, 629, E_FAILED, 36, 3),
        "JSON error: token not expected type. Token number %index% Expected type %expected% Observed type "
        "%observed%."};
    static constexpr ErrorId WrongParent = {ErrorOf(MsgGroup::Server, 630, E_FAILED, 36, 3),
        "JSON error: token does not have the expected parent. Token number %index% Expected parent index "
        "%expected% Observed parent index %observed%."};
    // clang-format on
};
