// TLS endpoints and transports over OpenSSL.
//
// A listening NetSslEndPoint reads its credentials (NetSslCredentials) at
// Listen(); accepted transports do the TLS handshake in DoHandshake().
// A plain client at a TLS listener is recognised from its first byte (a
// TLS record starts 0x16): the handshake then fails with "Failed client
// connect, server using SSL." and "Client must add SSL protocol prefix to
// Q9PORT.", and the transport stays usable in plain mode so that the
// caller can send those lines to the client in its own protocol.
//
// Clients do not verify certificates against authorities: a server is
// trusted by its key fingerprint (see NetSslTrust).
//
// Handshakes give up after the handshake timeout (30 s by default), or
// the shorter limit the connection's owner sets (SetHandshakeLimit: a
// server holds a peer not yet trusted to its message wait), so a peer
// that never answers cannot hold a connection open for long.
#pragma once

#include "net/netendpoint.h"
#include "net/netfdtransport.h"
#include "net/netsslcredentials.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

class NetSslTransport : public NetTcpTransport {
public:
    NetSslTransport(int fd, bool accepted, SSL_CTX *ctx, int handshakeMs);
    ~NetSslTransport() override;

    int Send(const char *buf, int len, Error *e) override;
    int Receive(char *buf, int len, Error *e) override;
    int Peek(char *buf, int len, Error *e) override;
    // The socket's own bytes are TLS records: only a plain fallback moves
    // bytes without waiting, TLS says it moved none.
    int SendNow(const char *buf, int len, Error *e) override {
        return plain ? NetTcpTransport::SendNow(buf, len, e) : 0;
    }
    int ReceiveNow(char *buf, int len, Error *e) override {
        return plain ? NetTcpTransport::ReceiveNow(buf, len, e) : 0;
    }
    bool SendOrReceive(NetIoPtrs &io, Error *se, Error *re) override;
    void Close() override;
    void DoHandshake(Error *e) override;
    void SetHandshakeLimit(int ms) override { handshakeLimitMs = ms > 0 ? ms : 0; }
    bool IsAlive() override;

    bool GetPeerFingerprint(StrBuf &out) override;
    void GetEncryptionType(StrBuf &out) override;
    void GetInfo(StrBuf &out) override;

    // The handshake found a plain client; Send/Receive are plain now.
    bool IsPlainFallback() const { return plain; }
    bool HandshakeDone() const { return done; }

private:
    bool Ready(const ErrorId &failure, Error *e);
    // Runs one TLS operation to completion or until it would block;
    // returns the OpenSSL result and sets want to the direction needed.
    bool SslError(int rc, int &want, Error *e, const ErrorId &id);

    SSL *ssl = nullptr;
    int handshakeMs;
    int handshakeLimitMs = 0;
    bool done = false;
    bool plain = false;
};

class NetSslEndPoint : public NetTcpEndPoint {
public:
    explicit NetSslEndPoint(const NetPortParser &p) : NetTcpEndPoint(p) {}
    ~NetSslEndPoint() override;

    // The credentials directory (default Q9SSLDIR).
    void SetCredentialsDir(const StrPtr &dir) { cred.SetDir(dir); }
    void SetHandshakeTimeout(int ms) { handshakeMs = ms; }

    void Listen(Error *e) override;
    std::unique_ptr<NetTransport> Connect(Error *e) override;
    bool IsSsl() const override { return true; }
    void GetExpiration(StrBuf &out) override { cred.GetExpiration(out); }
    const NetSslCredentials &GetCredentials() const { return cred; }

protected:
    std::unique_ptr<NetTransport> Wrap(int fd, bool accepted, Error *e) override;

private:
    NetSslCredentials cred;
    SSL_CTX *serverCtx = nullptr;
    SSL_CTX *clientCtx = nullptr;
    int handshakeMs = 30000;
};
