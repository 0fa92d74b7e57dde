/*
 * Takes elapsed time as the difference of two wall-clock readings and prints durations with fewer
 * decimals as they grow.
 */
#include "support/timer.h"

#include <sys/time.h>

#include <cstdio>

int64_t Timer::NowMicros() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

void Timer::Start() { start = NowMicros(); }

// Negative if the system clock was set back since Start; AppendSeconds prints such a duration as
// ".000".
int64_t Timer::Time() const { return (NowMicros() - start) / 1000; }

void AppendSeconds(StrBuf &out, int64_t ms) {
    if (ms < 0) ms = 0;
    char b[32];
    if (ms < 1000) snprintf(b, sizeof(b), ".%03d", (int)ms);
    else if (ms < 10000) snprintf(b, sizeof(b), "%d.%02d", (int)(ms / 1000), (int)(ms % 1000 / 10));
    else if (ms < 100000) snprintf(b, sizeof(b), "%d.%d", (int)(ms / 1000), (int)(ms % 1000 / 100));
    else snprintf(b, sizeof(b), "%lld", (long long)(ms / 1000));
    out.Append(b);
}
