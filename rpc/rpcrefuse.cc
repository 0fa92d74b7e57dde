/*
 * Ends a refused connection in a fixed order: flush, shut the write side, drain the input,
 * disconnect; the drain runs only when the transport is a NetBuffer over a NetTcpTransport with an
 * open descriptor.
 */
#include "rpc/rpcrefuse.h"

#include <poll.h>
#include <sys/socket.h>

#include "net/netbuffer.h"
#include "net/netfdtransport.h"
#include "rpc/rpc.h"
#include "support/timer.h"

void RpcCloseRefused(Rpc *rpc, int waitMs, int64_t maxBytes) {
    rpc->FlushTransport();
    NetBuffer *b = dynamic_cast<NetBuffer *>(rpc->GetTransport());
    NetTcpTransport *tcp = b ? dynamic_cast<NetTcpTransport *>(b->GetTransport()) : nullptr;
    if (tcp && tcp->GetFd() >= 0) {
        int fd = tcp->GetFd();
        shutdown(fd, SHUT_WR);
        int64_t deadline = Timer::NowMicros() / 1000 + waitMs;
        int64_t total = 0;
        char buf[4096];
        for (;;) {
            int64_t left = deadline - Timer::NowMicros() / 1000;
            struct pollfd p = {fd, POLLIN, 0};
            // Past the deadline the timeout is 0, so input already waiting is still read until
            // maxBytes is passed.
            if (poll(&p, 1, left > 0 ? (int)left : 0) <= 0) break;
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0 || (total += n) > maxBytes) break;
        }
    }
    rpc->Disconnect();
}
