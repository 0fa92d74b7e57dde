#include "net/netbuffer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "net/msgnet.h"

namespace {
constexpr size_t ReadChunk = 16 * 1024;
// Deflated input judged at a time, and the stored runs that follow one
// that did not shrink enough.
constexpr int64_t ProbeSize = 256 * 1024;
constexpr int64_t FirstRun = 1 << 20, LongestRun = 4 << 20;
}

char *NetBuffer::Queue::Room(size_t n) {
    if (off && off == len) off = len = 0;
    if (buf.size() - len < n) {
        // Move the data to the front before growing.
        if (off) {
            memmove(buf.data(), buf.data() + off, len - off);
            len -= off;
            off = 0;
        }
        if (buf.size() - len < n) buf.resize(len + n > buf.size() * 2 ? len + n : buf.size() * 2);
    }
    return buf.data() + len;
}

void NetBuffer::Queue::Take(size_t n) {
    off += n;
    if (off == len) off = len = 0;
}

NetBuffer::NetBuffer(NetTransport *tr, int size) : t(tr), bufSize(size > 0 ? (size_t)size : 64 * 1024) {}

NetBuffer::~NetBuffer() {
    if (deflater) {
        deflateEnd(deflater);
        delete deflater;
    }
    if (inflater) {
        inflateEnd(inflater);
        delete inflater;
    }
    delete t;
}

void NetBuffer::Close() { t->Close(); }

bool NetBuffer::Deflate(const char *p, int n, int mode, Error *e) {
    if (storedLeft > 0) {
        if (!DeflateSome(p, n, mode, e)) return false;
        storedLeft -= n;
        if (storedLeft <= 0 && !SetLevel(Z_BEST_SPEED, e)) return false;
        return true;
    }
    uLong before = deflater->total_out;
    if (!DeflateSome(p, n, mode, e)) return false;
    probeIn += n;
    probeOut += (int64_t)(deflater->total_out - before);
    if (probeIn < ProbeSize) return true;
    const bool shrank = probeOut * 8 <= probeIn * 7;
    probeIn = probeOut = 0;
    if (shrank) {
        storedRun = FirstRun;
        return true;
    }
    storedLeft = storedRun;
    storedRun = std::min(storedRun * 2, LongestRun);
    return SetLevel(Z_NO_COMPRESSION, e);
}

// The input so far goes out at the old level (a block ends there), then
// the level changes.
bool NetBuffer::SetLevel(int level, Error *e) {
    for (;;) {
        deflater->next_in = nullptr;
        deflater->avail_in = 0;
        size_t room = ReadChunk * 4;
        deflater->next_out = (Bytef *)out.Room(room);
        deflater->avail_out = (uInt)room;
        int rc = deflateParams(deflater, level, Z_DEFAULT_STRATEGY);
        out.Grew(room - deflater->avail_out);
        if (rc == Z_OK) return true;
        if (rc != Z_BUF_ERROR) {
            e->Set(MsgNet::CompressFailed) << rc;
            return false;
        }
        // Not enough room for what the old level still holds.
        if (!DeflateSome(nullptr, 0, Z_BLOCK, e)) return false;
    }
}

bool NetBuffer::DeflateSome(const char *p, int n, int mode, Error *e) {
    deflater->next_in = (Bytef *)p;
    deflater->avail_in = (uInt)n;
    for (;;) {
        size_t room = ReadChunk + (size_t)n / 2;
        deflater->next_out = (Bytef *)out.Room(room);
        deflater->avail_out = (uInt)room;
        int rc = deflate(deflater, mode);
        out.Grew(room - deflater->avail_out);
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            e->Set(MsgNet::CompressFailed) << rc;
            return false;
        }
        // Done when all input is taken and the output did not fill up
        // (a flush may have more to give while output space runs out).
        if (deflater->avail_in == 0 && deflater->avail_out != 0) return true;
    }
}

int NetBuffer::Send(const char *buf, int len, Error *e) {
    if (len <= 0) return 0;
    if (deflater) {
        if (!Deflate(buf, len, Z_NO_FLUSH, e)) return -1;
        deflatePending = true;
    } else {
        memcpy(out.Room((size_t)len), buf, (size_t)len);
        out.Grew((size_t)len);
    }
    if (out.Size() >= bufSize && !Drain(e)) return -1;
    return len;
}

bool NetBuffer::Drain(Error *e) {
    while (out.Size()) {
        NetIoPtrs io;
        io.sendPtr = out.Data();
        io.sendEnd = out.Data() + out.Size();
        // Read what comes in meanwhile, so a peer that writes while we
        // write cannot stall us both.
        Queue &in = InQueue();
        bool reading = !eof && !readAheadErr.Test() && ReadAhead() < readAheadLimit;
        char *base = nullptr;
        if (reading) {
            base = io.recvPtr = in.Room(ReadChunk);
            io.recvEnd = io.recvPtr + ReadChunk;
        }
        Error re;
        bool ok = t->SendOrReceive(io, e, &re);
        out.Take((size_t)(io.sendPtr - out.Data()));
        if (reading) {
            in.Grew((size_t)(io.recvPtr - base));
            if (io.recvEof) eof = true;
            if (re.Test()) {
                readAheadErr = re;
                // The wait was for the peer to read as much as for it to
                // send: the send gave up too.
                if (re.CheckId(MsgNet::Timeout)) {
                    *e = re;
                    return false;
                }
            }
        }
        if (e->Test()) return false;
        if (!ok && !io.recvEof && !re.Test()) {
            e->Set(MsgNet::SendFailed);
            return false;
        }
    }
    return true;
}

void NetBuffer::Flush(Error *e) {
    // A sync flush with nothing new would only add an empty block.
    if (deflater && deflatePending) {
        if (!Deflate(nullptr, 0, Z_SYNC_FLUSH, e)) return;
        deflatePending = false;
    }
    if (!Drain(e)) return;
    t->Flush(e);
}

void NetBuffer::SendCompressed(Error *e) {
    if (deflater) return;
    deflater = new z_stream_s;
    memset(deflater, 0, sizeof(*deflater));
    // Raw deflate: no zlib header or trailer, one stream per direction.
    // The fastest level: on a link, the default level's extra CPU costs
    // more time than its few percent of smaller output save.
    int rc = deflateInit2(deflater, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    storedRun = FirstRun;
    if (rc != Z_OK) {
        delete deflater;
        deflater = nullptr;
        e->Set(MsgNet::CompressFailed) << rc;
    }
}

void NetBuffer::RecvCompressed(Error *e) {
    if (inflater) return;
    inflater = new z_stream_s;
    memset(inflater, 0, sizeof(*inflater));
    int rc = inflateInit2(inflater, -15);
    if (rc != Z_OK) {
        delete inflater;
        inflater = nullptr;
        e->Set(MsgNet::DecompressFailed) << rc;
        return;
    }
    // Whatever was read ahead past the switch is already compressed.
    if (plain.Size()) {
        memcpy(wire.Room(plain.Size()), plain.Data(), plain.Size());
        wire.Grew(plain.Size());
        plain.Take(plain.Size());
    }
}

bool NetBuffer::InflateSome(Error *e) {
    if (!wire.Size()) return false;
    inflater->next_in = (Bytef *)wire.Data();
    inflater->avail_in = (uInt)wire.Size();
    size_t room = ReadChunk * 4;
    inflater->next_out = (Bytef *)plain.Room(room);
    inflater->avail_out = (uInt)room;
    int rc = inflate(inflater, Z_SYNC_FLUSH);
    size_t used = wire.Size() - inflater->avail_in;
    size_t made = room - inflater->avail_out;
    wire.Take(used);
    plain.Grew(made);
    if (rc == Z_STREAM_END) {
        // The peer ended its stream; a new one may follow.
        inflateReset(inflater);
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        e->Set(MsgNet::DecompressFailed) << rc;
        return false;
    }
    return made > 0;
}

bool NetBuffer::Fill(Error *e) {
    while (!plain.Size()) {
        if (inflater && wire.Size()) {
            size_t before = wire.Size();
            if (InflateSome(e)) return true;
            if (e->Test()) return false;
            if (wire.Size() < before) continue;   // input taken, nothing out yet
        }
        if (readAheadErr.Test()) {
            *e = readAheadErr;
            return false;
        }
        if (eof) return false;
        Queue &in = InQueue();
        char *p = in.Room(ReadChunk);
        int n = t->Receive(p, (int)ReadChunk, e);
        if (n < 0) return false;
        if (n == 0) {
            eof = true;
            return false;
        }
        in.Grew((size_t)n);
    }
    return true;
}

int NetBuffer::Receive(char *buf, int len, Error *e) {
    if (len <= 0) return 0;
    if (!Fill(e)) return e->Test() ? -1 : 0;
    size_t n = plain.Size() < (size_t)len ? plain.Size() : (size_t)len;
    memcpy(buf, plain.Data(), n);
    plain.Take(n);
    return (int)n;
}

int NetBuffer::PeekPending(char *buf, int len) const {
    size_t n = plain.Size() < (size_t)len ? plain.Size() : (size_t)len;
    memcpy(buf, plain.Data(), n);
    return (int)n;
}

int NetBuffer::Peek(char *buf, int len, Error *e) {
    if (len <= 0) return 0;
    if (!Fill(e)) return e->Test() ? -1 : 0;
    size_t n = plain.Size() < (size_t)len ? plain.Size() : (size_t)len;
    memcpy(buf, plain.Data(), n);
    return (int)n;
}

bool NetBuffer::SendOrReceive(NetIoPtrs &io, Error *se, Error *re) {
    // Sends are buffered, so they always move at once; receives come from
    // what is at hand first.
    if (io.SendPending()) {
        int n = Send(io.sendPtr, (int)(io.sendEnd - io.sendPtr), se);
        if (n < 0) return false;
        io.sendPtr += n;
        return true;
    }
    if (!io.RecvRoom()) return false;
    int n = Receive(io.recvPtr, (int)(io.recvEnd - io.recvPtr), re);
    if (n <= 0) {
        io.recvEof = n == 0;
        return false;
    }
    io.recvPtr += n;
    return true;
}
