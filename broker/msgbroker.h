// Messages of the broker (group 13). The numbers from 192 to 255 are the
// ones peers and site scripts know; the broker's own additions start at 256.
#pragma once

#include "support/error.h"

struct MsgBroker {
    // clang-format off
    // Configuration validation.
    static constexpr ErrorId SyntaxErrors = {ErrorOf(MsgGroup::Broker, 201, E_FAILED, EV_USAGE, 2),
        "%configFile% contains %errorCount% syntax error(s). Please correct them and try again."};
    static constexpr ErrorId NoSuchAltServer = {ErrorOf(MsgGroup::Broker, 204, E_FAILED, EV_USAGE, 1),
        "Request for redirection to alternate server '%altServer%' when no such server has been configured"};
    static constexpr ErrorId ConfigErrors = {ErrorOf(MsgGroup::Broker, 207, E_FAILED, EV_USAGE, 0),
        "Broker configuration contains errors. Please correct them and try again.\n"};
    static constexpr ErrorId MissingDirectory = {ErrorOf(MsgGroup::Broker, 208, E_FAILED, EV_USAGE, 0),
        "Configuration is missing the required parameter 'directory'.\n"
        "\tThis parameter specifies the home directory for the Varnholt Broker.\n"
        "\tAll other paths are relative to this location.\n"};
    static constexpr ErrorId MissingTarget = {ErrorOf(MsgGroup::Broker, 209, E_FAILED, EV_USAGE, 0),
        "Configuration is missing the required parameter 'target'.\n"
        "\tThis parameter defines the Varnholt Server to which requests will\n"
        "\tbe directed by default.\n"};
    static constexpr ErrorId MissingListen = {ErrorOf(MsgGroup::Broker, 210, E_FAILED, EV_USAGE, 0),
        "Configuration is missing the required parameter 'listen'.\n"
        "\tThis parameter defines the address and port on which the Varnholt\n"
        "\tBroker will listen for incoming requests.\n"};
    static constexpr ErrorId MissingAdminName = {ErrorOf(MsgGroup::Broker, 211, E_FAILED, EV_USAGE, 0),
        "Configuration is missing the required parameter 'admin-name'.\n"
        "\tThis parameter defines the name of your Varnholt Administrator.\n"};
    static constexpr ErrorId MissingAdminPhone = {ErrorOf(MsgGroup::Broker, 212, E_FAILED, EV_USAGE, 0),
        "Configuration is missing the required parameter 'admin-phone'.\n"
        "\tThis parameter defines the telephone number of your Varnholt\n"
        "\tAdministrator.\n"};
    static constexpr ErrorId MissingAdminEmail = {ErrorOf(MsgGroup::Broker, 213, E_FAILED, EV_USAGE, 0),
        "Configuration is missing the required parameter 'admin-email'.\n"
        "\tThis parameter defines the email address of your Varnholt\n"
        "\tAdministrator.\n"};
    static constexpr ErrorId AltServerNoTarget = {ErrorOf(MsgGroup::Broker, 215, E_FAILED, EV_USAGE, 1),
        "The altserver '%altServerName%' is missing the 'target' parameter."};
    static constexpr ErrorId MissingHandlerParm = {ErrorOf(MsgGroup::Broker, 216, E_FAILED, EV_USAGE, 2),
        "Required parameter '%parmName%' missing from 'command: %pattern%' block"};
    static constexpr ErrorId SameAsListen = {ErrorOf(MsgGroup::Broker, 223, E_FAILED, EV_USAGE, 0),
        "A target or altserver is the same as the listen port.\n"};
    static constexpr ErrorId AltServerRandom = {ErrorOf(MsgGroup::Broker, 224, E_FAILED, EV_USAGE, 0),
        "An altserver can not be named 'random'.\n"};
    static constexpr ErrorId OutOfRange = {ErrorOf(MsgGroup::Broker, 228, E_FAILED, EV_USAGE, 3),
        "The value %key% must be in the range %low% - %high%."};

    // Filter programs and their replies.
    static constexpr ErrorId FilterExecFailed = {ErrorOf(MsgGroup::Broker, 205, E_FAILED, EV_USAGE, 1),
        "Broker error executing '%trapProg%'"};
    static constexpr ErrorId FilterBadResponse = {ErrorOf(MsgGroup::Broker, 206, E_FAILED, EV_USAGE, 2),
        "Invalid response from broker trigger '%trapProg%':\n\n\t%response%\n\nis not a valid response."};
    static constexpr ErrorId FilterParseError = {ErrorOf(MsgGroup::Broker, 219, E_FAILED, EV_USAGE, 0),
        "Error parsing response from filter program."};
    static constexpr ErrorId InvalidAction = {ErrorOf(MsgGroup::Broker, 220, E_FAILED, EV_USAGE, 1),
        "Invalid action '%action%'."};
    static constexpr ErrorId AuthFailed = {ErrorOf(MsgGroup::Broker, 237, E_FAILED, EV_USAGE, 0),
        "Authentication at broker failed!"};

    // The reader's fatal ends: at start-up the program ends with the
    // status BrokerConfig::FatalStatus gives, on a reload it keeps its
    // live configuration.
    static constexpr ErrorId ConfigFatal = {ErrorOf(MsgGroup::Broker, 256, E_FATAL, EV_USAGE, 3),
        "%message% on line %line% of configuration file '%configFile%'."};
    static constexpr ErrorId TokenTooLarge = {ErrorOf(MsgGroup::Broker, 257, E_FATAL, EV_USAGE, 0),
        "token too large, exceeds YYLMAX"};
    static constexpr ErrorId ConfigReadFailed = {ErrorOf(MsgGroup::Broker, 258, E_FATAL, EV_USAGE, 0),
        "input in flex scanner failed"};
    static constexpr ErrorId RouterWithoutZk = {ErrorOf(MsgGroup::Broker, 259, E_FATAL, EV_USAGE, 0),
        "The broker is configured as a DCS router without compiled-in support for q9zk."};

    // The program and its connections.
    static constexpr ErrorId Starting = {ErrorOf(MsgGroup::Broker, 260, E_INFO, EV_NONE, 0),
        "Varnholt Broker starting..."};
    static constexpr ErrorId LoadedConfig = {ErrorOf(MsgGroup::Broker, 261, E_INFO, EV_NONE, 1),
        "Loaded configuration from: %configFile%"};
    // After a reload's failure (its "Aborting..." ends no process).
    static constexpr ErrorId ReloadKeptRules = {ErrorOf(MsgGroup::Broker, 613, E_WARN, EV_USAGE, 1),
        "Configuration from %configFile% not loaded: the broker goes on with the rules it loaded before."};
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Broker, 262, E_WARN, EV_USAGE, 0),
        "\n"
        "Usage: q9broker [options]\n"
        "\n"
        "where options are:\n"
        "\n"
        "    -C              print out a sample configuration file.\n"
        "    -c <file>       path to configuration file.\n"
        "    -d              run as a daemon (fork first, then run)\n"
        "    -f              run as single-threaded server\n"
        "    -h              print this message\n"
        "    -q              suppress startup messages\n"
        "    -V              print version and exit\n"
        "    -v level        debug modes\n"
        "\n"
        "    Broker certificate handling options:\n"
        "    -Gc             generate private key and certificate and quit\n"
        "    -Gf             display the fingerprint of the public key and quit\n"
        "\n"
        "The [options] may also be specified as a string in the Q9BROKEROPTIONS\n"
        "environmental variable.  See the release notes and System Administrator's\n"
        "Guide for more information."};
    static constexpr ErrorId UnknownGOption = {ErrorOf(MsgGroup::Broker, 263, E_FAILED, EV_USAGE, 0),
        "Unknown option. Try 'q9broker -h' for info."};
    static constexpr ErrorId TrustFailed = {ErrorOf(MsgGroup::Broker, 264, E_FAILED, EV_COMM, 1),
        "%server% cannot forward your request; target failed SSL/trust verification."};
    static constexpr ErrorId ConnectFailed = {ErrorOf(MsgGroup::Broker, 265, E_FAILED, EV_COMM, 1),
        "Broker connection error: failed to connect to %serverAddress%."};
    static constexpr ErrorId ServerTooOld = {ErrorOf(MsgGroup::Broker, 266, E_FAILED, EV_UPGRADE, 2),
        "The Varnholt server at %serverAddress% is too old to use with\n"
        "this version of the Varnholt Broker. A %serverVersion% or later\n"
        "server is required. Please contact your administrator."};
    static constexpr ErrorId AdminContact = {ErrorOf(MsgGroup::Broker, 267, E_INFO, EV_NONE, 3),
        "\nAdministrator Contact Details:\n\tName:      %adminName%\n\tTelephone: %adminPhone%\n"
        "\tE-Mail:    %adminEMail%\n"};
    static constexpr ErrorId ClientTooOld = {ErrorOf(MsgGroup::Broker, 268, E_FAILED, EV_UPGRADE, 1),
        "Client too old. You must use a %minClientVersion% or later client."};
    static constexpr ErrorId Reason = {ErrorOf(MsgGroup::Broker, 269, E_FAILED, EV_NONE, 1), "%reason%"};
    static constexpr ErrorId Message = {ErrorOf(MsgGroup::Broker, 270, E_INFO, EV_NONE, 1), "%message%"};
    static constexpr ErrorId LogEntry = {ErrorOf(MsgGroup::Broker, 271, E_INFO, EV_NONE, 1), "%logEntry%"};
    static constexpr ErrorId BrokerUsage = {ErrorOf(MsgGroup::Broker, 272, E_FAILED, EV_USAGE, 0),
        "Usage: broker"};
    static constexpr ErrorId InfoDir = {ErrorOf(MsgGroup::Broker, 273, E_INFO, EV_NONE, 1),
        "Current directory: %dir%"};
    static constexpr ErrorId InfoClient = {ErrorOf(MsgGroup::Broker, 274, E_INFO, EV_NONE, 1),
        "Client address: %addr%"};
    static constexpr ErrorId InfoAddress = {ErrorOf(MsgGroup::Broker, 275, E_INFO, EV_NONE, 1),
        "Broker address: %from%"};
    static constexpr ErrorId InfoEncryption = {ErrorOf(MsgGroup::Broker, 276, E_INFO, EV_NONE, 1),
        "Broker encryption: %enc%"};
    static constexpr ErrorId InfoCertExpires = {ErrorOf(MsgGroup::Broker, 277, E_INFO, EV_NONE, 1),
        "Broker cert expires: %brokerCertExpires%"};
    static constexpr ErrorId InfoVersion = {ErrorOf(MsgGroup::Broker, 278, E_INFO, EV_NONE, 1),
        "Broker version: %ident%"};

    // The route table.
    static constexpr ErrorId Route = {ErrorOf(MsgGroup::Broker, 611, E_INFO, EV_NONE, 4),
        "Route: %type% %name% %serverID% %when%"};
    static constexpr ErrorId NoRoutes = {ErrorOf(MsgGroup::Broker, 612, E_INFO, EV_NONE, 0),
        "Route: No Route Information"};
    static constexpr ErrorId NoWorkspaceServers = {ErrorOf(MsgGroup::Broker, 279, E_FAILED, EV_ADMIN, 0),
        "There are no workspace servers in the cluster to service this command."};
    static constexpr ErrorId ClientMoved = {ErrorOf(MsgGroup::Broker, 280, E_FAILED, EV_COMM, 0),
        "Client has moved between servers.  You may need to run 'q9 status' and/or 'q9 reconcile' commands."};
    static constexpr ErrorId RouterMissingServer = {ErrorOf(MsgGroup::Broker, 281, E_FAILED, EV_ADMIN, 1),
        "The router is missing configuration for server %SERVERID%."};
    static constexpr ErrorId NoPermission = {ErrorOf(MsgGroup::Broker, 282, E_FAILED, EV_PROTECT, 0),
        "You don't have permission for this operation."};

    // What a relay does not carry, and connections cut off at their limits.
    static constexpr ErrorId RelayRefused = {ErrorOf(MsgGroup::Broker, 283, E_FAILED, EV_PROTECT, 2),
        "'%function%' was not sent to the server: while '%command%' runs, only its own answers are passed."};
    static constexpr ErrorId ConnectionBroken = {ErrorOf(MsgGroup::Broker, 284, E_FAILED, EV_COMM, 1),
        "Connection from %peer% broken."};
    // clang-format on
};
