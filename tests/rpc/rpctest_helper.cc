/*
 * Connects a socket to a temporary loopback listener and accepts the other end, giving tests both
 * sides of one connection.
 */
#include "rpctest_helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/wirepeer.h"

bool LoopbackPair(int *a, int *b) {
    int port = 0;
    int l = wire::ListenLoopback(&port);
    if (l < 0) return false;
    *a = wire::ConnectLoopback(port);
    *b = *a >= 0 ? wire::AcceptOne(l, 5000) : -1;
    close(l);
    return *a >= 0 && *b >= 0;
}
