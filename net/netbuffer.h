// NetBuffer: buffering over another transport, each direction able to
// switch to one raw deflate stream (zlib, window bits -15).
//
// Sends are held in the send buffer until it fills or Flush(); a flush of
// a compressed send side ends with a sync flush, so the peer can inflate
// everything sent so far. Receives are served from the receive buffer.
//
// SendCompressed() deflates every byte sent after the call; what does not
// get smaller (already compressed content) is not worth the time it costs
// both ends: a stretch of input that deflates to more than 7/8 of its size
// is followed by a run stored as it is (level 0 inside the same deflate
// stream, so the peer inflates it as any other), each run twice as long as
// the one before while the content stays so, then deflating is tried
// again. Sends are cut into pieces of 128 KiB as they come, and the
// pieces are deflated on a few threads at once (net.compress.threads, 4
// by default, no more than the cores), while the caller goes on with its
// own work and writes to the transport what the threads have done, in
// order: one stream on the wire all the same. What is left at a flush
// is deflated by the caller when short, else handed over too, and the
// flush waits for it. The threads end when no piece has come for a
// while, so an idle link holds none. Only the caller writes to the
// transport. RecvCompressed()
// inflates every byte not yet taken by Receive() (bytes already read ahead
// from the wire included), so the switch can follow the switch message in
// the same read. Each switch happens at most once per direction. While
// compressed input streams in, it is inflated ahead of Receive on a thread
// of the buffer's own: what the transport holds is taken at once, without
// waiting (ReceiveNow), and handed over; what the thread has inflated and
// not yet handed back is bounded, and the thread ends once the input stops
// for a moment, or the caller takes none of it for as long (the input it
// held waits for the next thread), so an idle link, or one whose input
// waits unread, holds none. Only the caller reads the
// transport; small input it inflates itself. A failed inflate is reported
// after the bytes inflated before it.
//
// With a backlog (SetBacklog), a send past a buffer's worth does not wait
// for the peer: what the connection takes at once goes (Pump), the rest
// stays queued, and only past the backlog does a send wait. A sender with
// more work before its next flush (a proxy checking its next cached file)
// so keeps the peer fed while it works.
//
// While flushing, incoming bytes are read into the receive buffer, so two
// peers that both write large amounts do not deadlock. What is read ahead
// so is capped (SetReadAheadLimit): past the cap the send only waits, and
// a peer that writes without ever reading is held back by its own socket
// instead of filling our memory.
//
// The buffer owns the transport under it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "net/nettransport.h"

class NetBuffer : public NetTransport {
public:
    explicit NetBuffer(NetTransport *t, int bufSize = 64 * 1024);
    ~NetBuffer() override;

    NetBuffer(const NetBuffer &) = delete;
    NetBuffer &operator=(const NetBuffer &) = delete;

    // Always takes all len bytes (or -1 on a failed flush).
    int Send(const char *buf, int len, Error *e) override;
    // Room for n bytes to go out, to be written in place and then sent by
    // SendWritten(n), as Send would send them: a message is made where it
    // waits to go, not copied there. Null on a compressed link, whose
    // bytes go to the deflater: Send them.
    char *SendRoom(size_t n) { return compressor ? nullptr : out.Room(n); }
    int SendWritten(size_t n, Error *e);
    int Receive(char *buf, int len, Error *e) override;
    int Peek(char *buf, int len, Error *e) override;
    bool SendOrReceive(NetIoPtrs &io, Error *se, Error *re) override;
    void Flush(Error *e) override;
    void Close() override;
    void DoHandshake(Error *e) override { t->DoHandshake(e); }

    void SetBacklog(size_t bytes) { backlog = bytes; }
    // Sends of the queue what the connection takes now, without waiting.
    void Pump(Error *e);

    void SendCompressed(Error *e);
    void RecvCompressed(Error *e);
    bool IsSendCompressed() const { return compressor != nullptr; }
    bool IsRecvCompressed() const { return inflater != nullptr; }
    // Pieces of the send side deflated on a thread of their own, and
    // pieces deflated that went out stored all the same.
    uint64_t DeflatedInPieces() const;
    uint64_t DeflatedForNothing() const;
    // Times the receive side's thread was started to inflate ahead.
    uint64_t InflatedAhead() const;

    // Bytes received and inflated, not yet taken by Receive(): those at
    // hand and those the inflate thread has made. Input still compressed
    // is not counted: it may inflate to nothing (a sync flush's marker).
    int RecvPending() const;
    // Takes what the transport holds now, without waiting, and inflates a
    // little of it on the caller when no thread is at work: true when a
    // receive would find input at hand (RecvPending). Input that arrived
    // may still say nothing: then false.
    bool TakeArrived();
    // Copies up to len of those bytes without taking them or reading more.
    int PeekPending(char *buf, int len) const;

    static constexpr size_t DefaultReadAheadLimit = 16 * 1024 * 1024;
    // Received bytes (plain and still compressed) a blocked send may hold
    // before it stops reading.
    void SetReadAheadLimit(size_t n) { readAheadLimit = n; }
    size_t GetReadAheadLimit() const { return readAheadLimit; }
    size_t ReadAhead() const;

    void GetAddress(int flags, StrBuf &to) override { t->GetAddress(flags, to); }
    void GetPeerAddress(int flags, StrBuf &to) override { t->GetPeerAddress(flags, to); }
    bool IsSockIPv6() override { return t->IsSockIPv6(); }
    int GetPortNum() override { return t->GetPortNum(); }
    int GetSendBuffering() override { return t->GetSendBuffering(); }
    int GetRecvBuffering() override { return t->GetRecvBuffering(); }
    bool GetPeerFingerprint(StrBuf &to) override { return t->GetPeerFingerprint(to); }
    void GetEncryptionType(StrBuf &to) override { t->GetEncryptionType(to); }
    void GetInfo(StrBuf &to) override { t->GetInfo(to); }
    bool IsAlive() override { return t->IsAlive(); }
    int PollInterval() override { return t->PollInterval(); }
    void SetWaitLimit(int ms) override { t->SetWaitLimit(ms); }
    void SetHandshakeLimit(int ms) override { t->SetHandshakeLimit(ms); }
    void SetBreak(KeepAlive *ka) override {
        breakCallback = ka;
        t->SetBreak(ka);
    }

    NetTransport *GetTransport() { return t; }

private:
    // A byte queue: data [off, len) in buf.
    struct Queue {
        std::vector<char> buf;
        size_t off = 0;
        size_t len = 0;
        size_t Size() const { return len - off; }
        char *Data() { return buf.data() + off; }
        const char *Data() const { return buf.data() + off; }
        char *Room(size_t n);   // makes room for n more bytes
        void Grew(size_t n) { len += n; }
        void Take(size_t n);
        void Append(const char *p, size_t n);
        // Appends all of this queue to `to`: into an empty `to` the buffers
        // change hands, nothing is copied.
        void MoveTo(Queue &to);
    };

    struct Compressor;
    struct Inflater;

    bool Fill(Error *e);          // more plain input; false at EOF/error
    bool Drain(Error *e);         // writes out the send queue
    bool SendQueued(Error *e);    // Drain, or with a backlog Pump until past it
    bool InflateSome(Error *e);   // wire -> plain; true when it made some
    // Hands input to the inflate thread and takes what it made: 1 with
    // plain filled, -1 failed, 0 when the caller goes on (reads, or
    // inflates what is at hand itself).
    int InflateAhead(Error *e);
    void PullNow();   // what the transport has at once, into wire
    Queue &InQueue() { return inflater ? wire : plain; }

    NetTransport *t;
    size_t bufSize;

    Queue out;     // bytes to go out (deflated when compressing)
    Queue plain;   // received bytes not yet taken
    Queue wire;    // received compressed bytes not yet inflated
    bool eof = false;
    Error readAheadErr;   // a receive failure met while draining
    size_t readAheadLimit = DefaultReadAheadLimit;

    size_t backlog = 0;    // 0: a send past a buffer's worth waits
    size_t pumpedAt = 0;   // the queue's size at the last pump
    std::unique_ptr<Compressor> compressor;
    std::unique_ptr<Inflater> inflater;
    bool deflatePending = false;   // input since the last sync flush
};
