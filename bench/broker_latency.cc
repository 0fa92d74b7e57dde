// layers: testkit support
// The latency q9broker adds to small commands: "user-counters" on one
// connection, (a) directly to q9d, (b) through q9broker with its sample
// configuration, (c) through a filter program that answers PASS, (d) the
// same filter with checkauth; all on loopback in one run. Per command the
// mean and the 95th percentile in microseconds, the latency added against
// (a) and the ratio.
//
//   bench_broker_latency [q9d] [q9broker] [commands]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"

namespace {

using namespace bench;

struct Result {
    double mean = 0, p95 = 0;
};

bool Measure(int port, int n, Result &out) {
    kit::TestClient c;
    c.SetTimeout(60000);
    if (!c.Connect(port)) return false;
    std::vector<double> us;
    us.reserve((size_t)n);
    for (int i = 0; i < n; i++) {
        Clock::time_point start = Clock::now();
        kit::RunResult r = c.Run("user-counters");
        us.push_back(Seconds(start) * 1e6);
        if (!r.Released()) {
            fprintf(stderr, "counters: %s\n", r.Describe().c_str());
            return false;
        }
    }
    double sum = 0;
    for (double v : us) sum += v;
    out.mean = sum / n;
    std::sort(us.begin(), us.end());
    out.p95 = us[(size_t)(n * 95 / 100)];
    return true;
}

}   // namespace

int main(int argc, char **argv) {
    std::string q9d = argc > 1 ? argv[1] : "./q9d";
    std::string broker = argc > 2 ? argv[2] : "./q9broker";
    int n = argc > 3 ? atoi(argv[3]) : 2000;
    ScratchDir root("q9bench-root"), home("q9bench-broker");
    kit::ServerProcess srv;
    if (!srv.Start(root.Dir(), {"-L", root.Path("log")}, {}, q9d)) {
        fprintf(stderr, "cannot start %s: %s\n", q9d.c_str(), srv.Why().c_str());
        return 1;
    }
    std::string sample;
    RunShell("'" + broker + "' -C", &sample);
    std::string filter = home.Write("pass.sh", "#!/bin/sh\ncat >/dev/null\necho 'PASS '\n");
    chmod(filter.c_str(), 0755);
    struct Case {
        const char *name;
        std::string handlers;
    } cases[] = {
        {"direct", ""},
        {"sample configuration", ""},
        {"filter answering PASS", "command: ^counters$ { action = filter; execute = " + filter + "; }\n"},
        {"filter with checkauth",
         "command: ^counters$ { action = filter; execute = " + filter + "; checkauth = true; }\n"},
    };
    Result base;
    printf("%-24s %10s %10s %12s %8s\n", "road", "mean us", "p95 us", "added us", "ratio");
    for (const Case &c : cases) {
        Result r;
        kit::ServerProcess b;
        int port = srv.Port();
        if (&c != &cases[0]) {
            port = kit::FreePort();
            std::string conf = sample + "\ntarget = 127.0.0.1:" + std::to_string(srv.Port()) +
                               ";\nlisten = 127.0.0.1:" + std::to_string(port) + ";\ndirectory = " + home.Dir() +
                               ";\ndebug-level = server=0;\n" + c.handlers;
            std::string path = home.Write("broker.conf", conf);
            if (!b.StartProgram(broker, {"-c", path}, port)) {
                fprintf(stderr, "cannot start %s: %s\n", broker.c_str(), b.Why().c_str());
                return 1;
            }
        }
        if (!Measure(port, n, r)) return 1;
        if (&c == &cases[0]) base = r;
        printf("%-24s %10.1f %10.1f %12.1f %8.2f\n", c.name, r.mean, r.p95, r.mean - base.mean, r.mean / base.mean);
    }
    return 0;
}
