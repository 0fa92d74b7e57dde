// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// Syncing a tree of files into an empty workspace from a real q9d
// listening on loopback, by one q9tc process, side by side with `git clone`
// from `git daemon` and `svn checkout` from `svnserve` (when installed) of
// the same tree. Each repository is filled once (not timed); each run
// fetches into a new directory (a new workspace for q9d), timed as whole
// processes, the runs interleaved. Median and range of the seconds, and
// the peak resident size of q9tc.
//
//   bench_sync_server [q9d] [files] [size] [runs]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "kit/serverproc.h"

namespace {

using namespace bench;

std::string ClientForm(const std::string &name, const std::string &dir) {
    return "printf 'Client: " + name + "\\nRoot: " + dir + "\\nView:\\n\\t//depot/... //" + name + "/...\\n' | ";
}

}   // namespace

int main(int argc, char **argv) {
    std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    int files = argc > 2 ? atoi(argv[2]) : 10000;
    int size = argc > 3 ? atoi(argv[3]) : 10240;
    int runs = argc > 4 ? atoi(argv[4]) : 3;
    std::string q9tc = ClientBeside(q9d);
    std::vector<Side> sides(3);

    ScratchDir root("q9bench-root"), ws("q9bench-ws"), out("q9bench-out");
    kit::ServerProcess srv;
    long peakKb = 0;
    sides[0].name = "q9d";
    sides[0].setUp = [&] {
        if (access(q9tc.c_str(), X_OK) != 0) return false;
        std::vector<std::string> names = MakeTree(ws.Dir(), files, size);
        if (!srv.Start(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir()}, q9d)) {
            fprintf(stderr, "q9d: %s\n", srv.Why().c_str());
            return false;
        }
        std::string tc = Q9tc(q9tc, srv.Port(), "bench", ws.Dir());
        return RunTimed(ClientForm("bench", ws.Dir()) + tc + "client -i >/dev/null").Ok() &&
               RunTimed("cd " + Quote(ws.Dir()) + " && " + "{ " + InGroups(tc + "add", names, 1000) +
                        "; } >/dev/null && " + tc + "submit -d bench >/dev/null")
                   .Ok();
    };
    sides[0].run = [&](int r) -> double {
        std::string name = "sync" + std::to_string(r), dir = out.Path(name);
        std::string tc = Q9tc(q9tc, srv.Port(), name, dir);
        if (!RunTimed(ClientForm(name, dir) + tc + "client -i >/dev/null").Ok()) return -1;
        Timed t = RunTimed("exec " + tc + "sync >/dev/null", true);
        peakKb = std::max(peakKb, t.maxRssKb);
        printf("  q9tc peak resident size %.1f MB\n", t.maxRssKb / 1024.0);
        bool same = t.Ok() && Sh("diff -rq " + ws.Dir() + " " + dir) == 0;
        Sh("rm -rf " + Quote(dir));
        return same ? t.seconds : -1;
    };

    CheckoutPeers peers;
    sides[1] = peers.Git(out, files, size);
    sides[2] = peers.Svn(out, files, size);

    char what[128];
    snprintf(what, sizeof(what), "sync of %d files of %d bytes into an empty workspace", files, size);
    int rc = Compare(sides, runs, what, files);
    if (peakKb) printf("q9tc peak resident size over the runs: %.1f MB\n", peakKb / 1024.0);
    peers.StopAll();
    return rc;
}
