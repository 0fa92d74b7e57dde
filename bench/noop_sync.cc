// layers: testkit support
// A sync that has nothing to do: a workspace already at the head of a
// tree of many files syncs again, from a real q9d on loopback, side by
// side with `git pull` into a clone already up to date with the same tree
// from `git daemon`. Both are set up once (not timed); each run times the
// whole process, the runs interleaved. Median and range of the seconds and
// the ratio q9d / git.
//
//   bench_noop_sync [q9d] [files] [runs] [q9d port] [git daemon port]
//
// A port of 0 (the default) is one free now.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "kit/serverproc.h"

namespace {

using namespace bench;

}   // namespace

int main(int argc, char **argv) {
    std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    int files = argc > 2 ? atoi(argv[2]) : 50000;
    int runs = argc > 3 ? atoi(argv[3]) : 5;
    int serverPort = argc > 4 ? atoi(argv[4]) : 0;
    int gitPort = argc > 5 ? atoi(argv[5]) : 0;
    if (!serverPort) serverPort = kit::FreePort();
    std::string q9tc = ClientBeside(q9d);
    std::vector<Side> sides(2);

    ScratchDir root("q9bench-root"), ws("q9bench-ws"), gbase("q9bench-git"), gwork("q9bench-gitws"),
        gclone("q9bench-gitclone");
    kit::ServerProcess srv;
    std::string tc;
    sides[0].name = "q9d";
    sides[0].setUp = [&] {
        return Q9Tree(srv, root, ws, q9d, q9tc, files, tc, serverPort) && RunTimed(tc + "sync >/dev/null 2>&1").Ok();
    };
    sides[0].run = [&](int) -> double {
        // Nothing to do: the answer is that the files are up to date.
        Timed t = RunTimed("exec " + tc + "sync 2>&1 | grep -q 'up-to-date'");
        return t.Ok() ? t.seconds : -1;
    };

    pid_t gd = 0;
    std::string url;
    sides[1].name = "git";
    sides[1].setUp = [&] {
        if (!Have("git")) return false;
        MakeTree(gwork.Dir(), files, 100);
        url = GitDaemon(gbase, gd, gitPort);
        std::string git = "git -C " + gwork.Dir() + " ";
        return Sh(git + "init -q && " + git + "config user.email b@b && " + git + "config user.name b && " + git +
                  "add -A && " + git + "commit -q -m bench && " + git + "push -q " + url +
                  " HEAD:refs/heads/main 2>&1") == 0 &&
               Sh("git clone -q -b main " + url + " " + gclone.Path("c") + " 2>&1") == 0;
    };
    sides[1].run = [&](int) -> double {
        Timed t = RunTimed("git -C " + gclone.Path("c") + " pull -q --ff-only 2>&1");
        return t.Ok() ? t.seconds : -1;
    };

    char what[128];
    snprintf(what, sizeof(what), "sync of a workspace already at the head, %d files", files);
    int rc = Compare(sides, runs, what, files);
    Stop(gd);
    return rc;
}
