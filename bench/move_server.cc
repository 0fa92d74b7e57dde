// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// Moving a directory of files and submitting the move: a real q9d
// listening on loopback driven by q9tc processes ("edit", "move", then
// "submit" of the pair), side by side with `git mv` + `git commit` +
// `git push` to `git daemon` and `svn mv` + `svn commit` to `svnserve`
// (when installed) of the same tree. Each side holds the tree, submitted,
// before its first run (not timed); a run moves the tree to a new
// directory and back on the next run, so every run moves every file.
// Whole processes on every side, runs interleaved. Median and range.
//
//   bench_move_server [q9d] [files] [size] [runs]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "kit/serverproc.h"

namespace {

using namespace bench;

// The directory a run moves from and the one it moves to: "tree" and
// "moved" in turn.
const char *From(int run) { return run % 2 ? "moved" : "tree"; }
const char *To(int run) { return run % 2 ? "tree" : "moved"; }

}   // namespace

int main(int argc, char **argv) {
    std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    int files = argc > 2 ? atoi(argv[2]) : 10000;
    int size = argc > 3 ? atoi(argv[3]) : 10240;
    int runs = argc > 4 ? atoi(argv[4]) : 1;
    std::string q9tc = ClientBeside(q9d);
    std::vector<Side> sides(3);

    ScratchDir root("q9bench-root"), ws("q9bench-ws");
    kit::ServerProcess srv;
    std::string tc;
    sides[0].name = "q9d";
    sides[0].setUp = [&] {
        if (access(q9d.c_str(), X_OK) != 0 || access(q9tc.c_str(), X_OK) != 0) return false;
        mkdir(ws.Path("tree").c_str(), 0755);
        std::vector<std::string> names = MakeTree(ws.Path("tree"), files, size);
        for (std::string &n : names) n = "tree/" + n;
        if (!srv.Start(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir()}, q9d)) {
            fprintf(stderr, "q9d: %s\n", srv.Why().c_str());
            return false;
        }
        tc = Q9tc(q9tc, srv.Port(), "bench", ws.Dir());
        return RunTimed("printf 'Client: bench\\nRoot: " + ws.Dir() + "\\nView:\\n\\t//depot/... //bench/...\\n' | " +
                        tc + "client -i >/dev/null")
                   .Ok() &&
               RunTimed("cd " + Quote(ws.Dir()) + " && " + "{ " + InGroups(tc + "add", names, 1000) +
                        "; } >/dev/null && " + tc + "submit -d bench >/dev/null")
                   .Ok();
    };
    sides[0].run = [&](int run) -> double {
        std::string from = std::string("//depot/") + From(run) + "/...";
        std::string to = std::string("//depot/") + To(run) + "/...";
        Timed t = RunTimed(tc + "edit " + from + " >/dev/null && " + tc + "move " + from + " " + to +
                           " >/dev/null && " + tc + "submit -d move | tail -1");
        // Every file must have reached the new directory.
        if (t.Ok() && access(ws.Path(std::string(To(run)) + "/d0/f0.txt").c_str(), F_OK) != 0) return -1;
        return t.Ok() ? t.seconds : -1;
    };

    ScratchDir gbase("q9bench-git"), gwork("q9bench-gitws");
    pid_t gd = 0;
    std::string gurl, git = "git -C " + gwork.Dir() + " ";
    sides[1].name = "git";
    sides[1].setUp = [&] {
        if (!Have("git")) return false;
        mkdir(gwork.Path("tree").c_str(), 0755);
        MakeTree(gwork.Path("tree"), files, size);
        gurl = GitDaemon(gbase, gd);
        return Sh(git + "init -q && " + git + "config user.email b@b && " + git + "config user.name b && " + git +
                  "add -A && " + git + "commit -q -m bench && " + git + "push -q " + gurl +
                  " HEAD:refs/heads/main 2>&1") == 0;
    };
    sides[1].run = [&](int run) -> double {
        Timed t = RunTimed(git + "mv " + From(run) + " " + To(run) + " && " + git + "commit -q -m move && " + git +
                           "push -q " + gurl + " HEAD:refs/heads/main 2>&1");
        return t.Ok() ? t.seconds : -1;
    };

    ScratchDir sbase("q9bench-svn"), simport("q9bench-svnimp"), swork("q9bench-svnws");
    pid_t sd = 0;
    std::string wc = swork.Path("wc");
    sides[2].name = "svn";
    sides[2].setUp = [&] {
        if (!Have("svnserve") || !Have("svnadmin") || !Have("svn")) return false;
        mkdir(simport.Path("tree").c_str(), 0755);
        MakeTree(simport.Path("tree"), files, size);
        std::string url = SvnServe(sbase, sd);
        return Sh("svn import -q -m bench " + simport.Dir() + " " + url + " >/dev/null && svn checkout -q " + url +
                  " " + wc + " >/dev/null") == 0;
    };
    sides[2].run = [&](int run) -> double {
        Timed t = RunTimed("svn mv -q " + wc + "/" + From(run) + " " + wc + "/" + To(run) +
                           " && svn commit -q -m move " + wc + " >/dev/null");
        return t.Ok() ? t.seconds : -1;
    };

    char what[128];
    snprintf(what, sizeof(what), "move and submit of a directory of %d files of %d bytes", files, size);
    int rc = Compare(sides, runs, what, files);
    Stop(gd);
    Stop(sd);
    return rc;
}
