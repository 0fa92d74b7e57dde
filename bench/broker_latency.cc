// layers: testkit support
// The latency q9broker adds to small commands: "user-counters", (a)
// directly to q9d, (b) through q9broker with its sample configuration,
// each both on one connection and with a connection of its own per
// command (as a command-line client runs), then (c) through a filter
// program that answers PASS and (d) the same filter with checkauth; all on
// loopback in one run, the direct and brokered roads interleaved. Per
// command the mean and the 95th percentile in microseconds, the latency
// added against the direct road of the same kind and the ratio.
//
//   bench_broker_latency [q9d] [q9broker] [commands] [q9d port] [broker port]
//
// The ports default to free ones the kernel names.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

// One connection for every command, or (fresh) one per command.
bool Measure(int port, int n, bool fresh, Result &out) {
    std::vector<double> us;
    us.reserve((size_t)n);
    std::unique_ptr<kit::TestClient> c;
    for (int i = 0; i < n; i++) {
        Clock::time_point start = Clock::now();
        if (!c || fresh) {
            c = std::make_unique<kit::TestClient>();
            c->SetTimeout(60000);
            if (!c->Connect(port)) return false;
        }
        kit::RunResult r = c->Run("user-counters");
        if (fresh) c->End();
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
    int serverPort = argc > 4 ? atoi(argv[4]) : 0;
    int brokerPort = argc > 5 ? atoi(argv[5]) : 0;
    if (!serverPort) serverPort = kit::FreePort();
    if (!brokerPort) brokerPort = kit::FreePort();
    ScratchDir root("q9bench-root"), home("q9bench-broker");
    kit::ServerProcess srv;
    if (!srv.StartProgram(q9d, {"-r", root.Dir(), "-p", "127.0.0.1:" + std::to_string(serverPort), "-L", root.Path("log")},
                          serverPort)) {
        fprintf(stderr, "cannot start %s: %s\n", q9d.c_str(), srv.Why().c_str());
        return 1;
    }
    std::string sample;
    RunShell("'" + broker + "' -C", &sample);
    std::string filter = home.Write("pass.sh", "#!/bin/sh\ncat >/dev/null\necho 'PASS '\n");
    chmod(filter.c_str(), 0755);
    // A broker for each configuration, one after the other on its port.
    kit::ServerProcess b;
    auto startBroker = [&](const std::string &handlers) {
        b.Stop();
        std::string conf = sample + "\ntarget = 127.0.0.1:" + std::to_string(serverPort) +
                           ";\nlisten = 127.0.0.1:" + std::to_string(brokerPort) + ";\ndirectory = " + home.Dir() +
                           ";\ndebug-level = server=0;\n" + handlers;
        std::string path = home.Write("broker.conf", conf);
        if (b.StartProgram(broker, {"-c", path}, brokerPort)) return true;
        fprintf(stderr, "cannot start %s: %s\n", broker.c_str(), b.Why().c_str());
        return false;
    };
    printf("%-34s %10s %10s %12s %8s\n", "road", "mean us", "p95 us", "added us", "ratio");
    auto row = [](const char *name, const Result &r, const Result &base) {
        printf("%-34s %10.1f %10.1f %12.1f %8.2f\n", name, r.mean, r.p95, r.mean - base.mean, r.mean / base.mean);
    };
    if (!startBroker("")) return 1;
    // Direct and brokered in turns, so both see the same machine.
    for (bool fresh : {false, true}) {
        Result direct, brokered, sum[2];
        const int rounds = 4;
        for (int k = 0; k < rounds; k++) {
            if (!Measure(serverPort, n / rounds, fresh, direct) || !Measure(brokerPort, n / rounds, fresh, brokered))
                return 1;
            sum[0].mean += direct.mean / rounds, sum[0].p95 += direct.p95 / rounds;
            sum[1].mean += brokered.mean / rounds, sum[1].p95 += brokered.p95 / rounds;
        }
        row(fresh ? "direct, connection per command" : "direct, one connection", sum[0], sum[0]);
        row(fresh ? "sample, connection per command" : "sample, one connection", sum[1], sum[0]);
    }
    Result base;
    if (!Measure(serverPort, n, false, base)) return 1;
    struct Case {
        const char *name;
        std::string handlers;
    } cases[] = {
        {"filter answering PASS", "command: ^counters$ { action = filter; execute = " + filter + "; }\n"},
        {"filter with checkauth",
         "command: ^counters$ { action = filter; execute = " + filter + "; checkauth = true; }\n"},
    };
    for (const Case &c : cases) {
        Result r;
        if (!startBroker(c.handlers) || !Measure(brokerPort, n, false, r)) return 1;
        row(c.name, r, base);
    }
    return 0;
}
