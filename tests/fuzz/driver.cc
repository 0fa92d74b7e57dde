// A bounded mutation driver for fuzz targets when libFuzzer is not in use
// (the g++ builds). It runs the target on every seed file, then on random
// mutations of the seeds (bit flips, byte sets, truncation, duplication,
// splicing) until the time is up. For one seed value the inputs come in
// the same order on every machine (seed files are taken sorted by path).
// When an input crashes the target (a sanitizer report, a trap, a fault),
// it is written to "<program>.crash-input" in the working directory
// first, so that `fuzz_x fuzz_x.crash-input` runs it again.
//
//   fuzz_x [--seconds=N] [--seed=N] [corpus-dir-or-file ...]
#include <algorithm>
#include <chrono>
#include <csignal>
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

#include <fcntl.h>
#include <unistd.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#endif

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
            // Directory order differs between file systems.
            std::vector<std::filesystem::path> files;
            for (const auto &e : std::filesystem::directory_iterator(p, ec))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const auto &f : files) add(f);
        } else if (std::filesystem::is_regular_file(p, ec)) {
            add(p);
        }
    }
    if (seeds.empty()) seeds.emplace_back();
    return seeds;
}

// The input being run and where it goes on a crash.
const char *volatile current = nullptr;
volatile size_t currentSize = 0;
char crashPath[512] = "fuzz.crash-input";

void SaveCurrentInput() {
    if (!current) return;
    int fd = open(crashPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        for (size_t done = 0; done < currentSize;) {
            ssize_t n = write(fd, current + done, currentSize - done);
            if (n <= 0) break;
            done += (size_t)n;
        }
        close(fd);
        static const char note[] = "fuzz driver: the crashing input is in ";
        if (write(2, note, sizeof(note) - 1) < 0 || write(2, crashPath, strlen(crashPath)) < 0 ||
            write(2, "\n", 1) < 0) {}
    }
    current = nullptr;
}

#ifdef __SANITIZE_ADDRESS__
// The undefined-behaviour sanitizer calls this on each report; it ends the
// process after the first (no recovery in these builds) without a signal.
extern "C" void __ubsan_on_report() { SaveCurrentInput(); }
#endif

// Saves the input, then lets the signal end the process as it would have.
void SaveOnSignal(int sig) {
    SaveCurrentInput();
    signal(sig, SIG_DFL);
    raise(sig);
}

void Run(const std::string &s) {
    // Copy to an exact-size heap block so the sanitizer sees overreads.
    uint8_t *buf = static_cast<uint8_t *>(malloc(s.size() ? s.size() : 1));
    if (!s.empty()) memcpy(buf, s.data(), s.size());
    current = s.data();
    currentSize = s.size();
    LLVMFuzzerTestOneInput(buf, s.size());
    current = nullptr;
    free(buf);
}

}   // namespace

int main(int argc, char **argv) {
    double seconds = 10;
    uint64_t seed = 1;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        if (!strncmp(argv[i], "--seconds=", 10)) seconds = atof(argv[i] + 10);
        else if (!strncmp(argv[i], "--seed=", 7)) seed = strtoull(argv[i] + 7, nullptr, 10);
        else paths.push_back(argv[i]);
    }
    const char *slash = strrchr(argv[0], '/');
    snprintf(crashPath, sizeof(crashPath), "%s.crash-input", slash ? slash + 1 : argv[0]);
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers report faults themselves and then end the process;
    // a handler of ours for the faults would take their report away.
    __sanitizer_set_death_callback(SaveCurrentInput);
    for (int sig : {SIGABRT, SIGILL, SIGTRAP}) signal(sig, SaveOnSignal);
#else
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) signal(sig, SaveOnSignal);
#endif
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
                case 0:
                    if (!s.empty()) s[rng() % s.size()] ^= char(1 << (rng() % 8));
                    break;
                case 1:
                    if (!s.empty()) s[rng() % s.size()] = char(rng());
                    break;
                case 2:
                    if (!s.empty()) s.resize(rng() % s.size());
                    break;
                case 3: s.insert(s.begin() + (s.empty() ? 0 : rng() % s.size()), char(rng())); break;
                case 4:
                    if (!s.empty()) {
                        size_t a = rng() % s.size();
                        s.insert(a, s.substr(a, rng() % 64));
                    }
                    break;
                case 5: {
                    const std::string &o = seeds[rng() % seeds.size()];
                    if (!o.empty()) s += o.substr(rng() % o.size());
                } break;
                }
            }
            Run(s);
        }
    }
    fprintf(stderr, "fuzz driver: %llu runs, %zu seeds\n", (unsigned long long)runs, seeds.size());
    return 0;
}
