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

#include "bench/benchtools.h"
#include "kit/serverproc.h"

namespace {

using namespace bench;

// The content of file f after change c: random letters of its own (the
// same for every change) with line c mod the line count rewritten.
std::string Content(int f, int c, int size) {
    std::mt19937 rng((unsigned)f + 1);
    std::string bytes((size_t)size, 'a');
    for (char &ch : bytes) ch = (char)('a' + rng() % 26);
    for (size_t at = 80; at < bytes.size(); at += 81) bytes[at] = '\n';
    int lines = size / 81;
    if (lines > 0) {
        std::string mark = "change " + std::to_string(c) + " ";
        size_t at = (size_t)(c % lines) * 81;
        bytes.replace(at, std::min(mark.size(), (size_t)80), mark.substr(0, 80));
    }
    return bytes;
}

void WriteTree(const std::string &dir, int files, int change, int size) {
    for (int f = 0; f < files; f++) WriteFileBytes(dir + "/f" + std::to_string(f) + ".txt", Content(f, change, size));
}

off_t FileSize(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? sb.st_size : 0;
}

void Report(const char *name, double seconds, off_t bytes, double base) {
    double mb = (double)bytes / (1024.0 * 1024.0);
    printf("%-8s %8.2f s  %8.1f MB  %8.1f MB/s", name, seconds, mb, seconds > 0 ? mb / seconds : 0.0);
    if (base > 0 && seconds > 0) printf("  x%.2f of q9d's time", seconds / base);
    printf("\n");
}

}   // namespace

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
    std::string gitCmd = "git -C " + Quote(gitDir.Dir()) + " -c user.name=bench -c user.email=bench@example.com ";
    for (int c = 1; c <= changes; c++) {
        std::string d = "change" + std::to_string(c);
        if (c > 1 && Sh("cd " + Quote(ws.Dir()) + " && " + tc + "edit //bench/... >/dev/null")) return 1;
        WriteTree(ws.Dir(), files, c, size);
        if (c == 1 && Sh("cd " + Quote(ws.Dir()) + " && " + tc + "add f*.txt >/dev/null")) return 1;
        if (Sh("cd " + Quote(ws.Dir()) + " && " + tc + "submit -d " + d + " >/dev/null")) return 1;
        if (git) {
            WriteTree(gitDir.Dir(), files, c, size);
            git = Sh(gitCmd + "add -A && " + gitCmd + "commit -q -m " + d) == 0;
        }
        if (svn) {
            WriteTree(svnWc, files, c, size);
            svn = (c > 1 || Sh("cd " + Quote(svnWc) + " && svn add -q f*.txt") == 0) &&
                  Sh("cd " + Quote(svnWc) + " && svn commit -q -m " + d + " >/dev/null") == 0;
        }
    }

    printf("export of %d changes of %d files of %d bytes (%s)\n", changes, files, size, LoadNote().c_str());
    std::string zip = root.Path("all.zip");
    Timed q = RunTimed(tc + "zip -o " + zip + " -A //depot/... >/dev/null");
    if (!q.Ok()) {
        fprintf(stderr, "zip failed\n");
        return 1;
    }
    Report("q9d zip", q.seconds, FileSize(zip), 0);
    if (svn) {
        std::string dump = out.Path("svn.dump");
        Timed s = RunTimed("svnadmin dump -q " + Quote(svnRepo) + " > " + Quote(dump));
        if (s.Ok()) Report("svn dump", s.seconds, FileSize(dump), q.seconds);
    }
    if (git) {
        std::string bundle = out.Path("git.bundle");
        Timed g = RunTimed(gitCmd + "bundle create -q " + Quote(bundle) + " --all");
        if (g.Ok()) Report("git", g.seconds, FileSize(bundle), q.seconds);
    }
    return 0;
}
