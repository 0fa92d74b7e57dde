// NetBuffer: buffering over another transport, each direction able to
// switch to one raw deflate stream (zlib, window bits -15).
//
// Sends are held in the send buffer until it fills or Flush(); a flush of
// a compressed send side ends with a sync flush, so the peer can inflate
// everything sent so far. Receives are served from the receive buffer.
//
// SendCompressed() deflates every byte sent after the call; RecvCompressed()
// inflates every byte not yet taken by Receive() (bytes already read ahead
// from the wire included), so the switch can follow the switch message in
// the same read. Each switch happens at most once per direction.
//
// While flushing, incoming bytes are read into the receive buffer, so two
// peers that both write large amounts do not deadlock.
//
// The buffer owns the transport under it.
#pragma once

#include "net/nettransport.h"

struct z_stream_s;

class NetBuffer : public NetTransport {
public:
    explicit NetBuffer(NetTransport *t, int bufSize = 64 * 1024);
    ~NetBuffer() override;

    NetBuffer(const NetBuffer &) = delete;
    NetBuffer &operator=(const NetBuffer &) = delete;

    // Always takes all len bytes (or -1 on a failed flush).
    int Send(const char *buf, int len, Error *e) override;
    int Receive(char *buf, int len, Error *e) override;
    int Peek(char *buf, int len, Error *e) override;
    bool SendOrReceive(NetIoPtrs &io, Error *se, Error *re) override;
    void Flush(Error *e) override;
    void Close() override;
    void DoHandshake(Error *e) override { t->DoHandshake(e); }

    void SendCompressed(Error *e);
    void RecvCompressed(Error *e);
    bool IsSendCompressed() const { return deflater != nullptr; }
    bool IsRecvCompressed() const { return inflater != nullptr; }

    // Bytes received but not yet taken by Receive() (after inflating
    // what is at hand).
    int RecvPending() const { return (int)(recvEnd - recvPtr); }

    void GetAddress(int flags, StrBuf &out) override { t->GetAddress(flags, out); }
    void GetPeerAddress(int flags, StrBuf &out) override { t->GetPeerAddress(flags, out); }
    bool IsSockIPv6() override { return t->IsSockIPv6(); }
    int GetPortNum() override { return t->GetPortNum(); }
    int GetSendBuffering() override { return t->GetSendBuffering(); }
    int GetRecvBuffering() override { return t->GetRecvBuffering(); }
    bool GetPeerFingerprint(StrBuf &out) override { return t->GetPeerFingerprint(out); }
    void GetEncryptionType(StrBuf &out) override { t->GetEncryptionType(out); }
    void GetInfo(StrBuf &out) override { t->GetInfo(out); }
    bool IsAlive() override { return t->IsAlive(); }
    int PollInterval() override { return t->PollInterval(); }
    void SetBreak(KeepAlive *ka) override { breakCallback = ka; t->SetBreak(ka); }

    NetTransport *GetTransport() { return t; }

private:
    bool FillRecv(Error *e);          // reads more input; false at EOF/error
    bool Drain(bool finish, Error *e);   // writes out the send buffer
    bool Deflate(const char *p, int n, int mode, Error *e);
    bool Inflate(Error *e);           // wire bytes -> plain bytes
    void ReadAhead(NetIoPtrs &io);    // stash bytes read during a flush

    NetTransport *t;
    int bufSize;

    // Send side: plain bytes waiting (uncompressed) or deflated output.
    StrBuf sendBuf;

    // Receive side: plain bytes [recvPtr, recvEnd) in recvBuf; when
    // compressed, wire bytes waiting to be inflated in wireBuf.
    StrBuf recvBuf;
    char *recvPtr = nullptr;
    char *recvEnd = nullptr;
    StrBuf wireBuf;
    int wireOff = 0;
    bool recvEof = false;
    bool inflateEnded = false;

    z_stream_s *deflater = nullptr;
    z_stream_s *inflater = nullptr;
};
