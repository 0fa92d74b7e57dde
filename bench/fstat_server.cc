// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// The status of every file of a depot: "fstat //depot/..." (tagged) from a
// real q9d listening on loopback by a q9tc process, side by side with
// `svn info -R` from `svnserve` (when installed) over the same tree. Both
// repositories are filled once (not timed); the workspace that submitted
// the tree has it, so each record joins a revision with a have row; runs interleaved,
// whole processes on both sides. Median and range of the seconds, records
// per second, and the ratio.
//
//   bench_fstat_server [q9d] [files] [runs]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "kit/serverproc.h"

using namespace bench;

int main(int argc, char **argv) {
    std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    int files = argc > 2 ? atoi(argv[2]) : 10000;
    int runs = argc > 3 ? atoi(argv[3]) : 5;
    std::string q9tc = ClientBeside(q9d);

    ScratchDir root("q9bench-root"), ws("q9bench-ws");
    kit::ServerProcess srv;
    std::string q9fstat;
    auto q9SetUp = [&] {
        std::string tc;
        if (!Q9Tree(srv, root, ws, q9d, q9tc, files, tc)) return false;
        q9fstat = tc + "-t fstat //depot/... >/dev/null";
        // One record per file, or the timing means nothing.
        FILE *p = popen((tc + "-t fstat //depot/... | grep -c '^[.][.][.] depotFile '").c_str(), "r");
        int records = 0;
        if (p && fscanf(p, "%d", &records) != 1) records = -1;
        if (p) pclose(p);
        if (records != files) fprintf(stderr, "q9d: %d records for %d files\n", records, files);
        return records == files;
    };
    ScratchDir sbase("q9bench-svn"), swork("q9bench-svnws");
    pid_t sd = 0;
    std::string svninfo;
    auto svnSetUp = [&] {
        std::string url = SvnTree(sbase, swork, files, sd);
        svninfo = "svn info -R " + url + " >/dev/null";
        return !url.empty() && RunTimed(svninfo).Ok();
    };
    auto timed = [](const std::string *cmd) {
        return [cmd](int) -> double {
            Timed t = RunTimed(*cmd);
            return t.Ok() ? t.seconds : -1;
        };
    };
    bool q9ok = q9SetUp(), svnok = svnSetUp();
    std::vector<Side> sides(2);
    sides[0].name = "q9d";
    sides[0].setUp = [q9ok] { return q9ok; };
    sides[0].run = timed(&q9fstat);
    sides[1].name = "svn";
    sides[1].setUp = [svnok] { return svnok; };
    sides[1].run = timed(&svninfo);
    char what[128];
    snprintf(what, sizeof(what), "status of %d files", files);
    int rc = Compare(sides, runs, what, files);
    Stop(sd);
    return rc;
}
