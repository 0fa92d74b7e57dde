// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// Parallel file transfer: a sync of a tree into an empty workspace and a
// submit of the same tree as new files, through a real q9d listening on
// loopback and q9tc processes, once serially and once with "--parallel
// threads=4" (the client's transmit connections), side by side with
// `git clone` from `git daemon` and `svn checkout` from `svnserve`, and
// `git push` and `svn import` of the same tree (when installed). Each side
// is timed as whole processes; the repositories for the syncs are filled
// once (not timed). The parallel run comes first, so each ratio printed is
// of the parallel time: to serial, to git, to svn. The sync also runs with
// batches of 256 files: each batch a transmit connection takes is one
// write transaction on db.sendq, durable before the next.
//
//   bench_parallel_server [q9d] [files] [size] [runs]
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

const std::vector<std::string> ServerArgs(const ScratchDir &root) {
    return {"-L", root.Path("log"), "-v", "net.parallel.max=4"};
}

}   // namespace

int main(int argc, char **argv) {
    std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    int files = argc > 2 ? atoi(argv[2]) : 10000;
    int size = argc > 3 ? atoi(argv[3]) : 10240;
    int runs = argc > 4 ? atoi(argv[4]) : 1;
    std::string q9tc = ClientBeside(q9d);
    const std::string parallel = "--parallel=threads=4";

    // --- Sync.
    std::vector<Side> sync(5);
    ScratchDir root("q9bench-root"), ws("q9bench-ws"), out("q9bench-out");
    kit::ServerProcess srv;
    bool filled = false;
    auto fill = [&] {
        if (filled) return true;
        if (access(q9tc.c_str(), X_OK) != 0) return false;
        std::vector<std::string> names = MakeTree(ws.Dir(), files, size);
        if (!srv.Start(root.Dir(), ServerArgs(root), {"TEMP=" + root.Dir()}, q9d)) {
            fprintf(stderr, "q9d: %s\n", srv.Why().c_str());
            return false;
        }
        std::string tc = Q9tc(q9tc, srv.Port(), "bench", ws.Dir());
        filled = RunTimed(ClientForm("bench", ws.Dir()) + tc + "client -i >/dev/null").Ok() &&
                 RunTimed("cd " + Quote(ws.Dir()) + " && " + "{ " + InGroups(tc + "add", names, 1000) +
                          "; } >/dev/null && " + tc + "submit -d bench >/dev/null")
                     .Ok();
        return filled;
    };
    auto syncRun = [&](const std::string &how, const std::string &opt) {
        return [&, how, opt](int r) -> double {
            std::string name = how + std::to_string(r), dir = out.Path(name);
            std::string tc = Q9tc(q9tc, srv.Port(), name, dir);
            if (!RunTimed(ClientForm(name, dir) + tc + "client -i >/dev/null").Ok()) return -1;
            Timed t = RunTimed("exec " + tc + "sync " + opt + " >/dev/null", true);
            bool same = t.Ok() && Sh("diff -rq " + ws.Dir() + " " + dir) == 0;
            Sh("rm -rf " + Quote(dir));
            return same ? t.seconds : -1;
        };
    };
    sync[0].name = "q9d-par";
    sync[0].setUp = fill;
    sync[0].run = syncRun("par", parallel);
    sync[1].name = "q9d";
    sync[1].setUp = fill;
    sync[1].run = syncRun("ser", "");
    sync[4].name = "q9d-256";
    sync[4].setUp = fill;
    sync[4].run = syncRun("big", parallel + ",batch=256,batchsize=100000000");

    CheckoutPeers peers;
    sync[2] = peers.Git(out, files, size);
    sync[3] = peers.Svn(out, files, size);

    char what[160];
    snprintf(what, sizeof(what), "sync of %d files of %d bytes into an empty workspace", files, size);
    int rc = Compare(sync, runs, what, files);
    srv.Stop();
    peers.StopAll();

    // --- Submit, each run from a fresh server and repository.
    std::vector<Side> submit(4);
    auto submitRun = [&](const std::string &opt) {
        return [&, opt](int) -> double {
            ScratchDir sroot("q9bench-root"), sws("q9bench-ws");
            std::vector<std::string> names = MakeTree(sws.Dir(), files, size);
            kit::ServerProcess s;
            if (!s.Start(sroot.Dir(), ServerArgs(sroot), {"TEMP=" + sroot.Dir()}, q9d)) {
                fprintf(stderr, "q9d: %s\n", s.Why().c_str());
                return -1;
            }
            std::string tc = Q9tc(q9tc, s.Port(), "bench", sws.Dir());
            if (!RunTimed(ClientForm("bench", sws.Dir()) + tc + "client -i >/dev/null").Ok()) return -1;
            Timed t = RunTimed("cd " + Quote(sws.Dir()) + " && " + "{ " + InGroups(tc + "add", names, 1000) +
                               "; } >/dev/null && " + tc + "submit -d bench " + opt + " | tail -1");
            return t.Ok() ? t.seconds : -1;
        };
    };
    auto q9ready = [&] { return access(q9d.c_str(), X_OK) == 0 && access(q9tc.c_str(), X_OK) == 0; };
    submit[0].name = "q9d-par";
    submit[0].setUp = q9ready;
    submit[0].run = submitRun(parallel);
    submit[1].name = "q9d";
    submit[1].setUp = q9ready;
    submit[1].run = submitRun("");
    submit[2] = GitPushSide(files, size);
    submit[3] = SvnImportSide(files, size);
    snprintf(what, sizeof(what), "submit of %d new files of %d bytes", files, size);
    return Compare(submit, runs, what, files) || rc;
}
