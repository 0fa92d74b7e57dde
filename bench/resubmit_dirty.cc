// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// Editing a few files of a submitted tree and submitting them again, on a
// real q9d listening on loopback (edit, rewrite, submit through q9tc), side
// by side with git (rewrite, commit -a, push to `git daemon`) and svn
// (rewrite, commit from a working copy of `svnserve`). Before each
// timed step a file of unrelated data is written and left unsynced in the
// same file system, as other programs leave theirs: a submit's flush must
// cost what its own files cost. Median and range of the seconds.
//
//   bench_resubmit_dirty [q9d] [files] [edits] [dirty MB] [runs]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "kit/serverproc.h"

namespace {

using namespace bench;

// Unsynced bytes in the file system of dir.
void Dirty(const std::string &dir, int mb) {
    if (mb > 0)
        Sh("dd if=/dev/zero of=" + Quote(dir + "/dirty") + " bs=1M count=" + std::to_string(mb) + " 2>/dev/null");
}

// The names MakeTree gives the first n files of its tree.
std::vector<std::string> FirstNames(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) names.push_back("d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".txt");
    return names;
}

// The first n files of a tree MakeTree made, rewritten.
std::string Rewrite(const std::vector<std::string> &names, int n, const std::string &dir) {
    std::string cmd = "cd " + Quote(dir);
    for (int i = 0; i < n && i < (int)names.size(); i++) cmd += " && echo edited >> " + Quote(names[i]);
    return cmd;
}

}   // namespace

int main(int argc, char **argv) {
    std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    int files = argc > 2 ? atoi(argv[2]) : 10000;
    int edits = argc > 3 ? atoi(argv[3]) : 100;
    int dirtyMb = argc > 4 ? atoi(argv[4]) : 1024;
    int runs = argc > 5 ? atoi(argv[5]) : 3;
    std::string q9tc = ClientBeside(q9d);
    std::vector<Side> sides(3);

    sides[0].name = "q9d";
    sides[0].setUp = [&] { return access(q9d.c_str(), X_OK) == 0 && access(q9tc.c_str(), X_OK) == 0; };
    sides[0].run = [&](int) -> double {
        ScratchDir root("q9bench-root"), ws("q9bench-ws");
        kit::ServerProcess srv;
        std::string tc;
        if (!Q9Tree(srv, root, ws, q9d, q9tc, files, tc)) return -1;
        const std::vector<std::string> names = FirstNames(std::min(edits, files));
        Sh("sync");
        Dirty(root.Dir(), dirtyMb);
        Timed t = RunTimed("cd " + Quote(ws.Dir()) + " && " + InGroups(tc + "edit", names, 1000) + " >/dev/null && " +
                           Rewrite(names, edits, ws.Dir()) + " && " + tc + "submit -d again | tail -1");
        return t.Ok() ? t.seconds : -1;
    };

    sides[1].name = "git";
    sides[1].setUp = [] { return Have("git"); };
    sides[1].run = [&](int) -> double {
        ScratchDir base("q9bench-git"), work("q9bench-gitws");
        std::vector<std::string> names = MakeTree(work.Dir(), files, 100);
        pid_t d;
        std::string url = GitDaemon(base, d);
        std::string git = "git -C " + work.Dir() + " ";
        Sh(git + "init -q && " + git + "config user.email b@b && " + git + "config user.name b && " + git +
           "add -A && " + git + "commit -q -m bench && " + git + "push -q " + url + " HEAD:refs/heads/main 2>&1");
        Sh("sync");
        Dirty(base.Dir(), dirtyMb);
        Timed t = RunTimed(Rewrite(names, edits, work.Dir()) + " && " + git + "commit -q -a -m again && " + git +
                           "push -q " + url + " HEAD:refs/heads/main 2>&1");
        Stop(d);
        return t.Ok() ? t.seconds : -1;
    };

    sides[2].name = "svn";
    sides[2].setUp = [] { return Have("svnserve") && Have("svnadmin") && Have("svn"); };
    sides[2].run = [&](int) -> double {
        ScratchDir base("q9bench-svn"), imp("q9bench-svnimp"), wc("q9bench-svnws");
        pid_t d = 0;
        std::string url = SvnTree(base, imp, files, d);
        if (url.empty() || Sh("svn checkout -q " + url + " " + Quote(wc.Dir()) + " >/dev/null") != 0) {
            Stop(d);
            return -1;
        }
        const std::vector<std::string> names = FirstNames(std::min(edits, files));
        Sh("sync");
        Dirty(base.Dir(), dirtyMb);
        Timed t =
            RunTimed(Rewrite(names, edits, wc.Dir()) + " && svn commit -q -m again " + Quote(wc.Dir()) + " >/dev/null");
        Stop(d);
        return t.Ok() ? t.seconds : -1;
    };

    char what[160];
    snprintf(what, sizeof(what), "edit and submit again %d of %d files, %d MB of other data unsynced", edits, files,
             dirtyMb);
    return Compare(sides, runs, what, edits);
}
