// Stream types and status bits; the operations on db.stream are the data
// manager's (dm/dm.h).
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Dm;
struct DmrStream;

// Stream types.
enum {
    ST_MAINLINE = 0,
    ST_RELEASE = 1,
    ST_DEVELOPMENT = 2,
    ST_VIRTUAL = 3,
    ST_TASK = 4,
    ST_UNLOADED_TASK = 5,
};

// Cached integration-status bits.
enum {
    STS_COPY_NEEDED = 0x1,
    STS_COPY_NONE = 0x2,
    STS_MERGE_NEEDED = 0x4,
    STS_MERGE_NONE = 0x8,
};

struct DmStreams {
    // Steps a walk up the hierarchy may take before it reports a loop.
    static constexpr int MaxSteps = 1000;

    // "mainline" ... "task"; "invalid" out of range.
    static const char *TypeName(int type);
    // Development and task streams are softer than their parents.
    static bool Softer(int type) { return type == ST_DEVELOPMENT || type == ST_TASK || type == ST_UNLOADED_TASK; }
};
