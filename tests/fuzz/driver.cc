// A bounded mutation driver for fuzz targets when libFuzzer is not in use
// (the g++ builds). It runs the target on every seed file, then on random
// mutations of the seeds (bit flips, byte sets, truncation, duplication,
// splicing) until the time is up. Deterministic for one seed value.
//
//   fuzz_x [--seconds=N] [--seed=N] [corpus-dir-or-file ...]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<std::string> LoadSeeds(const std::vector<std::string> &paths) {
    std::vector<std::string> seeds;
    auto add = [&](const std::filesystem::path &p) {
        std::ifstream in(p, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (const auto &p : paths) {
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            for (const auto &e : std::filesystem::directory_iterator(p, ec))
                if (e.is_regular_file()) add(e.path());
        } else if (std::filesystem::is_regular_file(p, ec)) {
            add(p);
        }
    }
    if (seeds.empty()) seeds.emplace_back();
    return seeds;
}

void Run(const std::string &s) {
    // Copy to an exact-size heap block so the sanitizer sees overreads.
    uint8_t *buf = static_cast<uint8_t *>(malloc(s.size() ? s.size() : 1));
    if (!s.empty()) memcpy(buf, s.data(), s.size());
    LLVMFuzzerTestOneInput(buf, s.size());
    free(buf);
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 10;
    uint64_t seed = 1;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        if (!strncmp(argv[i], "--seconds=", 10)) seconds = atof(argv[i] + 10);
        else if (!strncmp(argv[i], "--seed=", 7)) seed = strtoull(argv[i] + 7, nullptr, 10);
        else paths.push_back(argv[i]);
    }
    std::vector<std::string> seeds = LoadSeeds(paths);
    for (const auto &s : seeds) Run(s);

    std::mt19937_64 rng(seed);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t runs = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (int batch = 0; batch < 64; ++batch, ++runs) {
            std::string s = seeds[rng() % seeds.size()];
            int edits = 1 + rng() % 8;
            for (int k = 0; k < edits; ++k) {
                switch (rng() % 6) {
                case 0: if (!s.empty()) s[rng() % s.size()] ^= char(1 << (rng() % 8)); break;
                case 1: if (!s.empty()) s[rng() % s.size()] = char(rng()); break;
                case 2: if (!s.empty()) s.resize(rng() % s.size()); break;
                case 3: s.insert(s.begin() + (s.empty() ? 0 : rng() % s.size()), char(rng())); break;
                case 4: if (!s.empty()) { size_t a = rng() % s.size(); s.insert(a, s.substr(a, rng() % 64)); } break;
                case 5: { const std::string &o = seeds[rng() % seeds.size()];
                          if (!o.empty()) s += o.substr(rng() % o.size()); } break;
                }
            }
            Run(s);
        }
    }
    fprintf(stderr, "fuzz driver: %llu runs, %zu seeds\n", (unsigned long long)runs, seeds.size());
    return 0;
}
