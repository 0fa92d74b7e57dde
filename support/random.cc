/*
 * Draws from a per-thread generator that is reseeded whenever the process id differs from the one
 * it was last seeded under.
 */
#include "support/random.h"

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <thread>

int RandomInRange(int a, int b) {
    thread_local std::mt19937_64 gen;
    thread_local pid_t seededFor = 0;
    pid_t pid = getpid();
    if (seededFor != pid) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        std::seed_seq seq{(uint64_t)ts.tv_sec, (uint64_t)ts.tv_nsec, (uint64_t)pid,
                          (uint64_t)std::hash<std::thread::id>()(std::this_thread::get_id())};
        gen.seed(seq);
        seededFor = pid;
    }
    // uniform_int_distribution needs its lower bound first, so 5, 2 is drawn as 2, 5.
    if (a > b) std::swap(a, b);
    std::uniform_int_distribution<int> dist(a, b);
    return dist(gen);
}
