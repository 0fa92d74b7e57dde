#include "net/netbuffer.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "net/msgnet.h"

namespace {
constexpr size_t ReadChunk = 16 * 1024;
// Deflated input judged at a time, and the stored runs that follow one
// that did not shrink enough.
constexpr int64_t ProbeSize = 256 * 1024;
constexpr int64_t FirstRun = 1 << 20, LongestRun = 4 << 20;
// Bytes waiting to be deflated that the thread takes over, and that make
// Send wait for it.
constexpr size_t Handoff = 64 * 1024, HandoffLimit = 1 << 20;
}   // namespace

// The send side's deflate stream and its thread. The stream is worked on
// by one of them at a time: the thread while busy (outside the lock), the
// caller only under the lock while the thread is not busy.
struct NetBuffer::Compressor {
    z_stream z{};
    // Of the stretch being deflated (probe), or of the run being stored.
    int64_t probeIn = 0, probeOut = 0;
    int64_t storedLeft = 0;   // above 0: storing
    int64_t storedRun = FirstRun;

    std::mutex mu;
    std::condition_variable wake, done;
    std::vector<char> waiting;   // handed over, not yet deflated
    Queue made;                  // deflated, not yet taken by the caller
    bool busy = false, stop = false;
    Error failed;
    std::thread thread;

    ~Compressor() {
        if (thread.joinable()) {
            {
                std::lock_guard<std::mutex> g(mu);
                stop = true;
            }
            wake.notify_one();
            thread.join();
        }
        deflateEnd(&z);
    }

    void Run() {
        std::unique_lock<std::mutex> g(mu);
        std::vector<char> work;
        Queue out;
        for (;;) {
            wake.wait(g, [&] { return stop || waiting.size() >= Handoff; });
            if (stop) return;
            // The two buffers change places: each keeps its room.
            work.clear();
            work.swap(waiting);
            busy = true;
            g.unlock();
            done.notify_all();
            Error e;
            Deflate(work.data(), work.size(), Z_NO_FLUSH, out, &e);
            g.lock();
            out.MoveTo(made);
            if (e.Test() && !failed.Test()) failed = e;
            busy = false;
            done.notify_all();
        }
    }

    bool Deflate(const char *p, size_t n, int mode, Queue &to, Error *e) {
        if (storedLeft > 0) {
            if (!DeflateSome(p, n, mode, to, e)) return false;
            storedLeft -= (int64_t)n;
            return storedLeft > 0 || SetLevel(Z_BEST_SPEED, to, e);
        }
        uLong before = z.total_out;
        if (!DeflateSome(p, n, mode, to, e)) return false;
        probeIn += (int64_t)n;
        probeOut += (int64_t)(z.total_out - before);
        if (probeIn < ProbeSize) return true;
        const bool shrank = probeOut * 8 <= probeIn * 7;
        probeIn = probeOut = 0;
        if (shrank) {
            storedRun = FirstRun;
            return true;
        }
        storedLeft = storedRun;
        storedRun = std::min(storedRun * 2, LongestRun);
        return SetLevel(Z_NO_COMPRESSION, to, e);
    }

    // The input so far goes out at the old level (a block ends there),
    // then the level changes.
    bool SetLevel(int level, Queue &to, Error *e) {
        for (;;) {
            z.next_in = nullptr;
            z.avail_in = 0;
            size_t room = ReadChunk * 4;
            z.next_out = (Bytef *)to.Room(room);
            z.avail_out = (uInt)room;
            int rc = deflateParams(&z, level, Z_DEFAULT_STRATEGY);
            to.Grew(room - z.avail_out);
            if (rc == Z_OK) return true;
            if (rc != Z_BUF_ERROR) {
                e->Set(MsgNet::CompressFailed) << rc;
                return false;
            }
            // Not enough room for what the old level still holds.
            if (!DeflateSome(nullptr, 0, Z_BLOCK, to, e)) return false;
        }
    }

    bool DeflateSome(const char *p, size_t n, int mode, Queue &to, Error *e) {
        z.next_in = (Bytef *)p;
        z.avail_in = (uInt)n;
        for (;;) {
            size_t room = ReadChunk + n / 2;
            z.next_out = (Bytef *)to.Room(room);
            z.avail_out = (uInt)room;
            int rc = deflate(&z, mode);
            to.Grew(room - z.avail_out);
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                e->Set(MsgNet::CompressFailed) << rc;
                return false;
            }
            // Done when all input is taken and the output did not fill up
            // (a flush may have more to give while output space runs out).
            if (z.avail_in == 0 && z.avail_out != 0) return true;
        }
    }
};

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

// An empty queue may have no buffer at all: nothing is copied from it.
void NetBuffer::Queue::MoveTo(Queue &to) {
    const size_t n = Size();
    if (!n) return;
    memcpy(to.Room(n), Data(), n);
    to.Grew(n);
    Take(n);
}

void NetBuffer::Queue::Take(size_t n) {
    off += n;
    if (off == len) off = len = 0;
}

NetBuffer::NetBuffer(NetTransport *tr, int size) : t(tr), bufSize(size > 0 ? (size_t)size : 64 * 1024) {}

NetBuffer::~NetBuffer() {
    compressor.reset();
    if (inflater) {
        inflateEnd(inflater);
        delete inflater;
    }
    delete t;
}

void NetBuffer::Close() { t->Close(); }

int NetBuffer::Send(const char *buf, int len, Error *e) {
    if (len <= 0) return 0;
    if (Compressor *c = compressor.get()) {
        bool handoff;
        {
            std::unique_lock<std::mutex> g(c->mu);
            c->done.wait(g, [&] { return c->waiting.size() < HandoffLimit || c->failed.Test(); });
            if (c->failed.Test()) {
                *e = c->failed;
                return -1;
            }
            c->waiting.insert(c->waiting.end(), buf, buf + len);
            handoff = c->waiting.size() >= Handoff;
            c->made.MoveTo(out);
        }
        if (handoff) {
            if (!c->thread.joinable()) c->thread = std::thread([c] { c->Run(); });
            c->wake.notify_one();
        }
        deflatePending = true;
    } else {
        memcpy(out.Room((size_t)len), buf, (size_t)len);
        out.Grew((size_t)len);
    }
    if (out.Size() >= bufSize) {
        if (backlog) {
            // One try for each buffer's worth the queue grew by.
            if (out.Size() >= pumpedAt + bufSize) Pump(e);
            if (e->Test()) return -1;
        }
        if ((!backlog || out.Size() >= backlog) && !Drain(e)) return -1;
    }
    return len;
}

void NetBuffer::Pump(Error *e) {
    while (out.Size()) {
        int n = t->SendNow(out.Data(), (int)std::min<size_t>(out.Size(), INT_MAX), e);
        if (n <= 0) break;
        out.Take((size_t)n);
    }
    pumpedAt = out.Size();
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
    pumpedAt = 0;
    return true;
}

void NetBuffer::Flush(Error *e) {
    if (Compressor *c = compressor.get()) {
        std::unique_lock<std::mutex> g(c->mu);
        c->done.wait(g, [&] { return !c->busy; });
        if (c->failed.Test()) {
            *e = c->failed;
            return;
        }
        // A sync flush with nothing new would only add an empty block.
        if (deflatePending) {
            bool ok = c->Deflate(c->waiting.data(), c->waiting.size(), Z_SYNC_FLUSH, c->made, e);
            c->waiting.clear();
            if (!ok) {
                c->failed = *e;
                return;
            }
            deflatePending = false;
        }
        c->made.MoveTo(out);
    }
    if (!Drain(e)) return;
    t->Flush(e);
}

void NetBuffer::SendCompressed(Error *e) {
    if (compressor) return;
    auto c = std::make_unique<Compressor>();
    // Raw deflate: no zlib header or trailer, one stream per direction.
    // The fastest level: on a link, the default level's extra CPU costs
    // more time than its few percent of smaller output save.
    int rc = deflateInit2(&c->z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        e->Set(MsgNet::CompressFailed) << rc;
        return;
    }
    compressor = std::move(c);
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
    if (plain.Size()) { plain.MoveTo(wire); }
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
    if (n) memcpy(buf, plain.Data(), n);
    plain.Take(n);
    return (int)n;
}

int NetBuffer::PeekPending(char *buf, int len) const {
    size_t n = plain.Size() < (size_t)len ? plain.Size() : (size_t)len;
    if (n) memcpy(buf, plain.Data(), n);
    return (int)n;
}

int NetBuffer::Peek(char *buf, int len, Error *e) {
    if (len <= 0) return 0;
    if (!Fill(e)) return e->Test() ? -1 : 0;
    size_t n = plain.Size() < (size_t)len ? plain.Size() : (size_t)len;
    if (n) memcpy(buf, plain.Data(), n);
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
