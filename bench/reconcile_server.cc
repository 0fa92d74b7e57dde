// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// Finding what changed in a workspace: "status" and then "reconcile" of a
// workspace of a real q9d listening on loopback, driven by q9tc processes,
// side by side with `svn status` plus `svn add`/`svn rm` of what it found
// in a Subversion working copy, and `git status` plus `git add -A` in a git
// clone of the same tree. Each side holds the tree, submitted and checked
// out, with the same files edited, deleted and added (not timed); one run
// each, whole processes. The ratio of the times.
//
//   bench_reconcile_server [q9d] [files] [changed]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "kit/serverproc.h"

namespace {

using namespace bench;

// The same change on every side: changed files edited, changed deleted
// and changed new ones added, spread over the tree.
void Change(const std::string &dir, const std::vector<std::string> &names, int changed) {
    int step = (int)names.size() / (3 * changed);
    if (step < 1) step = 1;
    for (int i = 0; i < changed; i++) {
        const std::string edited = dir + "/" + names[(size_t)(3 * i * step) % names.size()];
        const std::string gone = dir + "/" + names[(size_t)((3 * i + 1) * step) % names.size()];
        chmod(edited.c_str(), 0644);
        WriteFileBytes(edited, "edited " + std::to_string(i) + "\n");
        unlink(gone.c_str());
        WriteFileBytes(dir + "/d0/new" + std::to_string(i) + ".txt", "new " + std::to_string(i) + "\n");
    }
}

}   // namespace

int main(int argc, char **argv) {
    std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    int files = argc > 2 ? atoi(argv[2]) : 10000;
    int changed = argc > 3 ? atoi(argv[3]) : 100;
    std::string q9tc = ClientBeside(q9d);
    std::vector<std::string> names = MakeTree(ScratchDir("q9bench-names").Dir(), files, 1);

    std::vector<Side> sides(3);
    ScratchDir root("q9bench-root"), ws("q9bench-ws");
    kit::ServerProcess srv;
    std::string q9cmd;
    sides[0].name = "q9d";
    sides[0].setUp = [&] {
        std::string tc;
        if (!Q9Tree(srv, root, ws, q9d, q9tc, files, tc)) return false;
        Change(ws.Dir(), names, changed);
        q9cmd = "cd " + Quote(ws.Dir()) + " && " + tc + "status >/dev/null && " + tc + "reconcile >/dev/null";
        return true;
    };
    sides[0].run = [&](int) -> double {
        Timed t = RunTimed(q9cmd);
        return t.Ok() ? t.seconds : -1;
    };

    ScratchDir sbase("q9bench-svn"), simport("q9bench-svnimport"), swork("q9bench-svnws");
    pid_t sd = 0;
    std::string svncmd;
    sides[1].name = "svn";
    sides[1].setUp = [&] {
        std::string url = SvnTree(sbase, simport, files, sd);
        if (url.empty() || Sh("svn checkout -q " + url + " " + swork.Path("wc") + " >/dev/null") != 0) return false;
        Change(swork.Path("wc"), names, changed);
        const std::string wc = Quote(swork.Path("wc"));
        svncmd = "cd " + wc + " && svn status > ../st && grep '^?' ../st | cut -c9- | xargs -r svn add -q && " +
                 "grep '^!' ../st | cut -c9- | xargs -r svn rm -q";
        return true;
    };
    sides[1].run = [&](int) -> double {
        Timed t = RunTimed(svncmd);
        return t.Ok() ? t.seconds : -1;
    };

    ScratchDir gwork("q9bench-gitws");
    std::string gitcmd;
    sides[2].name = "git";
    sides[2].setUp = [&] {
        if (!Have("git")) return false;
        MakeTree(gwork.Dir(), files, 100);
        const std::string git = "git -C " + Quote(gwork.Dir()) + " ";
        if (Sh(git + "init -q && " + git + "config user.email b@b && " + git + "config user.name b && " + git +
               "add -A && " + git + "commit -q -m bench") != 0)
            return false;
        Change(gwork.Dir(), names, changed);
        gitcmd = git + "status --porcelain >/dev/null && " + git + "add -A";
        return true;
    };
    sides[2].run = [&](int) -> double {
        Timed t = RunTimed(gitcmd);
        return t.Ok() ? t.seconds : -1;
    };

    char what[160];
    snprintf(what, sizeof(what), "status and reconcile of %d files, %d edited, %d deleted and %d new", files, changed,
             changed, changed);
    int rc = Compare(sides, 1, what, files);
    Stop(sd);
    return rc;
}
