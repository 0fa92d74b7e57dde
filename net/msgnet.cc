#include "net/msgnet.h"

const ErrorId *const MsgNet::All[] = {
    &PartnerExited, &ConnectFailed, &ListenFailed, &AcceptFailed, &SendFailed,
    &RecvFailed, &PortEmpty, &PortBadNumber, &PortBadBrackets, &PortNeedsBrackets,
    &HostUnknown, &NoAddress, &Unopened, &RpcOrder, &RpcBadHeader,
    &RpcBadLength, &KeepAliveBroken, &Timeout, &CompressFailed, &DecompressFailed,
    &SslPlainClient, &SslAddPrefix, &SslHandshake, &SslNotSslServer, &SslInit,
    &SslSend, &SslRecv, &SslDirUnset, &SslDirMissing, &SslDirNotDir,
    &SslDirOwner, &SslDirPerms, &SslFilePerms, &SslNoKey, &SslNoCert,
    &SslKeyMismatch, &SslCertDates, &SslGenExists, &SslGenerated, &SslGenFailed,
    &SslConfigBad, &SslFingerprint, &TrustFileBad, &SslToolMode, &TrustUnknown,
    &TrustChanged, &CommandFailed, &SslVersion,
};
const int MsgNet::AllCount = (int)(sizeof(All) / sizeof(All[0]));
