/*
 * Creates the endpoint that suits a parsed address and implements the TCP one, which hands out
 * transports for accepted and outgoing connections. Listen leaves its single socket in listenFd,
 * which Accept and the address queries then read; Accept fails without it. Connect works
 * independently of that socket and keeps the addresses it resolved in known, so that a later call
 * can try them before asking the resolver again. Both directions set their options through
 * SetSocketOptions and pass the descriptor to Wrap. Failures are reported through the Error
 * argument, usually the system or resolver cause first and the endpoint's own message on top.
 */
#include "net/netendpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>

#include "net/msgnet.h"
#include "net/netaddress.h"
#include "net/netfdtransport.h"
#include "net/netssl.h"
#include "net/netstdio.h"

std::unique_ptr<NetEndPoint> NetEndPoint::Create(const StrPtr &addr, Error *e) {
    NetPortParser p(addr, e);
    // A failed parse returns null with the parser's error left in e. Past this test every kind
    // gets an endpoint, TCP being the fallback.
    if (e->Test()) return nullptr;
    switch (p.Kind()) {
    case NK_SSL: return std::make_unique<NetSslEndPoint>(p);
    case NK_RSH:
    case NK_JSH: return std::make_unique<NetStdioEndPoint>(p);
    default: return std::make_unique<NetTcpEndPoint>(p);
    }
}

void NetEndPoint::GetListenAddress(int, StrBuf &out) { out.Set("unknown"); }

void NetAddrInfo::Entry::Format(int flags, StrBuf &out) const {
    NetFormatAddress((const sockaddr *)addr, addrLen, flags, out);
}

// TCP

NetTcpEndPoint::NetTcpEndPoint(const NetPortParser &p) { parser = p; }

// The qualified call is bound to this class's Unlisten, the version a destructor would reach
// anyway.
NetTcpEndPoint::~NetTcpEndPoint() { NetTcpEndPoint::Unlisten(); }

// Replaces the holder's entries with the stream addresses of the endpoint's host. A nonzero family
// overrides the one the prefix implies; with 0, NF_4 and NF_6 restrict the lookup and other
// prefixes accept both families. Returns false with e set when the lookup fails or leaves no
// usable entry.
bool NetTcpEndPoint::GetAddrInfo(const NetTcpEndPoint *ep, int family, int flags, NetAddrInfo *holder, Error *e) {
    const NetPortParser &p = ep->parser;
    holder->entries.clear();
    NetFamily nf = p.Family();
    if (!family) family = nf == NF_4 ? AF_INET : nf == NF_6 ? AF_INET6 : AF_UNSPEC;

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;

    StrBuf host(p.Host());
    // A null host makes getaddrinfo answer with the loopback address, or with the wildcard address
    // under AI_PASSIVE.
    const char *h = host.IsEmpty() ? nullptr : host.Text();
    StrBuf port;
    port << p.Port();

    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(h, port.Text(), &hints, &res);
    if (rc) {
        e->Set(MsgNet::HostUnknown) << (h ? h : "localhost") << gai_strerror(rc);
        return false;
    }
    // IPv4 first unless the prefix prefers IPv6; stable otherwise.
    bool v6first = nf == NF_64 || nf == NF_6;
    for (int pass = 0; pass < 2; pass++) {
        // With v6first false, pass 0 wants AF_INET and pass 1 AF_INET6; with it true the two swap.
        // Within a pass the resolver's own order is kept.
        int want = (pass == 0) == v6first ? AF_INET6 : AF_INET;
        for (struct addrinfo *a = res; a; a = a->ai_next) {
            // The size test keeps the memcpy below within the entry's fixed buffer.
            if (a->ai_family != want || a->ai_addrlen > sizeof(NetAddrInfo::Entry::addr)) continue;
            NetAddrInfo::Entry en;
            en.family = a->ai_family;
            en.addrLen = (int)a->ai_addrlen;
            memcpy(en.addr, a->ai_addr, a->ai_addrlen);
            holder->entries.push_back(en);
        }
    }
    freeaddrinfo(res);
    if (holder->entries.empty()) {
        e->Set(MsgNet::NoAddress) << p.Text();
        return false;
    }
    return true;
}

// Results are ignored, so an option the system refuses does not stop the connection. A size of 0
// or less keeps the system default. A negative kaIdle leaves keepalive untouched, while 0 turns it
// on with the system's idle time.
void NetTcpEndPoint::SetSocketOptions(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (sndBuf > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndBuf, sizeof(sndBuf));
    if (rcvBuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof(rcvBuf));
    if (kaIdle >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
        if (kaIdle > 0) setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kaIdle, sizeof(kaIdle));
        if (kaInterval > 0) setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kaInterval, sizeof(kaInterval));
        if (kaCount > 0) setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kaCount, sizeof(kaCount));
    }
}

void NetTcpEndPoint::Listen(Error *e) {
    // Closing the previous socket first frees its port for the bind below and leaves listenFd at
    // -1 should this call fail.
    Unlisten();
    NetAddrInfo ai;
    NetFamily nf = parser.Family();

    if (parser.Host().IsEmpty()) {
        // Every local address: IPv4's for the plain and "4" prefixes,
        // IPv6's (dual-stack for "46"/"64", which fall back to IPv4 on a
        // host without IPv6) otherwise.
        NetAddrInfo::Entry v4, v6;
        sockaddr_in *s4 = (sockaddr_in *)v4.addr;
        s4->sin_family = AF_INET;
        s4->sin_addr.s_addr = htonl(INADDR_ANY);
        s4->sin_port = htons((uint16_t)parser.Port());
        v4.family = AF_INET;
        v4.addrLen = sizeof(sockaddr_in);
        sockaddr_in6 *s6 = (sockaddr_in6 *)v6.addr;
        s6->sin6_family = AF_INET6;
        s6->sin6_addr = in6addr_any;
        s6->sin6_port = htons((uint16_t)parser.Port());
        v6.family = AF_INET6;
        v6.addrLen = sizeof(sockaddr_in6);
        // Order matters, as the first entry that listens wins: NF_ANY and NF_4 give IPv4 alone,
        // NF_6 gives IPv6 alone, the others IPv6 and then IPv4.
        if (nf != NF_ANY && nf != NF_4) ai.entries.push_back(v6);
        if (nf != NF_6) ai.entries.push_back(v4);
    } else if (!GetAddrInfo(this, 0, AI_PASSIVE, &ai, e)) {
        e->Set(MsgNet::ListenFailed) << parser.Text();
        return;
    }

    int lastErr = 0;
    const char *lastOp = "socket";
    for (const NetAddrInfo::Entry &en : ai.entries) {
        int fd = socket(en.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastErr = errno;
            lastOp = "socket";
            continue;
        }
        int one = 1;
        // Allows binding the port again while old connections on it linger in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        // Buffer sizes before listen: the window scale is fixed at the
        // handshake, and accepted sockets inherit them.
        if (sndBuf > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndBuf, sizeof(sndBuf));
        if (rcvBuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof(rcvBuf));
        if (en.family == AF_INET6) {
            // Set explicitly because the default is a system setting; 0 lets the one IPv6 socket
            // take IPv4 peers too.
            int only = nf == NF_6 ? 1 : 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
        }
        if (bind(fd, (const sockaddr *)en.addr, (socklen_t)en.addrLen)) {
            // Saved before close, which may overwrite errno.
            lastErr = errno;
            lastOp = "bind";
            close(fd);
            continue;
        }
        if (listen(fd, SOMAXCONN)) {
            lastErr = errno;
            lastOp = "listen";
            close(fd);
            continue;
        }
        listenFd = fd;
        return;
    }
    e->Sys(lastOp, parser.Text().Text(), lastErr);
    e->Set(MsgNet::ListenFailed) << parser.Text();
}

void NetTcpEndPoint::Unlisten() {
    if (listenFd >= 0) close(listenFd);
    // The reset makes a repeated call harmless; the closed number may soon belong to another
    // descriptor.
    listenFd = -1;
}

void NetTcpEndPoint::GetListenAddress(int flags, StrBuf &out) {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (listenFd < 0 || getsockname(listenFd, (sockaddr *)&ss, &len)) {
        out.Set("unknown");
        return;
    }
    NetFormatAddress((sockaddr *)&ss, (int)len, flags, out);
}

// Asks the kernel rather than the parser, so a listen on port 0 yields the port really assigned.
// Returns -1 when not listening.
int NetTcpEndPoint::GetListenPort() const {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (listenFd < 0 || getsockname(listenFd, (sockaddr *)&ss, &len)) return -1;
    return NetAddressPort((sockaddr *)&ss, (int)len);
}

std::unique_ptr<NetTransport> NetTcpEndPoint::Accept(Error *e) {
    if (listenFd < 0) {
        e->Set(MsgNet::NotListening) << parser.Text();
        return nullptr;
    }
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            SetSocketOptions(fd);
            return Wrap(fd, true, e);
        }
        // A connection that died in the queue is not this listener's
        // failure; try the next one.
        if (errno == ECONNABORTED || errno == EPROTO) continue;
        e->Sys("accept", parser.Text().Text());
        e->Set(MsgNet::AcceptFailed) << parser.Text();
        return nullptr;
    }
}

std::unique_ptr<NetTransport> NetTcpEndPoint::Wrap(int fd, bool accepted, Error *) {
    return std::make_unique<NetTcpTransport>(fd, accepted);
}

// Tries the remembered addresses first, then resolves afresh and tries only the new ones. With A
// and B known and a lookup giving B and C, A, B and C are each tried once, and known ends as B and
// C.
std::unique_ptr<NetTransport> NetTcpEndPoint::Connect(Error *e) {
    int lastErr = 0;
    // Kept apart from the returned pointer: once a connect succeeds, whatever Wrap returned is
    // final, and no further address is tried.
    bool connected = false;
    auto attempt = [&](const NetAddrInfo &ai) -> std::unique_ptr<NetTransport> {
        for (const NetAddrInfo::Entry &en : ai.entries) {
            int fd = socket(en.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                lastErr = errno;
                continue;
            }
            // Done before connect because the receive buffer size influences the window scale
            // offered in the handshake.
            SetSocketOptions(fd);
            int rc = connect(fd, (const sockaddr *)en.addr, (socklen_t)en.addrLen);
            if (rc < 0 && errno == EINTR) {
                // The connect goes on in the background; wait for its outcome.
                struct pollfd p = {fd, POLLOUT, 0};
                while (poll(&p, 1, -1) < 0 && errno == EINTR) {}
                int err = 0;
                socklen_t l = sizeof(err);
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
                rc = err ? -1 : 0;
                // Puts the outcome where a plain connect would have left it, for lastErr below.
                errno = err;
            }
            if (rc == 0) {
                connected = true;
                return Wrap(fd, false, e);
            }
            lastErr = errno;
            close(fd);
        }
        return nullptr;
    };
    if (!known.entries.empty()) {
        std::unique_ptr<NetTransport> t = attempt(known);
        if (connected) return t;
    }
    NetAddrInfo ai;
    // AI_ADDRCONFIG omits families for which the host has no configured address, which can leave
    // nothing on a loopback-only machine; the second lookup drops the flag, after clearing the
    // first one's error.
    if (!GetAddrInfo(this, 0, AI_ADDRCONFIG, &ai, e) && (e->Clear(), !GetAddrInfo(this, 0, 0, &ai, e))) {
        e->Set(MsgNet::ConnectFailed) << parser.Text();
        return nullptr;
    }
    NetAddrInfo tried = known;
    // Stores the full list before the erase below shortens ai, and keeps it even if no address
    // connects.
    known = ai;
    // Addresses tried already are not tried twice (an unreachable host
    // would cost its time-out again).
    auto same = [](const NetAddrInfo::Entry &a, const NetAddrInfo::Entry &b) {
        return a.family == b.family && a.addrLen == b.addrLen && !memcmp(a.addr, b.addr, (size_t)a.addrLen);
    };
    std::erase_if(ai.entries, [&](const NetAddrInfo::Entry &en) {
        for (const NetAddrInfo::Entry &k : tried.entries)
            if (same(en, k)) return true;
        return false;
    });
    std::unique_ptr<NetTransport> t = attempt(ai);
    if (connected) return t;
    StrBuf hp;
    parser.HostPort(hp);
    // When the erase left nothing to try, lastErr still holds the failure from the remembered
    // addresses.
    e->Sys("connect", hp.Text(), lastErr);
    e->Set(MsgNet::ConnectFailed) << parser.Text();
    return nullptr;
}
