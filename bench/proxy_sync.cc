// layers: testkit support
// Syncing a tree into empty workspaces from a real q9d on loopback, four
// ways: directly, through a q9p with an empty cache (cold), through the
// same q9p once its cache holds the tree (warm), and cold through a second
// q9p that does not compress its link to the server (-c: on loopback the
// deflate is all cost). One q9tc process per sync, timed as a whole. Files
// and MB per second of each, and the ratios to direct, for many small
// files and for a few large ones.
//
//   bench_proxy_sync [q9d] [small files] [small size] [large files] [large size] [q9d port] [q9p port] [q9p -c port]
//
// The ports default to free ones the kernel names. Every sync names its
// socket buffers in its protocol message ("sndbuf", "rcvbuf"), as a real
// client does (the test client sends none, which holds the server to its
// smallest flow-control window).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

void Report(const char *way, double seconds, int files, double mb, double direct) {
    printf("  %-7s %8.2f s  %9.1f files/s  %8.1f MB/s", way, seconds, files / seconds, mb / seconds);
    if (direct > 0) printf("  x%.2f of direct", seconds / direct);
    printf("\n");
}

std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }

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

int Run(const std::string &q9d, const std::string &q9p, const std::string &q9tc, int files, int size, int serverPort,
        int proxyPort, int plainPort) {
    ScratchDir root("q9bench-root"), ws("q9bench-ws"), out("q9bench-out"), cache("q9bench-cache"),
        plainCache("q9bench-cache-c");
    std::vector<std::string> names = MakeTree(ws.Dir(), files, size);
    kit::ServerProcess srv, px, plain;
    if (!srv.StartProgram(q9d, {"-r", root.Dir(), "-p", Address(serverPort), "-L", root.Path("log")}, serverPort,
                          {"TEMP=" + root.Dir()})) {
        fprintf(stderr, "q9d: %s\n", srv.Why().c_str());
        return 1;
    }
    if (!px.StartProgram(q9p,
                         {"-r", cache.Dir(), "-p", Address(proxyPort), "-t", Address(serverPort), "-L", cache.Path("log")},
                         proxyPort)) {
        fprintf(stderr, "q9p: %s\n", px.Why().c_str());
        return 1;
    }
    if (!plain.StartProgram(q9p,
                            {"-r", plainCache.Dir(), "-p", Address(plainPort), "-t", Address(serverPort), "-c", "-L",
                             plainCache.Path("log")},
                            plainPort)) {
        fprintf(stderr, "q9p -c: %s\n", plain.Why().c_str());
        return 1;
    }
    std::string tc = Q9tc(q9tc, srv.Port(), "bench", ws.Dir());
    if (!Workspace(tc, "bench", ws.Dir()) ||
        !RunTimed("cd " + Quote(ws.Dir()) + " && { " + InGroups(tc + "add", names, 1000) + "; } >/dev/null && " + tc +
                  "submit -d bench >/dev/null")
             .Ok()) {
        fprintf(stderr, "could not submit the tree\n");
        return 1;
    }
    double mb = (double)files * size / (1 << 20);
    printf("%d files of %d bytes (%.1f MB)\n", files, size, mb);
    struct Way {
        const char *name;
        int port;
    } ways[] = {{"direct", srv.Port()}, {"cold", px.Port()}, {"warm", px.Port()}, {"cold -c", plain.Port()}};
    double direct = 0;
    for (const Way &w : ways) {
        std::string name = std::string("sync-") + (w.port == plain.Port() ? "plain" : w.name), dir = out.Path(name);
        std::string wtc = Q9tc(q9tc, w.port, name, dir) + BufferOptions(w.port);
        if (!Workspace(wtc, name, dir)) return 1;
        Timed t = RunTimed("exec " + wtc + "sync >/dev/null");
        if (!t.Ok()) {
            fprintf(stderr, "sync %s failed\n", w.name);
            return 1;
        }
        Report(w.name, t.seconds, files, mb, direct);
        if (!direct) direct = t.seconds;
    }
    return 0;
}

}   // namespace

int main(int argc, char **argv) {
    std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    int smallFiles = argc > 2 ? atoi(argv[2]) : 10000;
    int smallSize = argc > 3 ? atoi(argv[3]) : 10240;
    int largeFiles = argc > 4 ? atoi(argv[4]) : 20;
    int largeSize = argc > 5 ? atoi(argv[5]) : 20 << 20;
    int serverPort = argc > 6 ? atoi(argv[6]) : 0;
    int proxyPort = argc > 7 ? atoi(argv[7]) : 0;
    int plainPort = argc > 8 ? atoi(argv[8]) : 0;
    if (!serverPort) serverPort = kit::FreePort();
    if (!proxyPort) proxyPort = kit::FreePort();
    if (!plainPort) plainPort = kit::FreePort();
    std::string q9tc = ClientBeside(q9d), q9p = ProxyBeside(q9d);
    printf("%s\n", LoadNote().c_str());
    if (Run(q9d, q9p, q9tc, smallFiles, smallSize, serverPort, proxyPort, plainPort)) return 1;
    return Run(q9d, q9p, q9tc, largeFiles, largeSize, serverPort, proxyPort, plainPort);
}
