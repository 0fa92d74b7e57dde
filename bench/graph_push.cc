// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// Pushing and fetching whole histories: this project's own history and a
// 5,000-commit one made with git fast-import. Ours: the pack built with
// git pack-objects and git index-pack, "graph receive-pack" through a real
// q9d, then "graph pack-objects -a" back into an empty bare repository and
// git index-pack there. git's: `git push --mirror` to `git daemon
// --enable=receive-pack` serving a bare repository on loopback, then `git
// clone --mirror` from it. Push and fetch are timed apart; each run
// pushes into a repository of its own.
//
//   bench_graph_push [q9d] [runs] [source repository]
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

// Frames text as a fast-import data block. The count must be the exact number of bytes, since
// fast-import reads that many without looking for an end mark: Data("c7") gives "data 2", then
// "c7". The closing newline is not counted.
std::string Data(const std::string &text) { return "data " + std::to_string(text.size()) + "\n" + text + "\n"; }

// Three branches, merges of two and three parents, tags.
std::string History(int n) {
    // Mark of the newest commit on each branch, in the order of names. Marks start at 1, so 0 can
    // stand for a branch with no commit yet.
    int tip[3] = {0, 0, 0};
    const char *names[] = {"main", "dev", "feature"};
    std::string s;
    for (int i = 1; i <= n; i++) {
        // The test for 7 comes first, so commit 77 goes to dev although 11 divides it too. Commit
        // 11 goes to feature and commit 1 to main.
        const int b = i % 7 == 0 ? 1 : i % 11 == 0 ? 2 : 0;
        s += "commit refs/heads/" + std::string(names[b]) + "\nmark :" + std::to_string(i) +
             "\ncommitter C <c@example.com> " + std::to_string(1500000000 + i) + " +0000\n" +
             Data("c" + std::to_string(i));
        // A branch's first commit forks from main's tip: commit 7 opens dev from 6, commit 11
        // opens feature from 10. Without the second case each side branch would begin as a root of
        // its own. Commit 1 finds both tips at 0 and gets no parent.
        if (tip[b]) s += "from :" + std::to_string(tip[b]) + "\n";
        else if (tip[0]) s += "from :" + std::to_string(tip[0]) + "\n";
        // Commit 50 merges dev's tip 49. Commit 350 is a multiple of 7, so it lands on dev and
        // merges nothing.
        if (b == 0 && i % 50 == 0 && tip[1]) s += "merge :" + std::to_string(tip[1]) + "\n";
        // Commit 360 merges feature's tip 352. Where 50 and 360 both divide i, as at 1800, both
        // merge lines are written and the commit has three parents.
        if (b == 0 && i % 360 == 0 && tip[2]) s += "merge :" + std::to_string(tip[2]) + "\n";
        // The leading number makes each blob different, so every commit really changes its file.
        s += "M 100644 inline f" + std::to_string(i % 60) + "\n" + Data(std::to_string(i) + std::string(200, 'x'));
        tip[b] = i;
        // The tag points at the mark just defined, so this has to follow the commit's own lines.
        if (i % 250 == 0) s += "reset refs/tags/t" + std::to_string(i) + "\nfrom :" + std::to_string(i) + "\n";
    }
    return s;
}

}   // namespace

int main(int argc, char **argv) {
    const std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    const int runs = argc > 2 ? atoi(argv[2]) : 1;
    const std::string own = Absolute(argc > 3 ? argv[3] : ".");
    if (!Have("git")) {
        fprintf(stderr, "git not found\n");
        return 1;
    }
    ScratchDir root("q9bench-root"), work("q9bench-push"), daemon("q9bench-daemon");
    // Keeps the machine's and the user's git settings out of the runs. A shell assignment covers
    // one command only, so env is repeated after each && that leads to another git call.
    const std::string env = "GIT_CONFIG_NOSYSTEM=1 HOME=" + Quote(work.Dir()) + " ";
    const std::string ownGit = work.Path("own.git"), madeGit = work.Path("made.git");
    // The steps run in this order and stop at the first failure. --no-local makes git copy through
    // its normal transport instead of linking files of the source repository. The graph depot is
    // put into root before the server starts on it.
    if (!WriteFileBytes(work.Path("stream"), History(5000)) ||
        Sh(env + "git clone -q --bare --no-local " + Quote(own) + " " + Quote(ownGit)) ||
        Sh(env + "git init -q --bare " + Quote(madeGit) + " && cd " + Quote(madeGit) + " && " + env +
           "git fast-import --quiet < " + Quote(work.Path("stream"))) ||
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
    pid_t daemonPid = 0;
    // From here on main has no early return, so the single Stop at the end is enough for the
    // daemon.
    const std::string url = GitDaemon(daemon, daemonPid);
    const std::string base = url.substr(0, url.rfind('/') + 1);

    int rc = 0;
    const struct {
        const char *what;
        std::string gitDir;
    } histories[] = {{"this project's history", ownGit}, {"5,000 commits from fast-import", madeGit}};
    int serial = 0;
    for (const auto &h : histories) {
        const int commits = atoi(front.GitOut(h.gitDir, "git rev-list --all | wc -l").c_str());
        // Each history takes its own block of repository numbers. With 3 runs the first history
        // starts at r0 and the second at r3, so no push meets objects left by another history.
        const int first = serial;
        serial += runs;
        auto repo = [first](int run) { return "//repo/r" + std::to_string(first + run); };
        auto bare = [first](int run) { return "g" + std::to_string(first + run) + ".git"; };
        std::vector<Side> push(2), fetch(2);
        push[0].name = fetch[0].name = "q9d";
        push[1].name = fetch[1].name = "git";
        for (Side *s : {&push[0], &push[1], &fetch[0], &fetch[1]}) s->setUp = [] { return true; };
        // Building the pack and listing the references count towards the time, as git push does
        // that work itself. A failure returns -1 in place of seconds.
        push[0].run = [&, repo](int run) -> double {
            const Clock::time_point at = Clock::now();
            kit::GitFront::Pack p = front.MakePack(h.gitDir, "", true);
            const std::string refs = front.PackedRefs(h.gitDir, "refs" + std::to_string(run));
            kit::RunResult r = front.ReceivePack(repo(run), {"-i", p.pack, "-p", refs});
            if (!p.ok || !r.Released() || r.WorstSeverity() > 1) {
                fprintf(stderr, "%s\n", r.Describe().c_str());
                return -1;
            }
            return Seconds(at);
        };
        push[1].run = [&, bare](int run) -> double {
            // The target must exist before git can push to it through the daemon; creating it
            // stays outside the timing.
            Sh("git init -q --bare " + Quote(daemon.Path(bare(run))));
            Timed t = RunTimed("cd " + Quote(h.gitDir) + " && " + env + "git push -q --mirror " + base + bare(run) +
                               " >/dev/null 2>&1");
            return t.Ok() ? t.seconds : -1;
        };
        // Reads back the repository that the push with the same run number filled. The number in
        // the target's name gives each fetch a new directory.
        fetch[0].run = [&, repo](int run) -> double {
            const Clock::time_point at = Clock::now();
            std::string why;
            if (!front.Fetch(repo(run), work.Path("back" + std::to_string(first + run) + ".git"), &why)) {
                fprintf(stderr, "%s\n", why.c_str());
                return -1;
            }
            return Seconds(at);
        };
        fetch[1].run = [&, bare](int run) -> double {
            Timed t = RunTimed(env + "git clone -q --mirror " + base + bare(run) + " " +
                               Quote(work.Path("clone" + std::to_string(first + run) + ".git")) + " >/dev/null 2>&1");
            return t.Ok() ? t.seconds : -1;
        };
        const std::string pushWhat = std::string("push of ") + h.what;
        const std::string fetchWhat = std::string("fetch of ") + h.what;
        // The pushes must all be done before the fetches start, because these read what the pushes
        // stored. A nonzero result of either comparison stays in rc.
        rc |= Compare(push, runs, pushWhat.c_str(), commits);
        rc |= Compare(fetch, runs, fetchWhat.c_str(), commits);
    }
    Stop(daemonPid);
    return rc;
}
