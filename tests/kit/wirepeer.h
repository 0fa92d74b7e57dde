// WirePeer: a protocol peer for tests, with its own implementation of the
// RPC wire format (written apart from rpc/, so that a fault shared by both
// sides of our own code cannot pass unseen).
//
// Wire format it speaks:
//   frame    5-byte header: byte 0 = XOR of bytes 1-4, bytes 1-4 = payload
//            length, little-endian; then the payload
//   payload  variables: name, NUL, 4-byte little-endian value length,
//            value, NUL; empty name = positional argument; "func" last
//
// What it does by itself while receiving:
//   - "flush1" is answered with "flush2" carrying the same "fseq" and
//     "rseq" (unless HoldFlush is on: then the flush1s wait until
//     ReleaseFlush);
//   - "compress1" switches its receive side to raw inflate, answers
//     "compress2" and switches its send side to raw deflate;
//   - "compress2" switches its receive side to raw inflate.
// Compression is raw deflate (zlib, window bits -15) with a sync flush
// after every message. Every received message, these included, goes into
// the transcript in arrival order.
//
// Not thread-safe; one test thread drives one peer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct z_stream_s;

using WireVars = std::vector<std::pair<std::string, std::string>>;

struct WireMsg {
    WireVars vars;   // in wire order, "func" included
    std::string func;

    // Value of the first named variable, or null.
    const std::string *Get(std::string_view name) const;
    std::vector<std::string> Args() const;
};

namespace wire {

// One frame of the given variables exactly as listed (no "func" added).
std::string Frame(const WireVars &vars);
// One frame: the positional arguments, the variables, then "func".
std::string Message(std::string_view func, const WireVars &vars = {}, const std::vector<std::string> &args = {});
// A frame header for a payload length, with a correct check byte.
std::string Header(uint32_t payloadLength);
// Splits a payload; false with the reason when it is damaged.
bool DecodePayload(std::string_view payload, WireMsg *out, std::string *why);

// Loopback TCP helpers; -1 on failure.
int ListenLoopback(int *port);   // port 0: a free one, set on return
int AcceptOne(int listenFd, int timeoutMs);
int ConnectLoopback(int port);

}   // namespace wire

class WirePeer {
public:
    explicit WirePeer(int fd);   // takes the descriptor
    ~WirePeer();
    WirePeer(const WirePeer &) = delete;
    WirePeer &operator=(const WirePeer &) = delete;

    bool Send(std::string_view func, const WireVars &vars = {}, const std::vector<std::string> &args = {});
    // Bytes as they are (deflated when the send side is compressed).
    bool SendRaw(std::string_view bytes);
    // Sends "compress1", then deflates everything after it.
    bool StartCompression();

    // The next message (automatic answers included); false when the
    // connection ends, the frame is damaged or nothing came in time.
    bool Receive(WireMsg *m, int timeoutMs = 5000);
    // Receives until a message with that function arrives.
    bool WaitFor(std::string_view func, WireMsg *m = nullptr, int timeoutMs = 5000);
    // True when the peer closed the connection (after reading what is left).
    bool WaitClosed(int timeoutMs = 5000);
    // True when received bytes wait to be taken (or the connection ended)
    // within the time; reads nothing into a message.
    bool Poll(int timeoutMs);

    void HoldFlush(bool hold) { holdFlush = hold; }
    // Answers every held "flush1" now.
    bool ReleaseFlush();
    int HeldFlushes() const { return (int)held.size(); }

    const std::vector<WireMsg> &Transcript() const { return transcript; }
    // Off: received messages are not kept (a client streaming its output).
    void KeepTranscript(bool keep) { keepTranscript = keep; }
    const std::string &LastError() const { return error; }
    // A timed-out Receive leaves the connection usable; this forgets why.
    void ClearError() { error.clear(); }
    bool AtEnd() const { return eof; }
    bool SendCompressed() const { return deflater != nullptr; }
    bool RecvCompressed() const { return inflater != nullptr; }
    int Fd() const { return fd; }
    void ShutdownWrite();
    void Close();

private:
    bool WriteAll(const char *p, size_t n);
    // Makes at least n plain bytes available; false on end or timeout.
    bool Fill(size_t n, int timeoutMs);
    bool ReadWire(int timeoutMs);
    bool InflateSome();
    bool Answer(const WireMsg &m);
    void Fail(const std::string &why) {
        if (error.empty()) error = why;
    }

    int fd;
    std::string plain;   // decoded bytes; those from taken on are not yet taken
    size_t taken = 0;
    std::string wireIn;   // compressed bytes not yet inflated
    bool eof = false;
    bool holdFlush = false;
    bool keepTranscript = true;
    std::vector<WireMsg> held;
    std::vector<WireMsg> transcript;
    std::string error;
    z_stream_s *deflater = nullptr;
    z_stream_s *inflater = nullptr;
};
