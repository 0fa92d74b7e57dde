// The history the zip benchmarks export and import: changes of a number
// of files of one size, the first adding them and every later one editing
// all of them (one line each), made the same way in q9d, in a git
// repository and in a Subversion working copy (each side optional).
#pragma once

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "bench/benchtools.h"
#include "kit/serverproc.h"

namespace bench {

// The content of file f after change c: random letters of its own (the
// same for every change) with line c mod the line count rewritten.
inline std::string ZipContent(int f, int c, int size) {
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

inline void ZipWriteTree(const std::string &dir, int files, int change, int size) {
    for (int f = 0; f < files; f++)
        WriteFileBytes(dir + "/f" + std::to_string(f) + ".txt", ZipContent(f, change, size));
}

inline off_t ZipFileSize(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? sb.st_size : 0;
}

// Builds the history. tc is the test client's command prefix of the q9d
// workspace wsDir; an empty gitDir or svnWc leaves that side out, and a
// side whose command fails is dropped (its flag cleared). False when q9d's
// side fails.
inline bool ZipHistory(const std::string &tc, const std::string &wsDir, bool &git, const std::string &gitDir, bool &svn,
                       const std::string &svnWc, int changes, int files, int size) {
    std::string gitCmd = "git -C " + Quote(gitDir) + " -c user.name=bench -c user.email=bench@example.com ";
    for (int c = 1; c <= changes; c++) {
        std::string d = "change" + std::to_string(c);
        if (c > 1 && Sh("cd " + Quote(wsDir) + " && " + tc + "edit //bench/... >/dev/null")) return false;
        ZipWriteTree(wsDir, files, c, size);
        if (c == 1 && Sh("cd " + Quote(wsDir) + " && " + tc + "add f*.txt >/dev/null")) return false;
        if (Sh("cd " + Quote(wsDir) + " && " + tc + "submit -d " + d + " >/dev/null")) return false;
        if (git) {
            ZipWriteTree(gitDir, files, c, size);
            git = Sh(gitCmd + "add -A && " + gitCmd + "commit -q -m " + d) == 0;
        }
        if (svn) {
            ZipWriteTree(svnWc, files, c, size);
            svn = (c > 1 || Sh("cd " + Quote(svnWc) + " && svn add -q f*.txt") == 0) &&
                  Sh("cd " + Quote(svnWc) + " && svn commit -q -m " + d + " >/dev/null") == 0;
        }
    }
    return true;
}

inline void ZipReport(const char *name, double seconds, off_t bytes, double base) {
    double mb = (double)bytes / (1024.0 * 1024.0);
    printf("%-10s %8.2f s  %8.1f MB  %8.1f MB/s", name, seconds, mb, seconds > 0 ? mb / seconds : 0.0);
    if (base > 0 && seconds > 0) printf("  x%.2f of q9d's time", seconds / base);
    printf("\n");
}

// What both zip benchmarks share: the arguments ([q9d] [changes] [files]
// [size]), a q9d with a workspace "bench", a git repository and a
// Subversion repository with its working copy, and the history in all
// three.
struct ZipBench {
    std::string q9d, q9tc, tc;
    int changes = 1000, files = 10, size = 10240;
    bool git = false, svn = false;
    ScratchDir root{"q9bench-root"}, ws{"q9bench-ws"}, gitDir{"q9bench-git"}, svnBase{"q9bench-svn"},
        out{"q9bench-out"};
    std::string svnWc = svnBase.Path("wc"), svnRepo = svnBase.Path("repo");
    kit::ServerProcess srv;

    // False (after saying why) when the benchmark cannot run.
    bool Prepare(int argc, char **argv) {
        q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
        if (argc > 2) changes = atoi(argv[2]);
        if (argc > 3) files = atoi(argv[3]);
        if (argc > 4) size = atoi(argv[4]);
        q9tc = ClientBeside(q9d);
        if (access(q9d.c_str(), X_OK) || access(q9tc.c_str(), X_OK)) {
            fprintf(stderr, "needs %s and %s\n", q9d.c_str(), q9tc.c_str());
            return false;
        }
        git = Have("git");
        svn = Have("svnadmin") && Have("svn");
        if (!srv.Start(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir()}, q9d)) {
            fprintf(stderr, "q9d: %s\n", srv.Why().c_str());
            return false;
        }
        tc = Q9tc(q9tc, srv.Port(), "bench", ws.Dir());
        std::string form = "printf 'Client: bench\\nRoot: " + ws.Dir() + "\\nView:\\n\\t//depot/... //bench/...\\n' | ";
        if (Sh(form + tc + "client -i >/dev/null")) return false;
        if (git && Sh("git init -q " + Quote(gitDir.Dir()))) git = false;
        if (svn &&
            Sh("svnadmin create " + Quote(svnRepo) + " && svn checkout -q file://" + svnRepo + " " + Quote(svnWc)))
            svn = false;
        if (!ZipHistory(tc, ws.Dir(), git, gitDir.Dir(), svn, svnWc, changes, files, size)) {
            fprintf(stderr, "the history could not be made\n");
            return false;
        }
        return true;
    }
};

}   // namespace bench
