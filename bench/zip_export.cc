// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// Exporting a whole history: `zip -A` through a real q9d listening on
// loopback, side by side with `svnadmin dump` of the same history in a
// Subversion repository and `git bundle create --all` of it in a git
// repository (when the tools are installed). The history: changes of 10
// files of 10 KB each, the first adding them and every later one editing
// all ten (one line each). One run; seconds, MB of the output per second,
// and the ratios to q9d.
//
//   bench_zip_export [q9d] [changes] [files] [size]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ziphistory.h"
#include "kit/serverproc.h"

using namespace bench;

int main(int argc, char **argv) {
    std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    int changes = argc > 2 ? atoi(argv[2]) : 1000;
    int files = argc > 3 ? atoi(argv[3]) : 10;
    int size = argc > 4 ? atoi(argv[4]) : 10240;
    std::string q9tc = ClientBeside(q9d);
    if (access(q9d.c_str(), X_OK) || access(q9tc.c_str(), X_OK)) {
        fprintf(stderr, "needs %s and %s\n", q9d.c_str(), q9tc.c_str());
        return 1;
    }
    bool git = Have("git"), svn = Have("svnadmin") && Have("svn");

    ScratchDir root("q9bench-root"), ws("q9bench-ws"), gitDir("q9bench-git"), svnBase("q9bench-svn"),
        out("q9bench-out");
    kit::ServerProcess srv;
    if (!srv.Start(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir()}, q9d)) {
        fprintf(stderr, "q9d: %s\n", srv.Why().c_str());
        return 1;
    }
    std::string tc = Q9tc(q9tc, srv.Port(), "bench", ws.Dir());
    std::string form = "printf 'Client: bench\\nRoot: " + ws.Dir() + "\\nView:\\n\\t//depot/... //bench/...\\n' | ";
    if (Sh(form + tc + "client -i >/dev/null")) return 1;
    std::string svnWc = svnBase.Path("wc"), svnRepo = svnBase.Path("repo");
    if (git && Sh("git init -q " + Quote(gitDir.Dir()))) git = false;
    if (svn && Sh("svnadmin create " + Quote(svnRepo) + " && svn checkout -q file://" + svnRepo + " " + Quote(svnWc)))
        svn = false;

    // The same history on every side.
    if (!ZipHistory(tc, ws.Dir(), git, gitDir.Dir(), svn, svnWc, changes, files, size)) return 1;

    printf("export of %d changes of %d files of %d bytes (%s)\n", changes, files, size, LoadNote().c_str());
    std::string zip = root.Path("all.zip");
    Timed q = RunTimed(tc + "zip -o " + zip + " -A //depot/... >/dev/null");
    if (!q.Ok()) {
        fprintf(stderr, "zip failed\n");
        return 1;
    }
    ZipReport("q9d zip", q.seconds, ZipFileSize(zip), 0);
    if (svn) {
        std::string dump = out.Path("svn.dump");
        Timed s = RunTimed("svnadmin dump -q " + Quote(svnRepo) + " > " + Quote(dump));
        if (s.Ok()) ZipReport("svn dump", s.seconds, ZipFileSize(dump), q.seconds);
    }
    if (git) {
        std::string bundle = out.Path("git.bundle");
        Timed g = RunTimed("git -C " + Quote(gitDir.Dir()) + " bundle create -q " + Quote(bundle) + " --all");
        if (g.Ok()) ZipReport("git", g.seconds, ZipFileSize(bundle), q.seconds);
    }
    return 0;
}
