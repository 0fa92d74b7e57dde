// layers: testkit support
// Syncing a tree into empty workspaces from a real q9d on loopback, the
// ways a user may take: directly; through a q9p with an empty cache
// (cold), its link to q9d compressed as q9p does by default; through the
// same q9p once its cache holds the tree (warm); cold through a q9p that
// does not compress its link (-c: on loopback the deflate is all cost);
// cold through a q9p that writes nothing into its cache (-w: the fault
// exchange alone, the floor of any cold sync through a proxy); cold
// through a q9p that writes nothing and does not compress its link (-w
// -c: the relay hop by itself, without the deflate); cold
// through a q9p that writes its cache without flushing it to disk
// (rcs.nofsync: what the cache's durability costs, the cold sync less
// it); and cold again, and directly, by a client that declares no socket
// buffers. After
// each warm sync the cached copies are read and digested once more with
// the system's tools (gzip, md5sum): the check a proxy makes of a copy
// before any of it goes, which the client cannot overlap, so direct plus
// that check is the floor of a warm sync. The ways run in turns, one sync of each per round, so each
// sees the same machine; every cold sync has a new q9p on an empty cache.
// One q9tc process per sync, timed as a whole. Per way the median and the
// range, files and MB per second, and the ratio of its median to the
// direct sync's of the same client (below 1 the proxy is faster), for many
// small files and for a few large ones; and the CPU seconds (user + system)
// the sync cost q9d and q9p, read from their processes' own and reaped
// children's times (a connection's process is reaped when the next one
// starts: a cheap "info" to each after the sync has it counted). Last,
// the cold sync's time in steps, from the medians: the relay (cold -w -c
// less direct), its compressed link (cold -w less cold -w -c), writing the
// cache files (cold nofsync less cold -w) and making them durable (cold
// less cold nofsync), in all and a file.
// Run it with TMPDIR on a file system of another kind (tmpfs, say) to see
// the steps where creating a file costs little on both sides.
//
//   bench_proxy_sync [q9d] [small files] [small size] [large files] [large size] [rounds] [other q9p] [other q9d]
//
// With another q9p program (an older build, say), its cold, warm and
// cold -w syncs run in the same rounds, each just after the first
// program's, as "... B"; run it twice with the programs swapped to even
// out the order. With another q9d program too, the "B" syncs are served
// by it, on a root of its own with the same tree, beside a "direct B"
// sync: a change to both ends of the link, measured in turns.
//
// The syncs that declare buffers name them in their protocol message
// ("sndbuf", "rcvbuf"), as a real client does; without them the server
// holds a client to its smallest flow-control window. q9tc names its own
// socket's buffers: the syncs without name them 0, which the server takes
// as none.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "kit/serverproc.h"

namespace {

using namespace bench;

// The q9p beside a q9d program.
std::string ProxyBeside(const std::string &q9d) {
    size_t slash = q9d.rfind('/');
    return (slash == std::string::npos ? std::string(".") : q9d.substr(0, slash)) + "/q9p";
}

bool Workspace(const std::string &tc, const std::string &name, const std::string &dir) {
    return RunTimed("printf 'Client: " + name + "\\nRoot: " + dir + "\\nView:\\n\\t//depot/... //" + name +
                    "/...\\n' | " + tc + "client -i >/dev/null")
        .Ok();
}

std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }

// CPU seconds of a process and of its reaped children.
double CpuOf(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime, stime, cutime, cstime 14-17.
    for (int i = 3; i <= 17 && in >> field; i++)
        if (i >= 14) ticks += atof(field.c_str());
    return ticks / (double)sysconf(_SC_CLK_TCK);
}

// The buffer sizes of a loopback connection to the port, as a client
// would report them: q9tc options that add them to its protocol message.
std::string BufferOptions(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int snd = 0, rcv = 0;
    socklen_t n = sizeof(int);
    if (fd >= 0 && connect(fd, (sockaddr *)&a, sizeof a) == 0) {
        getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &n);
        n = sizeof(int);
        getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &n);
    }
    if (fd >= 0) close(fd);
    if (snd <= 0 || rcv <= 0) return "";
    return "-P sndbuf=" + std::to_string(snd) + " -P rcvbuf=" + std::to_string(rcv) + " ";
}

// A q9p in front of the server, on a cache of its own.
struct Proxy {
    std::unique_ptr<ScratchDir> cache;
    std::unique_ptr<kit::ServerProcess> proc;

    bool Start(const std::string &q9p, int serverPort, bool compressed, bool writes = true, bool durable = true) {
        proc.reset();
        cache = std::make_unique<ScratchDir>("q9bench-cache");
        proc = std::make_unique<kit::ServerProcess>();
        int port = kit::FreePort();
        std::vector<std::string> args = {"-r", cache->Dir(),        "-p", Address(port),
                                         "-t", Address(serverPort), "-L", cache->Path("log")};
        if (!compressed) args.push_back("-c");
        if (!writes) args.push_back("-w");
        if (!durable) {
            args.push_back("-v");
            args.push_back("rcs.nofsync=1");
        }
        if (proc->StartProgram(q9p, args, port)) return true;
        fprintf(stderr, "q9p: %s\n", proc->Why().c_str());
        return false;
    }
    int Port() const { return proc->Port(); }
};

struct Way {
    const char *name;
    bool buffers;
    enum { DIRECT, COLD, WARM, COLD_PLAIN, COLD_NOWRITE, COLD_NOWRITE_PLAIN, COLD_NOFSYNC } road;
    const char *base;   // the way whose median this one is compared with
    int which = 0;      // the q9p program: 0 the first, 1 the other
    Series series, serverCpu, proxyCpu;
};

// A q9d on a root of its own, the tree in ws submitted to it.
bool StartServer(kit::ServerProcess &srv, const std::string &q9d, const std::string &q9tc, ScratchDir &root,
                 const std::string &ws, const std::vector<std::string> &names) {
    int serverPort = kit::FreePort();
    if (!srv.StartProgram(q9d, {"-r", root.Dir(), "-p", Address(serverPort), "-L", root.Path("log")}, serverPort,
                          {"TEMP=" + root.Dir()})) {
        fprintf(stderr, "q9d: %s\n", srv.Why().c_str());
        return false;
    }
    std::string tc = Q9tc(q9tc, srv.Port(), "bench", ws);
    if (!Workspace(tc, "bench", ws) || !RunTimed("cd " + Quote(ws) + " && { " + InGroups(tc + "add", names, 1000) +
                                                 "; } >/dev/null && " + tc + "submit -d bench >/dev/null")
                                            .Ok()) {
        fprintf(stderr, "could not submit the tree\n");
        return false;
    }
    return true;
}

int Run(const std::string q9d[2], const std::string q9p[2], const std::string &q9tc, int files, int size, int rounds) {
    if (files <= 0) return 0;   // the large files left out
    ScratchDir root("q9bench-root"), rootB("q9bench-root"), ws("q9bench-ws"), out("q9bench-out");
    std::vector<std::string> names = MakeTree(ws.Dir(), files, size);
    kit::ServerProcess servers[2];
    if (!StartServer(servers[0], q9d[0], q9tc, root, ws.Dir(), names)) return 1;
    if (!q9d[1].empty() && !StartServer(servers[1], q9d[1], q9tc, rootB, ws.Dir(), names)) return 1;
    double mb = (double)files * size / (1 << 20);
    printf("%d files of %d bytes (%.1f MB), %d rounds interleaved (%s)\n", files, size, mb, rounds, LoadNote().c_str());
    std::vector<Way> ways = {
        {"direct", true, Way::DIRECT, "direct", 0, {}, {}, {}},
        {"cold", true, Way::COLD, "direct", 0, {}, {}, {}},
        {"warm", true, Way::WARM, "direct", 0, {}, {}, {}},
        {"direct B", true, Way::DIRECT, "direct B", 1, {}, {}, {}},
        {"cold B", true, Way::COLD, "direct B", 1, {}, {}, {}},
        {"warm B", true, Way::WARM, "direct B", 1, {}, {}, {}},
        {"cold -c", true, Way::COLD_PLAIN, "direct", 0, {}, {}, {}},
        {"cold -w", true, Way::COLD_NOWRITE, "direct", 0, {}, {}, {}},
        {"cold -w -c", true, Way::COLD_NOWRITE_PLAIN, "direct", 0, {}, {}, {}},
        {"cold nofsync", true, Way::COLD_NOFSYNC, "direct", 0, {}, {}, {}},
        {"cold -w B", true, Way::COLD_NOWRITE, "direct B", 1, {}, {}, {}},
        {"direct, no buffers", false, Way::DIRECT, "direct, no buffers", 0, {}, {}, {}},
        {"cold, no buffers", false, Way::COLD, "direct, no buffers", 0, {}, {}, {}},
    };
    if (q9p[1].empty()) std::erase_if(ways, [](const Way &w) { return w.which == 1; });
    // Without a second server the "B" syncs compare with the one direct sync.
    if (q9d[1].empty()) {
        std::erase_if(ways, [](const Way &w) { return w.which == 1 && w.road == Way::DIRECT; });
        for (Way &w : ways)
            if (std::string(w.base) == "direct B") w.base = "direct";
    }
    Series check;
    for (int r = 0; r < rounds; r++) {
        Proxy proxies[2];
        for (Way &w : ways) {
            kit::ServerProcess &srv = servers[q9d[1].empty() ? 0 : w.which];
            int port = srv.Port();
            Proxy &proxy = proxies[w.which];
            if (w.road != Way::DIRECT && w.road != Way::WARM) {
                const bool plain = w.road == Way::COLD_PLAIN || w.road == Way::COLD_NOWRITE_PLAIN;
                const bool nowrite = w.road == Way::COLD_NOWRITE || w.road == Way::COLD_NOWRITE_PLAIN;
                if (!proxy.Start(q9p[w.which], srv.Port(), !plain, !nowrite, w.road != Way::COLD_NOFSYNC)) return 1;
            }
            if (w.road != Way::DIRECT) port = proxy.Port();
            std::string name = "s" + std::to_string(r) + "-" + std::to_string(&w - ways.data());
            std::string dir = out.Path(name);
            std::string wtc =
                Q9tc(q9tc, port, name, dir) + (w.buffers ? BufferOptions(port) : "-P sndbuf=0 -P rcvbuf=0 ");
            if (!Workspace(wtc, name, dir)) return 1;
            const int proxyPid = w.road == Way::DIRECT ? -1 : proxy.proc->Pid();
            const std::string reap = "sleep 0.05; " + Q9tc(q9tc, srv.Port(), "bench", ws.Dir()) + "info >/dev/null; " +
                                     (proxyPid < 0 ? "" : Q9tc(q9tc, port, "bench", ws.Dir()) + "info >/dev/null");
            Sh(reap);
            double sc = CpuOf(srv.Pid()), pc = proxyPid < 0 ? 0 : CpuOf(proxyPid);
            Timed t = RunTimed("exec " + wtc + "sync >/dev/null");
            if (!t.Ok()) {
                fprintf(stderr, "sync %s failed\n", w.name);
                return 1;
            }
            Sh(reap);
            sc = CpuOf(srv.Pid()) - sc;
            pc = proxyPid < 0 ? 0 : CpuOf(proxyPid) - pc;
            w.series.Add(t.seconds);
            w.serverCpu.Add(sc);
            w.proxyCpu.Add(pc);
            printf("  round %d %-20s %8.3f s  cpu q9d %6.3f q9p %6.3f\n", r + 1, w.name, t.seconds, sc, pc);
            fflush(stdout);
            Sh("rm -rf " + Quote(dir));
            if (w.road == Way::WARM) {
                const std::string c = Quote(proxy.cache->Dir());
                Timed k = RunTimed(
                    "{ find " + c + " -name '*.gz' -type f -exec sh -c 'gzip -dc \"$1\" | md5sum' _ {} \\; ; " +
                    "find " + c + " -name '*,v' -type f -print0 | xargs -0 -r cat | md5sum; } >/dev/null");
                if (k.Ok()) check.Add(k.seconds);
            }
        }
    }
    if (!check.Empty())
        printf("  %-20s median %8.3f s: direct plus the check x%.2f of direct\n", "check of the cache", check.Median(),
               (ways[0].series.Median() + check.Median()) / ways[0].series.Median());
    for (const Way &w : ways) {
        double s = w.series.Median();
        printf("  %-20s median %8.3f s (range %.3f - %.3f)  %9.1f files/s  %8.1f MB/s", w.name, s, w.series.Min(),
               w.series.Max(), files / s, mb / s);
        for (const Way &b : ways)
            if (&b != &w && std::string(b.name) == w.base) printf("  x%.2f of %s", s / b.series.Median(), b.name);
        printf("  cpu q9d %.3f q9p %.3f\n", w.serverCpu.Median(), w.proxyCpu.Median());
    }
    // The first program's cold sync in steps, each way adding one thing to
    // the one before: the relay with no cache and a plain link, the link
    // compressed, the cache files made, then made durable.
    auto median = [&](const char *name) {
        for (const Way &w : ways)
            if (std::string(w.name) == name) return w.series.Median();
        return 0.0;
    };
    const double direct = median("direct"), hop = median("cold -w -c"), relay = median("cold -w"),
                 made = median("cold nofsync"), cold = median("cold");
    auto step = [&](const char *what, double from, double to) {
        printf("  %-34s %+7.1f ms %+7.1f us a file\n", what, (to - from) * 1e3, (to - from) * 1e6 / files);
    };
    step("cold: the relay", direct, hop);
    step("cold: its compressed link", hop, relay);
    step("cold: writing the cache files", relay, made);
    step("cold: making them durable", made, cold);
    return 0;
}

}   // namespace

int main(int argc, char **argv) {
    std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    int smallFiles = argc > 2 ? atoi(argv[2]) : 10000;
    int smallSize = argc > 3 ? atoi(argv[3]) : 10240;
    int largeFiles = argc > 4 ? atoi(argv[4]) : 20;
    int largeSize = argc > 5 ? atoi(argv[5]) : 20 << 20;
    int rounds = argc > 6 ? atoi(argv[6]) : 3;
    std::string q9tc = ClientBeside(q9d), q9p[2] = {ProxyBeside(q9d), argc > 7 ? Absolute(argv[7]) : ""};
    const std::string servers[2] = {q9d, argc > 8 ? Absolute(argv[8]) : ""};
    if (Run(servers, q9p, q9tc, smallFiles, smallSize, rounds)) return 1;
    return Run(servers, q9p, q9tc, largeFiles, largeSize, rounds);
}
