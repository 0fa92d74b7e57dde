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
    ZipBench b;
    if (!b.Prepare(argc, argv)) return 1;

    printf("export of %d changes of %d files of %d bytes (%s)\n", b.changes, b.files, b.size, LoadNote().c_str());
    std::string zip = b.root.Path("all.zip");
    Timed q = RunTimed(b.tc + "zip -o " + zip + " -A //depot/... >/dev/null");
    if (!q.Ok()) {
        fprintf(stderr, "zip failed\n");
        return 1;
    }
    ZipReport("q9d zip", q.seconds, ZipFileSize(zip), 0);
    if (b.svn) {
        std::string dump = b.out.Path("svn.dump");
        Timed s = RunTimed("svnadmin dump -q " + Quote(b.svnRepo) + " > " + Quote(dump));
        if (s.Ok()) ZipReport("svn dump", s.seconds, ZipFileSize(dump), q.seconds);
    }
    if (b.git) {
        std::string bundle = b.out.Path("git.bundle");
        Timed g = RunTimed("git -C " + Quote(b.gitDir.Dir()) + " bundle create -q " + Quote(bundle) + " --all");
        if (g.Ok()) ZipReport("git", g.seconds, ZipFileSize(bundle), q.seconds);
    }
    return 0;
}
