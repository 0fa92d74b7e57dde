// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// Syncing a graph repository into an empty workspace: 10,000 files of
// 10 KB in one commit, pushed once. Ours: "sync" of a graph workspace
// through a real q9d, the test client writing every file. git's: `git
// clone` of the same repository from `git daemon` on loopback (checkout
// included). Each run syncs into a workspace of its own.
//
//   bench_graph_sync [q9d] [runs] [files]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "bench/graphdepot.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/gitfront.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

namespace {

using namespace bench;

// One commit of files files of about 10 KB each, no two alike, spread over
// 100 directories.
std::string History(int files) {
    // The stream `git fast-import` reads: one commit header, then each file's path and bytes. The
    // commit names no parent, so the history is a single root commit. The whole stream is held in
    // memory, about 100 MB at 10,000 files.
    std::string s = "commit refs/heads/main\nmark :1\ncommitter C <c@example.com> 1500000000 +0000\ndata 4\nmany\n";
    std::string body;
    for (int i = 0; i < files; i++) {
        body.clear();
        // Whole lines are added until the body reaches 10,240 bytes, so a file ends a little over
        // that: file 0 stops after 160 lines at 10,290 bytes.
        for (int line = 0; body.size() < 10240; line++)
            body += "file " + std::to_string(i) + " line " + std::to_string(line) + " " +
                    std::string(48, 'a' + i % 26) + "\n";
        // `inline` means the bytes follow at once, and the count before them must match the body
        // exactly, since fast-import reads that many bytes raw. File 123 becomes d23/f123.txt.
        s += "M 100644 inline d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt\ndata " +
             std::to_string(body.size()) + "\n" + body + "\n";
    }
    return s;
}

}   // namespace

int main(int argc, char **argv) {
    const std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    const int runs = argc > 2 ? atoi(argv[2]) : 1;
    const int files = argc > 3 ? atoi(argv[3]) : 10000;
    if (!Have("git")) {
        fprintf(stderr, "git not found\n");
        return 1;
    }
    // Declared ahead of the server and the client, so these directories are destroyed after both.
    ScratchDir root("q9bench-root"), work("q9bench-gsync"), daemon("q9bench-daemon");
    // Keeps the system-wide git configuration and the user's ~/.gitconfig out of the git commands.
    // The trailing space lets it stand directly before a command.
    const std::string env = "GIT_CONFIG_NOSYSTEM=1 HOME=" + Quote(work.Dir()) + " ";
    const std::string bareGit = daemon.Path("r.git");
    // The steps run in order and the first failure ends the chain; Sh gives nonzero on failure.
    // HEAD is pointed at main so that a clone checks that branch out whatever git's default branch
    // name is.
    if (!WriteFileBytes(work.Path("stream"), History(files)) ||
        Sh(env + "git init -q --bare " + Quote(bareGit) + " && cd " + Quote(bareGit) + " && " + env +
           "git fast-import --quiet < " + Quote(work.Path("stream")) + " && " + env +
           "git symbolic-ref HEAD refs/heads/main") ||
        !PutGraphDepot(root.Dir())) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    kit::ServerProcess srv;
    if (!srv.Start(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir()}, q9d)) {
        fprintf(stderr, "q9d: %s\n", srv.Why().c_str());
        return 1;
    }
    kit::TestClient c;
    if (!c.Connect(srv.Port())) {
        fprintf(stderr, "no connection to q9d\n");
        return 1;
    }
    c.SetTimeout(1800000);
    kit::GitFront front(c, work.Path("front"));
    // The queued form is the input of the "-i" command that follows, so it has to be queued first.
    c.QueueForm("Repo:\t//repo/r\n\nOwner:\t" + std::string(getenv("USER") ? getenv("USER") : "bench") +
                "\n\nDescription:\n\tbench\n\nDefaultBranch:\trefs/heads/main\n");
    c.Run("user-repo", {}, {"-i"});
    kit::GitFront::Pack p = front.MakePack(bareGit, "", true);
    kit::RunResult pushed = front.ReceivePack("//repo/r", {"-i", p.pack, "-p", front.PackedRefs(bareGit, "refs")});
    if (!p.ok || !pushed.Released() || pushed.WorstSeverity() > 1) {
        fprintf(stderr, "push failed: %s\n", pushed.Describe().c_str());
        return 1;
    }
    pid_t daemonPid = 0;
    const std::string url = GitDaemon(daemon, daemonPid);
    // Keeps the URL up to and including its last slash, so that r.git, which lies in the daemon's
    // directory, can be named after it.
    const std::string base = url.substr(0, url.rfind('/') + 1);

    std::vector<Side> sides(2);
    sides[0].name = "q9d";
    sides[1].name = "git";
    // Both repositories are already filled by now, so neither side has anything left to set up.
    for (Side &s : sides) s.setUp = [] { return true; };
    sides[0].run = [&](int run) -> double {
        // A fresh client name and directory per run: syncing the same client again would find its
        // files already there and transfer nothing.
        const std::string name = "ws" + std::to_string(run);
        const std::string dir = work.Path(name);
        Sh("mkdir -p " + Quote(dir));
        c.SetWorkspace(dir);
        c.SetVar("client", name);
        c.QueueForm("Client: " + name + "\nRoot: " + dir + "\nView:\n\t//repo/r/... //" + name + "/...\n");
        if (!c.Run("user-client", {}, {"-i"}).Released()) return -1;
        // Only the sync is timed: the client spec is stored before the clock starts, and the time
        // is taken before the results are checked.
        const Clock::time_point at = Clock::now();
        kit::RunResult r = c.Run("user-sync", {}, {"-q"});
        const double sec = Seconds(at);
        if (!r.Released() || r.WorstSeverity() > 1) {
            fprintf(stderr, "%s\n", r.AllText().c_str());
            return -1;
        }
        // The files on disk are counted too, so a sync that reports success but writes too few
        // gives no time.
        const int got = atoi(ShellOutput("find " + Quote(dir) + " -type f | wc -l").c_str());
        if (got != files) {
            fprintf(stderr, "q9d sync wrote %d of %d files\n", got, files);
            return -1;
        }
        return sec;
    };
    sides[1].run = [&](int run) -> double {
        Timed t = RunTimed(env + "git clone -q " + base + "r.git " + Quote(work.Path("clone" + std::to_string(run))) +
                           " >/dev/null 2>&1");
        return t.Ok() ? t.seconds : -1;
    };
    const std::string what = "sync of " + std::to_string(files) + " files of 10 KB into an empty workspace";
    const int rc = Compare(sides, runs, what.c_str(), files);
    // The clones need the daemon, so it is stopped only after Compare has finished. No return lies
    // between its start and here.
    Stop(daemonPid);
    return rc;
}
