// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// A shelve of a tree of new files from one workspace and its unshelve into
// a second workspace, through a real q9d listening on loopback and q9tc
// processes, side by side with the same tree committed on a branch, pushed
// to `git daemon`, and fetched plus checked out in a second clone. The adds
// (and git's first commit of the base) are set-up and not timed; a run
// times the shelve and the unshelve (git: the push, then the fetch and
// checkout). The runs are interleaved; median and range of the seconds.
//
//   bench_unshelve_server [q9d] [files] [size] [runs]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "kit/serverproc.h"

namespace {

using namespace bench;

std::string ClientForm(const std::string &name, const std::string &dir) {
    return "printf 'Client: " + name + "\\nRoot: " + dir + "\\nView:\\n\\t//depot/... //" + name + "/...\\n' | ";
}

std::string ChangeForm(const std::string &client) {
    return "printf 'Change: new\\nClient: " + client + "\\nUser: bench\\nStatus: new\\nDescription:\\n\\tbench\\n' | ";
}

}   // namespace

int main(int argc, char **argv) {
    std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    int files = argc > 2 ? atoi(argv[2]) : 10000;
    int size = argc > 3 ? atoi(argv[3]) : 10240;
    int runs = argc > 4 ? atoi(argv[4]) : 1;
    std::string q9tc = ClientBeside(q9d);
    std::vector<Side> sides(2);

    sides[0].name = "q9d";
    sides[0].setUp = [&] { return access(q9d.c_str(), X_OK) == 0 && access(q9tc.c_str(), X_OK) == 0; };
    sides[0].run = [&](int) -> double {
        ScratchDir root("q9bench-root"), ws1("q9bench-ws1"), ws2("q9bench-ws2");
        std::vector<std::string> names = MakeTree(ws1.Dir(), files, size);
        kit::ServerProcess srv;
        if (!srv.Start(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir()}, q9d)) {
            fprintf(stderr, "q9d: %s\n", srv.Why().c_str());
            return -1;
        }
        std::string tc1 = Q9tc(q9tc, srv.Port(), "bench1", ws1.Dir());
        std::string tc2 = Q9tc(q9tc, srv.Port(), "bench2", ws2.Dir());
        if (!RunTimed(ClientForm("bench1", ws1.Dir()) + tc1 + "client -i >/dev/null").Ok()) return -1;
        if (!RunTimed(ClientForm("bench2", ws2.Dir()) + tc2 + "client -i >/dev/null").Ok()) return -1;
        if (!RunTimed(ChangeForm("bench1") + tc1 + "change -i >/dev/null").Ok()) return -1;
        if (!RunTimed("cd " + Quote(ws1.Dir()) + " && { " + InGroups(tc1 + "add -c 1", names, 1000) + "; } >/dev/null")
                 .Ok())
            return -1;
        Timed t = RunTimed(tc1 + "shelve -c 1 | tail -1 && " + tc2 + "unshelve -s 1 | tail -1");
        return t.Ok() ? t.seconds : -1;
    };

    sides[1].name = "git";
    sides[1].setUp = [] { return Have("git"); };
    sides[1].run = [&](int) -> double {
        ScratchDir base("q9bench-git"), work("q9bench-gitws"), second("q9bench-gitws2");
        pid_t d;
        std::string url = GitDaemon(base, d);
        std::string git = "git -C " + work.Dir() + " ";
        std::string git2 = "git -C " + second.Dir() + " ";
        // The same base in both clones; the branch holds the new tree.
        bool ready =
            Sh(git + "init -q && " + git + "config user.email b@b && " + git + "config user.name b && " + git +
               "commit -q --allow-empty -m base && " + git + "push -q " + url + " HEAD:refs/heads/main 2>&1") == 0;
        ready = ready && Sh("git clone -q -b main " + url + " " + second.Dir() + " 2>&1") == 0;
        MakeTree(work.Dir(), files, size);
        ready = ready && Sh(git + "checkout -q -b topic && " + git + "add -A && " + git + "commit -q -m bench") == 0;
        if (!ready) {
            Stop(d);
            return -1;
        }
        Timed t = RunTimed(git + "push -q " + url + " topic 2>&1 && " + git2 + "fetch -q origin topic 2>&1 && " + git2 +
                           "checkout -q -b topic FETCH_HEAD 2>&1");
        Stop(d);
        return t.Ok() ? t.seconds : -1;
    };

    char what[128];
    snprintf(what, sizeof(what), "shelve and unshelve of %d new files of %d bytes", files, size);
    return Compare(sides, runs, what, files);
}
