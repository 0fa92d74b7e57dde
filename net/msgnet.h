// Messages of the network transports, in the network and RPC group
// (group 3). The numbers 15-17 are unused, so 1-51 hold 48 messages; 52
// and 53 are the intermediaries'; 54 and 55 came later and stay out of
// the 1-51 table. The RPC layer's own messages are numbered from 60 up.
#pragma once

#include "support/error.h"

// Gives each network failure or notice a constant id to pass to Error::Set, as the fault transport
// does with MsgNet::SendFailed. ErrorOf combines the group, the number within it, a severity, a
// broad class and the count of %name% parameters in the text. That count must change with the
// text: ConnectFailed has one parameter and passes 1, TrustChanged has four and passes 4. EV_USAGE
// marks bad input, EV_ADMIN trouble with credentials or their files, and EV_COMM trouble with the
// connection or the partner.
struct MsgNet {
    static constexpr int Group = MsgGroup::Net;

    // clang-format off
    static constexpr ErrorId PartnerExited = {ErrorOf(MsgGroup::Net, 1, E_FAILED, EV_COMM, 0),
                                              "Partner exited unexpectedly."};
    static constexpr ErrorId ConnectFailed = {ErrorOf(MsgGroup::Net, 2, E_FAILED, EV_COMM, 1),
                                              "Connect to %address% failed."};
    static constexpr ErrorId ListenFailed = {ErrorOf(MsgGroup::Net, 3, E_FAILED, EV_COMM, 1),
                                             "Listen %address% failed."};
    static constexpr ErrorId AcceptFailed = {ErrorOf(MsgGroup::Net, 4, E_FAILED, EV_COMM, 1),
                                             "Accept on %address% failed."};
    static constexpr ErrorId SendFailed = {ErrorOf(MsgGroup::Net, 5, E_FAILED, EV_COMM, 0), "Send to partner failed."};
    static constexpr ErrorId RecvFailed = {ErrorOf(MsgGroup::Net, 6, E_FAILED, EV_COMM, 0),
                                           "Receive from partner failed."};
    // The port messages, numbers 7-10, are EV_USAGE because the string itself is malformed,
    // whatever the state of the network.
    static constexpr ErrorId PortEmpty = {ErrorOf(MsgGroup::Net, 7, E_FAILED, EV_USAGE, 0), "Port string is empty."};
    static constexpr ErrorId PortBadNumber = {
        ErrorOf(MsgGroup::Net, 8, E_FAILED, EV_USAGE, 2),
        "Invalid port '%port%' in '%address%': a port is a number from 1 to 65535."};
    static constexpr ErrorId PortBadBrackets = {ErrorOf(MsgGroup::Net, 9, E_FAILED, EV_USAGE, 1),
                                                "Unbalanced or misplaced brackets in '%address%'."};
    // Without brackets the port can't be told from the address: ::1:1666 is itself a valid IPv6
    // address.
    static constexpr ErrorId PortNeedsBrackets = {
        ErrorOf(MsgGroup::Net, 10, E_FAILED, EV_USAGE, 1),
        "An IPv6 address in '%address%' must be in brackets, as in [::1]:1666."};
    static constexpr ErrorId HostUnknown = {ErrorOf(MsgGroup::Net, 11, E_FAILED, EV_COMM, 2),
                                            "Host '%host%' is unknown: %errmsg%"};
    static constexpr ErrorId NoAddress = {ErrorOf(MsgGroup::Net, 12, E_FAILED, EV_COMM, 1),
                                          "No usable address for '%address%'."};
    static constexpr ErrorId StdioOnce = {ErrorOf(MsgGroup::Net, 13, E_FAILED, EV_COMM, 1),
                                          "Endpoint %address% serves a single connection."};
    static constexpr ErrorId NotListening = {ErrorOf(MsgGroup::Net, 14, E_FAILED, EV_COMM, 1),
                                             "Endpoint %address% is not listening."};
    static constexpr ErrorId KeepAliveBroken = {ErrorOf(MsgGroup::Net, 18, E_FAILED, EV_COMM, 0),
                                                "Connection broken off: the requester is gone."};
    static constexpr ErrorId Timeout = {ErrorOf(MsgGroup::Net, 19, E_FAILED, EV_COMM, 1),
                                        "Network operation with %address% timed out."};
    // %code% carries zlib's numeric result; the send and receive streams have separate messages so
    // the failing direction is known.
    static constexpr ErrorId CompressFailed = {ErrorOf(MsgGroup::Net, 20, E_FAILED, EV_COMM, 1),
                                               "Compressing the send stream failed (zlib error %code%)."};
    static constexpr ErrorId DecompressFailed = {ErrorOf(MsgGroup::Net, 21, E_FAILED, EV_COMM, 1),
                                                 "Decompressing the received stream failed (zlib error %code%)."};
    // This and the next message describe one mismatch, a plain client at an SSL server: this one
    // reports it, the next tells the client what to change.
    static constexpr ErrorId SslPlainClient = {ErrorOf(MsgGroup::Net, 22, E_FAILED, EV_COMM, 0),
                                               "Failed client connect, server using SSL."};
    static constexpr ErrorId SslAddPrefix = {ErrorOf(MsgGroup::Net, 23, E_FAILED, EV_COMM, 0),
                                             "Client must add SSL protocol prefix to Q9PORT."};
    static constexpr ErrorId SslHandshake = {ErrorOf(MsgGroup::Net, 24, E_FAILED, EV_COMM, 2),
                                             "SSL handshake with %address% failed: %errmsg%"};
    // The opposite mismatch to SslPlainClient: the client speaks SSL and gets no SSL answer. The
    // question mark keeps the advice tentative, since other causes can look the same.
    static constexpr ErrorId SslNotSslServer = {
        ErrorOf(MsgGroup::Net, 25, E_FAILED, EV_COMM, 1),
        "SSL connect to %address% failed: the server did not answer in SSL (remove the ssl prefix from Q9PORT?)."};
    static constexpr ErrorId SslInit = {ErrorOf(MsgGroup::Net, 26, E_FAILED, EV_COMM, 1),
                                        "SSL initialisation failed: %errmsg%"};
    static constexpr ErrorId SslSend = {ErrorOf(MsgGroup::Net, 27, E_FAILED, EV_COMM, 1), "SSL send failed: %errmsg%"};
    static constexpr ErrorId SslRecv = {ErrorOf(MsgGroup::Net, 28, E_FAILED, EV_COMM, 1),
                                        "SSL receive failed: %errmsg%"};
    // The directory messages, 29-33, go from general to specific: unset, missing, not a directory,
    // wrong owner, open permissions. Each presumes the ones before it don't apply, so checks made
    // in that order give the most useful one.
    static constexpr ErrorId SslDirUnset = {
        ErrorOf(MsgGroup::Net, 29, E_FAILED, EV_ADMIN, 0),
        "Q9SSLDIR is not set; it must name the directory holding the SSL private key and certificate."};
    static constexpr ErrorId SslDirMissing = {ErrorOf(MsgGroup::Net, 30, E_FAILED, EV_ADMIN, 1),
                                              "SSL credentials directory %dir% does not exist."};
    static constexpr ErrorId SslDirNotDir = {ErrorOf(MsgGroup::Net, 31, E_FAILED, EV_ADMIN, 1),
                                             "SSL credentials directory %dir% is not a directory."};
    static constexpr ErrorId SslDirOwner = {
        ErrorOf(MsgGroup::Net, 32, E_FAILED, EV_ADMIN, 1),
        "SSL credentials directory %dir% must be owned by the user running the server."};
    // Mode 700 gives the owner full access and others none; 750, for example, would still let the
    // group list and enter the directory.
    static constexpr ErrorId SslDirPerms = {
        ErrorOf(MsgGroup::Net, 33, E_FAILED, EV_ADMIN, 2),
        "SSL credentials directory %dir% must be closed to group and others (its mode is %mode%; use 700)."};
    // EV_COMM, unlike the neighbouring key messages, since the key absent here is the partner's
    // and not a local file.
    static constexpr ErrorId SslNoPeerKey = {ErrorOf(MsgGroup::Net, 34, E_FAILED, EV_COMM, 1),
                                             "The server at %address% presented no key to verify."};
    static constexpr ErrorId SslNoKey = {ErrorOf(MsgGroup::Net, 35, E_FAILED, EV_ADMIN, 1),
                                         "SSL private key %file% is missing or unreadable."};
    static constexpr ErrorId SslNoCert = {ErrorOf(MsgGroup::Net, 36, E_FAILED, EV_ADMIN, 1),
                                          "SSL certificate %file% is missing or unreadable."};
    static constexpr ErrorId SslKeyMismatch = {ErrorOf(MsgGroup::Net, 37, E_FAILED, EV_ADMIN, 1),
                                               "SSL certificate %file% does not match the private key."};
    // A certificate's validity period has two ends; SslCertNotYet reports the other. A wrong local
    // clock can lead to either.
    static constexpr ErrorId SslCertExpired = {ErrorOf(MsgGroup::Net, 38, E_FAILED, EV_ADMIN, 1),
                                               "SSL certificate %file% has expired."};
    // The text names the two files to delete, so it must follow any change to the names under
    // which credentials are stored.
    static constexpr ErrorId SslGenExists = {
        ErrorOf(MsgGroup::Net, 39, E_FAILED, EV_ADMIN, 1),
        "SSL credentials already exist in %dir%; remove privatekey.txt and certificate.txt to generate new ones."};
    // A result and not a failure, hence E_INFO and EV_NONE; SslFingerprint is the only other
    // message here of that kind.
    static constexpr ErrorId SslGenerated = {ErrorOf(MsgGroup::Net, 40, E_INFO, EV_NONE, 1),
                                             "SSL private key and certificate generated in %dir%."};
    static constexpr ErrorId SslGenFailed = {ErrorOf(MsgGroup::Net, 41, E_FAILED, EV_ADMIN, 1),
                                             "Generating the SSL credentials failed: %errmsg%"};
    static constexpr ErrorId SslConfigBad = {ErrorOf(MsgGroup::Net, 42, E_FAILED, EV_ADMIN, 3),
                                             "Bad line %line% in %file%: %text%"};
    static constexpr ErrorId SslFingerprint = {ErrorOf(MsgGroup::Net, 43, E_INFO, EV_NONE, 1),
                                               "Fingerprint: %fingerprint%"};
    static constexpr ErrorId SslCertNotYet = {ErrorOf(MsgGroup::Net, 44, E_FAILED, EV_ADMIN, 1),
                                              "SSL certificate %file% is not valid yet."};
    static constexpr ErrorId TrustFileBad = {ErrorOf(MsgGroup::Net, 45, E_FAILED, EV_ADMIN, 2),
                                             "Trust file %file% line %line% is malformed."};
    // Separate from SslHandshake, which needs a reason in %errmsg%; a timeout has only the address
    // to give.
    static constexpr ErrorId SslHandshakeTimeout = {ErrorOf(MsgGroup::Net, 46, E_FAILED, EV_COMM, 1),
                                                    "SSL handshake with %address% timed out."};
    static constexpr ErrorId SslToolMode = {ErrorOf(MsgGroup::Net, 47, E_FAILED, EV_USAGE, 1),
                                            "Unknown SSL credentials tool mode %mode%."};
    // The newlines split the text into three lines. Adjacent literals are joined as they stand, so
    // the space after "only" must stay or the words run together.
    static constexpr ErrorId TrustUnknown = {
        ErrorOf(MsgGroup::Net, 48, E_FAILED, EV_COMM, 3),
        "The server at %address% is not in the trust file %file%.\nIts key fingerprint is %fingerprint%.\nAdd it only "
        "after checking that fingerprint with the server's administrator."};
    // Shows both fingerprints: %fingerprint% is the one now presented, %trusted% the one on file.
    // Swapping them would lead the administrator to confirm the wrong key.
    static constexpr ErrorId TrustChanged = {
        ErrorOf(MsgGroup::Net, 49, E_FAILED, EV_COMM, 4),
        "The key of the server at %address% has changed!\nIts fingerprint is now %fingerprint%; the trust file %file% "
        "holds %trusted%.\nSomeone may be impersonating the server; do not connect before the administrator confirms "
        "the new key."};
    static constexpr ErrorId CommandFailed = {ErrorOf(MsgGroup::Net, 50, E_FAILED, EV_COMM, 1),
                                              "Starting the connection command '%command%' failed."};
    static constexpr ErrorId SslVersion = {ErrorOf(MsgGroup::Net, 51, E_FAILED, EV_COMM, 1),
                                           "SSL library must be at least version %sslversion%."};
    // Ends in a colon because it reads as a lead-in to the remote failure, which has to follow as
    // text of its own.
    static constexpr ErrorId ProxyRemote = {ErrorOf(MsgGroup::Net, 52, E_FAILED, EV_COMM, 0),
                                            "Proxy unable to communicate with remote server:"};
    // %server% is the intermediary that is refusing, not the target whose verification failed.
    static constexpr ErrorId TrustForward = {
        ErrorOf(MsgGroup::Net, 53, E_FAILED, EV_COMM, 1),
        "%server% cannot forward your request; target failed SSL/trust verification."};
    static constexpr ErrorId SslKeyOwner = {
        ErrorOf(MsgGroup::Net, 54, E_FAILED, EV_ADMIN, 1),
        "SSL private key %file% must be owned by the user running the server."};
    // A file needs no execute bit, so 600 is asked for here where the directory takes 700; 640
    // would still let the group read the key.
    static constexpr ErrorId SslKeyPerms = {
        ErrorOf(MsgGroup::Net, 55, E_FAILED, EV_ADMIN, 2),
        "SSL private key %file% must be closed to group and others (its mode is %mode%; use 600)."};
    // clang-format on

    // Every message numbered 1-51, in order (for tables that map the
    // whole group).
    static const ErrorId *const All[];
    // Includers need this count because All has no bound here and sizeof can't be applied to it;
    // the bound is known only where the table is defined.
    static const int AllCount;
};
