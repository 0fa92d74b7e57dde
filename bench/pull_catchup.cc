// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// A fresh replica catching up: a master q9d holds a history of N changes
// of F files of S bytes each (text, a few lines changed per revision); a
// new replica starts with "pull -i 0" (the journal) and "pull -u -I 1
// --batch=50" (the archives, 1 ms between batches) and is timed until it
// has applied the whole journal and its transfer table is empty. Beside
// it, on loopback in the same run: `svnsync sync` of a fresh mirror of the
// same history served by `svnserve`, and `rsync -a` of the master's
// archive directory into an empty one. Changes per second and MB per
// second (of the history's content; for rsync, of the archive bytes), and
// the ratios of the times.
//
//   bench_pull_catchup [q9d] [changes] [files] [size] [master port] [replica port]
//
// The ports default to free ones the kernel names.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "bench/replicabench.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/serverproc.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"

namespace {

using namespace bench;

struct History {
    int changes, files, size;
    std::string Name(int f) const { return "f" + std::to_string(f) + ".txt"; }
    // Lines of 64 bytes; revision r rewrites every 16th line.
    std::string Content(int f, int r) const {
        std::string s;
        char line[128];
        for (int i = 0; (int)s.size() + 64 <= size; i++) {
            const int rev = i % 16 == r % 16 ? r : 0;
            snprintf(line, sizeof line, "file %4d line %5d revision %6d %26s\n", f, i, rev, "text");
            s.append(line, 64);
        }
        return s;
    }
    double Megabytes() const { return (double)changes * files * size / 1e6; }
};

// The replica's catch-up in seconds, -1 when it failed; the bytes of its
// archives after.
double Q9CatchUp(const std::string &q9d, const History &h, ScratchDir &mroot, int64_t &archiveBytes, int masterPort,
                 int replicaPort) {
    const std::string q9tc = ClientBeside(q9d);
    auto fail = [](const char *why) {
        fprintf(stderr, "q9d: %s\n", why);
        return -1.0;
    };
    if (access(q9tc.c_str(), X_OK) != 0) return fail("no q9tc");
    ScratchDir rroot("q9catch-r"), ws("q9catch-ws");
    kit::ServerProcess m, r;
    if (!PutKnownReplica(mroot.Dir())) return fail("replica's rows");
    if (!StartOn(m, q9d, mroot.Dir(), masterPort)) return fail("master did not start");
    const std::string tc = Q9tc(q9tc, m.Port(), "bench", ws.Dir());
    std::vector<std::string> names;
    for (int f = 0; f < h.files; f++) {
        names.push_back(h.Name(f));
        WriteFileBytes(ws.Path(h.Name(f)), h.Content(f, 1));
    }
    const std::string in = "cd " + Quote(ws.Dir()) + " && ";
    if (!RunTimed("printf 'Client: bench\\nRoot: " + ws.Dir() + "\\nView:\\n\\t//depot/... //bench/...\\n' | " + tc +
                  "client -i >/dev/null && " + in + InGroups(tc + "add", names, 100) + " >/dev/null && " + tc +
                  "submit -d 1 >/dev/null")
             .Ok())
        return fail("first submit");
    const Clock::time_point building = Clock::now();
    for (int c = 2; c <= h.changes; c++) {
        if (!RunTimed(in + InGroups(tc + "edit", names, 100) + " >/dev/null").Ok()) return fail("edit");
        for (int f = 0; f < h.files; f++) WriteFileBytes(ws.Path(h.Name(f)), h.Content(f, c));
        if (!RunTimed(in + tc + "submit -d " + std::to_string(c) + " >/dev/null").Ok()) return fail("submit");
    }
    fprintf(stderr, "history of %d changes made in %.0f s\n", h.changes, Seconds(building));

    if (!MakeReplicaRoot(rroot, q9d, m.Port(),
                         {"db.replication=readonly", "lbr.replication=readonly", "startup.1=pull -i 0",
                          "startup.2=pull -u -I 1 --batch=50"}))
        return fail("replica root");
    const std::string want = "0/" + std::to_string(FileSize(mroot.Path("journal"))) + "\n";
    const Clock::time_point start = Clock::now();
    if (!StartOn(r, q9d, rroot.Dir(), replicaPort)) return fail(r.Why().c_str());
    const std::string onR = Q9tc(q9tc, r.Port(), "bench", ws.Dir());
    for (;;) {
        if (rroot.Read("state") == want &&
            Output(onR + "pull -l -s 2>&1").find("File transfers: 0 active/0 total") != std::string::npos)
            break;
        if (Seconds(start) > 3600)
            return fail(("the replica did not catch up; its log:\n" + rroot.Read("log")).c_str());
        usleep(20000);
    }
    const double took = Seconds(start);
    archiveBytes = atoll(Output("du -sb " + Quote(rroot.Path("depot")) + " | cut -f1").c_str());
    return took;
}

// The same history as a Subversion dump: one revision per change.
std::string SvnDump(const History &h) {
    auto props = [](const std::vector<std::pair<std::string, std::string>> &kv) {
        std::string p;
        for (const auto &[k, v] : kv)
            p += "K " + std::to_string(k.size()) + "\n" + k + "\nV " + std::to_string(v.size()) + "\n" + v + "\n";
        return p + "PROPS-END\n";
    };
    std::string d = "SVN-fs-dump-format-version: 2\n\n";
    for (int c = 1; c <= h.changes; c++) {
        const std::string p = props({{"svn:log", std::to_string(c)}, {"svn:author", "bench"}});
        d += "Revision-number: " + std::to_string(c) + "\nProp-content-length: " + std::to_string(p.size()) +
             "\nContent-length: " + std::to_string(p.size()) + "\n\n" + p + "\n";
        if (c == 1) d += "Node-path: trunk\nNode-kind: dir\nNode-action: add\n\n";
        for (int f = 0; f < h.files; f++) {
            const std::string text = h.Content(f, c);
            d += "Node-path: trunk/" + h.Name(f) + "\nNode-kind: file\nNode-action: " + (c == 1 ? "add" : "change") +
                 "\nText-content-length: " + std::to_string(text.size()) +
                 "\nContent-length: " + std::to_string(text.size()) + "\n\n" + text + "\n";
        }
    }
    return d;
}

double SvnCatchUp(const History &h) {
    if (!Have("svnserve") || !Have("svnsync") || !Have("svnadmin")) return -1;
    ScratchDir base("q9catch-svn");
    pid_t d = 0;
    const std::string url = SvnServe(base, d);
    const std::string repo = url.substr(0, url.rfind("/trunk"));
    WriteFileBytes(base.Path("dump"), SvnDump(h));
    const std::string mirror = base.Path("mirror");
    double took = -1;
    if (Sh("svnadmin load -q " + base.Path("repo") + " < " + base.Path("dump") + " >/dev/null 2>&1") == 0 &&
        Sh("svnadmin create " + mirror + " && printf '#!/bin/sh\\nexit 0\\n' > " + mirror +
           "/hooks/pre-revprop-change && chmod +x " + mirror + "/hooks/pre-revprop-change") == 0 &&
        Sh("svnsync init -q file://" + mirror + " " + repo + " >/dev/null 2>&1") == 0) {
        Timed t = RunTimed("svnsync sync -q file://" + mirror + " >/dev/null 2>&1");
        if (t.Ok() && Output("svnlook youngest " + mirror) == std::to_string(h.changes) + "\n") took = t.seconds;
    }
    Stop(d);
    return took;
}

double RsyncCopy(const ScratchDir &mroot, int64_t &bytes) {
    if (!Have("rsync")) return -1;
    ScratchDir to("q9catch-rsync");
    bytes = atoll(Output("du -sb " + Quote(mroot.Path("depot")) + " | cut -f1").c_str());
    Timed t = RunTimed("rsync -a " + Quote(mroot.Path("depot") + "/") + " " + Quote(to.Path("depot") + "/"));
    return t.Ok() ? t.seconds : -1;
}

}   // namespace

int main(int argc, char **argv) {
    const std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    History h{argc > 2 ? atoi(argv[2]) : 2000, argc > 3 ? atoi(argv[3]) : 5, argc > 4 ? atoi(argv[4]) : 10240};
    printf("replica catch-up, %d changes of %d files of %d bytes, %.1f MB of content (%s)\n", h.changes, h.files,
           h.size, h.Megabytes(), LoadNote().c_str());
    ScratchDir mroot("q9catch-m");
    int64_t archive = 0, rsynced = 0;
    const int masterPort = argc > 5 && atoi(argv[5]) ? atoi(argv[5]) : kit::FreePort();
    const int replicaPort = argc > 6 && atoi(argv[6]) ? atoi(argv[6]) : kit::FreePort();
    const double q9 = Q9CatchUp(q9d, h, mroot, archive, masterPort, replicaPort);
    const double svn = SvnCatchUp(h);
    const double rs = q9 > 0 ? RsyncCopy(mroot, rsynced) : -1;
    auto line = [&](const char *name, double s, double mb) {
        if (s <= 0) printf("%-8s skipped (missing or failed)\n", name);
        else printf("%-8s %7.2f s  %8.1f changes/s  %7.1f MB/s\n", name, s, h.changes / s, mb / s);
    };
    line("q9d", q9, h.Megabytes());
    if (q9 > 0) printf("         (replica archives %.1f MB)\n", (double)archive / 1e6);
    line("svnsync", svn, h.Megabytes());
    if (rs > 0)
        printf("%-8s %7.2f s  %24.1f MB/s of %.1f MB of archives\n", "rsync", rs, rsynced / 1e6 / rs, rsynced / 1e6);
    else printf("%-8s skipped (missing or failed)\n", "rsync");
    if (q9 > 0 && svn > 0) printf("ratio q9d/svnsync (time): %.2f\n", q9 / svn);
    if (q9 > 0 && rs > 0) printf("ratio q9d/rsync (time): %.2f\n", q9 / rs);
    return q9 > 0 ? 0 : 1;
}
