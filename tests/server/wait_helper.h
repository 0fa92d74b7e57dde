// Small waits and counts for the tests that drive q9d's background work.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

// Polls cond until it holds or ms pass; its last value.
inline bool WaitFor(const std::function<bool()> &cond, int ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// How often what stands in text (overlaps counted).
inline int CountOf(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}
