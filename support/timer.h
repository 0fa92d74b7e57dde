// Timer: elapsed wall-clock milliseconds; AppendSeconds: a duration as text.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class Timer {
public:
    // Records the current time of day (microseconds since 1970).
    void Start();
    // Whole milliseconds since Start.
    int64_t Time() const;
    // The start as one number of microseconds since 1970 (written to and
    // read back from stored rows).
    int64_t StartMicros() const { return start; }
    void SetStartMicros(int64_t us) { start = us; }
    static int64_t NowMicros();

private:
    int64_t start = 0;
};

// Seconds of a duration given in milliseconds, decimals cut, not rounded:
// below 1 s a point and three digits (56 -> ".056"), below 10 s two
// decimals (1234 -> "1.23"), below 100 s one (12345 -> "12.3"), else whole
// seconds (123456 -> "123"). Negative durations count as 0.
void AppendSeconds(StrBuf &out, int64_t ms);
