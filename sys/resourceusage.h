// ResourceUsage: the process's resource usage since a snapshot (taken when
// a command starts), for the track and completion lines.
#pragma once

#include <sys/resource.h>

#include "support/strbuf.h"

class ResourceUsage {
public:
    ResourceUsage() { Start(); }
    void Start();

    // Processor milliseconds, user plus system, since the snapshot.
    int CpuTime() const;

    // Since the snapshot: user and system CPU (ms), blocks in and out,
    // messages received and sent, major page faults; and the current
    // maximum resident set size (kilobytes).
    struct Usage {
        int64_t userMs, systemMs, blocksIn, blocksOut, msgsIn, msgsOut, maxRssK, majorFaults;
    };
    Usage Since() const;

    // Appends "U+Sus I+Oio R+Snet Mk Fpf " (user+system ms, blocks
    // in+out, messages in+out, maximum resident kilobytes, major faults).
    void Fmt(StrBuf &out) const;

private:
    struct rusage start;
};
