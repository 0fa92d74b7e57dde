// NetEndPoint: one address from a port string; listens, connects and
// accepts, giving NetTransports (which the caller owns).
//
// NetEndPoint::Create picks the kind from the port string's prefix: TCP,
// TLS (NetSslEndPoint) or a command pipe (NetStdioEndPoint). Errors of a
// bad port string are reported by Create.
//
// Accept() blocks; a signal that interrupts it makes it return null with
// the error set, so an accept loop can look at its stop flag. Unlisten()
// from another thread is not supported, but a forked worker may Unlisten()
// its copy.
// A listening endpoint with port 0 picks a free port; GetListenPort()
// tells which.
#pragma once

#include <memory>
#include <vector>

#include "net/netportparser.h"
#include "net/nettransport.h"

struct sockaddr;

class NetEndPoint {
public:
    // Makes the endpoint for a port string; null with e set on a bad one.
    static std::unique_ptr<NetEndPoint> Create(const StrPtr &addr, Error *e);

    virtual ~NetEndPoint() = default;

    const NetPortParser &GetPortParser() const { return parser; }
    const StrBuf &GetAddress() const { return parser.Text(); }

    virtual void Listen(Error *e) = 0;
    virtual std::unique_ptr<NetTransport> Accept(Error *e) = 0;
    virtual std::unique_ptr<NetTransport> Connect(Error *e) = 0;
    // Closes the listening socket; nothing for command pipes.
    virtual void Unlisten() = 0;

    // One connection on standard input and output (a bare "rsh"/"jsh").
    virtual bool IsStdio() const { return false; }
    virtual bool IsSsl() const { return false; }
    virtual bool IsListening() const { return false; }

    // The address listened on, with NetAddressFlags; "unknown" when none.
    virtual void GetListenAddress(int flags, StrBuf &out);
    virtual int GetListenPort() const { return -1; }

    // Expiry of the endpoint's TLS certificate; empty unless TLS.
    virtual void GetExpiration(StrBuf &out) { out.Clear(); }

    // Socket buffer sizes to ask for on new sockets (0 leaves the
    // system's default).
    void SetBufferSizes(int snd, int rcv) {
        sndBuf = snd;
        rcvBuf = rcv;
    }

    // TCP keep-alive on new sockets: idle seconds, probe interval,
    // probe count (0 leaves the system's default); off when idle < 0.
    void SetKeepAlive(int idle, int interval, int count) {
        kaIdle = idle;
        kaInterval = interval;
        kaCount = count;
    }

protected:
    NetPortParser parser;
    int sndBuf = 0;
    int rcvBuf = 0;
    int kaIdle = 0;
    int kaInterval = 0;
    int kaCount = 0;
};

// The addresses a host name resolves to.
struct NetAddrInfo {
    struct Entry {
        int family = 0;                 // AF_INET or AF_INET6
        unsigned char addr[128] = {};   // a sockaddr_storage's bytes
        int addrLen = 0;
        void Format(int flags, StrBuf &out) const;   // NetAddressFlags
    };
    std::vector<Entry> entries;
};

class NetTcpEndPoint : public NetEndPoint {
public:
    explicit NetTcpEndPoint(const NetPortParser &p);
    ~NetTcpEndPoint() override;

    void Listen(Error *e) override;
    std::unique_ptr<NetTransport> Accept(Error *e) override;
    std::unique_ptr<NetTransport> Connect(Error *e) override;
    void Unlisten() override;
    bool IsListening() const override { return listenFd >= 0; }
    void GetListenAddress(int flags, StrBuf &out) override;
    int GetListenPort() const override;

    // The listening socket, for callers that poll it; -1 when none.
    int GetListenFd() const { return listenFd; }

    // Resolves the endpoint's host: family AF_INET, AF_INET6 or AF_UNSPEC
    // (0: from the endpoint's prefix), flags as getaddrinfo's ai_flags
    // (AI_PASSIVE for listening). True with holder filled, ordered by the
    // prefix's family preference; false with e set when it does not resolve.
    static bool GetAddrInfo(const NetTcpEndPoint *ep, int family, int flags, NetAddrInfo *holder, Error *e);

    // Addresses the caller resolved earlier (a broker connects to its one
    // target for every client): Connect tries them first and resolves the
    // host anew only when none of them answers.
    void SetKnownAddresses(const NetAddrInfo &ai) { known = ai; }
    // The addresses Connect last used: the known ones, or those a fresh
    // lookup found when none of them answered.
    const NetAddrInfo &KnownAddresses() const { return known; }

protected:
    // A connected socket (made by Accept or Connect) as a transport.
    virtual std::unique_ptr<NetTransport> Wrap(int fd, bool accepted, Error *e);
    void SetSocketOptions(int fd);
    int listenFd = -1;
    NetAddrInfo known;
};
