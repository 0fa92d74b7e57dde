// The table counters a q9d wrote to its tracking log (type 9 entries, with
// "track" at 1 and the log file configured): for the last entry of a
// command and a table, the read locks, gets, positions and scans.
#pragma once

#include <sstream>
#include <string>
#include <vector>

struct TrackedReads {
    long readLocks = -1, gets = -1, positions = -1, scans = -1;
};

inline TrackedReads LastTrackedReads(const std::string &log, const std::string &command, const std::string &table) {
    TrackedReads last;
    std::stringstream in(log);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("9,", 0) != 0) continue;
        std::vector<std::string> f;
        std::stringstream fields(l);
        for (std::string v; std::getline(fields, v, ',');) f.push_back(v);
        // Fields from 15: pages in, out, cached, two reorders, read and
        // write locks, gets, positions, scans, puts, deletes.
        if (f.size() < 25 || f[8] != command || f[14] != table) continue;
        last = {std::stol(f[20]), std::stol(f[22]), std::stol(f[23]), std::stol(f[24])};
    }
    return last;
}
