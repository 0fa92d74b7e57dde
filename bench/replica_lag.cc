// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// Replication lag: from "Change N submitted." on a master q9d to its
// replica's "changes -m 1" showing N, the replica running "pull -i 0"
// (each request waits on the master for new journal), over a run of
// submits of a few files each; side by side with a Subversion mirror kept
// by `svnsync sync` started from a post-commit hook on `svnserve` (from
// `svn commit` returning to `svnlook youngest` of the mirror showing the
// revision). Same content, one run each, loopback. Median and 95th
// percentile of the lags, and their ratio.
//
//   bench_replica_lag [q9d] [submits] [files] [master port] [replica port]
//
// The ports default to free ones the kernel names.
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

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t at = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// Rewrites the files with the submit's number in them.
void Touch(const ScratchDir &ws, const std::vector<std::string> &names, int n) {
    for (const std::string &name : names) WriteFileBytes(ws.Path(name), "revision " + std::to_string(n) + "\n");
}

std::vector<double> Q9Lags(const std::string &q9d, int submits, int files, int masterPort, int replicaPort) {
    std::vector<double> lags;
    const std::string q9tc = ClientBeside(q9d);
    auto fail = [&lags](const char *why) {
        fprintf(stderr, "q9d: %s\n", why);
        return lags;
    };
    if (access(q9tc.c_str(), X_OK) != 0) return fail("no q9tc");
    ScratchDir mroot("q9lag-m"), rroot("q9lag-r"), ws("q9lag-ws");
    kit::ServerProcess m, r;
    if (!PutKnownReplica(mroot.Dir())) return fail("replica's rows");
    if (!StartOn(m, q9d, mroot.Dir(), masterPort)) return fail("master did not start");
    if (!MakeReplicaRoot(rroot, q9d, m.Port(),
                         {"db.replication=readonly", "lbr.replication=none", "startup.1=pull -i 0"}))
        return fail("replica root");
    if (!StartOn(r, q9d, rroot.Dir(), replicaPort)) return fail(r.Why().c_str());
    const std::string tc = Q9tc(q9tc, m.Port(), "bench", ws.Dir());
    const std::string onR = Q9tc(q9tc, r.Port(), "bench", ws.Dir());
    std::vector<std::string> names;
    for (int i = 0; i < files; i++) names.push_back("f" + std::to_string(i) + ".txt");
    Touch(ws, names, 0);
    if (!RunTimed("printf 'Client: bench\\nRoot: " + ws.Dir() + "\\nView:\\n\\t//depot/... //bench/...\\n' | " + tc +
                  "client -i >/dev/null && cd " + Quote(ws.Dir()) + " && " + InGroups(tc + "add", names, 100) +
                  " >/dev/null && " + tc + "submit -d first >/dev/null")
             .Ok())
        return fail("first submit");
    for (int n = 2; n <= submits + 1; n++) {
        if (!RunTimed("cd " + Quote(ws.Dir()) + " && " + InGroups(tc + "edit", names, 100) + " >/dev/null").Ok())
            return fail("edit");
        Touch(ws, names, n);
        const std::string out = Output("cd " + Quote(ws.Dir()) + " && " + tc + "submit -d lag 2>&1");
        Clock::time_point done = Clock::now();
        const std::string want = "Change " + std::to_string(n) + " ";
        if (out.find(want) == std::string::npos) return fail(out.c_str());
        for (;;) {
            if (Output(onR + "changes -m 1 2>/dev/null").rfind(want, 0) == 0) break;
            if (Seconds(done) > 60)
                return fail(("the replica never showed the change; its log:\n" + rroot.Read("log")).c_str());
        }
        lags.push_back(Seconds(done));
    }
    return lags;
}

std::vector<double> SvnLags(int submits, int files) {
    std::vector<double> lags;
    if (!Have("svnserve") || !Have("svnsync") || !Have("svnlook")) return lags;
    ScratchDir base("q9lag-svn"), work("q9lag-svnws");
    pid_t d = 0;
    const std::string url = SvnServe(base, d);
    const std::string mirror = base.Path("mirror");
    const std::string repo = url.substr(0, url.rfind("/trunk"));
    Sh("svnadmin create " + mirror + " && printf '#!/bin/sh\\nexit 0\\n' > " + mirror +
       "/hooks/pre-revprop-change && chmod +x " + mirror + "/hooks/pre-revprop-change");
    Sh("svnsync init -q file://" + mirror + " " + repo + " >/dev/null 2>&1");
    // The mirror follows each commit from the hook, in the background as a
    // mirror hook does (the commit does not wait for it).
    WriteFileBytes(base.Path("repo/hooks/post-commit"),
                   "#!/bin/sh\n(svnsync sync -q file://" + mirror + " >/dev/null 2>&1 &)\n");
    chmod(base.Path("repo/hooks/post-commit").c_str(), 0755);
    std::vector<std::string> names;
    for (int i = 0; i < files; i++) names.push_back("f" + std::to_string(i) + ".txt");
    Sh("svn mkdir -q -m trunk " + url + " >/dev/null 2>&1");
    if (Sh("svn checkout -q " + url + " " + work.Dir() + " >/dev/null 2>&1") != 0) {
        Stop(d);
        return lags;
    }
    Touch(work, names, 0);
    Sh("cd " + Quote(work.Dir()) + " && svn add -q " + InGroups("", names, 1000).substr(1) +
       " >/dev/null && svn commit -q -m first >/dev/null");
    for (int n = 1; n <= submits; n++) {
        Touch(work, names, n);
        if (Sh("cd " + Quote(work.Dir()) + " && svn commit -q -m lag >/dev/null 2>&1") != 0) break;
        Clock::time_point done = Clock::now();
        const std::string want = Output("svnlook youngest " + base.Path("repo"));
        for (;;) {
            if (Output("svnlook youngest " + mirror) == want) break;
            if (Seconds(done) > 60) {
                Stop(d);
                return lags;
            }
        }
        lags.push_back(Seconds(done));
    }
    Stop(d);
    return lags;
}

void Report(const char *name, const std::vector<double> &lags) {
    if (lags.empty()) {
        printf("%-5s skipped (missing or set-up failed)\n", name);
        return;
    }
    printf("%-5s %zu submits: median %.1f ms, 95th percentile %.1f ms\n", name, lags.size(),
           Percentile(lags, 0.5) * 1000, Percentile(lags, 0.95) * 1000);
}

}   // namespace

int main(int argc, char **argv) {
    const std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    const int submits = argc > 2 ? atoi(argv[2]) : 200;
    const int files = argc > 3 ? atoi(argv[3]) : 5;
    printf("replication lag, %d submits of %d files (%s)\n", submits, files, LoadNote().c_str());
    const int masterPort = argc > 4 && atoi(argv[4]) ? atoi(argv[4]) : kit::FreePort();
    const int replicaPort = argc > 5 && atoi(argv[5]) ? atoi(argv[5]) : kit::FreePort();
    const std::vector<double> q9 = Q9Lags(q9d, submits, files, masterPort, replicaPort);
    const std::vector<double> svn = SvnLags(submits, files);
    Report("q9d", q9);
    Report("svn", svn);
    if (!q9.empty() && !svn.empty())
        printf("ratio q9d/svn: median %.2f, 95th percentile %.2f\n", Percentile(q9, 0.5) / Percentile(svn, 0.5),
               Percentile(q9, 0.95) / Percentile(svn, 0.95));
    return q9.size() == (size_t)submits ? 0 : 1;
}
