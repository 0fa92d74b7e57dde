// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// Syncing a tree of files into an empty workspace through a real q9d (in
// "-i" mode, driven by the protocol test client), side by side with
// `git clone` from `git daemon` and `svn checkout` from `svnserve` of the
// same tree on loopback. The tree is put into each first (not timed).
// One run; files per second.
//
//   bench_sync_server [q9d] [files] [size]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "kit/testclient.h"

namespace {

using namespace bench;

bool MakeWorkspace(kit::TestClient &c, const std::string &dir, const std::string &name) {
    c.SetWorkspace(dir);
    c.SetVar("client", name);
    c.QueueForm("Client: " + name + "\nRoot: " + dir + "\nView:\n\t//depot/... //" + name + "/...\n");
    return c.Run("user-client", {}, {"-i"}).Released();
}

double Q9(const std::string &q9d, int files, int size) {
    ScratchDir root("q9bench-root"), ws("q9bench-ws"), ws2("q9bench-ws2");
    std::vector<std::string> names = MakeTree(ws.Dir(), files, size);
    kit::TestClient c, c2;
    c.SetTimeout(600000);
    c2.SetTimeout(600000);
    if (!c.SpawnServer(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir()}, root.Path("stderr"), q9d) ||
        !c2.SpawnServer(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir()}, root.Path("stderr"), q9d)) {
        fprintf(stderr, "cannot start %s\n", q9d.c_str());
        return 0;
    }
    if (!MakeWorkspace(c, ws.Dir(), "bench") || !MakeWorkspace(c2, ws2.Dir(), "bench2")) return 0;
    for (size_t at = 0; at < names.size(); at += 1000) {
        std::vector<std::string> part(names.begin() + (long)at,
                                      names.begin() + (long)std::min(names.size(), at + 1000));
        if (!c.Run("user-add", {}, part).Released()) return 0;
    }
    kit::RunResult s = c.Run("user-submit", {}, {"-d", "bench"});
    if (!s.HasMessage("Change 1 submitted.")) {
        fprintf(stderr, "submit: %s\n", s.AllText().c_str());
        return 0;
    }
    Clock::time_point start = Clock::now();
    kit::RunResult r = c2.Run("user-sync");
    double total = Seconds(start);
    if (!r.Released() || r.WorstSeverity() >= 3) {
        fprintf(stderr, "sync: %s\n", r.Describe().c_str());
        return 0;
    }
    if (Sh("diff -rq " + ws.Dir() + " " + ws2.Dir())) {
        fprintf(stderr, "sync: the workspaces differ\n");
        return 0;
    }
    printf("q9d:    sync %.2f s, %d files: %.0f files/s\n", total, files, files / total);
    return total;
}

double Git(int files, int size) {
    if (!Have("git")) {
        printf("git:    not installed, skipped\n");
        return 0;
    }
    ScratchDir base("q9bench-git"), work("q9bench-gitws"), clone("q9bench-gitclone");
    MakeTree(work.Dir(), files, size);
    pid_t d;
    std::string url = GitDaemon(base, d);
    std::string git = "git -C " + work.Dir() + " ";
    int rc = Sh(git + "init -q && " + git + "config user.email b@b && " + git + "config user.name b && " + git +
                "add -A && " + git + "commit -q -m bench && " + git + "push -q " + url + " HEAD:refs/heads/main 2>&1");
    Clock::time_point start = Clock::now();
    if (!rc) rc = Sh("git clone -q -b main " + url + " " + clone.Path("ws") + " 2>&1");
    double total = Seconds(start);
    Stop(d);
    return Reported("git:", "clone", rc, total, files);
}

double Svn(int files, int size) {
    if (!Have("svnserve") || !Have("svnadmin") || !Have("svn")) {
        printf("svn:    not installed, skipped\n");
        return 0;
    }
    ScratchDir base("q9bench-svn"), work("q9bench-svnws"), co("q9bench-svnco");
    MakeTree(work.Dir(), files, size);
    pid_t d;
    std::string url = SvnServe(base, d);
    int rc = Sh("svn import -q -m \"bench run\" " + work.Dir() + " " + url + " >/dev/null");
    Clock::time_point start = Clock::now();
    if (!rc) rc = Sh("svn checkout -q " + url + " " + co.Path("ws") + " >/dev/null");
    double total = Seconds(start);
    Stop(d);
    return Reported("svn:", "checkout", rc, total, files);
}

}   // namespace

int main(int argc, char **argv) { return CompareWithTools(argc, argv, Q9, Git, Svn); }
