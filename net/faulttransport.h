// NetFaultTransport: a test double that wraps another transport and
// injects the faults real networks produce: short reads and writes, an
// early end of input, a failing send. Faults are counted in bytes of the
// plain stream, so a test can place them exactly (for example inside a
// message header).
//
// NetMemoryPipe makes two in-memory transports joined back to back (what
// one sends the other receives), for tests that need no sockets; each end
// buffers without limit, so a single thread can drive both.
#pragma once

#include <cstdint>
#include <memory>

#include "net/nettransport.h"

class NetFaultTransport : public NetTransport {
public:
    // Takes ownership of t.
    explicit NetFaultTransport(NetTransport *inner) : t(inner) {}
    ~NetFaultTransport() override { delete t; }

    // Each Send moves at most n bytes (0: no limit).
    void SetMaxWrite(int n) { maxWrite = n; }
    // Each Receive/Peek returns at most n bytes (0: no limit).
    void SetMaxRead(int n) { maxRead = n; }
    // Input ends after n bytes have been received (-1: never).
    void SetEofAfter(int64_t n) { eofAfter = n; }
    // Sends fail once n bytes have been sent (-1: never).
    void SetSendFailAfter(int64_t n) { sendFailAfter = n; }

    int64_t BytesSent() const { return sent; }
    int64_t BytesReceived() const { return received; }
    int SendCalls() const { return sendCalls; }
    int ReceiveCalls() const { return recvCalls; }

    int Send(const char *buf, int len, Error *e) override;
    int Receive(char *buf, int len, Error *e) override;
    int Peek(char *buf, int len, Error *e) override;
    bool SendOrReceive(NetIoPtrs &io, Error *se, Error *re) override;
    void Flush(Error *e) override { t->Flush(e); }
    void Close() override { t->Close(); }
    void DoHandshake(Error *e) override { t->DoHandshake(e); }
    void GetAddress(int flags, StrBuf &out) override { t->GetAddress(flags, out); }
    void GetPeerAddress(int flags, StrBuf &out) override { t->GetPeerAddress(flags, out); }
    int GetSendBuffering() override { return t->GetSendBuffering(); }
    int GetRecvBuffering() override { return t->GetRecvBuffering(); }
    bool GetPeerFingerprint(StrBuf &out) override { return t->GetPeerFingerprint(out); }
    void GetEncryptionType(StrBuf &out) override { t->GetEncryptionType(out); }
    void GetInfo(StrBuf &out) override;
    bool IsAlive() override { return !eofReached && t->IsAlive(); }
    void SetWaitLimit(int ms) override { t->SetWaitLimit(ms); }
    void SetBreak(KeepAlive *ka) override {
        breakCallback = ka;
        t->SetBreak(ka);
    }

    NetTransport *Inner() { return t; }

private:
    int Clamp(int len, int max) const { return max > 0 && len > max ? max : len; }
    int RecvLimit(int len);

    NetTransport *t;
    int maxWrite = 0;
    int maxRead = 0;
    int64_t eofAfter = -1;
    int64_t sendFailAfter = -1;
    int64_t sent = 0;
    int64_t received = 0;
    int sendCalls = 0;
    int recvCalls = 0;
    bool eofReached = false;
};

struct NetMemoryPipe {
    // Two joined transports; the caller owns both.
    static void Make(NetTransport **a, NetTransport **b);
};
