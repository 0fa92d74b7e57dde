// Items of work done side by side on a few threads of the caller's own,
// joined before the call returns (so nothing outlives it into a fork):
// each item must touch only what is its own. A thread that cannot be had
// leaves its share to the others, and the caller's thread works too.
#pragma once

#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

// Runs work(i) for each i below items, on up to threads threads.
template <class Work>
void SideBySide(size_t items, size_t threads, const Work &work) {
    std::atomic<size_t> next{0};
    auto run = [&] {
        for (size_t i; (i = next.fetch_add(1)) < items;) work(i);
    };
    std::vector<std::thread> pool;
    try {
        for (size_t t = 1; t < threads; t++) pool.emplace_back(run);
    } catch (const std::system_error &) {}
    run();
    for (std::thread &t : pool) t.join();
}
