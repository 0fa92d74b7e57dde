/*
 * Runs TLS over a non-blocking socket: an OpenSSL call is tried, and if it would block, the code
 * waits for the direction OpenSSL names and tries again. The endpoint builds one context per role
 * on first use and passes it to the transports it wraps. A transport shakes hands on its first
 * send or receive, or earlier through DoHandshake(), and then moves data through OpenSSL. If the
 * first byte showed a plain client, the calls go to the plain base class instead. A fatal TLS
 * error sets failed, which stops later transfers.
 */
#include "net/netssl.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/msgnet.h"
#include "net/netsigpipe.h"

namespace {

// Monotonic, so setting the system clock neither stretches nor cuts a handshake deadline.
int64_t HandshakeNowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Empties the thread's OpenSSL error queue into out, oldest first. With nothing queued out stays
// empty, which SslError() and DoHandshake() take as the cue for a text of their own.
void SslErrText(StrBuf &out) {
    out.Clear();
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof(buf));
        if (!out.IsEmpty()) out << "; ";
        out << buf;
    }
}

// Does the queued OpenSSL error say the peer does not speak TLS?
bool PeerNotTls() {
    // Only peeks, so the error is still queued for SslErrText() when the answer is no.
    unsigned long code = ERR_peek_error();
    int reason = ERR_GET_REASON(code);
    return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
           reason == SSL_R_UNEXPECTED_EOF_WHILE_READING || reason == SSL_R_RECORD_LENGTH_MISMATCH ||
           reason == SSL_R_UNEXPECTED_MESSAGE;
}

SSL_CTX *NewCtx(bool server, Error *e) {
    // Tests the library loaded at run time, which can differ from the headers compiled against.
    if (OpenSSL_version_num() < 0x30000000L) {
        e->Set(MsgNet::SslVersion) << "3.0.0";
        return nullptr;
    }
    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) {
        StrBuf t;
        SslErrText(t);
        e->Set(MsgNet::SslInit) << t;
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Partial writes let SSL_write return after one record. A moving buffer lets a retry after a
    // would-block pass the same data at another address, which OpenSSL otherwise rejects as a bad
    // retry.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A peer that just closes is end of input, not an error.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // In the server role this also means that no client certificate is asked for.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ctx;
}

}   // namespace

// Transport

NetSslTransport::NetSslTransport(int fd, bool acc, SSL_CTX *ctx, int hsMs)
    : NetTcpTransport(fd, acc), handshakeMs(hsMs) {
    // Non-blocking mode makes OpenSSL hand back WANT_READ or WANT_WRITE instead of sleeping in the
    // kernel, so waiting and its timeout stay with Wait().
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    // A null ssl is not reported here; DoHandshake() turns it into an error on first use.
    ssl = SSL_new(ctx);
    if (ssl) SSL_set_fd(ssl, fd);
}

NetSslTransport::~NetSslTransport() { NetSslTransport::Close(); }

void NetSslTransport::Close() {
    if (ssl) {
        // The closing alert goes out only on a finished, working session: OpenSSL does not allow
        // SSL_shutdown after a fatal error or in mid-handshake.
        if (done && !failed) {
            NetNoSigPipe guard;
            SSL_shutdown(ssl);   // one try; the socket is non-blocking
        }
        // SSL_set_fd leaves the descriptor with the caller, so this does not close the socket; the
        // base Close() below is still needed.
        SSL_free(ssl);
        ssl = nullptr;
    }
    // The error queue belongs to the thread, not the connection, so leftovers would show up in
    // another connection's calls.
    ERR_clear_error();
    NetFdTransport::Close();
}

// Sorts out a failed OpenSSL call: true means wait for want and repeat the call, false means e is
// set and the connection is finished. Call it before any other OpenSSL operation in this thread,
// since SSL_get_error depends on the state the failed call left.
bool NetSslTransport::SslError(int rc, int &want, Error *e, const ErrorId &id) {
    int err = SSL_get_error(ssl, rc);
    want = 0;
    if (err == SSL_ERROR_WANT_READ) {
        want = WantRead;
        return true;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
        want = WantWrite;
        return true;
    }
    StrBuf t;
    SslErrText(t);
    if (t.IsEmpty()) t << (err == SSL_ERROR_SYSCALL ? "connection reset" : "protocol error");
    e->Set(id) << t;
    failed = true;
    return false;
}

void NetSslTransport::DoHandshake(Error *e) {
    if (done || plain) return;
    if (!ssl || failed) {
        e->Set(MsgNet::SslInit) << "no connection";
        return;
    }
    StrBuf peer;
    GetPeerAddress(NAF_PORT, peer);
    int ms = handshakeMs;
    // The shorter positive limit wins: 30000 with a limit of 5000 gives 5000, and so does 0 with a
    // limit of 5000. With both 0 there is no deadline.
    if (handshakeLimitMs && (ms <= 0 || handshakeLimitMs < ms)) ms = handshakeLimitMs;
    SetTimeout(ms);
    int64_t deadline = ms > 0 ? HandshakeNowMs() + ms : 0;

    if (accepted) {
        // Tell a plain client from a TLS one by the first byte.
        char c;
        // The byte is only peeked, so SSL_accept or a plain reader still finds it in the socket.
        int n = NetFdTransport::Peek(&c, 1, e);
        if (n <= 0) {
            SetTimeout(0);
            if (n == 0) e->Set(MsgNet::PartnerExited);
            failed = true;
            return;
        }
        if ((unsigned char)c != 0x16) {
            SetTimeout(0);
            // failed stays false, so although this call reports an error, later sends and receives
            // work in plain mode.
            plain = true;
            // Messages print newest first: this reads as the two lines.
            e->Set(MsgNet::SslAddPrefix);
            e->Set(MsgNet::SslPlainClient);
            return;
        }
    }

    for (;;) {
        // SSL_get_error also looks at the queue: a stale entry would make a mere would-block look
        // like a failure.
        ERR_clear_error();
        int rc;
        {
            NetNoSigPipe guard;
            rc = accepted ? SSL_accept(ssl) : SSL_connect(ssl);
        }
        if (rc == 1) break;
        int err = SSL_get_error(ssl, rc);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            Error we;
            // The timeout bounds the whole handshake: a peer trickling a
            // byte at a time must not restart it with every wait.
            bool waited = false;
            if (deadline) {
                // Each wait gets only what is left: with 30000 ms allowed and 12000 gone, 18000.
                int64_t left = deadline - HandshakeNowMs();
                if (left > 0) {
                    SetTimeout((int)left);
                    waited = Wait(err == SSL_ERROR_WANT_READ ? WantRead : WantWrite, &we);
                } else {
                    // A deadline already past gets the Timeout id as well, so the check below
                    // reports both cases as SslHandshakeTimeout.
                    we.Set(MsgNet::Timeout) << peer;
                }
            } else {
                waited = Wait(err == SSL_ERROR_WANT_READ ? WantRead : WantWrite, &we);
            }
            if (!waited) {
                SetTimeout(0);
                if (we.CheckId(MsgNet::Timeout)) {
                    e->Set(MsgNet::SslHandshakeTimeout) << peer;
                } else {
                    *e = we;
                }
                failed = true;
                return;
            }
            continue;
        }
        SetTimeout(0);
        failed = true;
        // Covers a clean close and a system-level failure with nothing queued, such as a reset.
        bool eof = err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && !ERR_peek_error());
        // To a client, a peer that hangs up or answers with something other than TLS looks like a
        // plain server, so it gets that message. A server reports OpenSSL's own text.
        if (!accepted && (eof || PeerNotTls())) {
            ERR_clear_error();
            e->Set(MsgNet::SslNotSslServer) << peer;
        } else {
            StrBuf t;
            SslErrText(t);
            if (t.IsEmpty()) t << (eof ? "the peer closed the connection" : "protocol error");
            e->Set(MsgNet::SslHandshake) << peer << t;
        }
        return;
    }
    // Later transfers must not inherit the handshake's timeout.
    SetTimeout(0);
    done = true;
}

// Finishes the handshake on first use; false (with `failure` when the
// connection is unusable) when no data can move.
bool NetSslTransport::Ready(const ErrorId &failure, Error *e) {
    // When the handshake finds a plain client, the call that started it fails; only the next
    // Send() or Receive() takes the plain path.
    if (!done) {
        DoHandshake(e);
        if (e->Test()) return false;
    }
    if (failed || !ssl) {
        e->Set(failure);
        return false;
    }
    return true;
}

// May send less than len, so callers must loop: of 40000 bytes, one call takes at most 16384, a
// full TLS record.
int NetSslTransport::Send(const char *buf, int len, Error *e) {
    if (plain) return NetFdTransport::Send(buf, len, e);
    if (!Ready(MsgNet::SendFailed, e)) return -1;
    for (;;) {
        ERR_clear_error();
        int rc;
        {
            NetNoSigPipe guard;
            rc = SSL_write(ssl, buf, len);
        }
        if (rc > 0) return rc;
        int want;
        if (!SslError(rc, want, e, MsgNet::SslSend)) return -1;
        // Waits for the direction OpenSSL asked for, not simply for writing: TLS may have to read
        // before it can write, and the reverse.
        if (!Wait(want, e)) return -1;
    }
}

int NetSslTransport::Receive(char *buf, int len, Error *e) {
    if (plain) return NetFdTransport::Receive(buf, len, e);
    if (!Ready(MsgNet::RecvFailed, e)) return -1;
    for (;;) {
        ERR_clear_error();
        int rc;
        {
            NetNoSigPipe guard;
            rc = SSL_read(ssl, buf, len);
        }
        if (rc > 0) return rc;
        // A closing alert is end of input: 0 with e untouched.
        if (SSL_get_error(ssl, rc) == SSL_ERROR_ZERO_RETURN) return 0;
        int want;
        if (!SslError(rc, want, e, MsgNet::SslRecv)) return -1;
        if (!Wait(want, e)) return -1;
    }
}

// Unlike Send() and Receive(), this does not start a handshake. After one, SSL_peek leaves the
// decrypted bytes for the next Receive().
int NetSslTransport::Peek(char *buf, int len, Error *e) {
    // Before the handshake (and in plain mode) the raw bytes are peeked:
    // that is how a TLS client is told from a plain one.
    if (plain || !done) return NetFdTransport::Peek(buf, len, e);
    if (failed || !ssl) {
        e->Set(MsgNet::RecvFailed);
        return -1;
    }
    for (;;) {
        ERR_clear_error();
        int rc;
        {
            NetNoSigPipe guard;
            rc = SSL_peek(ssl, buf, len);
        }
        if (rc > 0) return rc;
        if (SSL_get_error(ssl, rc) == SSL_ERROR_ZERO_RETURN) return 0;
        int want;
        if (!SslError(rc, want, e, MsgNet::SslRecv)) return -1;
        if (!Wait(want, e)) return -1;
    }
}

// Tries each direction that has work once a round, advances the io pointers by what moved, and
// returns true as soon as either did. It waits only when neither moved.
bool NetSslTransport::SendOrReceive(NetIoPtrs &io, Error *se, Error *re) {
    if (plain) return NetFdTransport::SendOrReceive(io, se, re);
    if (!done) {
        // The handshake serves both directions, but its error goes to one: se when data is waiting
        // to be sent, else re.
        DoHandshake(io.SendPending() ? se : re);
        if (!done) return false;
    }
    if (failed || !ssl) {
        (io.SendPending() ? se : re)->Set(io.SendPending() ? MsgNet::SendFailed : MsgNet::RecvFailed);
        return false;
    }
    for (;;) {
        bool moved = false;
        int want = 0;
        if (io.SendPending()) {
            ERR_clear_error();
            int rc;
            {
                NetNoSigPipe guard;
                rc = SSL_write(ssl, io.sendPtr, (int)(io.sendEnd - io.sendPtr));
            }
            if (rc > 0) {
                io.sendPtr += rc;
                moved = true;
            } else {
                int w;
                if (!SslError(rc, w, se, MsgNet::SslSend)) return false;
                // Both directions add their bits, so the wait below ends when either can go on.
                want |= w;
            }
        }
        if (io.RecvRoom()) {
            ERR_clear_error();
            int rc;
            {
                NetNoSigPipe guard;
                rc = SSL_read(ssl, io.recvPtr, (int)(io.recvEnd - io.recvPtr));
            }
            if (rc > 0) {
                io.recvPtr += rc;
                moved = true;
            } else if (SSL_get_error(ssl, rc) == SSL_ERROR_ZERO_RETURN) {
                // False here can mean a plain end of input with no error set, so callers must look
                // at recvEof before taking it as a failure.
                io.recvEof = true;
                return moved;
            } else {
                int w;
                if (!SslError(rc, w, re, MsgNet::SslRecv)) return false;
                want |= w;
            }
        }
        if (moved) return true;
        // Nothing to send and no room to receive: false, with no error set.
        if (!want) return false;
        if (!Wait(want, io.RecvRoom() ? re : se)) return false;
    }
}

bool NetSslTransport::IsAlive() {
    // A peer's closing alert ends the connection, whether or not its
    // socket's end has come in behind it yet.
    if (ssl && done && (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN)) return false;
    // Bytes OpenSSL has already decrypted no longer show on the socket, so a look at the socket
    // alone would miss them.
    if (ssl && done && SSL_pending(ssl) > 0) return true;
    return NetFdTransport::IsAlive();
}

bool NetSslTransport::GetPeerFingerprint(StrBuf &out) {
    out.Clear();
    if (!ssl || !done) return false;
    // A borrowed pointer, not to be freed. On the accepting side it is null, as no client
    // certificate is requested.
    X509 *c = SSL_get0_peer_certificate(ssl);
    if (!c) return false;
    NetSslCredentials::Fingerprint(c, out);
    return !out.IsEmpty();
}

void NetSslTransport::GetEncryptionType(StrBuf &out) {
    out.Clear();
    if (!ssl || !done || plain) return;
    out << SSL_get_version(ssl) << " " << SSL_get_cipher_name(ssl);
}

void NetSslTransport::GetInfo(StrBuf &out) {
    StrBuf local, peer, cipher;
    GetAddress(NAF_PORT, local);
    GetPeerAddress(NAF_PORT, peer);
    GetEncryptionType(cipher);
    out.Clear();
    out << "ssl " << local << (accepted ? " <- " : " -> ") << peer;
    if (!cipher.IsEmpty()) out << " (" << cipher << ")";
}

// Endpoint

NetSslEndPoint::~NetSslEndPoint() {
    // Contexts are reference-counted and each SSL holds its own reference, so transports may
    // outlive the endpoint.
    SSL_CTX_free(serverCtx);
    SSL_CTX_free(clientCtx);
}

// The context is built once and kept, so a later Listen() on the same endpoint does not reread the
// credentials.
void NetSslEndPoint::Listen(Error *e) {
    if (!serverCtx) {
        cred.Read(e);
        if (e->Test()) {
            e->Set(MsgNet::ListenFailed) << parser.Text();
            return;
        }
        serverCtx = NewCtx(true, e);
        if (!serverCtx) return;
        // The context takes its own references; cred still owns and frees its pair.
        if (SSL_CTX_use_certificate(serverCtx, cred.GetCert()) != 1 ||
            SSL_CTX_use_PrivateKey(serverCtx, cred.GetKey()) != 1) {
            StrBuf t;
            SslErrText(t);
            e->Set(MsgNet::SslInit) << t;
            // Dropping the half-filled context makes the next Listen() start afresh.
            SSL_CTX_free(serverCtx);
            serverCtx = nullptr;
            return;
        }
    }
    NetTcpEndPoint::Listen(e);
}

std::unique_ptr<NetTransport> NetSslEndPoint::Connect(Error *e) {
    if (!clientCtx) {
        clientCtx = NewCtx(false, e);
        if (!clientCtx) return nullptr;
    }
    return NetTcpEndPoint::Connect(e);
}

std::unique_ptr<NetTransport> NetSslEndPoint::Wrap(int fd, bool accepted, Error *) {
    // The role's context must exist by now, from Listen() or Connect(): with a null one SSL_new
    // fails.
    SSL_CTX *ctx = accepted ? serverCtx : clientCtx;
    return std::make_unique<NetSslTransport>(fd, accepted, ctx, handshakeMs);
}
