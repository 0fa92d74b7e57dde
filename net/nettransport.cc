#include "net/nettransport.h"

#include "net/msgnet.h"

bool NetTransport::SendOrReceive(NetIoPtrs &io, Error *se, Error *re) {
    // Without a way to wait on both directions, send first: the callers
    // that need true duplex use a transport that overrides this.
    if (io.SendPending()) {
        int n = Send(io.sendPtr, (int)(io.sendEnd - io.sendPtr), se);
        if (n < 0) return false;
        io.sendPtr += n;
        return true;
    }
    if (io.RecvRoom()) {
        int n = Receive(io.recvPtr, (int)(io.recvEnd - io.recvPtr), re);
        if (n < 0) return false;
        if (n == 0) {
            io.recvEof = true;
            return false;
        }
        io.recvPtr += n;
        return true;
    }
    return false;
}

bool NetTransport::SendAll(const char *buf, int len, Error *e) {
    while (len > 0) {
        int n = Send(buf, len, e);
        if (n <= 0) {
            if (!e->Test()) e->Set(MsgNet::SendFailed);
            return false;
        }
        buf += n;
        len -= n;
    }
    return true;
}

bool NetTransport::ReceiveAll(char *buf, int len, Error *e) {
    while (len > 0) {
        int n = Receive(buf, len, e);
        if (n < 0) return false;
        if (n == 0) {
            e->Set(MsgNet::PartnerExited);
            return false;
        }
        buf += n;
        len -= n;
    }
    return true;
}
