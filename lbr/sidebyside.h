// Items of work done side by side on a few threads of the caller's own,
// joined before the call returns (so nothing outlives it into a fork):
// each item must touch only what is its own, and must not throw. A thread
// that cannot be had leaves its share to the others, and the caller's
// thread works too.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

// At most this many threads, and no more than the machine has cores.
inline size_t SideBySideThreads(size_t most) {
    static const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(most, cores);
}

// Runs work(i) for each i below items, on up to threads threads.
template <class Work>
void SideBySide(size_t items, size_t threads, const Work &work) {
    std::atomic<size_t> next{0};
    auto run = [&] {
        for (size_t i; (i = next.fetch_add(1)) < items;) work(i);
    };
    std::vector<std::thread> pool;
    // Room for the pool is had before any thread starts: a failure to
    // grow it later would leave a started thread unjoined (terminate).
    try {
        pool.reserve(threads > 1 ? threads - 1 : 0);
        for (size_t t = 1; t < threads; t++) pool.emplace_back(run);
    } catch (const std::exception &) {}
    run();
    for (std::thread &t : pool) t.join();
}
