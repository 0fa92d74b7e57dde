/*
 * Takes a getrusage snapshot and reports how far a fresh reading has moved from it. The CPU total
 * and the formatted text both come from Since, so each call measures anew and leaves the snapshot
 * as it was.
 */
#include "sys/resourceusage.h"

#include <cstdio>

namespace {
// Part milliseconds are cut off, not rounded: 2 s and 345678 us give 2345.
int64_t Ms(const struct timeval &t) { return (int64_t)t.tv_sec * 1000 + t.tv_usec / 1000; }
}   // namespace

void ResourceUsage::Start() { getrusage(RUSAGE_SELF, &start); }

ResourceUsage::Usage ResourceUsage::Since() const {
    struct rusage now;
    getrusage(RUSAGE_SELF, &now);
    Usage u;
    u.userMs = Ms(now.ru_utime) - Ms(start.ru_utime);
    u.systemMs = Ms(now.ru_stime) - Ms(start.ru_stime);
    u.blocksIn = now.ru_inblock - start.ru_inblock;
    u.blocksOut = now.ru_oublock - start.ru_oublock;
    u.msgsIn = now.ru_msgrcv - start.ru_msgrcv;
    u.msgsOut = now.ru_msgsnd - start.ru_msgsnd;
    // A peak cannot be subtracted like a running total, so it is not relative to the snapshot.
    u.maxRssK = now.ru_maxrss;
    u.majorFaults = now.ru_majflt - start.ru_majflt;
    return u;
}

int ResourceUsage::CpuTime() const {
    Usage u = Since();
    return (int)(u.userMs + u.systemMs);
}

void ResourceUsage::Fmt(StrBuf &out) const {
    Usage u = Since();
    char buf[200];
    snprintf(buf, sizeof(buf), "%lld+%lldus %lld+%lldio %lld+%lldnet %lldk %lldpf ", (long long)u.userMs,
             (long long)u.systemMs, (long long)u.blocksIn, (long long)u.blocksOut, (long long)u.msgsIn,
             (long long)u.msgsOut, (long long)u.maxRssK, (long long)u.majorFaults);
    out.Append(buf);
}
