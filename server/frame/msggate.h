// Messages of the command gate, the service check and the first
// administrative commands (info, discover, counters, keys): the server's
// group, uniques 700-799.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgGate {
    // The gate's refusals.
    // clang-format off
    static constexpr ErrorId RemoteUser = {ErrorOf(MsgGroup::Server, 700, E_FAILED, EV_PROTECT, 0),
        "User '%'remote'%' is not allowed direct access to commands."};
    static constexpr ErrorId Interrupted = {ErrorOf(MsgGroup::Server, 701, E_FATAL, EV_CLIENT, 2),
        "Command %outerCommand% was unexpectedly interrupted by command %nestedCommand%"};
    static constexpr ErrorId ClientTooOld = {ErrorOf(MsgGroup::Server, 702, E_FAILED, EV_UPGRADE, 1),
        "Client is too old to use this server.  %message%"};
    static constexpr ErrorId UnicodeOnly = {ErrorOf(MsgGroup::Server, 703, E_FAILED, EV_CONTEXT, 0),
        "Unicode server permits only unicode enabled clients."};
    static constexpr ErrorId UnicodeNeedsServer = {ErrorOf(MsgGroup::Server, 704, E_FAILED, EV_CONTEXT, 0),
        "Unicode clients require a unicode enabled server."};
    static constexpr ErrorId OperatorNotAllowed = {ErrorOf(MsgGroup::Server, 705, E_FAILED, EV_PROTECT, 2),
        "Operator user %userName% may not perform operation %funcName%"};
    static constexpr ErrorId NeedsStreams = {ErrorOf(MsgGroup::Server, 706, E_FAILED, EV_UPGRADE, 1),
        "Client '%client%' requires an application that can fully support streams."};
    static constexpr ErrorId GraphDisabled = {ErrorOf(MsgGroup::Server, 707, E_FAILED, EV_CONTEXT, 1),
        "Client '%client%' requires graph to be enabled."};
    static constexpr ErrorId NeedsGraphApp = {ErrorOf(MsgGroup::Server, 708, E_FAILED, EV_UPGRADE, 1),
        "Client '%client%' requires an application that can fully support graph clients."};
    static constexpr ErrorId PasswordMustReset = {ErrorOf(MsgGroup::Server, 321, E_FAILED, EV_USAGE, 0),
        "The security level of this server requires the password to be reset."};
    static constexpr ErrorId PasswordMustBeSet = {ErrorOf(MsgGroup::Server, 307, E_FAILED, EV_USAGE, 0),
        "Password must be set before access can be granted."};
    static constexpr ErrorId OldPasswordClient = {ErrorOf(MsgGroup::Server, 711, E_FAILED, EV_UPGRADE, 0),
        "You need a %'98.2'% or newer client to access as a password-protected user."};
    static constexpr ErrorId PasswordExpired = {ErrorOf(MsgGroup::Server, 455, E_FAILED, EV_ILLEGAL, 0),
        "Your password has expired, please change your password."};
    static constexpr ErrorId LoggedOut = {ErrorOf(MsgGroup::Server, 713, E_FAILED, EV_PROTECT, 0),
        "Your session was logged out, please %'login'% again."};
    static constexpr ErrorId SessionExpired = {ErrorOf(MsgGroup::Server, 714, E_FAILED, EV_PROTECT, 0),
        "Your session has expired, please %'login'% again."};
    static constexpr ErrorId BadPassword = {ErrorOf(MsgGroup::Server, 715, E_FAILED, 36, 0),
        "Varnholt password (%'Q9PASSWD'%) invalid or unset."};
    static constexpr ErrorId SecondFactorRequired = {ErrorOf(MsgGroup::Server, 716, E_FAILED, EV_PROTECT, 0),
        "Second factor authentication required! Run 'q9 login2'."};
    static constexpr ErrorId SecondFactorRejected = {ErrorOf(MsgGroup::Server, 911, E_FAILED, EV_UNKNOWN, 0),
        "Second factor authentication was rejected."};
    static constexpr ErrorId SecondFactorRetrying = {ErrorOf(MsgGroup::Server, 718, E_WARN, EV_PROTECT, 0),
        "Second factor authentication approval is pending. Retrying..."};
    static constexpr ErrorId SecondFactorPending = {ErrorOf(MsgGroup::Server, 912, E_FAILED, EV_UNKNOWN, 0),
        "Second factor authentication approval is pending."};
    static constexpr ErrorId SecondFactorUnavailable = {ErrorOf(MsgGroup::Server, 720, E_FAILED, EV_NOTYET, 0),
        "Second factor authentication is not available on this server yet."};
    static constexpr ErrorId BadRepoName = {ErrorOf(MsgGroup::Server, 721, E_FAILED, EV_USAGE, 1),
        "Repository name [%repoName% is invalid|is missing]. Please specify a name in the format "
        "//depot-name/path/to/repo."};

    // The service check.
    static constexpr ErrorId ReplicaUnsupported = {ErrorOf(MsgGroup::Server, 420, E_FAILED, EV_FAULT, 0),
        "Replica does not support this command."};
    static constexpr ErrorId NotRestrictedHere = {ErrorOf(MsgGroup::Server, 731, E_FAILED, EV_CONTEXT, 1),
        "Client '%client%' is not restricted to this server."};
    // clang-format on
};

struct MsgInfo {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 740, E_FAILED, EV_USAGE, 0), "Usage: %'info [-s]'%"};
    static constexpr ErrorId UserName = {ErrorOf(MsgGroup::Server, 741, E_INFO, EV_NONE, 1), "User name: %user%"};
    static constexpr ErrorId UserNameIllegal = {ErrorOf(MsgGroup::Server, 742, E_INFO, EV_NONE, 1),
        "User name: %user% (illegal)"};
    static constexpr ErrorId ClientName = {ErrorOf(MsgGroup::Server, 743, E_INFO, EV_NONE, 1), "Client name: %client%"};
    static constexpr ErrorId ClientNameIllegal = {ErrorOf(MsgGroup::Server, 744, E_INFO, EV_NONE, 1),
        "Client name: %client% (illegal)"};
    static constexpr ErrorId ClientHost = {ErrorOf(MsgGroup::Server, 745, E_INFO, EV_NONE, 1), "Client host: %host%"};
    static constexpr ErrorId ClientRoot = {ErrorOf(MsgGroup::Server, 746, E_INFO, EV_NONE, 1), "Client root: %root%"};
    static constexpr ErrorId ClientUnknown = {ErrorOf(MsgGroup::Server, 747, E_INFO, EV_NONE, 0), "Client unknown."};
    static constexpr ErrorId ClientStream = {ErrorOf(MsgGroup::Server, 748, E_INFO, EV_NONE, 1),
        "Client stream: %stream%"};
    static constexpr ErrorId CurrentDirectory = {ErrorOf(MsgGroup::Server, 749, E_INFO, EV_NONE, 1),
        "Current directory: %dirName%"};
    static constexpr ErrorId PeerAddress = {ErrorOf(MsgGroup::Server, 750, E_INFO, EV_NONE, 1),
        "Peer address: %peerAddr%"};
    static constexpr ErrorId ClientAddress = {ErrorOf(MsgGroup::Server, 751, E_INFO, EV_NONE, 1),
        "Client address: %clientAddr%"};
    static constexpr ErrorId ServerAddress = {ErrorOf(MsgGroup::Server, 752, E_INFO, EV_NONE, 1),
        "Server address: %serverAddr%"};
    static constexpr ErrorId ServerRoot = {ErrorOf(MsgGroup::Server, 753, E_INFO, EV_NONE, 1),
        "Server root: %serverRoot%"};
    static constexpr ErrorId ServerDate = {ErrorOf(MsgGroup::Server, 754, E_INFO, EV_NONE, 2),
        "Server date: %serverDate% %serverTimeZone%"};
    static constexpr ErrorId ServerUptime = {ErrorOf(MsgGroup::Server, 755, E_INFO, EV_NONE, 1),
        "Server uptime: %uptime%"};
    static constexpr ErrorId ServerVersion = {ErrorOf(MsgGroup::Server, 756, E_INFO, EV_NONE, 2),
        "Server version: %id% (%idDate%)"};
    static constexpr ErrorId ServerEncryption = {ErrorOf(MsgGroup::Server, 757, E_INFO, EV_NONE, 1),
        "Server encryption: %serverEncryption%"};
    static constexpr ErrorId ServerCertExpires = {ErrorOf(MsgGroup::Server, 758, E_INFO, EV_NONE, 1),
        "Server cert expires: %serverCertExpire%"};
    static constexpr ErrorId ServerId = {ErrorOf(MsgGroup::Server, 759, E_INFO, EV_NONE, 1), "ServerID: %ServerID%"};
    static constexpr ErrorId ServerServices = {ErrorOf(MsgGroup::Server, 760, E_INFO, EV_NONE, 1),
        "Server services: %ServerServices%"};
    static constexpr ErrorId ReplicaOf = {ErrorOf(MsgGroup::Server, 761, E_INFO, EV_NONE, 1), "Replica of: %Replica%"};
    static constexpr ErrorId AuthServer = {ErrorOf(MsgGroup::Server, 762, E_INFO, EV_NONE, 1),
        "Authorization server: %authServer%"};
    static constexpr ErrorId ChangeServer = {ErrorOf(MsgGroup::Server, 763, E_INFO, EV_NONE, 1),
        "Changelist server: %changeServer%"};
    static constexpr ErrorId CaseHandling = {ErrorOf(MsgGroup::Server, 764, E_INFO, EV_NONE, 1),
        "Case Handling: %caseHandling%"};
    static constexpr ErrorId MinClient = {ErrorOf(MsgGroup::Server, 765, E_INFO, EV_NONE, 1),
        "Minimum Client Level: %minClient%"};
    // clang-format on
};

struct MsgCounters {
    // clang-format off
    static constexpr ErrorId CounterUsage = {ErrorOf(MsgGroup::Server, 770, E_FAILED, EV_USAGE, 0),
        "Usage: %'counter [ -f ] [ -d | -i | -m ] [ -v ] [ --from=old --to=new ] counter_name [ value ] [ ... ]'%"};
    static constexpr ErrorId KeyUsage = {ErrorOf(MsgGroup::Server, 771, E_FAILED, EV_USAGE, 0),
        "Usage: %'key [ -d | -i | -m ] [ -v ] [ --from=old --to=new ] key_name [ value ] [ ... ]'%"};
    static constexpr ErrorId CountersUsage = {ErrorOf(MsgGroup::Server, 772, E_FAILED, EV_USAGE, 0),
        "Usage: %'counters [ -e nameFilter -m max ]'%"};
    static constexpr ErrorId KeysUsage = {ErrorOf(MsgGroup::Server, 773, E_FAILED, EV_USAGE, 0),
        "Usage: %'keys [ -e nameFilter -m max ]'%"};
    static constexpr ErrorId CounterIncUsage = {ErrorOf(MsgGroup::Server, 774, E_FAILED, EV_USAGE, 0),
        "Usage: %'counter [ -f ] [ -v ] -i counter_name'%"};
    static constexpr ErrorId KeyIncUsage = {ErrorOf(MsgGroup::Server, 775, E_FAILED, EV_USAGE, 0),
        "Usage: %'key -i [ -v ] key_name'%"};
    static constexpr ErrorId Value = {ErrorOf(MsgGroup::Server, 776, E_INFO, EV_NONE, 1), "%counterValue%"};
    static constexpr ErrorId CounterSet = {ErrorOf(MsgGroup::Server, 777, E_INFO, EV_NONE, 1),
        "Counter %counterName% set."};
    static constexpr ErrorId KeySet = {ErrorOf(MsgGroup::Server, 778, E_INFO, EV_NONE, 1), "Key %counterName% set."};
    static constexpr ErrorId CounterSetWas = {ErrorOf(MsgGroup::Server, 779, E_INFO, EV_NONE, 2),
        "Counter %counterName% set; previous value was %counterValue%."};
    static constexpr ErrorId KeySetWas = {ErrorOf(MsgGroup::Server, 780, E_INFO, EV_NONE, 2),
        "Key %counterName% set; previous value was %counterValue%."};
    static constexpr ErrorId CounterDeleted = {ErrorOf(MsgGroup::Server, 781, E_INFO, EV_NONE, 1),
        "Counter %counterName% deleted."};
    static constexpr ErrorId KeyDeleted = {ErrorOf(MsgGroup::Server, 782, E_INFO, EV_NONE, 1),
        "Key %counterName% deleted."};
    static constexpr ErrorId CounterNotNumeric = {ErrorOf(MsgGroup::Server, 783, E_FAILED, EV_USAGE, 1),
        "Can't increment counter '%counterName%' - value is not numeric."};
    static constexpr ErrorId KeyNotNumeric = {ErrorOf(MsgGroup::Server, 784, E_FAILED, EV_USAGE, 1),
        "Can't increment key '%keyName%' - value is not numeric."};
    // clang-format on
};
