#include "net_helper.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

std::unique_ptr<NetEndPoint> ListenOn(const char *addr)
{
    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(addr, &e));
    EXPECT_FALSE(e.Test()) << ErrText(e);
    if (!ep)
        return nullptr;
    ep->Listen(&e);
    EXPECT_FALSE(e.Test()) << ErrText(e);
    return ep;
}

std::string ErrText(const Error &e)
{
    StrBuf b;
    e.Fmt(b, Error::EF_PLAIN);
    return b.Text();
}

bool HaveIPv6Loopback()
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, (sockaddr *)&a, sizeof(a)) == 0;
    close(fd);
    return ok;
}

TempDir::TempDir()
{
    char tmpl[] = "/tmp/q9net.XXXXXX";
    const char *d = mkdtemp(tmpl);
    path = d ? d : "";
}

TempDir::~TempDir()
{
    if (!path.empty()) {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str())) {
        }
    }
}

std::string RunOutput(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status)
        *status = st;
    return out;
}
