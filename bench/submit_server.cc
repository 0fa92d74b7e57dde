// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// Adding and submitting a tree of new files to a real q9d listening on
// loopback, through q9tc processes (the adds in groups of 1000 names, then
// the submit), side by side with the same tree added, committed and pushed
// to `git daemon` and imported to `svnserve` (when installed). Every side is
// timed as whole processes from a fresh repository and server each run;
// the runs are interleaved. Median and range of the seconds.
//
//   bench_submit_server [q9d] [files] [size] [runs]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "kit/serverproc.h"

namespace {

using namespace bench;

// The form of a workspace, for "client -i" on standard input.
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

    sides[0].name = "q9d";
    sides[0].setUp = [&] { return access(q9d.c_str(), X_OK) == 0 && access(q9tc.c_str(), X_OK) == 0; };
    sides[0].run = [&](int) -> double {
        ScratchDir root("q9bench-root"), ws("q9bench-ws");
        std::vector<std::string> names = MakeTree(ws.Dir(), files, size);
        kit::ServerProcess srv;
        if (!srv.Start(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir()}, q9d)) {
            fprintf(stderr, "q9d: %s\n", srv.Why().c_str());
            return -1;
        }
        std::string tc = Q9tc(q9tc, srv.Port(), "bench", ws.Dir());
        if (!RunTimed(ClientForm("bench", ws.Dir()) + tc + "client -i >/dev/null").Ok()) return -1;
        Timed t = RunTimed("cd " + Quote(ws.Dir()) + " && " + "{ " + InGroups(tc + "add", names, 1000) +
                           "; } >/dev/null && " + tc + "submit -d bench | tail -1");
        return t.Ok() ? t.seconds : -1;
    };

    sides[1] = GitPushSide(files, size);
    sides[2] = SvnImportSide(files, size);

    char what[128];
    snprintf(what, sizeof(what), "submit of %d new files of %d bytes", files, size);
    return Compare(sides, runs, what, files);
}
