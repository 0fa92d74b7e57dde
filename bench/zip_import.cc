// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// Importing a whole history: `unzip -A` of the bundle `zip -A` made (the
// history of bench_zip_export) into an empty q9d listening on loopback,
// side by side with `svnadmin load` of the same history's dump into an
// empty Subversion repository and `git clone` from its bundle (when the
// tools are installed). One run; seconds, MB of the input per second, and
// the ratios to q9d.
//
//   bench_zip_import [q9d] [changes] [files] [size]
#include <cstdio>
#include <cstdlib>
#include <string>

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

    ScratchDir root("q9bench-root"), ws("q9bench-ws"), target("q9bench-target"), tws("q9bench-tws"),
        gitDir("q9bench-git"), svnBase("q9bench-svn"), out("q9bench-out");
    kit::ServerProcess srv, dst;
    if (!srv.Start(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir()}, q9d) ||
        !dst.Start(target.Dir(), {"-L", target.Path("log")}, {"TEMP=" + target.Dir()}, q9d)) {
        fprintf(stderr, "q9d: %s%s\n", srv.Why().c_str(), dst.Why().c_str());
        return 1;
    }
    std::string tc = Q9tc(q9tc, srv.Port(), "bench", ws.Dir());
    std::string form = "printf 'Client: bench\\nRoot: " + ws.Dir() + "\\nView:\\n\\t//depot/... //bench/...\\n' | ";
    if (Sh(form + tc + "client -i >/dev/null")) return 1;
    std::string svnWc = svnBase.Path("wc"), svnRepo = svnBase.Path("repo");
    if (git && Sh("git init -q " + Quote(gitDir.Dir()))) git = false;
    if (svn && Sh("svnadmin create " + Quote(svnRepo) + " && svn checkout -q file://" + svnRepo + " " + Quote(svnWc)))
        svn = false;
    if (!ZipHistory(tc, ws.Dir(), git, gitDir.Dir(), svn, svnWc, changes, files, size)) return 1;

    // The inputs, made untimed.
    std::string zip = out.Path("all.zip"), dump = out.Path("svn.dump"), bundle = out.Path("git.bundle");
    if (Sh(tc + "zip -o " + zip + " -A //depot/... >/dev/null")) {
        fprintf(stderr, "zip failed\n");
        return 1;
    }
    svn = svn && Sh("svnadmin dump -q " + Quote(svnRepo) + " > " + Quote(dump)) == 0;
    git = git && Sh("git -C " + Quote(gitDir.Dir()) + " bundle create -q " + Quote(bundle) + " --all") == 0;

    printf("import of %d changes of %d files of %d bytes (%s)\n", changes, files, size, LoadNote().c_str());
    std::string ttc = Q9tc(q9tc, dst.Port(), "bench", tws.Dir());
    Timed q = RunTimed(ttc + "unzip -A -i " + zip + " >/dev/null");
    if (!q.Ok()) {
        fprintf(stderr, "unzip failed\n");
        return 1;
    }
    ZipReport("q9d unzip", q.seconds, ZipFileSize(zip), 0);
    if (svn) {
        std::string fresh = out.Path("svn-load");
        Timed s = RunTimed("svnadmin create " + Quote(fresh) + " && svnadmin load -q " + Quote(fresh) + " < " +
                           Quote(dump) + " >/dev/null");
        if (s.Ok()) ZipReport("svn load", s.seconds, ZipFileSize(dump), q.seconds);
    }
    if (git) {
        Timed g = RunTimed("git clone -q " + Quote(bundle) + " " + Quote(out.Path("git-clone")));
        if (g.Ok()) ZipReport("git clone", g.seconds, ZipFileSize(bundle), q.seconds);
    }
    return 0;
}
