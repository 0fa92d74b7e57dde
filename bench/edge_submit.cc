// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// A submit of a tree of new files from an edge server: a commit server and
// an edge pulling its journal, real q9d on loopback, the adds and the
// submit through q9tc on the edge (which locks, shelves and has the commit
// server submit the shelf). Side by side with the same submit to a
// standalone q9d and the same tree pushed to `git daemon`. Every side is
// timed as whole processes from fresh roots each run.
//
//   bench_edge_submit [q9d] [files] [size] [runs]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "dm/dm.h"
#include "kit/serverproc.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "support/error.h"

namespace {

using namespace bench;

std::string ClientForm(const std::string &name, const std::string &dir) {
    return "printf 'Client: " + name + "\\nRoot: " + dir + "\\nView:\\n\\t//depot/... //" + name + "/...\\n' | ";
}

// The server id, its server spec with the services, and the user "bench",
// written into the root before its server starts (its tables made first).
bool Installation(const std::string &q9d, const ScratchDir &root, const char *id, const char *services) {
    if (Sh(Quote(q9d) + " -r " + Quote(root.Dir()) + " -xu >/dev/null 2>&1") != 0) return false;
    root.Write("server.id", std::string(id) + "\n");
    Dm dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
    Error e;
    DmrServer s;
    s.SVid.Set(id);
    int64_t mask = 0;
    DmvParseServerServices(mask, StrRef(services), &e);
    s.SVservices = mask;
    if (!e.Test()) dm.PutServer(s, &e);
    DmrUser u;
    u.USuser.Set("bench");
    u.USemail.Set("bench@bench");
    u.USfullname.Set("bench");
    u.USupdate = u.USaccess = 1700000000;
    if (!e.Test()) dm.PutUser(u, 1, 1, &e);
    return !e.Test();
}

// The adds in groups of 1000 names, then the submit, timed.
double AddAndSubmit(const std::string &tc, const std::string &ws, const std::vector<std::string> &names) {
    if (!RunTimed(ClientForm("bench", ws) + tc + "client -i >/dev/null").Ok()) return -1;
    Timed t = RunTimed("cd " + Quote(ws) + " && " + "{ " + InGroups(tc + "add", names, 1000) + "; } >/dev/null && " +
                       tc + "submit -d bench | tail -1");
    return t.Ok() ? t.seconds : -1;
}

}   // namespace

int main(int argc, char **argv) {
    std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    int files = argc > 2 ? atoi(argv[2]) : 1000;
    int size = argc > 3 ? atoi(argv[3]) : 10240;
    int runs = argc > 4 ? atoi(argv[4]) : 1;
    std::string q9tc = ClientBeside(q9d);
    auto present = [&] { return access(q9d.c_str(), X_OK) == 0 && access(q9tc.c_str(), X_OK) == 0; };
    std::vector<Side> sides(3);

    sides[0].name = "edge";
    sides[0].setUp = present;
    sides[0].run = [&](int) -> double {
        ScratchDir croot("q9bench-commit"), eroot("q9bench-edge"), ws("q9bench-ws");
        std::vector<std::string> names = MakeTree(ws.Dir(), files, size);
        if (!Installation(q9d, croot, "commit", "commit-server") || !Installation(q9d, eroot, "edge1", "edge-server"))
            return -1;
        kit::ServerProcess commit, edge;
        if (!commit.Start(croot.Dir(), {"-L", croot.Path("log")}, {"TEMP=" + croot.Dir()}, q9d)) {
            fprintf(stderr, "commit q9d: %s\n", commit.Why().c_str());
            return -1;
        }
        for (const std::string &set :
             {"Q9TARGET=127.0.0.1:" + std::to_string(commit.Port()), std::string("startup.1=pull -i 1"),
              std::string("db.replication=readonly"), std::string("lbr.replication=readonly")})
            if (Sh(Quote(q9d) + " -r " + Quote(eroot.Dir()) + " -c " + Quote("set edge1#" + set) + " >/dev/null") != 0)
                return -1;
        if (!edge.Start(eroot.Dir(), {"-L", eroot.Path("log")}, {"TEMP=" + eroot.Dir()}, q9d)) {
            fprintf(stderr, "edge q9d: %s%s%s\n", edge.Why().c_str(), eroot.Read("log").c_str(), edge.Output().c_str());
            return -1;
        }
        return AddAndSubmit(Q9tc(q9tc, edge.Port(), "bench", ws.Dir()), ws.Dir(), names);
    };

    sides[1].name = "q9d";
    sides[1].setUp = present;
    sides[1].run = [&](int) -> double {
        ScratchDir root("q9bench-root"), ws("q9bench-ws");
        std::vector<std::string> names = MakeTree(ws.Dir(), files, size);
        kit::ServerProcess srv;
        if (!srv.Start(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir()}, q9d)) {
            fprintf(stderr, "q9d: %s\n", srv.Why().c_str());
            return -1;
        }
        return AddAndSubmit(Q9tc(q9tc, srv.Port(), "bench", ws.Dir()), ws.Dir(), names);
    };

    sides[2] = GitPushSide(files, size);

    char what[128];
    snprintf(what, sizeof(what), "edge submit of %d new files of %d bytes", files, size);
    return Compare(sides, runs, what, files);
}
