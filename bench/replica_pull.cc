// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// A fresh replica taking one large submit: the master q9d holds one change
// of F files of S bytes (text, or binary with "binary"); a new replica
// starts with "pull -i 0" (the journal) and an archive pull, and is timed
// from its start until it has applied the whole journal and its transfer
// table is empty. Two archive pulls: batches ("pull -u -I 1 --batch=N")
// and the continuous mode ("pull -u -i 1"). Beside
// them, interleaved run by run: `rsync -a --fsync` of the master's depot
// directory into an empty one (the same bytes made durable). Medians and
// the ratios of the medians. A third way, "journal", runs no archive pull
// and is timed until the journal is applied: the part of either pull's
// time that is not the archives' (a floor under them).
//
//   bench_replica_pull [q9d] [files] [size] [runs] [batch] [text|binary] [master port] [replica port] [ways] [other
//   q9d]
//
// The ports default to free ones the kernel names; ways (default
// "batch,continuous,journal") names the runs beside rsync. With another
// q9d each way also runs with it as the replica ("other-" before its
// name), interleaved with the first, against the same master. Each run
// also gives the replica's CPU (it and its workers, user and system; the
// polls' client not counted), and each way its median.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "bench/replicabench.h"
#include "kit/serverproc.h"

namespace {

using namespace bench;

struct Setup {
    std::string q9d, q9tc, other;
    int files = 10000, size = 2048, batch = 500;
    bool binary = false;
    int masterPort = 0, replicaPort = 0;
};

// The master with its one submit; false when a step failed.
bool Master(const Setup &s, kit::ServerProcess &m, const ScratchDir &root, const ScratchDir &ws) {
    if (access(s.q9tc.c_str(), X_OK) != 0) {
        fprintf(stderr, "no q9tc beside %s\n", s.q9d.c_str());
        return false;
    }
    std::vector<std::string> names = MakeTree(ws.Dir(), s.files, s.size);
    if (!PutKnownReplica(root.Dir())) return false;
    if (!StartOn(m, s.q9d, root.Dir(), s.masterPort)) {
        fprintf(stderr, "master: %s\n", m.Why().c_str());
        return false;
    }
    const std::string tc = Q9tc(s.q9tc, m.Port(), "bench", ws.Dir());
    const std::string add = tc + (s.binary ? "add -t binary" : "add");
    const Clock::time_point start = Clock::now();
    const bool ok = RunTimed("printf 'Client: bench\\nRoot: " + ws.Dir() +
                             "\\nView:\\n\\t//depot/... //bench/...\\n' | " + tc + "client -i >/dev/null")
                        .Ok() &&
                    RunTimed("cd " + Quote(ws.Dir()) + " && { " + InGroups(add, names, 1000) + "; } >/dev/null && " +
                             tc + "submit -d bench >/dev/null")
                        .Ok();
    if (ok) fprintf(stderr, "master: %d files submitted in %.1f s\n", s.files, Seconds(start));
    return ok;
}

// User and system seconds of the reaped children so far.
double ChildrenCpu() {
    struct rusage u {};
    getrusage(RUSAGE_CHILDREN, &u);
    return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

std::map<std::string, Series> cpuOf;

// One fresh replica (q9d the replica's program) until it holds the
// master's journal and archives (only the journal without an archive
// pull); its seconds, -1 when it failed. The replica's CPU goes to the
// way's series.
double ReplicaRun(const Setup &s, const ScratchDir &mroot, const std::string &archivePull, const std::string &q9d,
                  const std::string &way) {
    ScratchDir rroot("q9rplpull-r"), ws("q9rplpull-rws");
    std::vector<std::string> settings = {"db.replication=readonly", "lbr.replication=readonly", "startup.1=pull -i 0"};
    if (!archivePull.empty()) settings.push_back("startup.2=" + archivePull);
    if (!MakeReplicaRoot(rroot, q9d, s.masterPort, settings)) {
        fprintf(stderr, "replica root failed\n");
        return -1;
    }
    kit::ServerProcess r;
    // The replica's workers are reaped by it, and it by its stop here.
    double polls = 0;
    const double cpuBefore = ChildrenCpu();
    const Clock::time_point start = Clock::now();
    if (!StartOn(r, q9d, rroot.Dir(), s.replicaPort)) {
        fprintf(stderr, "replica: %s\n", r.Why().c_str());
        return -1;
    }
    const std::string onR = Q9tc(s.q9tc, r.Port(), "bench", ws.Dir());
    for (;;) {
        const std::string want = "0/" + std::to_string(FileSize(mroot.Path("journal"))) + "\n";
        bool done = rroot.Read("state") == want;
        if (done && !archivePull.empty()) {
            const double before = ChildrenCpu();
            done = Output(onR + "pull -l -s 2>&1").find("File transfers: 0 active/0 total") != std::string::npos;
            polls += ChildrenCpu() - before;
        }
        if (done) break;
        if (Seconds(start) > 1800) {
            fprintf(stderr, "the replica did not catch up; its log:\n%s\n", rroot.Read("log").c_str());
            return -1;
        }
        usleep(20000);
    }
    const double took = Seconds(start);
    r.Stop();
    const double cpu = ChildrenCpu() - cpuBefore - polls;
    cpuOf[way].Add(cpu);
    printf("        %-16s replica cpu %.3f s\n", way.c_str(), cpu);
    if (archivePull.empty()) return took;
    if (!HoldsEveryArchive(rroot, mroot)) return -1;
    return took;
}

double RsyncRun(const ScratchDir &mroot) {
    ScratchDir to("q9rplpull-rsync");
    Timed t = RunTimed("rsync -a --fsync " + Quote(mroot.Path("depot") + "/") + " " + Quote(to.Path("depot") + "/"));
    return t.Ok() ? t.seconds : -1;
}

}   // namespace

int main(int argc, char **argv) {
    Setup s;
    s.q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    s.q9tc = ClientBeside(s.q9d);
    if (argc > 2) s.files = atoi(argv[2]);
    if (argc > 3) s.size = atoi(argv[3]);
    const int runs = argc > 4 ? atoi(argv[4]) : 3;
    if (argc > 5) s.batch = atoi(argv[5]);
    s.binary = argc > 6 && std::string(argv[6]) == "binary";
    s.masterPort = argc > 7 ? atoi(argv[7]) : 0;
    s.replicaPort = argc > 8 ? atoi(argv[8]) : 0;
    const std::string chosen = argc > 9 ? argv[9] : "batch,continuous,journal";
    if (argc > 10) s.other = Absolute(argv[10]);
    if (!s.masterPort) s.masterPort = kit::FreePort();
    if (!s.replicaPort) s.replicaPort = kit::FreePort();
    if (!Have("rsync")) {
        fprintf(stderr, "rsync is missing\n");
        return 1;
    }
    ScratchDir mroot("q9rplpull-m"), mws("q9rplpull-ws");
    kit::ServerProcess m;
    if (!Master(s, m, mroot, mws)) return 1;
    const std::string batch = "pull -u -I 1 --batch=" + std::to_string(s.batch);
    std::vector<CopyWay> ways;
    for (const auto &[name, pull] : std::vector<std::pair<const char *, std::string>>{
             {"batch", batch}, {"continuous", "pull -u -i 1"}, {"journal", ""}})
        if (chosen.find(name) != std::string::npos)
            for (const std::string &q9d : {s.other, s.q9d}) {
                if (q9d.empty()) continue;
                const std::string way = (q9d == s.q9d ? "" : "other-") + std::string(name);
                ways.push_back(
                    {way, [&s, &mroot, pull = pull, q9d, way] { return ReplicaRun(s, mroot, pull, q9d, way); }, {}});
            }
    ways.push_back({"rsync", [&mroot] { return RsyncRun(mroot); }, {}});
    printf("fresh replica of one submit of %d %s files of %d bytes; %s; %d runs interleaved (%s)\n", s.files,
           s.binary ? "binary" : "text", s.size, batch.c_str(), runs, LoadNote().c_str());
    const bool ok = RunInterleaved(ways, runs, s.files, "files", "rsync --fsync");
    for (const auto &[way, cpu] : cpuOf)
        printf("%-16s replica cpu median %.3f s (range %.3f - %.3f)\n", way.c_str(), cpu.Median(), cpu.Min(),
               cpu.Max());
    return ok ? 0 : 1;
}
