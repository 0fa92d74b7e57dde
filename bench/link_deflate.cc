// layers: testkit net
// The send side of a compressed link against what a user would compress
// the same bytes with, in one run, interleaved: the link (4 KiB sends
// through a compressed NetBuffer over a socketpair to a reader that only
// drains, one flush at the end), the link held to one thread
// (net.compress.threads 1), `gzip -1` of the same bytes, one raw zlib
// stream at level 1 on one thread (the one-core floor), and the inflate
// of the link's wire on one thread (what the peer's side costs at least:
// one stream is inflated in order). Per side the median wall time and the
// median CPU seconds (user + system, all threads).
//
//   bench_link_deflate [megabytes] [runs] [text|random]
//
// The bytes are the sync benchmarks' text: lines of 80 random letters; or
// random bytes, as an already compressed file is, which the link stores.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchtools.h"
#include "net/netbuffer.h"
#include "net/netfdtransport.h"
#include "support/tunables.h"

namespace {

using namespace bench;

double CpuOf(int who) {
    rusage u{};
    getrusage(who, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string Letters(size_t size) {
    std::mt19937 rng(7);
    std::string s(size, 'x');
    for (char &c : s) c = (char)('a' + rng() % 26);
    for (size_t at = 80; at < s.size(); at += 81) s[at] = '\n';
    return s;
}

std::string RandomBytes(size_t size) {
    std::mt19937 rng(7);
    std::string s(size, 'x');
    for (char &c : s) c = (char)rng();
    return s;
}

// The link's send side; its wire, or empty when it failed.
std::string Link(const std::string &data) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "";
    std::string wire;
    std::thread reader([&] {
        char buf[1 << 16];
        ssize_t n;
        while ((n = read(fds[1], buf, sizeof buf)) > 0) wire.append(buf, (size_t)n);
    });
    Error e;
    {
        NetBuffer link(new NetFdTransport(fds[0], fds[0]));
        link.SendCompressed(&e);
        for (size_t at = 0; at < data.size() && !e.Test(); at += 4096)
            link.Send(data.data() + at, (int)std::min<size_t>(4096, data.size() - at), &e);
        if (!e.Test()) link.Flush(&e);
        shutdown(fds[0], SHUT_WR);
        reader.join();
    }
    close(fds[1]);
    return e.Test() ? "" : wire;
}

size_t Zlib(const std::string &data) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> out(deflateBound(&z, data.size()) + 64);
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    for (size_t at = 0; at < data.size(); at += 4096) {
        z.next_in = (Bytef *)data.data() + at;
        z.avail_in = (uInt)std::min<size_t>(4096, data.size() - at);
        deflate(&z, Z_NO_FLUSH);
    }
    deflate(&z, Z_SYNC_FLUSH);
    size_t n = out.size() - z.avail_out;
    deflateEnd(&z);
    return n;
}

size_t Inflate(const std::string &wire) {
    z_stream z{};
    inflateInit2(&z, -15);
    std::vector<unsigned char> out(1 << 16);
    size_t total = 0;
    z.next_in = (Bytef *)wire.data();
    z.avail_in = (uInt)wire.size();
    int rc = Z_OK;
    while (rc == Z_OK && z.avail_in) {
        z.next_out = out.data();
        z.avail_out = (uInt)out.size();
        rc = inflate(&z, Z_SYNC_FLUSH);
        total += out.size() - z.avail_out;
    }
    inflateEnd(&z);
    return total;
}

}   // namespace

int main(int argc, char **argv) {
    const size_t mb = argc > 1 ? (size_t)atoi(argv[1]) : 16;
    const int runs = argc > 2 ? atoi(argv[2]) : 5;
    const bool random = argc > 3 && std::string(argv[3]) == "random";
    const std::string data = random ? RandomBytes(mb << 20) : Letters(mb << 20);
    ScratchDir dir("q9bench-deflate");
    const std::string file = dir.Path("text");
    WriteFileBytes(file, data);
    std::string wire = Link(data);
    std::vector<Series> cpu(5);
    // Times a run in this process: wall, and its CPU into the side's series.
    auto inside = [&](size_t side, const std::function<bool()> &f) {
        const double c0 = CpuOf(RUSAGE_SELF);
        const Clock::time_point t0 = Clock::now();
        if (!f()) return -1.0;
        const double s = Seconds(t0);
        cpu[side].Add(CpuOf(RUSAGE_SELF) - c0);
        return s;
    };
    auto link = [&](size_t side, const char *threads) {
        return [&, side, threads](int) {
            Tunables::SetValue(TN_NET_COMPRESS_THREADS, StrRef(threads));
            return inside(side, [&] { return Link(data) == wire; });
        };
    };
    std::vector<Side> sides = {
        {"link", [&] { return !wire.empty(); }, link(0, "4"), false, {}},
        {"link-t1", [&] { return !wire.empty(); }, link(1, "1"), false, {}},
        {"gzip-1",
         [] { return Have("gzip"); },
         [&](int) {
             const double c0 = CpuOf(RUSAGE_CHILDREN);
             Timed t = RunTimed("gzip -1 -c " + Quote(file) + " >/dev/null");
             if (!t.Ok()) return -1.0;
             cpu[2].Add(CpuOf(RUSAGE_CHILDREN) - c0);
             return t.seconds;
         },
         false,
         {}},
        {"zlib-1", [] { return true; }, [&](int) { return inside(3, [&] { return Zlib(data) > 0; }); }, false, {}},
        {"inflate",
         [&] { return !wire.empty(); },
         [&](int) { return inside(4, [&] { return Inflate(wire) == data.size(); }); },
         false,
         {}},
    };
    printf("%zu MB of %s, wire %zu bytes (%.3f)\n", mb, random ? "random bytes" : "text", wire.size(),
           (double)wire.size() / (double)data.size());
    int rc = Compare(sides, runs, "deflate of a link's sends", (int)mb);
    for (size_t i = 0; i < sides.size(); i++)
        if (!cpu[i].Empty()) printf("%-7s cpu median %.3f s\n", sides[i].name.c_str(), cpu[i].Median());
    Tunables::Unset(StrRef("net.compress.threads"));
    return rc;
}
