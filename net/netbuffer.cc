#include "net/netbuffer.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "net/msgnet.h"

namespace {
constexpr size_t ReadChunk = 16 * 1024;
// The link's level. On a link the default level's extra CPU costs more
// time than its few percent of smaller output save.
constexpr int LinkLevel = Z_BEST_SPEED;
// Deflated input judged at a time, and the stored runs that follow one
// that did not shrink enough.
constexpr int64_t ProbeSize = 256 * 1024;
constexpr int64_t FirstRun = 1 << 20, LongestRun = 4 << 20;
// Bytes waiting to be deflated that the thread takes over, and that make
// Send wait for it.
constexpr size_t Handoff = 64 * 1024, HandoffLimit = 1 << 20;
// A batch this large is deflated in pieces on a few threads at once. A
// piece is no smaller than PieceMin (each costs a stream's set-up and
// the history it is primed with) and no larger than PieceMax (so a
// thread on a busy core holds the others back little).
constexpr size_t ParallelMin = 256 * 1024;
constexpr size_t PieceMin = 128 * 1024, PieceMax = 512 * 1024;
constexpr unsigned MostThreads = 4;
constexpr size_t Window = 32 * 1024;   // the history a deflate stream refers to

unsigned DeflateThreads() {
    unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, MostThreads);
}
}   // namespace

// The send side's deflate stream and its thread. The stream is worked on
// by one of them at a time: the thread while busy (outside the lock), the
// caller only under the lock while the thread is not busy.
//
// A large batch is deflated in pieces at once, each by a stream of its own
// primed with the 32 KiB before it and ended with a sync flush: the
// pieces end on byte boundaries and their blocks (none final) follow one
// another as one raw deflate stream, which the peer inflates as it would
// the main stream's. The main stream is brought to a byte boundary first
// and is reset and primed with the batch's end after, so it goes on as
// one stream too.
struct NetBuffer::Compressor {
    z_stream z{};
    // Of the stretch being deflated (probe), or of the run being stored.
    int64_t probeIn = 0, probeOut = 0;
    int64_t storedLeft = 0;   // above 0: storing
    int64_t storedRun = FirstRun;
    bool aligned = true;         // z ends on a byte boundary, nothing pending
    std::vector<char> history;   // the input's last bytes: Window or more
    const unsigned threads = DeflateThreads();
    std::atomic<bool> quit{false};
    std::atomic<uint64_t> pieceBatches{0};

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
            // A batch in pieces gives up at its next piece.
            quit = true;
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

    // All input goes through here, in order.
    bool Deflate(const char *p, size_t n, int mode, Queue &to, Error *e) {
        if (threads < 2) return DeflateOne(p, n, mode, to, e);
        // What is left of a stored run goes first: storing costs no time.
        size_t stored = storedLeft > 0 ? (size_t)std::min<int64_t>(storedLeft, (int64_t)n) : 0;
        if (n - stored < ParallelMin) return DeflateOne(p, n, mode, to, e);
        if (stored && !DeflateOne(p, stored, Z_NO_FLUSH, to, e)) return false;
        // Ends on a sync flush, as the mode may ask.
        return DeflatePieces(p + stored, n - stored, to, e);
    }

    bool DeflateOne(const char *p, size_t n, int mode, Queue &to, Error *e) {
        // A sync flush with nothing pending would only add an empty block.
        if (!n && aligned) return true;
        if (!DeflateProbed(p, n, mode, to, e)) return false;
        if (mode == Z_SYNC_FLUSH) aligned = true;
        else if (n) aligned = false;
        Remember(p, n);
        return true;
    }

    bool DeflateProbed(const char *p, size_t n, int mode, Queue &to, Error *e) {
        if (storedLeft > 0) {
            if (!DeflateSome(p, n, mode, to, e)) return false;
            storedLeft -= (int64_t)n;
            return storedLeft > 0 || SetLevel(LinkLevel, to, e);
        }
        uLong before = z.total_out;
        if (!DeflateSome(p, n, mode, to, e)) return false;
        probeIn += (int64_t)n;
        probeOut += (int64_t)(z.total_out - before);
        if (probeIn < ProbeSize) return true;
        return Shrank(probeIn, probeOut) || SetLevel(Z_NO_COMPRESSION, to, e);
    }

    // Judges a stretch that deflated from in bytes to out: true when it
    // shrank enough; else a stored run starts, each one after another
    // twice as long as the last, up to LongestRun.
    bool Shrank(int64_t in, int64_t out) {
        probeIn = probeOut = 0;
        if (out * 8 <= in * 7) {
            storedRun = FirstRun;
            return true;
        }
        storedLeft = storedRun;
        storedRun = std::min(storedRun * 2, LongestRun);
        return false;
    }

    struct Piece {
        const char *in;
        size_t len;
        const char *dict;
        size_t dictLen;
        Queue out;
        int rc = Z_OK;
    };

    // Deflates pieces not yet taken until none is left, on the caller's
    // thread; once told to quit, only marks them undone.
    static void Work(std::vector<Piece> &pieces, std::atomic<size_t> &next, const std::atomic<bool> &quit) {
        z_stream s{};
        int rc = deflateInit2(&s, LinkLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        for (size_t i; (i = next++) < pieces.size();) {
            if (rc == Z_OK && quit) rc = Z_STREAM_ERROR;
            if (rc == Z_OK) rc = DeflatePiece(s, pieces[i]);
            if (rc == Z_OK) rc = deflateReset(&s);
            pieces[i].rc = rc;
        }
        deflateEnd(&s);
    }

    static int DeflatePiece(z_stream &s, Piece &pc) {
        // The link's first bytes have no history.
        int rc = pc.dictLen ? deflateSetDictionary(&s, (const Bytef *)pc.dict, (uInt)pc.dictLen) : Z_OK;
        if (rc != Z_OK) return rc;
        s.next_in = (Bytef *)pc.in;
        s.avail_in = (uInt)pc.len;
        for (;;) {
            size_t room = deflateBound(&s, s.avail_in) + 16;
            s.next_out = (Bytef *)pc.out.Room(room);
            s.avail_out = (uInt)room;
            rc = deflate(&s, Z_SYNC_FLUSH);
            pc.out.Grew(room - s.avail_out);
            if (rc != Z_OK && rc != Z_BUF_ERROR) return rc;
            if (s.avail_in == 0 && s.avail_out != 0) return Z_OK;
        }
    }

    bool DeflatePieces(const char *p, size_t n, Queue &to, Error *e) {
        if (!aligned && !DeflateSome(nullptr, 0, Z_SYNC_FLUSH, to, e)) return false;
        aligned = true;
        size_t size = std::clamp((n + threads - 1) / threads, PieceMin, PieceMax);
        const size_t count = (n + size - 1) / size;
        size = (n + count - 1) / count;
        std::vector<Piece> pieces(count);
        for (size_t i = 0; i < count; i++) {
            Piece &pc = pieces[i];
            pc.in = p + i * size;
            pc.len = std::min(size, n - i * size);
            if (i) {
                pc.dict = pc.in - Window;
                pc.dictLen = Window;
            } else {
                pc.dictLen = std::min(history.size(), Window);
                pc.dict = history.data() + history.size() - pc.dictLen;
            }
        }
        pieceBatches++;
        std::atomic<size_t> next{0};
        std::vector<std::thread> helpers;
        for (size_t i = 1; i < std::min<size_t>(threads, count); i++) {
            try {
                helpers.emplace_back([&] { Work(pieces, next, quit); });
            } catch (const std::system_error &) {
                break;   // no thread to be had: fewer do it
            }
        }
        Work(pieces, next, quit);
        for (std::thread &h : helpers) h.join();
        if (quit) return false;

        for (Piece &pc : pieces) {
            if (pc.rc != Z_OK) {
                e->Set(MsgNet::CompressFailed) << pc.rc;
                return false;
            }
            if (storedLeft > 0) {
                Store(pc.in, pc.len, to);
                storedLeft -= (int64_t)pc.len;
                continue;
            }
            // A piece is judged as a probe is: what does not shrink goes
            // out stored, and a run stored after it.
            if (Shrank((int64_t)pc.len, (int64_t)pc.out.Size())) pc.out.MoveTo(to);
            else Store(pc.in, pc.len, to);
        }
        Remember(p, n);

        // The main stream goes on after the batch, at the level the run
        // calls for, with the same history as the peer's.
        int rc = deflateReset(&z);
        if (rc == Z_OK) rc = deflateParams(&z, storedLeft > 0 ? Z_NO_COMPRESSION : LinkLevel, Z_DEFAULT_STRATEGY);
        if (rc == Z_OK)
            rc = deflateSetDictionary(&z, (const Bytef *)history.data() + history.size() - Window, (uInt)Window);
        if (rc != Z_OK) {
            e->Set(MsgNet::CompressFailed) << rc;
            return false;
        }
        if (storedLeft < 0) storedLeft = 0;
        return true;
    }

    // Stored blocks, as deflate writes them at a byte boundary: a header
    // byte (not final, stored), the length and its complement.
    static void Store(const char *p, size_t n, Queue &to) {
        while (n) {
            const size_t len = std::min<size_t>(n, 65535);
            unsigned char *h = (unsigned char *)to.Room(5 + len);
            h[0] = 0;
            h[1] = (unsigned char)(len & 0xff);
            h[2] = (unsigned char)(len >> 8);
            h[3] = (unsigned char)(~len & 0xff);
            h[4] = (unsigned char)((~len >> 8) & 0xff);
            memcpy(h + 5, p, len);
            to.Grew(5 + len);
            p += len;
            n -= len;
        }
    }

    // Keeps at least the last Window bytes of input (all of them while
    // fewer), moving them to the front only once in a while.
    void Remember(const char *p, size_t n) {
        if (n >= Window) {
            history.assign(p + n - Window, p + n);
            return;
        }
        if (history.size() + n > 2 * Window) history.erase(history.begin(), history.end() - (ptrdiff_t)(Window - n));
        history.insert(history.end(), p, p + n);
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
    int rc = deflateInit2(&c->z, LinkLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        e->Set(MsgNet::CompressFailed) << rc;
        return;
    }
    compressor = std::move(c);
}

uint64_t NetBuffer::DeflatedInPieces() const { return compressor ? compressor->pieceBatches.load() : 0; }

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
