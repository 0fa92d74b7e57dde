// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// A fetch of a whole repository at several sizes, side by side with git:
// histories of 1,000, 5,000 and 20,000 commits (git fast-import, every
// tenth commit with a file of its own, the rest editing one of sixty, so
// the stored pack holds deltas), pushed once into a real q9d and into a
// bare repository `git daemon` serves on loopback (not timed). Timed: ours,
// "graph pack-objects -a" into an empty bare repository and git
// index-pack there; git's, `git clone --mirror` from the daemon.
//
//   bench_graph_fetch [q9d] [runs] [commits,commits,...] [daemon port] [q9d port]
//
// Ports left out (or 0) are free ones the kernel names.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "bench/graphdepot.h"
#include "kit/gitfront.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"

namespace {

using namespace bench;

std::string Data(const std::string &text) { return "data " + std::to_string(text.size()) + "\n" + text + "\n"; }

std::string History(int n) {
    std::string s;
    for (int i = 1; i <= n; i++) {
        s += "commit refs/heads/main\nmark :" + std::to_string(i) + "\ncommitter C <c@example.com> " +
             std::to_string(1500000000 + i) + " +0000\n" + Data("c" + std::to_string(i));
        if (i > 1) s += "from :" + std::to_string(i - 1) + "\n";
        const std::string file =
            i % 10 == 0 ? "d" + std::to_string(i % 40) + "/n" + std::to_string(i) : "f" + std::to_string(i % 60);
        std::string text;
        for (int line = 0; line < 40; line++) text += "line " + std::to_string(line) + " of " + file + "\n";
        text += std::to_string(i) + "\n";
        s += "M 100644 inline " + file + "\n" + Data(text);
        if (i % 500 == 0) s += "reset refs/tags/t" + std::to_string(i) + "\nfrom :" + std::to_string(i) + "\n";
    }
    return s;
}

}   // namespace

int main(int argc, char **argv) {
    const std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    const int runs = argc > 2 ? atoi(argv[2]) : 1;
    std::vector<int> sizes;
    {
        std::stringstream list(argc > 3 ? argv[3] : "1000,5000,20000");
        std::string n;
        while (std::getline(list, n, ',')) sizes.push_back(atoi(n.c_str()));
    }
    if (!Have("git")) {
        fprintf(stderr, "git not found\n");
        return 1;
    }
    ScratchDir root("q9bench-root"), work("q9bench-fetch"), daemon("q9bench-daemon");
    const std::string env = "GIT_CONFIG_NOSYSTEM=1 HOME=" + Quote(work.Dir()) + " ";
    if (!PutGraphDepot(root.Dir())) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    const int serverPort = argc > 5 && atoi(argv[5]) ? atoi(argv[5]) : kit::FreePort();
    kit::ServerProcess srv;
    if (!srv.StartProgram(q9d,
                          {"-r", root.Dir(), "-p", "127.0.0.1:" + std::to_string(serverPort), "-L", root.Path("log")},
                          serverPort, {"TEMP=" + root.Dir()})) {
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
    pid_t daemonPid = 0;
    std::string url = GitDaemon(daemon, daemonPid);
    if (argc > 4 && atoi(argv[4])) {
        Stop(daemonPid);
        const std::string port = argv[4];
        daemonPid = Daemon({"git", "daemon", "--listen=127.0.0.1", "--port=" + port, "--export-all",
                            "--base-path=" + daemon.Dir(), daemon.Dir()});
        url = "git://127.0.0.1:" + port + "/x";
    }
    const std::string base = url.substr(0, url.rfind('/') + 1);

    int rc = 0, serial = 0;
    for (const int n : sizes) {
        const std::string made = daemon.Path("h" + std::to_string(n) + ".git");
        const std::string repo = "//repo/h" + std::to_string(n);
        if (!WriteFileBytes(work.Path("stream"), History(n)) ||
            Sh(env + "git init -q --bare " + Quote(made) + " && cd " + Quote(made) + " && " + env +
               "git fast-import --quiet < " + Quote(work.Path("stream")) + " && " + env + "git repack -adq")) {
            fprintf(stderr, "history of %d failed\n", n);
            return 1;
        }
        kit::GitFront::Pack p = front.MakePack(made, "", true);
        kit::RunResult pushed =
            front.ReceivePack(repo, {"-i", p.pack, "-p", front.PackedRefs(made, "refs" + std::to_string(n))});
        if (!p.ok || !pushed.Released() || pushed.WorstSeverity() > 1) {
            fprintf(stderr, "%s\n", pushed.Describe().c_str());
            return 1;
        }
        std::vector<Side> fetch(2);
        fetch[0].name = "q9d";
        fetch[1].name = "git";
        for (Side &s : fetch) s.setUp = [] { return true; };
        fetch[0].run = [&](int) -> double {
            const Clock::time_point at = Clock::now();
            std::string why;
            if (!front.Fetch(repo, work.Path("back" + std::to_string(serial++) + ".git"), &why)) {
                fprintf(stderr, "%s\n", why.c_str());
                return -1;
            }
            return Seconds(at);
        };
        fetch[1].run = [&](int) -> double {
            Timed t = RunTimed(env + "git clone -q --mirror " + base + "h" + std::to_string(n) + ".git " +
                               Quote(work.Path("clone" + std::to_string(serial++) + ".git")) + " >/dev/null 2>&1");
            return t.Ok() ? t.seconds : -1;
        };
        const std::string what = "fetch of " + std::to_string(n) + " commits";
        rc |= Compare(fetch, runs, what.c_str(), n);
    }
    Stop(daemonPid);
    return rc;
}
