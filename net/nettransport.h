// NetTransport: one open connection, and KeepAlive, the callback that long
// sends and receives poll to learn whether the requester is still there.
//
// Contract of every transport:
//   - Send() and Receive() are the primitives; either may move fewer bytes
//     than asked (short writes and reads are normal, callers loop or use
//     SendAll/ReceiveAll). Receive() returns 0 only at end of input.
//   - Errors go into the Error passed; a transport that has failed stays
//     failed (later calls fail at once) but Close() is always safe.
//   - SendOrReceive() is the duplex step: it moves whatever is ready in
//     either direction, so a writer never deadlocks against a peer that is
//     itself blocked writing.
//   - While waiting, a transport polls its break callback (SetBreak) every
//     PollInterval() milliseconds and gives up when it is no longer alive.
//   - A transport is itself a KeepAlive: IsAlive() is false once the peer
//     is gone, so another connection can break on this one.
//   - Not thread-safe: one thread uses a transport at a time.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class KeepAlive {
public:
    virtual ~KeepAlive() = default;
    // True while the requester is still there.
    virtual bool IsAlive() { return true; }
    // Forgets a remembered state; nothing in the base.
    virtual void Clear() {}
    // Milliseconds between two polls.
    virtual int PollInterval() { return 500; }
};

// Flags of GetAddress/GetPeerAddress.
enum NetAddressFlags {
    NAF_NUMERIC = 0x00,   // numeric address, IPv6 in brackets
    NAF_RESOLVE = 0x01,   // host name when it resolves, else numeric
    NAF_PORT = 0x02,      // append ":" and the port
};

// The buffers of one duplex step: bytes [sendPtr, sendEnd) to go out and
// room [recvPtr, recvEnd) for bytes to come in. Each call advances the
// pointers past what was moved.
struct NetIoPtrs {
    const char *sendPtr = nullptr;
    const char *sendEnd = nullptr;
    char *recvPtr = nullptr;
    char *recvEnd = nullptr;
    bool recvEof = false;   // set when the peer ended its output

    bool SendPending() const { return sendPtr < sendEnd; }
    bool RecvRoom() const { return recvPtr < recvEnd; }
};

class NetTransport : public KeepAlive {
public:
    ~NetTransport() override = default;

    // Sends up to len bytes (len > 0); returns the count sent (at least 1)
    // or -1 with e set.
    virtual int Send(const char *buf, int len, Error *e) = 0;

    // Receives up to len bytes (len > 0); returns the count (at least 1),
    // 0 at end of input, or -1 with e set.
    virtual int Receive(char *buf, int len, Error *e) = 0;

    // Looks at up to len waiting bytes without consuming them, blocking
    // until at least one is there; returns the count, 0 at end of input,
    // -1 with e set. Used to tell TLS from plain clients.
    virtual int Peek(char *buf, int len, Error *e) = 0;

    // One duplex step: blocks until something can move, then sends and/or
    // receives what it can, advancing io. Returns true when bytes moved,
    // false at end of input (nothing sent, recvEof set) or on error (the
    // failing side's Error set).
    virtual bool SendOrReceive(NetIoPtrs &io, Error *se, Error *re);

    // Sends what the connection takes at once, without waiting: the count,
    // 0 when it takes nothing now (or cannot tell without waiting), -1 with
    // e set.
    virtual int SendNow(const char *, int, Error *) { return 0; }

    // Receives what has arrived, without waiting: the count, 0 when
    // nothing is there now (or cannot be told without waiting, or the
    // input ended: a Receive tells), -1 with e set.
    virtual int ReceiveNow(char *, int, Error *) { return 0; }

    // Writes out anything held back (buffering and compressing layers).
    virtual void Flush(Error *) {}

    // Closes the connection; safe to call more than once.
    virtual void Close() = 0;

    // Runs the connection's handshake; only TLS does work.
    virtual void DoHandshake(Error *) {}

    // Address texts, see NetAddressFlags; "unknown" when unreadable.
    virtual void GetAddress(int flags, StrBuf &out) = 0;
    virtual void GetPeerAddress(int flags, StrBuf &out) = 0;
    virtual bool IsSockIPv6() { return false; }
    virtual int GetPortNum() { return -1; }

    // The socket's send and receive buffer sizes (bytes).
    virtual int GetSendBuffering() = 0;
    virtual int GetRecvBuffering() = 0;

    // The peer's public-key fingerprint ("AB:CD:..."); false without TLS.
    virtual bool GetPeerFingerprint(StrBuf &) { return false; }

    // The cipher description; empty for plain connections.
    virtual void GetEncryptionType(StrBuf &out) { out.Clear(); }

    // One line describing the transport, for reports ("transportInfo").
    virtual void GetInfo(StrBuf &out) = 0;

    // The longest one wait for the peer may take before the transport
    // fails with "timed out" (0: no limit). Handshakes keep their own.
    virtual void SetWaitLimit(int) {}
    // The longest the whole handshake may take (0: the transport's own
    // limit alone); a shorter one wins. Only TLS has a handshake.
    virtual void SetHandshakeLimit(int) {}

    // The callback long waits poll; none by default. Not owned.
    virtual void SetBreak(KeepAlive *ka) { breakCallback = ka; }
    KeepAlive *GetBreak() const { return breakCallback; }

    // Sends all len bytes, looping over short writes; false with e set.
    bool SendAll(const char *buf, int len, Error *e);
    // Fills all len bytes; returns false at early end of input (e set with
    // "Partner exited unexpectedly.") or on error.
    bool ReceiveAll(char *buf, int len, Error *e);

protected:
    KeepAlive *breakCallback = nullptr;
};
