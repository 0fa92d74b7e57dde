/*
 * Opens listening endpoints, builds endpoints that reach them, and runs shell commands for the
 * network tests. ListenOn must come before EndPointTo, which reads the listener's port and formats
 * it into the address to connect to.
 */
#include "net_helper.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

std::unique_ptr<NetEndPoint> ListenOn(const char *addr) {
    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(StrRef(addr), &e));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    if (!ep) return nullptr;
    ep->Listen(&e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    return ep;
}

std::unique_ptr<NetEndPoint> EndPointTo(const char *fmt, const NetEndPoint &listener, Error *e) {
    char addr[128];
    snprintf(addr, sizeof(addr), fmt, listener.GetListenPort());
    return std::unique_ptr<NetEndPoint>(NetEndPoint::Create(StrRef(addr), e));
}

bool HaveIPv6Loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // The zeroing leaves the port at 0, so the bind tests the address alone and cannot fail on a
    // busy port.
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, (sockaddr *)&a, sizeof(a)) == 0;
    close(fd);
    return ok;
}

std::string RunOutput(const std::string &cmd, int *status) {
    std::string out;
    int st = RunShell(cmd, &out);
    if (status) *status = st;
    return out;
}
