#include "net/netbuffer.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "net/msgnet.h"
#include "support/tunables.h"

namespace {
constexpr size_t ReadChunk = 16 * 1024;
// The link's level. On a link the default level's extra CPU costs more
// time than its few percent of smaller output save.
constexpr int LinkLevel = Z_BEST_SPEED;
// Deflated input judged at a time, and the stored runs that follow one
// that did not shrink enough.
constexpr int64_t ProbeSize = 256 * 1024;
constexpr int64_t FirstRun = 1 << 20, LongestRun = 4 << 20;
// Input is cut into pieces of this size as it comes. Each costs a stream's
// set-up and the history it is primed with; a smaller one keeps more
// threads busy on a short batch and holds the flush that waits for it less.
constexpr size_t PieceSize = 128 * 1024;
// Less than this at a flush, with no piece under way, the caller deflates
// in the link's own stream: a short answer is not handed to a thread.
constexpr size_t SmallTail = 64 * 1024;
constexpr size_t Window = 32 * 1024;   // the history a deflate stream refers to
// A thread with no piece to take waits this long for one before it ends,
// so a stream of pieces does not start a thread for each.
constexpr auto Linger = std::chrono::milliseconds(10);
// Received input that makes the inflate thread take over (smaller input
// is inflated by the caller), what it inflates ahead before the caller
// takes it, what one read without waiting takes at most, and how long the
// thread waits for more input before it ends.
constexpr size_t InflateHandoff = 64 * 1024, AheadMost = 1 << 20;
constexpr size_t PullMost = 1 << 20;
constexpr std::chrono::milliseconds InflateLinger{50};

unsigned DeflateThreads() {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp((unsigned)Tunables::Get(TN_NET_COMPRESS_THREADS), 1u, cores);
}
}   // namespace

// The send side's deflate. Sends are cut into pieces as they come; a full
// piece is handed to a few threads (up to net.compress.threads, no more
// than the cores), each piece deflated by a raw stream of its own, primed
// with the 32 KiB of input before it and ended with a sync flush, so the
// pieces end on byte boundaries and their blocks (none final) follow one
// another as one raw deflate stream, which the peer inflates as it would
// the link's own stream. The caller takes the pieces back in order as they
// are done, while the threads go on with the next ones, so reading,
// deflating and writing to the socket overlap. The threads are started
// when pieces wait and end when none has come for a while, so an idle
// link holds none.
//
// What a flush finds in the last piece, when it is short and no full piece
// came since the last flush, the caller deflates in the link's own stream
// (z), which goes on from one flush to the next; after pieces it is reset
// and primed with their last 32 KiB, so it goes on as the same one stream.
struct NetBuffer::Compressor {
    struct Piece {
        // The history it is primed with, taken when it is handed over to
        // be deflated (short tails the link's own stream deflates, and
        // pieces a stored run covers, need none), and its input.
        std::vector<char> dict, buf;
        Queue out;
        bool store = false;   // inside a stored run: not deflated
        // Deflated and did not shrink: the pieces behind it wait until the
        // caller has judged it, as a stored run may start after it.
        bool doubt = false;
        int rc = Z_OK;
        std::atomic<bool> done{false};
        const char *In() const { return buf.data(); }
        size_t Len() const { return buf.size(); }
    };

    z_stream z{};
    bool inSync = true;   // z has seen the input's last bytes (no piece since)
    // Of the stretch being deflated (probe), or of the run being stored.
    int64_t probeIn = 0, probeOut = 0;
    int64_t storedLeft = 0;   // above 0: storing
    int64_t storedRun = FirstRun;
    std::vector<char> history;   // the input's last bytes: Window or more
    const unsigned threads = DeflateThreads();
    Error failed;

    // The caller's alone: the piece being filled, the pieces handed over
    // in input order (and their input bytes), and spent ones for reuse.
    std::unique_ptr<Piece> cur;
    bool handed = false;   // a full piece since the last flush
    std::deque<std::unique_ptr<Piece>> order;
    size_t orderBytes = 0;
    std::vector<std::unique_ptr<Piece>> spare;

    std::mutex mu;
    std::condition_variable wake, finished;
    std::deque<Piece *> queue;   // handed over, not yet taken
    // No more slots than threads: an ended thread is joined before
    // another starts.
    std::vector<std::thread> workers = std::vector<std::thread>(threads);
    std::vector<bool> ended = std::vector<bool>(threads);   // of workers: its thread returns
    unsigned running = 0, idle = 0;                         // deflating or waiting for a piece; of them waiting
    unsigned doubts = 0;                                    // pieces done with doubt, not yet taken back
    bool quit = false;
    std::atomic<uint64_t> piecesByThreads{0};
    uint64_t deflatedForNothing = 0;   // deflated, then stored all the same

    ~Compressor() {
        {
            std::lock_guard<std::mutex> g(mu);
            // A piece being deflated is finished; those not taken are not.
            quit = true;
            queue.clear();
        }
        wake.notify_all();
        for (std::thread &t : workers)
            if (t.joinable()) t.join();
        deflateEnd(&z);
    }

    // Takes up to len bytes into the piece being filled; hands it over
    // once full.
    size_t Take(const char *p, size_t len) {
        if (!cur) cur = NewPiece();
        size_t n = std::min(len, PieceSize - cur->Len());
        cur->buf.insert(cur->buf.end(), p, p + n);
        if (cur->Len() == PieceSize) {
            HandOver();
            handed = true;
        }
        return n;
    }

    // Enough pieces under way that the threads are kept busy while the
    // caller writes what is done: it waits before it takes more.
    bool Full() const { return order.size() >= 2 * threads; }
    bool Pending() const { return !order.empty(); }

    std::unique_ptr<Piece> NewPiece() {
        std::unique_ptr<Piece> pc;
        if (spare.empty()) {
            pc = std::make_unique<Piece>();
            pc->buf.reserve(PieceSize);
        } else {
            pc = std::move(spare.back());
            spare.pop_back();
            pc->buf.clear();
            pc->out.off = pc->out.len = 0;
            pc->rc = Z_OK;
            pc->doubt = false;
            pc->done.store(false, std::memory_order_relaxed);
        }
        return pc;
    }

    void HandOver() {
        std::unique_ptr<Piece> pc = std::move(cur);
        // The rest of a stored run is stored as it is: that costs no time,
        // and needs no history.
        pc->store = storedLeft > (int64_t)orderBytes;
        if (!pc->store) {
            // The history is what came before the piece (the link's first
            // bytes have none).
            const size_t dictLen = std::min(history.size(), Window);
            pc->dict.assign(history.end() - (ptrdiff_t)dictLen, history.end());
        }
        Remember(pc->In(), pc->Len());
        inSync = false;
        orderBytes += pc->Len();
        Piece *p = pc.get();
        order.push_back(std::move(pc));
        if (p->store) {
            p->done.store(true, std::memory_order_release);
            return;
        }
        bool start = false;
        {
            std::lock_guard<std::mutex> g(mu);
            queue.push_back(p);
            // A thread waiting for a piece takes it, unless those waiting
            // have one each already.
            if (idle >= queue.size()) {
                wake.notify_one();
            } else if (running < threads) {
                running++;
                start = true;
            }
        }
        if (start) Start();
    }

    // Starts a thread for the pieces waiting, counted in running already;
    // without one the caller deflates them itself when it waits for them.
    void Start() {
        JoinEnded();
        size_t slot = 0;
        while (slot < workers.size() && workers[slot].joinable()) slot++;
        try {
            if (slot < workers.size()) {
                workers[slot] = std::thread([this, slot] { Work(slot); });
                return;
            }
        } catch (const std::system_error &) {}
        std::lock_guard<std::mutex> g(mu);
        running--;
    }

    // Joins the threads that have ended, outside the lock, so that the
    // threads still deflating do not wait for a join to mark a piece done.
    void JoinEnded() {
        std::vector<size_t> gone;
        {
            std::lock_guard<std::mutex> g(mu);
            for (size_t i = 0; i < ended.size(); i++) {
                if (ended[i]) {
                    ended[i] = false;
                    gone.push_back(i);
                }
            }
        }
        for (size_t i : gone) workers[i].join();
    }

    void Work(size_t slot) {
        // A stream of its own, gone when the thread ends.
        z_stream s{};
        const int init = deflateInit2(&s, LinkLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::unique_lock<std::mutex> g(mu);
        for (;;) {
            if ((queue.empty() || doubts) && !quit) {
                idle++;
                wake.wait_for(g, Linger, [&] { return quit || (!queue.empty() && !doubts); });
                idle--;
            }
            if (quit || queue.empty()) break;
            if (doubts) continue;
            Piece *pc = queue.front();
            queue.pop_front();
            g.unlock();
            int rc = init == Z_OK ? DeflatePiece(s, *pc) : init;
            piecesByThreads++;
            g.lock();
            Done(*pc, rc);
        }
        running--;
        ended[slot] = true;
        g.unlock();
        if (init == Z_OK) deflateEnd(&s);
    }

    // Deflates one piece; s is left reset for the next.
    static int DeflatePiece(z_stream &s, Piece &pc) {
        int rc = pc.dict.size() ? deflateSetDictionary(&s, (const Bytef *)pc.dict.data(), (uInt)pc.dict.size()) : Z_OK;
        if (rc != Z_OK) return rc;
        s.next_in = (Bytef *)pc.In();
        s.avail_in = (uInt)pc.Len();
        for (;;) {
            size_t room = deflateBound(&s, s.avail_in) + 16;
            s.next_out = (Bytef *)pc.out.Room(room);
            s.avail_out = (uInt)room;
            rc = deflate(&s, Z_SYNC_FLUSH);
            pc.out.Grew(room - s.avail_out);
            if (rc != Z_OK && rc != Z_BUF_ERROR) return rc;
            if (s.avail_in == 0 && s.avail_out != 0) return deflateReset(&s);
        }
    }

    // Waits until the first piece under way is done, deflating pieces
    // not yet taken meanwhile where a thread more may work, then takes
    // what is done.
    bool AwaitFirst(Queue &to, Error *e) {
        Piece *first = order.front().get();
        std::unique_lock<std::mutex> g(mu);
        while (!first->done.load(std::memory_order_acquire)) {
            // With a piece in doubt the first is one a thread has taken.
            if (queue.empty() || running >= threads || doubts) {
                finished.wait(g);
                continue;
            }
            Piece *pc = queue.front();
            queue.pop_front();
            running++;
            g.unlock();
            // The link's stream is reset before it is used again.
            int rc = deflateReset(&z);
            if (rc == Z_OK) rc = deflateParams(&z, LinkLevel, Z_DEFAULT_STRATEGY);
            if (rc == Z_OK) rc = DeflatePiece(z, *pc);
            g.lock();
            running--;
            Done(*pc, rc);
        }
        g.unlock();
        return Collect(to, e);
    }

    // Marks a piece deflated (under mu).
    void Done(Piece &pc, int rc) {
        pc.rc = rc;
        if (rc == Z_OK && !Shrinks((int64_t)pc.Len(), (int64_t)pc.out.Size())) {
            pc.doubt = true;
            doubts++;
        }
        pc.done.store(true, std::memory_order_release);
        finished.notify_all();
    }

    static bool Shrinks(int64_t in, int64_t out) { return out * 8 <= in * 7; }

    // Moves the pieces done at the front, in order, to `to`.
    bool Collect(Queue &to, Error *e) {
        while (!order.empty() && order.front()->done.load(std::memory_order_acquire)) {
            std::unique_ptr<Piece> pc = std::move(order.front());
            order.pop_front();
            orderBytes -= pc->Len();
            if (pc->rc != Z_OK) {
                e->Set(MsgNet::CompressFailed) << pc->rc;
                failed = *e;
                return false;
            }
            const int64_t len = (int64_t)pc->Len();
            if (storedLeft > 0 || pc->store) {
                if (!pc->store) deflatedForNothing++;
                Store(pc->In(), pc->Len(), to);
                storedLeft = std::max<int64_t>(0, storedLeft - len);
            } else if (Shrank(len, (int64_t)pc->out.Size())) {
                // Copied, not handed over: with a backlog the link's queue
                // may have a large buffer, which is not to end up spare.
                to.Append(pc->out.Data(), pc->out.Size());
            } else {
                // A piece is judged as a probe is: what does not shrink
                // goes out stored, and a run stored after it.
                Store(pc->In(), pc->Len(), to);
            }
            if (pc->doubt) Judged();
            spare.push_back(std::move(pc));
        }
        return true;
    }

    // A piece in doubt is taken back: the pieces not yet taken that a
    // stored run now covers are stored, not deflated, and the threads go
    // on with the rest.
    void Judged() {
        std::lock_guard<std::mutex> g(mu);
        doubts--;
        int64_t ahead = 0;   // input ahead of a piece in the run
        for (std::unique_ptr<Piece> &pc : order) {
            if (ahead >= storedLeft) break;
            auto at = std::find(queue.begin(), queue.end(), pc.get());
            if (at != queue.end()) {
                queue.erase(at);
                pc->store = true;
                pc->done.store(true, std::memory_order_release);
            }
            ahead += (int64_t)pc->Len();
        }
        wake.notify_all();
    }

    // At a flush: the piece being filled goes to the link's stream when it
    // is short and no full piece came since the last flush, else it is
    // handed over. That does not hang on how many pieces are done yet, so
    // the same bytes make the same wire.
    bool FlushTail(Queue &to, Error *e) {
        // Pieces still under way with no full one since (a flush that
        // failed before it took them all back) count too: a tail deflated
        // in the link's own stream would go out ahead of them.
        const bool afterPieces = handed || !order.empty();
        handed = false;
        if (!cur || !cur->Len()) return true;
        if (afterPieces || cur->Len() >= SmallTail) {
            HandOver();
            return true;
        }
        std::unique_ptr<Piece> pc = std::move(cur);
        bool ok = (inSync || Prime(e)) && DeflateProbed(pc->In(), pc->Len(), Z_SYNC_FLUSH, to, e);
        if (ok) {
            Remember(pc->In(), pc->Len());
            inSync = true;
        } else {
            failed = *e;
        }
        pc->buf.clear();
        spare.push_back(std::move(pc));
        return ok;
    }

    // The link's stream goes on after pieces with the history the peer
    // has, at the level the run calls for.
    bool Prime(Error *e) {
        int rc = deflateReset(&z);
        if (rc == Z_OK) rc = deflateParams(&z, storedLeft > 0 ? Z_NO_COMPRESSION : LinkLevel, Z_DEFAULT_STRATEGY);
        const size_t dictLen = std::min(history.size(), Window);
        if (rc == Z_OK && dictLen)
            rc = deflateSetDictionary(&z, (const Bytef *)history.data() + history.size() - dictLen, (uInt)dictLen);
        if (rc != Z_OK) {
            e->Set(MsgNet::CompressFailed) << rc;
            return false;
        }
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
        if (Shrinks(in, out)) {
            storedRun = FirstRun;
            return true;
        }
        storedLeft = storedRun;
        storedRun = std::min(storedRun * 2, LongestRun);
        return false;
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

// The receive side's inflate stream and its thread. The stream is worked
// on by one of them at a time: the thread while it holds input (taken from
// feed, outside the lock), the caller only while the thread holds none.
struct NetBuffer::Inflater {
    z_stream z{};
    std::mutex mu;
    std::condition_variable wake, done;
    Queue feed;             // handed over, not yet taken by the thread
    Queue ready;            // inflated, not yet taken by the caller
    size_t holding = 0;     // input the thread took and has not inflated
    bool busy = false;      // the thread is inflating
    bool running = false;   // the thread has not ended
    bool stop = false;
    Error failed;   // after everything in ready
    std::thread thread;
    std::atomic<size_t> held{0};   // feed, holding and ready, for the read-ahead cap
    std::atomic<uint64_t> starts{0};

    ~Inflater() {
        {
            std::lock_guard<std::mutex> g(mu);
            stop = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
        inflateEnd(&z);
    }

    // The caller may inflate itself (under mu).
    bool Idle() const { return !busy && !holding && !feed.Size(); }
    // After feed, holding or ready changed (under mu).
    void Recount() { held = feed.Size() + holding + ready.Size(); }

    // One inflate call from in into out; false with e set when the stream
    // is broken.
    bool Step(Queue &in, Queue &out, Error *e) {
        const size_t given = std::min<size_t>(in.Size(), UINT_MAX);
        z.next_in = (Bytef *)in.Data();
        z.avail_in = (uInt)given;
        const size_t room = ReadChunk * 4;
        z.next_out = (Bytef *)out.Room(room);
        z.avail_out = (uInt)room;
        int rc = inflate(&z, Z_SYNC_FLUSH);
        in.Take(given - z.avail_in);
        out.Grew(room - z.avail_out);
        // The peer ended its stream; a new one may follow.
        if (rc == Z_STREAM_END) rc = inflateReset(&z);
        if (rc == Z_OK || rc == Z_BUF_ERROR) return true;
        e->Set(MsgNet::DecompressFailed) << rc;
        return false;
    }

    void Run() {
        std::unique_lock<std::mutex> g(mu);
        Queue work, out;
        for (;;) {
            auto can = [&] {
                return stop || (!failed.Test() && (work.Size() || feed.Size()) && ready.Size() < AheadMost);
            };
            if (!wake.wait_for(g, InflateLinger, can)) {
                // No input came, or the caller has taken none of what is
                // made for as long: the thread ends either way, so a link
                // whose input waits unread holds none (a fork waits for
                // every thread). What it held goes back in front of feed
                // for the next one.
                feed.MoveTo(work);
                std::swap(work, feed);
                holding = 0;
                Recount();
                break;
            }
            if (stop) break;
            if (!can()) continue;
            if (!work.Size()) std::swap(work, feed);
            busy = true;
            holding = work.Size();
            g.unlock();
            Error e;
            bool ok = true;
            // A step's worth at a time, so the caller is not kept waiting.
            while (ok && work.Size() && out.Size() < AheadMost / 4) {
                const size_t before = work.Size(), made = out.Size();
                ok = Step(work, out, &e);
                if (ok && work.Size() == before && out.Size() == made) break;
            }
            g.lock();
            busy = false;
            out.MoveTo(ready);
            if (!ok) {
                // Nothing after the failure is the peer's stream.
                failed = e;
                work = Queue();
                feed = Queue();
            }
            holding = work.Size();
            Recount();
            done.notify_all();
        }
        running = false;
        done.notify_all();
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
void NetBuffer::Queue::Append(const char *p, size_t n) {
    if (!n) return;
    memcpy(Room(n), p, n);
    Grew(n);
}

void NetBuffer::Queue::MoveTo(Queue &to) {
    if (!Size()) return;
    if (!to.Size()) {
        std::swap(*this, to);
        return;
    }
    to.Append(Data(), Size());
    Take(Size());
}

void NetBuffer::Queue::Take(size_t n) {
    off += n;
    if (off == len) off = len = 0;
}

NetBuffer::NetBuffer(NetTransport *tr, int size) : t(tr), bufSize(size > 0 ? (size_t)size : 64 * 1024) {}

NetBuffer::~NetBuffer() {
    compressor.reset();
    inflater.reset();
    delete t;
}

void NetBuffer::Close() { t->Close(); }

int NetBuffer::Send(const char *buf, int len, Error *e) {
    if (len <= 0) return 0;
    if (Compressor *c = compressor.get()) {
        if (c->failed.Test()) {
            *e = c->failed;
            return -1;
        }
        for (size_t at = 0; at < (size_t)len;) {
            at += c->Take(buf + at, (size_t)len - at);
            if (!c->Collect(out, e)) return -1;
            if (!c->Full()) continue;
            // What is done goes out while the threads deflate the rest;
            // with a backlog it waits for the peer only past the backlog.
            if (out.Size() && !SendQueued(e)) return -1;
            if (!c->AwaitFirst(out, e)) return -1;
        }
        deflatePending = true;
    } else {
        out.Append(buf, (size_t)len);
    }
    if (out.Size() >= bufSize && !SendQueued(e)) return -1;
    return len;
}

int NetBuffer::SendWritten(size_t n, Error *e) {
    out.Grew(n);
    if (out.Size() >= bufSize && !SendQueued(e)) return -1;
    return (int)n;
}

bool NetBuffer::SendQueued(Error *e) {
    if (backlog) {
        // One try for each buffer's worth the queue grew by.
        if (out.Size() >= pumpedAt + bufSize) Pump(e);
        if (e->Test()) return false;
        if (out.Size() < backlog) return true;
    }
    return Drain(e);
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
        if (c->failed.Test()) {
            *e = c->failed;
            return;
        }
        // A sync flush with nothing new would only add an empty block.
        if (deflatePending) {
            if (!c->FlushTail(out, e)) return;
            while (c->Pending()) {
                if (!c->Collect(out, e)) return;
                if (out.Size() >= bufSize && !Drain(e)) return;
                if (c->Pending() && !c->AwaitFirst(out, e)) return;
            }
            deflatePending = false;
            c->JoinEnded();
        }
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

uint64_t NetBuffer::DeflatedInPieces() const { return compressor ? compressor->piecesByThreads.load() : 0; }

uint64_t NetBuffer::DeflatedForNothing() const { return compressor ? compressor->deflatedForNothing : 0; }

void NetBuffer::RecvCompressed(Error *e) {
    if (inflater) return;
    auto f = std::make_unique<Inflater>();
    int rc = inflateInit2(&f->z, -15);
    if (rc != Z_OK) {
        e->Set(MsgNet::DecompressFailed) << rc;
        return;
    }
    inflater = std::move(f);
    // Whatever was read ahead past the switch is already compressed.
    plain.MoveTo(wire);
}

uint64_t NetBuffer::InflatedAhead() const { return inflater ? inflater->starts.load() : 0; }

size_t NetBuffer::ReadAhead() const { return plain.Size() + wire.Size() + (inflater ? inflater->held.load() : 0); }

bool NetBuffer::InflateSome(Error *e) {
    if (!wire.Size()) return false;
    const size_t made = plain.Size();
    if (!inflater->Step(wire, plain, e)) {
        std::lock_guard<std::mutex> g(inflater->mu);
        inflater->failed = *e;
        return false;
    }
    return plain.Size() > made;
}

void NetBuffer::PullNow() {
    const size_t chunk = ReadChunk * 4;
    size_t pulled = 0;
    while (pulled < PullMost && !eof && !readAheadErr.Test() && ReadAhead() < readAheadLimit) {
        Error re;
        int n = t->ReceiveNow(wire.Room(chunk), (int)chunk, &re);
        if (n < 0) readAheadErr = re;
        if (n <= 0) break;
        wire.Grew((size_t)n);
        pulled += (size_t)n;
        // A short read took all there was: asking again would find nothing.
        if ((size_t)n < chunk) break;
    }
}

int NetBuffer::InflateAhead(Error *e) {
    Inflater *f = inflater.get();
    std::unique_lock<std::mutex> g(f->mu);
    // While the thread runs, input keeps coming: it is taken as it arrives.
    if (f->running) {
        g.unlock();
        PullNow();
        g.lock();
    }
    for (;;) {
        // The thread's bytes come before anything still at hand.
        if (f->failed.Test() && !f->ready.Size()) {
            *e = f->failed;
            return -1;
        }
        // Input an ended thread left is the next one's before anything.
        const bool left = f->feed.Size() && !f->running;
        if ((wire.Size() && !f->failed.Test() && (f->running || !f->Idle() || wire.Size() >= InflateHandoff)) || left) {
            wire.MoveTo(f->feed);
            if (!f->running) {
                if (f->thread.joinable()) f->thread.join();
                try {
                    f->thread = std::thread([f] { f->Run(); });
                } catch (const std::system_error &) {
                    // No thread to be had: the caller inflates it all.
                    std::swap(wire, f->feed);
                    return 0;
                }
                f->running = true;
                f->starts++;
            }
            f->Recount();
            f->wake.notify_one();
        }
        if (f->ready.Size()) {
            std::swap(plain, f->ready);
            f->Recount();
            g.unlock();
            // Room for the thread to go on.
            f->wake.notify_one();
            return 1;
        }
        // Nothing held: the caller reads, or inflates what is at hand.
        if (f->Idle()) return 0;
        f->done.wait(g, [&] { return f->ready.Size() || f->failed.Test() || f->Idle(); });
    }
}

bool NetBuffer::Fill(Error *e) {
    while (!plain.Size()) {
        if (inflater) {
            int r = InflateAhead(e);
            if (r) return r > 0;
        }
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
        // Compressed input may be large: what has arrived is taken whole.
        const size_t chunk = inflater ? ReadChunk * 4 : ReadChunk;
        char *p = in.Room(chunk);
        int n = t->Receive(p, (int)chunk, e);
        if (n < 0) return false;
        if (n == 0) {
            eof = true;
            return false;
        }
        in.Grew((size_t)n);
        if (inflater && (size_t)n == chunk) PullNow();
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

bool NetBuffer::TakeArrived() {
    if (RecvPending() > 0) return true;
    if (eof || readAheadErr.Test()) return false;
    if (!inflater) {
        Error re;
        int n = t->ReceiveNow(plain.Room(ReadChunk), (int)ReadChunk, &re);
        if (n < 0) readAheadErr = re;
        if (n > 0) plain.Grew((size_t)n);
        return plain.Size() > 0;
    }
    {
        // The thread's input comes first: it is left to Receive.
        std::lock_guard<std::mutex> g(inflater->mu);
        if (inflater->running || !inflater->Idle() || inflater->failed.Test()) return false;
    }
    PullNow();
    if (wire.Size() >= InflateHandoff) return false;
    Error e;
    while (wire.Size() && !plain.Size()) {
        const size_t before = wire.Size();
        if (InflateSome(&e) || e.Test() || wire.Size() == before) break;
    }
    return plain.Size() > 0;
}

int NetBuffer::RecvPending() const {
    size_t n = plain.Size();
    if (inflater) {
        std::lock_guard<std::mutex> g(inflater->mu);
        n += inflater->ready.Size();
    }
    return (int)std::min<size_t>(n, INT_MAX);
}

int NetBuffer::PeekPending(char *buf, int len) const {
    if (len <= 0) return 0;
    size_t n = std::min(plain.Size(), (size_t)len);
    if (n) memcpy(buf, plain.Data(), n);
    if (inflater && n < (size_t)len) {
        // The thread's bytes follow those at hand.
        std::lock_guard<std::mutex> g(inflater->mu);
        const size_t more = std::min(inflater->ready.Size(), (size_t)len - n);
        if (more) memcpy(buf + n, inflater->ready.Data(), more);
        n += more;
    }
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
