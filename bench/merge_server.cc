// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// Merging a branch: text files submitted on main and branched to rel,
// every file changed on main (its first line) and a tenth of them on rel
// (another line); then integrate main -> rel, "resolve -am" and submit
// through a real q9d on loopback driven by q9tc, side by side with the
// same history in Subversion (svnserve on loopback, a working copy of the
// branch, "svn merge ^/trunk" and "svn commit"). The history is built
// before the timing; one run of each phase. Seconds and files per second
// per phase, and the ratios of the q9d phases to Subversion's.
//
//   bench_merge_server [q9d] [files] [size]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "kit/serverproc.h"

namespace {

using namespace bench;

// Line n (from 0) of each named file under dir gets its first letter
// replaced by mark.
bool ChangeLine(const std::string &dir, const std::vector<std::string> &names, int n, char mark) {
    for (const std::string &name : names) {
        const std::string path = dir + "/" + name;
        std::string bytes = ReadFileBytes(path);
        const size_t at = (size_t)n * 81;
        if (at >= bytes.size()) return false;
        bytes[at] = mark;
        chmod(path.c_str(), 0644);
        WriteFileBytes(path, bytes);
    }
    return true;
}

// Every tenth name: the files rel changes too.
std::vector<std::string> Tenth(const std::vector<std::string> &names) {
    std::vector<std::string> out;
    for (size_t i = 0; i < names.size(); i += 10) out.push_back(names[i]);
    return out;
}

std::vector<std::string> Under(const std::string &prefix, const std::vector<std::string> &names) {
    std::vector<std::string> out;
    for (const std::string &n : names) out.push_back(prefix + n);
    return out;
}

struct Phase {
    const char *name;
    double seconds = -1;
};

void Print(const char *side, const std::vector<Phase> &phases, int files) {
    double total = 0;
    for (const Phase &p : phases) {
        if (p.seconds < 0) {
            printf("%-4s %-10s failed\n", side, p.name);
            continue;
        }
        total += p.seconds;
        printf("%-4s %-10s %8.3f s %10.0f files/s\n", side, p.name, p.seconds, files / p.seconds);
    }
    printf("%-4s %-10s %8.3f s %10.0f files/s\n", side, "total", total, total > 0 ? files / total : 0);
}

double Sum(const std::vector<Phase> &phases, size_t from, size_t to) {
    double s = 0;
    for (size_t i = from; i < to; i++) {
        if (phases[i].seconds < 0) return -1;
        s += phases[i].seconds;
    }
    return s;
}

// The q9d side: the history, then integrate, resolve and submit.
std::vector<Phase> Q9(const std::string &q9d, int files, int size) {
    std::vector<Phase> phases = {{"integrate"}, {"resolve"}, {"submit"}};
    const std::string q9tc = ClientBeside(q9d);
    if (access(q9d.c_str(), X_OK) != 0 || access(q9tc.c_str(), X_OK) != 0) return phases;
    ScratchDir root("q9bench-root"), ws("q9bench-ws");
    kit::ServerProcess srv;
    mkdir(ws.Path("main").c_str(), 0755);
    const std::vector<std::string> names = MakeTree(ws.Path("main"), files, size);
    if (!srv.Start(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir()}, q9d)) {
        fprintf(stderr, "q9d: %s\n", srv.Why().c_str());
        return phases;
    }
    const std::string tc = Q9tc(q9tc, srv.Port(), "bench", ws.Dir());
    const std::string in = "cd " + Quote(ws.Dir()) + " && ";
    const std::vector<std::string> mainNames = Under("main/", names), relNames = Under("rel/", Tenth(names));
    const bool built =
        RunTimed("printf 'Client: bench\\nRoot: " + ws.Dir() + "\\nView:\\n\\t//depot/... //bench/...\\n' | " + tc +
                 "client -i >/dev/null")
            .Ok() &&
        RunTimed(in + "{ " + InGroups(tc + "add", mainNames, 1000) + "; } >/dev/null && " + tc +
                 "submit -d files >/dev/null && " + tc + "populate //depot/main/... //depot/rel/... >/dev/null && " +
                 tc + "sync >/dev/null && " + tc + "edit //depot/main/... >/dev/null")
            .Ok() &&
        ChangeLine(ws.Dir(), mainNames, 0, 'M') && RunTimed(tc + "submit -d main >/dev/null").Ok() &&
        RunTimed(in + "{ " + InGroups(tc + "edit", relNames, 1000) + "; } >/dev/null").Ok() &&
        ChangeLine(ws.Dir(), relNames, 5, 'R') && RunTimed(tc + "submit -d rel >/dev/null").Ok();
    if (!built) {
        fprintf(stderr, "q9d: the history could not be built\n");
        return phases;
    }
    const char *steps[] = {"integrate //depot/main/... //depot/rel/...", "resolve -am //bench/...", "submit -d merge"};
    for (size_t i = 0; i < phases.size(); i++) {
        Timed t = RunTimed(tc + steps[i] + " >" + root.Path("out") + " 2>&1");
        if (!t.Ok()) {
            fprintf(stderr, "q9d: %s failed:\n%s", steps[i], ReadFileBytes(root.Path("out")).c_str());
            break;
        }
        phases[i].seconds = t.seconds;
    }
    // Both changes reached rel.
    const std::string merged = ReadFileBytes(ws.Path(relNames[0]));
    if (merged.size() < 6 * 81 || merged[0] != 'M' || merged[5 * 81] != 'R') {
        fprintf(stderr, "q9d: %s did not take both changes\n", relNames[0].c_str());
        phases.back().seconds = -1;
    }
    return phases;
}

// The Subversion side: the same history, then merge and commit.
std::vector<Phase> Svn(int files, int size) {
    std::vector<Phase> phases = {{"merge"}, {"commit"}};
    if (!Have("svnserve") || !Have("svnadmin") || !Have("svn")) return phases;
    ScratchDir base("q9bench-svn"), imp("q9bench-svnimp"), work("q9bench-svnws");
    pid_t sd = 0;
    std::string trunk = SvnServe(base, sd);
    const std::string repo = trunk.substr(0, trunk.rfind('/'));
    const std::vector<std::string> names = MakeTree(imp.Dir(), files, size);
    const std::string tw = work.Path("trunk"), bw = work.Path("rel");
    const bool built =
        Sh("svn import -q -m files " + imp.Dir() + " " + trunk + " >/dev/null && svn copy -q -m branch --parents " +
           trunk + " " + repo + "/branches/rel >/dev/null && svn checkout -q " + trunk + " " + tw +
           " >/dev/null && svn checkout -q " + repo + "/branches/rel " + bw + " >/dev/null") == 0 &&
        ChangeLine(tw, names, 0, 'M') && Sh("svn commit -q -m main " + tw + " >/dev/null") == 0 &&
        ChangeLine(bw, Tenth(names), 5, 'R') &&
        Sh("svn commit -q -m rel " + bw + " >/dev/null && svn update -q " + bw + " >/dev/null") == 0;
    if (built) {
        Timed m = RunTimed("cd " + Quote(bw) + " && svn merge -q ^/trunk >/dev/null");
        if (m.Ok()) phases[0].seconds = m.seconds;
        Timed c = m.Ok() ? RunTimed("svn commit -q -m merge " + bw + " >/dev/null") : Timed();
        if (c.Ok()) phases[1].seconds = c.seconds;
    } else {
        fprintf(stderr, "svn: the history could not be built\n");
    }
    Stop(sd);
    return phases;
}

}   // namespace

int main(int argc, char **argv) {
    const std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    const int files = argc > 2 ? atoi(argv[2]) : 10000;
    const int size = argc > 3 ? atoi(argv[3]) : 10240;
    printf("merge of %d files of %d bytes, all changed on the source and %d on the target (%s)\n", files, size,
           (files + 9) / 10, LoadNote().c_str());
    const std::vector<Phase> q9 = Q9(q9d, files, size);
    Print("q9d", q9, files);
    const std::vector<Phase> svn = Svn(files, size);
    Print("svn", svn, files);
    const double q9Merge = Sum(q9, 0, 2), q9Submit = Sum(q9, 2, 3), q9All = Sum(q9, 0, 3);
    const double svnMerge = Sum(svn, 0, 1), svnCommit = Sum(svn, 1, 2), svnAll = Sum(svn, 0, 2);
    if (q9Merge > 0 && svnMerge > 0) printf("integrate+resolve / merge: %.2f\n", q9Merge / svnMerge);
    if (q9Submit > 0 && svnCommit > 0) printf("submit / commit: %.2f\n", q9Submit / svnCommit);
    if (q9All > 0 && svnAll > 0) printf("total / total: %.2f\n", q9All / svnAll);
    printf("(%s)\n", LoadNote().c_str());
    return q9All > 0 ? 0 : 1;
}
