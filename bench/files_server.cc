// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// Listing every file of a depot: "files //depot/..." from a real q9d
// listening on loopback by q9tc processes, side by side with `svn ls -R`
// from `svnserve` (when installed) over the same tree. Both repositories
// are filled once (not timed); each run is one listing, then the same by
// 16 clients at once (the time until the last ends), whole processes on
// both sides, runs interleaved. Median and range of the seconds.
//
//   bench_files_server [q9d] [files] [runs] [clients]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "kit/serverproc.h"

namespace {

using namespace bench;

// The command n times at once; the shell waits for all.
std::string Parallel(const std::string &cmd, int n) {
    if (n <= 1) return cmd;
    std::string s;
    for (int i = 0; i < n; i++) s += "(" + cmd + ") & ";
    return s + "wait";
}

}   // namespace

int main(int argc, char **argv) {
    std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    int files = argc > 2 ? atoi(argv[2]) : 10000;
    int runs = argc > 3 ? atoi(argv[3]) : 5;
    int clients = argc > 4 ? atoi(argv[4]) : 16;
    std::string q9tc = ClientBeside(q9d);

    ScratchDir root("q9bench-root"), ws("q9bench-ws");
    kit::ServerProcess srv;
    std::string q9list;
    auto q9SetUp = [&] {
        std::string tc;
        if (!Q9Tree(srv, root, ws, q9d, q9tc, files, tc)) return false;
        q9list = tc + "files //depot/... >/dev/null";
        return RunTimed(q9list).Ok();
    };
    ScratchDir sbase("q9bench-svn"), swork("q9bench-svnws");
    pid_t sd = 0;
    std::string svnlist;
    auto svnSetUp = [&] {
        std::string url = SvnTree(sbase, swork, files, sd);
        svnlist = "svn ls -R " + url + " >/dev/null";
        return !url.empty() && RunTimed(svnlist).Ok();
    };
    auto timed = [](const std::string *cmd, int n) {
        return [cmd, n](int) -> double {
            Timed t = RunTimed(Parallel(*cmd, n));
            return t.Ok() ? t.seconds : -1;
        };
    };

    bool q9ok = q9SetUp(), svnok = svnSetUp();
    int rc = 0;
    for (int n : {1, clients}) {
        std::vector<Side> sides(2);
        sides[0].name = "q9d";
        sides[0].setUp = [q9ok] { return q9ok; };
        sides[0].run = timed(&q9list, n);
        sides[1].name = "svn";
        sides[1].setUp = [svnok] { return svnok; };
        sides[1].run = timed(&svnlist, n);
        char what[128];
        snprintf(what, sizeof(what), "listing of %d files by %d client%s at once", files, n, n > 1 ? "s" : "");
        rc |= Compare(sides, runs, what, files * n);
        if (n == clients) break;
    }
    Stop(sd);
    return rc;
}
