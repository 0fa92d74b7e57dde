// e2e_load: the load of the end-to-end tests with timing. Starts q9d on a
// fresh root (TCP, default multi-process mode), runs the clients and
// prints the rate of commands and their latency.
//
//   e2e_load [-c clients] [-n rounds] [-l exclusive-files]
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit/scratch.h"
#include "tests/e2e/e2e_helper.h"
#include "tests/e2e/load.h"

int main(int argc, char **argv) {
    e2e::LoadConfig cfg;
    int opt;
    while ((opt = getopt(argc, argv, "c:n:l:")) != -1) {
        switch (opt) {
        case 'c': cfg.clients = atoi(optarg); break;
        case 'n': cfg.rounds = atoi(optarg); break;
        case 'l': cfg.lockFiles = atoi(optarg); break;
        default: fprintf(stderr, "usage: e2e_load [-c clients] [-n rounds] [-l exclusive-files]\n"); return 2;
        }
    }
    if (cfg.clients < 1 || cfg.rounds < 1 || cfg.lockFiles < 1) {
        fprintf(stderr, "e2e_load: counts must be positive\n");
        return 2;
    }
    e2e::Server srv(e2e::Road::Tcp);
    std::string why;
    if (!srv.Start(&why)) {
        fprintf(stderr, "e2e_load: %s\n", why.c_str());
        return 1;
    }
    ScratchDir base("q9e2ebench");
    cfg.wsBase = base.Dir();
    cfg.connect = [&](kit::TestClient &c, std::string *w) {
        if (c.Connect(srv.Port())) return true;
        *w = "cannot connect";
        return false;
    };
    pid_t pid = srv.Pid();
    e2e::RssSampler rss([pid] { return pid; });
    e2e::LoadReport r = e2e::RunLoad(cfg);
    rss.Stop();
    printf("clients %d, rounds %d: %ld commands in %.2f s\n", cfg.clients, cfg.rounds, r.commands, r.seconds);
    printf("commands per second: %.1f\n", r.seconds > 0 ? (double)r.commands / r.seconds : 0.0);
    printf("latency p50: %.1f ms\n", r.Percentile(50));
    printf("latency p99: %.1f ms\n", r.Percentile(99));
    for (const auto &[func, v] : r.latencyByFunc)
        printf("  %-12s %6zu commands, p50 %.1f ms, p99 %.1f ms\n", func.c_str() + 5, v.size(), r.Percentile(50, func),
               r.Percentile(99, func));
    printf("submits: %zu; exclusive edits %d, refused %d\n", r.toldSubmitted.size(), r.lockEdits, r.lockRefusals);
    printf("server peak RSS (listener and workers): %ld kB\n", rss.PeakKb());
    for (const std::string &p : r.problems) fprintf(stderr, "problem: %s\n", p.c_str());
    srv.Stop();
    return r.problems.empty() ? 0 : 1;
}
