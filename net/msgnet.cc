/*
 * Lists the addresses of the messages numbered 1-51 in numeric order and derives the list's
 * length.
 */
#include "net/msgnet.h"

// Position is not number: the gap at 15-17 shifts later entries, so number 14 is at index 13 but
// 18 is at index 14.
const ErrorId *const MsgNet::All[] = {
    &PartnerExited, &ConnectFailed, &ListenFailed, &AcceptFailed, &SendFailed,
    &RecvFailed, &PortEmpty, &PortBadNumber, &PortBadBrackets, &PortNeedsBrackets,
    &HostUnknown, &NoAddress, &StdioOnce, &NotListening,
    &KeepAliveBroken, &Timeout, &CompressFailed, &DecompressFailed,
    &SslPlainClient, &SslAddPrefix, &SslHandshake, &SslNotSslServer, &SslInit,
    &SslSend, &SslRecv, &SslDirUnset, &SslDirMissing, &SslDirNotDir,
    &SslDirOwner, &SslDirPerms, &SslNoPeerKey, &SslNoKey, &SslNoCert,
    &SslKeyMismatch, &SslCertExpired, &SslGenExists, &SslGenerated, &SslGenFailed,
    &SslConfigBad, &SslFingerprint, &SslCertNotYet, &TrustFileBad, &SslHandshakeTimeout, &SslToolMode, &TrustUnknown,
    &TrustChanged, &CommandFailed, &SslVersion,
};
const int MsgNet::AllCount = (int)(sizeof(All) / sizeof(All[0]));
