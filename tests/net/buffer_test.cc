// NetBuffer against a peer that speaks raw deflate through zlib directly,
// and over the fault-injecting transport.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/faulttransport.h"
#include "net/msgnet.h"
#include "net/netbuffer.h"
#include "net/netfdtransport.h"
#include "net_helper.h"
#include "support/tunables.h"
#include "sys/threader.h"

namespace {

// The peer's side, written from zlib's documentation alone.
std::string PeerInflate(z_stream &z, const std::string &in) {
    std::string out;
    z.next_in = (Bytef *)in.data();
    z.avail_in = (uInt)in.size();
    char buf[16384];
    do {
        z.next_out = (Bytef *)buf;
        z.avail_out = sizeof(buf);
        int rc = inflate(&z, Z_SYNC_FLUSH);
        EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
        out.append(buf, sizeof(buf) - z.avail_out);
        if (rc == Z_BUF_ERROR) break;
    } while (z.avail_in > 0 || z.avail_out == 0);
    return out;
}

std::string PeerDeflate(z_stream &z, const std::string &in) {
    std::string out;
    z.next_in = (Bytef *)in.data();
    z.avail_in = (uInt)in.size();
    char buf[16384];
    do {
        z.next_out = (Bytef *)buf;
        z.avail_out = sizeof(buf);
        EXPECT_NE(deflate(&z, Z_SYNC_FLUSH), Z_STREAM_ERROR);
        out.append(buf, sizeof(buf) - z.avail_out);
    } while (z.avail_out == 0);
    return out;
}

std::string DrainRaw(NetTransport *t) {
    std::string got;
    char buf[65536];
    Error e;
    // The memory pipe reports "nothing more" as an error once empty.
    while (true) {
        int n = t->Receive(buf, sizeof(buf), &e);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    return got;
}

// A buffer over one end of a memory pipe, the other end raw beside it:
// what one sends, the other receives as it went. With faults the buffer's
// end is a fault transport over the pipe's.
struct PipeLink {
    explicit PipeLink(bool faults = false, int bufSize = 64 * 1024) {
        NetTransport *a, *b;
        NetMemoryPipe::Make(&a, &b);
        peer.reset(b);
        if (faults) a = fault = new NetFaultTransport(a);
        ours = std::make_unique<NetBuffer>(a, bufSize);
    }
    std::unique_ptr<NetTransport> peer;
    NetFaultTransport *fault = nullptr;   // owned by ours
    std::unique_ptr<NetBuffer> ours;
};

std::string Sample(size_t n) {
    // Text that compresses, with random bytes mixed in that do not.
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < n) {
        s += "revision " + std::to_string(s.size()) + " of //depot/main/file.c\n";
        for (int i = 0; i < 8; i++) s += (char)(rng() & 0xff);
    }
    s.resize(n);
    return s;
}

TEST(NetBuffer, PeerInflatesWhatWeDeflate) {
    PipeLink link;
    NetBuffer &ours = *link.ours;
    NetTransport *peer = link.peer.get();
    Error e;

    std::string data = Sample(1 << 20);
    ours.Send("switch", 6, &e);
    ours.SendCompressed(&e);
    EXPECT_TRUE(ours.IsSendCompressed());
    // Two flushes: each must leave a complete, inflatable prefix.
    ours.Send(data.data(), 1000, &e);
    ours.Flush(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    z_stream z = {};
    ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
    std::string wire = DrainRaw(peer);
    ASSERT_EQ(wire.substr(0, 6), "switch");
    EXPECT_EQ(PeerInflate(z, wire.substr(6)), data.substr(0, 1000));

    // A flush with nothing new sends nothing.
    ours.Flush(&e);
    EXPECT_EQ(DrainRaw(peer), "");

    ours.Send(data.data() + 1000, (int)data.size() - 1000, &e);
    ours.Flush(&e);
    wire = DrainRaw(peer);
    EXPECT_LT(wire.size(), data.size() - 1000);
    EXPECT_EQ(PeerInflate(z, wire), data.substr(1000));
    inflateEnd(&z);
}

// Content that hardly shrinks goes out stored, content that does is
// deflated again after it, and the peer inflates all of it as one stream.
TEST(NetBuffer, WhatDoesNotShrinkIsStored) {
    PipeLink link;
    NetBuffer &ours = *link.ours;
    NetTransport *peer = link.peer.get();
    Error e;
    ours.SendCompressed(&e);
    std::mt19937 rng(11);
    std::string noisy(8 << 20, 0);
    for (char &c : noisy) c = (char)(rng() % 200);   // deflates by a few percent only
    const std::string text = Sample(16 << 20);
    z_stream z = {};
    ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
    // What the peer's own deflate makes of the noisy part.
    z_stream d = {};
    ASSERT_EQ(deflateInit2(&d, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    const double deflated = (double)PeerDeflate(d, noisy).size() / (double)noisy.size();
    deflateEnd(&d);
    ASSERT_LT(deflated, 0.99);
    std::vector<size_t> wire;
    const std::string *parts[] = {&text, &noisy, &text};
    for (const std::string *part : parts) {
        for (size_t at = 0; at < part->size(); at += 4096)
            ours.Send(part->data() + at, (int)std::min<size_t>(4096, part->size() - at), &e);
        ours.Flush(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        std::string got = DrainRaw(peer);
        wire.push_back(got.size());
        ASSERT_TRUE(PeerInflate(z, got) == *part);
    }
    inflateEnd(&z);
    EXPECT_LT(wire[0], text.size() / 2);
    EXPECT_GT((double)wire[1] / (double)noisy.size(), (deflated + 1) / 2);
    EXPECT_LT(wire[2], text.size() * 3 / 4);
}

// Text with matches near and far (within the 32 KiB a deflate stream looks
// back over), so a piece primed with the wrong history inflates wrong.
std::string Text(size_t n, unsigned seed = 3) {
    static const char *const words[] = {"revision",  "//depot/main/", "file",  "edited by", "change",
                                        "integrate", "branch",        "lines", "of",        "the"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s += words[rng() % 10];
        s += rng() % 7 ? ' ' : '\n';
        if (rng() % 5 == 0) s += std::to_string(rng() % 1000);
    }
    s.resize(n);
    return s;
}

std::string Random(size_t n, unsigned seed = 5, unsigned range = 256) {
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (char &c : s) c = (char)(rng() % range);
    return s;
}

// One step of a round trip: data sent in sends of at most `chunk` bytes,
// then a flush; its wire size, as a share of its size, lies in
// [least, most].
struct Step {
    std::string data;
    size_t chunk;
    double most = 1.01, least = 0;
};

// Whether threads deflate pieces: more than a piece between flushes, or
// a long tail at a flush, always; short flushes never.
enum Pieces { Must, Never };

// The peer: reads the raw bytes off the socket and inflates them with
// plain zlib as they come, as an old peer does.
struct RawPeer {
    explicit RawPeer(int from) : fd(from) {
        inflateInit2(&z, -15);
        reader = std::thread([this] { Read(); });
    }
    ~RawPeer() {
        if (reader.joinable()) reader.join();
        inflateEnd(&z);
    }
    void Read() {
        char buf[65536], out[65536];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            std::lock_guard<std::mutex> g(mu);
            if (n <= 0) break;
            wire.append(buf, (size_t)n);
            // Once broken, only drained, so that the sender is not held up.
            z.next_in = (Bytef *)buf;
            z.avail_in = (uInt)n;
            while (!broken) {
                z.next_out = (Bytef *)out;
                z.avail_out = sizeof out;
                int rc = inflate(&z, Z_SYNC_FLUSH);
                plain.append(out, sizeof out - z.avail_out);
                if (rc != Z_OK && rc != Z_BUF_ERROR) broken = true;
                if (broken || (z.avail_in == 0 && z.avail_out != 0)) break;
            }
            arrived.notify_all();
        }
        std::lock_guard<std::mutex> g(mu);
        ended = true;
        arrived.notify_all();
    }
    // The wire's size once `size` plain bytes inflate from it; 0 if they
    // do not (a broken stream, or not within 20 seconds).
    size_t WireAt(size_t size) {
        std::unique_lock<std::mutex> g(mu);
        arrived.wait_for(g, std::chrono::seconds(20), [&] { return plain.size() >= size || ended || broken; });
        return plain.size() >= size && !broken ? wire.size() : 0;
    }
    int fd;
    z_stream z = {};
    std::mutex mu;
    std::condition_variable arrived;
    std::string wire, plain;
    bool ended = false, broken = false;
    std::thread reader;
};

int ThreadsNow() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *de = readdir(d)) n += de->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Round trips through a compressed NetBuffer over a socket, with batches
// large enough to be deflated in pieces and too small to be: after every
// flush the peer's plain inflate has all that was sent so far, in the end
// exactly that, and our own receiving side reads the same wire.
TEST(NetBuffer, DeflateInPiecesRoundTrips) {
    const std::string noisy = Random(4 << 20, 9, 200);   // shrinks by a few percent only
    z_stream d = {};
    ASSERT_EQ(deflateInit2(&d, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    const double noisyDeflated = (double)PeerDeflate(d, noisy).size() / (double)noisy.size();
    deflateEnd(&d);
    ASSERT_LT(noisyDeflated, 0.99);
    // Mostly stored, not deflated.
    const double stored = (noisyDeflated + 1) / 2;

    std::vector<Step> small;
    for (int i = 0; i < 300; i++) small.push_back({Text(50 + i, (unsigned)i), 4096, 8});
    std::vector<Step> smallThenLarge = small;
    smallThenLarge.push_back({Text(3 << 20, 21), 3 << 20, 0.5});
    smallThenLarge.insert(smallThenLarge.end(), small.begin(), small.begin() + 20);

    struct Case {
        const char *name;
        std::vector<Step> steps;
        Pieces pieces;
    } cases[] = {
        {"text in one send", {{Text(6 << 20), 6 << 20, 0.5}}, Must},
        {"text in 4 KiB sends", {{Text(8 << 20), 4096, 0.5}}, Must},
        // The slow first piece is done after the quick ones behind it:
        // they go out after it all the same.
        {"a slow piece ahead of quick ones", {{Random(128 << 10, 6, 26) + std::string(4 << 20, 'z'), 4096, 0.5}}, Must},
        {"a flush after each 200 KiB", std::vector<Step>(12, Step{Text(200 << 10, 12), 4096, 0.5}), Must},
        {"text, odd size", {{Text((2 << 20) + 1), 4 << 20, 0.5}}, Must},
        {"text, a megabyte and a few bytes", {{Text((1 << 20) + 7), 4 << 20, 0.5}}, Must},
        {"random bytes", {{Random(3 << 20), 3 << 20, 1.001}}, Must},
        {"noisy bytes", {{noisy, 4 << 20, 1.001, stored}}, Must},
        {"text, random, text in one send", {{Text(2 << 20) + Random(2 << 20) + Text(2 << 20, 4), 6 << 20, 0.8}}, Must},
        // A stored run the batch leaves unfinished goes on in the main
        // stream, then deflating resumes.
        {"random, then text in small sends",
         {{Random(2 << 20), 2 << 20, 1.001}, {Text(4 << 20), 4096, 0.75, 0.4}, {Text(2 << 20, 8), 2 << 20, 0.5}},
         Must},
        {"one byte", {{"x", 1, 8}}, Never},
        {"small sends, a flush after each", small, Never},
        {"small sends around a large one", smallThenLarge, Must},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto ours = std::make_unique<NetBuffer>(new NetFdTransport(fds[0], fds[0]));
        RawPeer peer(fds[1]);
        Error e;
        ours->SendCompressed(&e);
        std::string sent;
        size_t wireBefore = 0;
        for (const Step &s : c.steps) {
            for (size_t at = 0; at < s.data.size(); at += s.chunk)
                ASSERT_GT(ours->Send(s.data.data() + at, (int)std::min(s.chunk, s.data.size() - at), &e), 0);
            ours->Flush(&e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            sent += s.data;
            size_t wire = peer.WireAt(sent.size());
            ASSERT_GT(wire, 0u) << "the flush left bytes the peer cannot inflate";
            const double share = (double)(wire - wireBefore) / (double)s.data.size();
            EXPECT_LE(share, s.most) << s.data.size();
            EXPECT_GE(share, s.least) << s.data.size();
            wireBefore = wire;
        }
        if (c.pieces == Must) EXPECT_GT(ours->DeflatedInPieces(), 0u);
        else EXPECT_EQ(ours->DeflatedInPieces(), 0u);
        ours.reset();
        peer.reader.join();
        close(fds[1]);
        ASSERT_TRUE(peer.plain == sent) << peer.plain.size() << " of " << sent.size();

        // Our receiving side takes the same wire.
        PipeLink back;
        NetBuffer &theirs = *back.ours;
        theirs.RecvCompressed(&e);
        ASSERT_TRUE(back.peer->SendAll(peer.wire.data(), (int)peer.wire.size(), &e));
        std::string got(sent.size(), '\0');
        ASSERT_TRUE(theirs.ReceiveAll(got.data(), (int)got.size(), &e)) << ErrorText(e);
        EXPECT_TRUE(got == sent);
        EXPECT_EQ(theirs.RecvPending(), 0);
    }
}

// The wire hangs on the bytes sent alone: the same sends and flush give the
// same bytes whether the piece ahead of a short tail is still under way at
// the flush or was done and taken before it.
TEST(NetBuffer, SameBytesMakeTheSameWire) {
    const size_t piece = 128 << 10;
    const std::string data = Text(piece, 31) + Random(1000, 32);
    std::string wires[2];
    for (bool settled : {false, true}) {
        SCOPED_TRACE(settled);
        PipeLink link;
        NetBuffer &ours = *link.ours;
        NetTransport *peer = link.peer.get();
        Error e;
        ours.SendCompressed(&e);
        ASSERT_EQ(ours.Send(data.data(), (int)piece, &e), (int)piece);
        if (settled) {
            while (!ours.DeflatedInPieces()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // This send takes the piece back when it is done.
        ASSERT_EQ(ours.Send(data.data() + piece, (int)(data.size() - piece), &e), (int)(data.size() - piece));
        ours.Flush(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        wires[settled] = DrainRaw(peer);
        z_stream z = {};
        ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
        EXPECT_TRUE(PeerInflate(z, wires[settled]) == data);
        inflateEnd(&z);
    }
    EXPECT_TRUE(wires[0] == wires[1]) << wires[0].size() << " and " << wires[1].size();
}

// A peer that writes a wire of its own making to the socket, then ends its
// side (or, once the socket is closed under it, as soon as a send fails).
struct WireWriter {
    WireWriter(int to, std::string bytes) : fd(to), wire(std::move(bytes)) {
        thread = std::thread([this] {
            for (size_t at = 0; at < wire.size();) {
                ssize_t n = send(fd, wire.data() + at, std::min<size_t>(wire.size() - at, 65536), MSG_NOSIGNAL);
                if (n <= 0) break;
                at += (size_t)n;
            }
            shutdown(fd, SHUT_WR);
        });
    }
    ~WireWriter() {
        if (thread.joinable()) thread.join();
        close(fd);
    }
    int fd;
    std::string wire;
    std::thread thread;
};

// Deflated with plain zlib, sync-flushed as a peer does after each of the
// parts; a part after an empty one starts a new stream.
std::string PeerWire(const std::vector<std::string> &parts) {
    std::string wire;
    z_stream z = {};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    for (const std::string &p : parts) {
        if (!p.empty()) {
            wire += PeerDeflate(z, p);
            continue;
        }
        char buf[64];
        z.next_in = nullptr;
        z.avail_in = 0;
        z.next_out = (Bytef *)buf;
        z.avail_out = sizeof buf;
        EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        wire.append(buf, sizeof buf - z.avail_out);
        deflateReset(&z);
    }
    deflateEnd(&z);
    return wire;
}

// Receives until want bytes or the end, in receives of sizes taken in turn.
std::string ReceiveUpTo(NetBuffer &b, size_t want, Error *e) {
    static const int sizes[] = {1, 7, 4096, 65536, 1 << 20, 100};
    std::string got;
    for (size_t i = 0; got.size() < want; i++) {
        std::string buf((size_t)sizes[i % 6], '\0');
        int n = b.Receive(buf.data(), (int)std::min<size_t>(buf.size(), want - got.size()), e);
        if (n <= 0) break;
        got.append(buf.data(), (size_t)n);
    }
    return got;
}

// Compressed input over a socket, as q9p's link to q9d receives it: large
// input is inflated ahead on the buffer's thread, small input by the
// caller; what a peer's plain deflate wrote comes out whole and in order,
// broken input after every byte before it, and the thread is gone once
// the input stops.
TEST(NetBuffer, InflatesAheadOverASocket) {
    const std::string text = Text(8 << 20, 11), random = Random(4 << 20, 12);
    enum End { Clean, Corrupt, Truncated };
    struct Case {
        const char *name;
        std::vector<std::string> parts;
        bool ahead;
        End end = Clean;
    } cases[] = {
        {"text, one flush", {text}, true},
        {"random bytes", {random}, true},
        {"text in many flushes", {text.substr(0, 3 << 20), text.substr(3 << 20, 100), text.substr(3 << 20)}, true},
        {"two streams one after the other", {text.substr(0, 2 << 20), "", random.substr(0, 2 << 20)}, true},
        {"one small message", {"revision 1.1 of //depot/main/file.c\n"}, false},
        {"text, then bytes no deflate stream holds", {text}, true, Corrupt},
        {"text, cut off inside the stream", {text}, true, Truncated},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string sent;
        for (const std::string &p : c.parts) sent += p;
        std::string wire = PeerWire(c.parts);
        if (c.end == Corrupt) wire += "\xff\xff\xff\xff";   // block type 3 does not exist
        if (c.end == Truncated) wire.resize(wire.size() / 2);
        const int threadsBefore = ThreadsNow();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        {
            NetBuffer ours(new NetFdTransport(fds[0], fds[0]));
            WireWriter peer(fds[1], wire);
            Error e;
            ours.RecvCompressed(&e);
            std::string got = ReceiveUpTo(ours, sent.size() + 1, &e);
            if (c.end == Clean) {
                EXPECT_FALSE(e.Test()) << ErrorText(e);
                ASSERT_TRUE(got == sent) << got.size() << " of " << sent.size();
            } else {
                // Every byte before the fault, then a clear end that stays.
                EXPECT_TRUE(sent.compare(0, got.size(), got) == 0);
                EXPECT_GT(got.size(), c.end == Corrupt ? sent.size() - 1 : sent.size() / 4);
                if (c.end == Corrupt) EXPECT_TRUE(e.CheckId(MsgNet::DecompressFailed)) << ErrorText(e);
                else EXPECT_FALSE(e.Test()) << ErrorText(e);
                char more[16];
                EXPECT_EQ(ours.Receive(more, sizeof more, &e), c.end == Corrupt ? -1 : 0);
            }
            EXPECT_EQ(ours.InflatedAhead() > 0, c.ahead);
            // Idle, the link holds no thread of its own.
            peer.thread.join();
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (ThreadsNow() > threadsBefore && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_LE(ThreadsNow(), threadsBefore);
        }
    }
}

// A link torn down while its thread inflates ahead, the peer still
// writing: no hang, no crash, nothing touched after it is gone (the
// sanitizer builds).
TEST(NetBuffer, TornDownWhileInflatingAhead) {
    const std::string wire = PeerWire({Text(32 << 20, 13)});
    for (size_t read : {(size_t)0, (size_t)1 << 20}) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        WireWriter peer(fds[1], wire);
        auto ours = std::make_unique<NetBuffer>(new NetFdTransport(fds[0], fds[0]));
        Error e;
        ours->RecvCompressed(&e);
        EXPECT_EQ(ReceiveUpTo(*ours, read + 1, &e).size(), read + 1);
        ours.reset();   // closes the socket: the peer's sends fail and it ends
    }
}

// A link torn down while pieces are being deflated: no hang, no crash,
// nothing touched after it is gone (the sanitizer builds).
TEST(NetBuffer, TornDownWhileDeflatingInPieces) {
    const std::string data = Text(32 << 20);
    for (bool waitForPieces : {true, false}) {
        PipeLink link;
        Error e;
        link.ours->SendCompressed(&e);
        ASSERT_EQ(link.ours->Send(data.data(), (int)data.size(), &e), (int)data.size());
        while (waitForPieces && !link.ours->DeflatedInPieces()) std::this_thread::yield();
        link.ours.reset();
        // Nothing was flushed: no more than a part of it went out.
        EXPECT_LT(DrainRaw(link.peer.get()).size(), data.size() / 2);
    }
}

// A peer that goes away while pieces are being deflated: a send or the
// flush reports the failure, within moments, and the link then goes.
TEST(NetBuffer, PeerGoneWhileDeflatingInPieces) {
    const std::string data = Text(32 << 20);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto ours = std::make_unique<NetBuffer>(new NetFdTransport(fds[0], fds[0]));
    std::thread peer([fd = fds[1]] {
        char buf[65536];
        for (size_t got = 0; got < (1 << 20);) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got += (size_t)n;
        }
        close(fd);
    });
    Error e;
    ours->SendCompressed(&e);
    const auto start = std::chrono::steady_clock::now();
    bool failed = false;
    for (size_t at = 0; at < data.size() && !failed; at += 4096) failed = ours->Send(data.data() + at, 4096, &e) < 0;
    if (!failed) {
        ours->Flush(&e);
        failed = e.Test();
    }
    peer.join();
    EXPECT_TRUE(failed);
    EXPECT_TRUE(e.Test());
    ours.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The threads that deflate a link's pieces: never more than
// net.compress.threads at once, and none left once the link is idle.
TEST(NetBuffer, DeflateThreadsAreBoundedAndEnd) {
    const std::string data = Text(12 << 20);
    for (const char *bound : {"1", "2"}) {
        SCOPED_TRACE(bound);
        ASSERT_TRUE(Tunables::SetValue(TN_NET_COMPRESS_THREADS, StrRef(bound)));
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto ours = std::make_unique<NetBuffer>(new NetFdTransport(fds[0], fds[0]));
        RawPeer peer(fds[1]);
        std::atomic<bool> stop{false};
        std::atomic<int> most{0};
        std::thread watch([&] {
            while (!stop) {
                most = std::max(most.load(), ThreadsNow());
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        const int before = ThreadsNow();
        Error e;
        ours->SendCompressed(&e);
        for (size_t at = 0; at < data.size(); at += 4096) ASSERT_GT(ours->Send(data.data() + at, 4096, &e), 0);
        ours->Flush(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        ASSERT_GT(peer.WireAt(data.size()), 0u);
        EXPECT_GT(ours->DeflatedInPieces(), 0u);
        EXPECT_LE(most.load(), before + atoi(bound));
        // The link stays open, idle: its threads end.
        const auto start = std::chrono::steady_clock::now();
        while (ThreadsNow() > before && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(ThreadsNow(), before);
        // Then one piece more: a thread again, and the link goes with
        // the threads of both.
        const std::string more = Text(100 << 10, 13);
        ASSERT_GT(ours->Send(more.data(), (int)more.size(), &e), 0);
        ours->Flush(&e);
        ASSERT_GT(peer.WireAt(data.size() + more.size()), 0u);
        stop = true;
        watch.join();
        ours.reset();
        peer.reader.join();
        close(fds[1]);
        EXPECT_TRUE(peer.plain == data + more);
    }
    Tunables::Unset(StrRef("net.compress.threads"));
}

// A forked worker runs no exec, so it is forked only once its process is
// down to one thread: right after a large compressed send the link's
// deflate threads linger, as before a replica's parallel archive pulls,
// and the fork waits for them to end. The worker counts its parent's
// threads; the parent, waiting for the worker's line, starts none after
// the fork (before, the worker saw the lingering threads beside it).
struct ParentThreads : Thread {
    int out;
    bool named;   // the parent's pid first
    explicit ParentThreads(int fd, bool withParent = false) : out(fd), named(withParent) {}
    void Run() override {
        char path[64], buf[1024] = {};
        snprintf(path, sizeof path, "/proc/%d/stat", (int)getppid());
        FILE *f = fopen(path, "r");
        const size_t n = f ? fread(buf, 1, sizeof buf - 1, f) : 0;
        if (f) fclose(f);
        buf[n] = 0;
        const char *p = strrchr(buf, ')');
        for (int field = 2; p && field < 20; field++) p = strchr(p + 1, ' ');
        const std::string line = (named ? std::to_string((int)getppid()) + " " : std::string()) +
                                 std::to_string(p ? atoi(p + 1) : -1) + "\n";
        if (write(out, line.data(), line.size()) < 0) {}
    }
};

// The worker's line, once the leader that launched it has ended well.
std::string WorkerLine(pid_t leader, int report[2]) {
    close(report[1]);
    char buf[32] = {};
    const ssize_t n = read(report[0], buf, sizeof buf - 1);
    close(report[0]);
    int st = 0;
    EXPECT_EQ(waitpid(leader, &st, 0), leader);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

TEST(NetBuffer, AWorkerForkedRightAfterACompressedSendHasNoThreadBesideIt) {
    // This test's own fork, too, is made with no other thread alive.
    for (int i = 0; i < 5000 && ThreadsNow() > 1; i++) usleep(1000);
    ASSERT_EQ(ThreadsNow(), 1);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t leader = fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        close(report[0]);
        alarm(20);
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) _exit(2);
        pid_t peer = fork();
        if (peer == 0) {
            close(fds[0]);
            char b[65536];
            while (read(fds[1], b, sizeof b) > 0) {}
            _exit(0);
        }
        close(fds[1]);
        Error e;
        Threader *t = ThreaderSetup(TM_MULTI, nullptr, &e);
        auto ours = std::make_unique<NetBuffer>(new NetFdTransport(fds[0], fds[0]));
        ours->SendCompressed(&e);
        const std::string data = Text(12 << 20);
        for (size_t at = 0; at < data.size(); at += 65536) ours->Send(data.data() + at, 65536, &e);
        ours->Flush(&e);
        if (e.Test() || ours->DeflatedInPieces() == 0) _exit(3);
        t->Launch(new ParentThreads(report[1]));
        close(report[1]);
        ours.reset();
        waitpid(peer, nullptr, 0);
        _exit(0);
    }
    EXPECT_EQ(WorkerLine(leader, report), "1\n") << "threads of the process the worker was forked from";
}

// The same after a large compressed receive the caller stopped reading
// (a replica's link, the rest of its input for later): the inflate
// thread holding that input ends, the worker is forked from a process
// of one thread, not run inline, and the input is all there afterwards.
TEST(NetBuffer, AWorkerForkedWhileCompressedInputWaitsUnreadHasNoThreadBesideIt) {
    for (int i = 0; i < 5000 && ThreadsNow() > 1; i++) usleep(1000);
    ASSERT_EQ(ThreadsNow(), 1);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // Text that deflates well: the thread's first input inflates to more
    // than it holds ahead, and the rest waits with it.
    std::string data;
    const std::string block = Text(4096);
    while (data.size() < (24u << 20)) data += block;
    const pid_t leader = fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        close(report[0]);
        alarm(30);
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) _exit(2);
        const pid_t peer = fork();
        if (peer == 0) {
            close(fds[0]);
            Error e;
            NetBuffer theirs(new NetFdTransport(fds[1], fds[1]));
            theirs.SendCompressed(&e);
            theirs.Send(data.data(), (int)data.size(), &e);
            theirs.Flush(&e);
            _exit(e.Test() ? 1 : 0);
        }
        close(fds[1]);
        Error e;
        Threader *t = ThreaderSetup(TM_MULTI, nullptr, &e);
        NetBuffer ours(new NetFdTransport(fds[0], fds[0]));
        ours.RecvCompressed(&e);
        // Read until the thread inflates ahead, then no more for now.
        std::string got;
        char buf[65536];
        int n;
        while (ours.InflatedAhead() == 0 && got.size() < data.size() / 4 && (n = ours.Receive(buf, sizeof buf, &e)) > 0)
            got.append(buf, (size_t)n);
        if (ours.InflatedAhead() == 0) _exit(3);
        t->Launch(new ParentThreads(report[1], true));
        close(report[1]);
        // No thread of ours while the worker looks.
        while (t->GetThreadCount() > 0) usleep(1000);
        // Nothing of the input was lost to the ended thread.
        while ((n = ours.Receive(buf, sizeof buf, &e)) > 0) got.append(buf, (size_t)n);
        int st = 0;
        waitpid(peer, &st, 0);
        _exit(e.Test() ? 4 : got != data ? 5 : !WIFEXITED(st) || WEXITSTATUS(st) ? 6 : 0);
    }
    EXPECT_EQ(WorkerLine(leader, report), std::to_string(leader) + " 1\n") << "the worker's parent and its threads";
}

// Content that does not shrink: a piece found so starts a stored run, and
// the pieces behind it that the run covers are stored without being
// deflated first. With one thread none is deflated for nothing (5 of them
// before); with four, about the three the other threads had taken when the
// piece was found (about seven before). The wire is the same for both, and
// the peer's plain inflate reads it.
TEST(NetBuffer, AStoredRunDeflatesNothingItStores) {
    const std::string data = Random(6 << 20, 41) + Text(1 << 20, 42) + Random(6 << 20, 43);
    std::string wires[2];
    for (const char *bound : {"1", "4"}) {
        SCOPED_TRACE(bound);
        ASSERT_TRUE(Tunables::SetValue(TN_NET_COMPRESS_THREADS, StrRef(bound)));
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto ours = std::make_unique<NetBuffer>(new NetFdTransport(fds[0], fds[0]));
        RawPeer peer(fds[1]);
        Error e;
        ours->SendCompressed(&e);
        for (size_t at = 0; at < data.size(); at += 4096) ASSERT_GT(ours->Send(data.data() + at, 4096, &e), 0);
        ours->Flush(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        ASSERT_GT(peer.WireAt(data.size()), 0u);
        const uint64_t deflated = ours->DeflatedInPieces(), wasted = ours->DeflatedForNothing();
        // Pieces judged: each here did not shrink and started a run.
        ASSERT_GT(deflated, wasted);
        const uint64_t threads = (uint64_t)atoi(bound), judged = deflated - wasted;
        if (threads == 1) EXPECT_EQ(wasted, 0u);
        else EXPECT_LE(wasted, threads * judged) << judged << " judged";
        ours.reset();
        peer.reader.join();
        close(fds[1]);
        EXPECT_TRUE(peer.plain == data);
        wires[threads > 1] = peer.wire;
    }
    Tunables::Unset(StrRef("net.compress.threads"));
    EXPECT_TRUE(wires[0] == wires[1]) << wires[0].size() << " and " << wires[1].size();
}

// With a backlog, sends do not wait for a peer that is not reading yet:
// what the socket takes goes, the rest waits in the queue, and all of it
// arrives in order once the peer reads and the buffer is flushed. So too
// on a compressed link, where pieces under way must not wait for the peer.
TEST(NetBuffer, SendsWithABacklogDoNotWaitForThePeer) {
    const std::string data = Sample(8 << 20);
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        NetBuffer ours(new NetFdTransport(fds[0], fds[0]));
        ours.SetBacklog(16 << 20);
        Error e;
        if (compressed) ours.SendCompressed(&e);
        for (size_t at = 0; at < data.size(); at += 4096)
            ASSERT_EQ(ours.Send(data.data() + at, 4096, &e), 4096) << ErrorText(e);
        std::string got;
        std::thread reader([&] {
            char buf[65536];
            for (;;) {
                ssize_t n = read(fds[1], buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, (size_t)n);
            }
        });
        ours.Flush(&e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        shutdown(fds[0], SHUT_WR);
        reader.join();
        close(fds[1]);
        if (compressed) {
            EXPECT_GT(ours.DeflatedInPieces(), 0u);
            z_stream z = {};
            ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
            got = PeerInflate(z, got);
            inflateEnd(&z);
        }
        EXPECT_TRUE(got == data) << got.size();
    }
}

TEST(NetBuffer, WeInflateWhatThePeerDeflates) {
    // A tiny buffer so that the compressed input arrives in many reads.
    PipeLink link(true, 512);
    link.fault->SetMaxRead(100);
    NetBuffer &ours = *link.ours;
    NetTransport *peer = link.peer.get();
    Error e;

    std::string data = Sample(300000);
    z_stream z = {};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The switch message and the compressed bytes in one write: the
    // receiver has read past the switch when it turns inflating on.
    std::string wire = "switch" + PeerDeflate(z, data);
    ASSERT_TRUE(peer->SendAll(wire.data(), (int)wire.size(), &e));

    char head[6];
    ASSERT_TRUE(ours.ReceiveAll(head, 6, &e));
    EXPECT_EQ(std::string(head, 6), "switch");
    ours.RecvCompressed(&e);
    std::string got(data.size(), '\0');
    ASSERT_TRUE(ours.ReceiveAll(got.data(), (int)got.size(), &e)) << ErrorText(e);
    EXPECT_EQ(got, data);

    // More after a second sync flush.
    wire = PeerDeflate(z, "tail");
    peer->SendAll(wire.data(), (int)wire.size(), &e);
    char tail[4];
    ASSERT_TRUE(ours.ReceiveAll(tail, 4, &e));
    EXPECT_EQ(std::string(tail, 4), "tail");
    deflateEnd(&z);
}

TEST(NetBuffer, CorruptCompressedInputIsAnError) {
    PipeLink link;
    NetBuffer &ours = *link.ours;
    NetTransport *peer = link.peer.get();
    Error e;
    ours.RecvCompressed(&e);
    // Block type 3 does not exist in deflate.
    const char junk[] = "\xff\xff\xff\xff";
    peer->SendAll(junk, 4, &e);
    char buf[16];
    EXPECT_EQ(ours.Receive(buf, sizeof(buf), &e), -1);
    EXPECT_TRUE(e.CheckId(MsgNet::DecompressFailed)) << ErrorText(e);
}

TEST(NetBuffer, ShortReadsWritesAndEarlyEnd) {
    // Both directions compressed through one-byte reads and three-byte
    // writes; then input that stops in the middle.
    NetTransport *a, *b;
    NetMemoryPipe::Make(&a, &b);
    NetFaultTransport *fa = new NetFaultTransport(a);
    NetFaultTransport *fb = new NetFaultTransport(b);
    fa->SetMaxWrite(3);
    fb->SetMaxRead(1);
    NetBuffer x(fa), y(fb);
    Error e;
    x.SendCompressed(&e);
    y.RecvCompressed(&e);
    std::string data = Sample(20000);
    x.Send(data.data(), (int)data.size(), &e);
    x.Flush(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_GT(fa->SendCalls(), 100);
    std::string got(data.size(), '\0');
    ASSERT_TRUE(y.ReceiveAll(got.data(), (int)got.size(), &e)) << ErrorText(e);
    EXPECT_EQ(got, data);
    EXPECT_LE(fb->BytesReceived(), fa->BytesSent());

    fb->SetEofAfter(fb->BytesReceived() + 5);
    x.Send(data.data(), 1000, &e);
    x.Flush(&e);
    char buf[1000];
    EXPECT_FALSE(y.ReceiveAll(buf, sizeof(buf), &e));
    EXPECT_TRUE(e.CheckId(MsgNet::PartnerExited)) << ErrorText(e);
    EXPECT_FALSE(y.IsAlive());
}

TEST(NetFaultTransport, SendFailsAtTheGivenByte) {
    NetTransport *a, *b;
    NetMemoryPipe::Make(&a, &b);
    std::unique_ptr<NetTransport> peer(b);
    NetFaultTransport f(a);
    f.SetSendFailAfter(10);
    Error e;
    EXPECT_FALSE(f.SendAll("0123456789abcdef", 16, &e));
    EXPECT_TRUE(e.CheckId(MsgNet::SendFailed));
    EXPECT_EQ(f.BytesSent(), 10);
    char buf[16];
    e.Clear();
    EXPECT_EQ(peer->Receive(buf, 16, &e), 10);
}

// A transport of a test's own making, driven by the one thread that uses
// the buffer over it: sends and receives as its kind's Send and Receive do.
class TestTransport : public NetTransport {
public:
    int Peek(char *buf, int len, Error *e) override { return Receive(buf, len, e); }
    bool SendOrReceive(NetIoPtrs &io, Error *se, Error *re) override {
        if (io.SendPending()) io.sendPtr += Send(io.sendPtr, (int)(io.sendEnd - io.sendPtr), se);
        if (io.RecvRoom()) io.recvPtr += Receive(io.recvPtr, (int)(io.recvEnd - io.recvPtr), re);
        return true;
    }
    void Close() override {}
    void GetAddress(int, StrBuf &out) override { out.Set("test"); }
    void GetPeerAddress(int, StrBuf &out) override { out.Set("test"); }
    int GetSendBuffering() override { return 1024; }
    int GetRecvBuffering() override { return 1024; }
    void GetInfo(StrBuf &out) override { out.Set("test"); }
};

// A peer that never stops sending and reads slowly: every step it takes at
// most 1 KiB of what we send and offers as much input as there is room for.
class FloodingPeer : public TestTransport {
public:
    int Send(const char *, int len, Error *) override {
        int n = len < 1024 ? len : 1024;
        taken += n;
        return n;
    }
    int Receive(char *buf, int len, Error *) override {
        memset(buf, 'x', (size_t)len);
        offered += len;
        return len;
    }

    int64_t taken = 0;
    int64_t offered = 0;
};

TEST(NetBuffer, ReadAheadWhileSendingStopsAtTheCap) {
    for (size_t cap : {(size_t)64 * 1024, (size_t)1024 * 1024}) {
        FloodingPeer *peer = new FloodingPeer;
        NetBuffer ours(peer);
        ours.SetReadAheadLimit(cap);
        std::string data(4 * 1024 * 1024, 'd');
        Error e;
        ASSERT_EQ(ours.Send(data.data(), (int)data.size(), &e), (int)data.size());
        ours.Flush(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(peer->taken, (int64_t)data.size());
        // 4096 send steps would have read 64 MiB ahead; the cap holds it
        // to at most one read past the limit.
        EXPECT_GE(ours.ReadAhead(), cap);
        EXPECT_LE(ours.ReadAhead(), cap + 16 * 1024);
        EXPECT_EQ((int64_t)ours.ReadAhead(), peer->offered);
        // What was read ahead is served first, then reading goes on.
        std::string got(ours.ReadAhead() + 10, 0);
        EXPECT_TRUE(ours.ReceiveAll(got.data(), (int)got.size(), &e));
        EXPECT_EQ(got, std::string(got.size(), 'x'));
    }
}

// Input that has all arrived: reads, waiting or not, take what is left,
// and at its end Receive reads the end of input. Counts the reads that do
// not wait and those of them that found nothing.
class ArrivedInput : public TestTransport {
public:
    explicit ArrivedInput(std::string bytes) : in(std::move(bytes)) {}
    int Send(const char *, int len, Error *) override { return len; }
    int Receive(char *buf, int len, Error *) override {
        const int n = (int)std::min(in.size() - at, (size_t)len);
        memcpy(buf, in.data() + at, (size_t)n);
        at += (size_t)n;
        return n;
    }
    int ReceiveNow(char *buf, int len, Error *e) override {
        const int n = Receive(buf, len, e);
        now++;
        nothing += n == 0;
        return n;
    }
    size_t Left() const { return in.size() - at; }

    int now = 0, nothing = 0;

private:
    std::string in;
    size_t at = 0;
};

// Compressed input that has arrived is taken without waiting until a read
// comes back short: it took all there was, and one more finds nothing.
TEST(NetBuffer, TakesWhatHasArrivedUpToAShortRead) {
    const size_t readSize = 64 << 10;   // the buffer's read of compressed input
    for (size_t past : {(size_t)10 << 10, (size_t)200 << 10}) {
        SCOPED_TRACE(past);
        const std::string sent = Random(readSize + past, 51);
        const std::string wire = PeerWire({sent});
        ASSERT_NE(wire.size() % readSize, 0u);
        ArrivedInput *in = new ArrivedInput(wire);
        NetBuffer ours(in);
        Error e;
        ours.RecvCompressed(&e);
        std::string got = ReceiveUpTo(ours, 1, &e);
        ASSERT_EQ(got.size(), 1u) << ErrorText(e);
        EXPECT_EQ(in->Left(), 0u);
        EXPECT_GT(in->now, 0);
        EXPECT_EQ(in->nothing, 0);
        got += ReceiveUpTo(ours, sent.size() - 1, &e);
        EXPECT_TRUE(got == sent) << got.size();
        char more;
        EXPECT_EQ(ours.Receive(&more, 1, &e), 0);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
}

// What the inflate thread has made counts as received, and can be peeked
// at, before Receive takes it: a caller that flushes only when nothing is
// at hand does not flush while its next messages wait inflated. Input
// still compressed does not count.
TEST(NetBuffer, PendingCountsWhatTheThreadInflated) {
    const std::string sent = Text(8 << 20, 52);
    NetBuffer ours(new ArrivedInput(PeerWire({sent})));
    Error e;
    ours.RecvCompressed(&e);
    std::string got = ReceiveUpTo(ours, 1, &e);
    ASSERT_EQ(got.size(), 1u) << ErrorText(e);
    ASSERT_GT(ours.InflatedAhead(), 0u);
    // The thread goes on with what it holds, and that is at hand too.
    const int atHand = ours.RecvPending();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ours.RecvPending() == atHand && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(ours.RecvPending(), atHand);
    while (got.size() < sent.size()) {
        const int n = ours.RecvPending();
        ASSERT_LE((size_t)n, sent.size() - got.size());
        std::string peeked((size_t)n, '\0');
        ASSERT_EQ(ours.PeekPending(peeked.data(), n), n);
        std::string part = ReceiveUpTo(ours, std::max(n, 1), &e);
        ASSERT_EQ(part.size(), (size_t)std::max(n, 1)) << ErrorText(e);
        ASSERT_TRUE(part.compare(0, (size_t)n, peeked) == 0);
        ASSERT_TRUE(sent.compare(got.size(), part.size(), part) == 0) << got.size();
        got += part;
    }
    EXPECT_EQ(ours.RecvPending(), 0);
    char more;
    EXPECT_EQ(ours.Receive(&more, 1, &e), 0);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// What has arrived is taken without waiting, and counts as at hand only
// when a receive would then not wait: compressed input that inflates to
// nothing (a sync flush's marker alone) or is broken does not, so a
// caller that holds its sends while input is at hand never waits with
// them held. Nothing is lost or reordered by the look.
TEST(NetBuffer, TakesArrivedInputOnlyWhenItSaysSomething) {
    const std::string part = "revision 1.1 of //depot/main/file.c\n";
    // A sync flush with nothing before it: an empty stored block.
    z_stream z = {};
    ASSERT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    const std::string marker = PeerDeflate(z, std::string());
    deflateEnd(&z);
    ASSERT_FALSE(marker.empty());
    struct Case {
        const char *name;
        bool compressed;
        std::string wire;
        bool atHand;
        std::string received;   // then
        bool broken = false;
    } cases[] = {
        {"nothing sent", false, "", false, ""},
        {"plain bytes", false, part, true, part},
        {"nothing sent, compressed", true, "", false, ""},
        {"a deflated message", true, PeerWire({part}), true, part},
        {"a flush's marker alone", true, marker, false, ""},
        {"bytes no deflate stream holds", true, "\xff\xff\xff\xff", false, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        NetBuffer ours(new NetFdTransport(fds[0], fds[0]));
        Error e;
        if (c.compressed) ours.RecvCompressed(&e);
        if (!c.wire.empty()) { ASSERT_EQ(send(fds[1], c.wire.data(), c.wire.size(), 0), (ssize_t)c.wire.size()); }
        EXPECT_EQ(ours.TakeArrived(), c.atHand);
        EXPECT_EQ(ours.RecvPending(), c.atHand ? (int)c.received.size() : 0);
        // The peer ends; what arrived is received as it was sent.
        shutdown(fds[1], SHUT_WR);
        std::string got = ReceiveUpTo(ours, c.received.size() + 1, &e);
        EXPECT_TRUE(got == c.received) << got;
        EXPECT_EQ(e.Test(), c.broken) << ErrorText(e);
        if (c.broken) { EXPECT_TRUE(e.CheckId(MsgNet::DecompressFailed)) << ErrorText(e); }
        close(fds[1]);
    }
}

}   // namespace
