// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// Adding and submitting a tree of small files through a real q9d (in "-i"
// mode, driven by the protocol test client), side by side with the same
// tree committed and pushed to `git daemon` on loopback, and imported to
// `svnserve` when Subversion is installed. One run; files per second.
//
//   bench_submit_server [q9d] [files] [size]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "kit/testclient.h"

namespace {

using namespace bench;

double Q9(const std::string &q9d, int files, int size) {
    ScratchDir root("q9bench-root"), ws("q9bench-ws");
    std::vector<std::string> names = MakeTree(ws.Dir(), files, size);
    kit::TestClient c;
    c.SetTimeout(600000);
    if (!c.SpawnServer(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir()}, root.Path("stderr"), q9d)) {
        fprintf(stderr, "cannot start %s\n", q9d.c_str());
        return 0;
    }
    c.SetWorkspace(ws.Dir());
    c.SetVar("client", "bench");
    c.QueueForm("Client: bench\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //bench/...\n");
    if (!c.Run("user-client", {}, {"-i"}).Released()) return 0;
    Clock::time_point start = Clock::now();
    for (size_t at = 0; at < names.size(); at += 1000) {
        std::vector<std::string> part(names.begin() + (long)at,
                                      names.begin() + (long)std::min(names.size(), at + 1000));
        kit::RunResult r = c.Run("user-add", {}, part);
        if (!r.Released()) {
            fprintf(stderr, "add: %s\n", r.Describe().c_str());
            return 0;
        }
    }
    double added = Seconds(start);
    kit::RunResult r = c.Run("user-submit", {}, {"-d", "bench"});
    if (!r.HasMessage("Change 1 submitted.")) {
        fprintf(stderr, "submit: %s\n", r.AllText().c_str());
        return 0;
    }
    double total = Seconds(start);
    printf("q9d:    add %.2f s, submit %.2f s, %d files: %.0f files/s\n", added, total - added, files, files / total);
    return total;
}

double Git(int files, int size) {
    if (!Have("git")) {
        printf("git:    not installed, skipped\n");
        return 0;
    }
    ScratchDir base("q9bench-git"), work("q9bench-gitws");
    MakeTree(work.Dir(), files, size);
    pid_t d;
    std::string url = GitDaemon(base, d);
    std::string git = "git -C " + work.Dir() + " ";
    Sh(git + "init -q && " + git + "config user.email b@b && " + git + "config user.name b");
    Clock::time_point start = Clock::now();
    int rc =
        Sh(git + "add -A && " + git + "commit -q -m bench && " + git + "push -q " + url + " HEAD:refs/heads/main 2>&1");
    double total = Seconds(start);
    Stop(d);
    return Reported("git:", "add, commit and push", rc, total, files);
}

double Svn(int files, int size) {
    if (!Have("svnserve") || !Have("svnadmin") || !Have("svn")) {
        printf("svn:    not installed, skipped\n");
        return 0;
    }
    ScratchDir base("q9bench-svn"), work("q9bench-svnws");
    MakeTree(work.Dir(), files, size);
    pid_t d;
    std::string url = SvnServe(base, d);
    Clock::time_point start = Clock::now();
    int rc = Sh("svn import -q -m \"bench run\" " + work.Dir() + " " + url + " >/dev/null");
    double total = Seconds(start);
    Stop(d);
    return Reported("svn:", "import", rc, total, files);
}

}   // namespace

int main(int argc, char **argv) { return CompareWithTools(argc, argv, Q9, Git, Svn); }
