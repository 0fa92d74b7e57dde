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
    ZipBench b;
    if (!b.Prepare(argc, argv)) return 1;
    ScratchDir target("q9bench-target"), tws("q9bench-tws");
    kit::ServerProcess dst;
    if (!dst.Start(target.Dir(), {"-L", target.Path("log")}, {"TEMP=" + target.Dir()}, b.q9d)) {
        fprintf(stderr, "q9d: %s\n", dst.Why().c_str());
        return 1;
    }
    bool git = b.git, svn = b.svn;

    // The inputs, made untimed.
    std::string zip = b.out.Path("all.zip"), dump = b.out.Path("svn.dump"), bundle = b.out.Path("git.bundle");
    if (Sh(b.tc + "zip -o " + zip + " -A //depot/... >/dev/null")) {
        fprintf(stderr, "zip failed\n");
        return 1;
    }
    svn = svn && Sh("svnadmin dump -q " + Quote(b.svnRepo) + " > " + Quote(dump)) == 0;
    git = git && Sh("git -C " + Quote(b.gitDir.Dir()) + " bundle create -q " + Quote(bundle) + " --all") == 0;

    printf("import of %d changes of %d files of %d bytes (%s)\n", b.changes, b.files, b.size, LoadNote().c_str());
    std::string ttc = Q9tc(b.q9tc, dst.Port(), "bench", tws.Dir());
    Timed q = RunTimed(ttc + "unzip -A -i " + zip + " >/dev/null");
    if (!q.Ok()) {
        fprintf(stderr, "unzip failed\n");
        return 1;
    }
    ZipReport("q9d unzip", q.seconds, ZipFileSize(zip), 0);
    if (svn) {
        std::string fresh = b.out.Path("svn-load");
        Timed s = RunTimed("svnadmin create " + Quote(fresh) + " && svnadmin load -q " + Quote(fresh) + " < " +
                           Quote(dump) + " >/dev/null");
        if (s.Ok()) ZipReport("svn load", s.seconds, ZipFileSize(dump), q.seconds);
    }
    if (git) {
        Timed g = RunTimed("git clone -q " + Quote(bundle) + " " + Quote(b.out.Path("git-clone")));
        if (g.Ok()) ZipReport("git clone", g.seconds, ZipFileSize(bundle), q.seconds);
    }
    return 0;
}
