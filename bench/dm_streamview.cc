// layers: dm
// The view generator on a stream 10 levels deep with 200 paths per level:
// each level shares, imports, isolates or excludes paths that the levels
// above also name, so every join meets the lines of all levels above.
//
//   bench_dm_streamview [--benchmark_* options]
#include <benchmark/benchmark.h>

#include <string>

#include "dm/streams/dmstreamgen.h"

namespace {

void Feed(StreamViewGen &g, int levels, int paths) {
    Error e;
    for (int l = levels - 1; l >= 0; l--) {
        std::string name = "//depot/s" + std::to_string(l);
        std::string parent = l == levels - 1 ? "none" : "//depot/s" + std::to_string(l + 1);
        g.AddLine(StrRef(name.c_str()), StrRef(parent.c_str()), false, SPT_SHARE, StrRef("..."), StrRef(""), &e);
        for (int i = 0; i < paths; i++) {
            static const int kinds[] = {SPT_SHARE, SPT_IMPORT, SPT_ISOLATE, SPT_EXCLUDE};
            std::string view = "p" + std::to_string((i * 7 + l) % (paths * 2)) + "/...";
            g.AddLine(StrRef(name.c_str()), StrRef(parent.c_str()), false, kinds[(i + l) % 4], StrRef(view.c_str()),
                      StrRef(""), &e);
        }
    }
}

void BM_ClientView(benchmark::State &state) {
    const int levels = (int)state.range(0), paths = (int)state.range(1);
    for (auto _ : state) {
        StreamViewGen g;
        Feed(g, levels, paths);
        Error e;
        ViewMap *v = g.ClientView(StrRef("ws"), &e);
        benchmark::DoNotOptimize(v->Count());
        if (e.Test()) state.SkipWithError("generation failed");
        delete v;
    }
}

void BM_BranchView(benchmark::State &state) {
    const int levels = (int)state.range(0), paths = (int)state.range(1);
    for (auto _ : state) {
        StreamViewGen g;
        Feed(g, levels, paths);
        Error e;
        ViewMap *v = g.BranchView(&e, false);
        benchmark::DoNotOptimize(v->Count());
        delete v;
    }
}

}   // namespace

BENCHMARK(BM_ClientView)->Args({10, 200})->Args({10, 50})->Args({2, 200})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BranchView)->Args({10, 200})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
