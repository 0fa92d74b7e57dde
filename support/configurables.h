// Configurables: the server's table of named settings, and the tracking
// thresholds.
//
// Each of the 73 rows gives the command-line letters that set it (or ""),
// the name, the environment variable (or null), the default (or null) and
// a kind. A name ending in "." is a numbered family: it stands for that
// name followed by 1 to 500 ("startup.1"). The settings loader walks the
// rows in table order.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

enum ConfigKind {
    CK_TEXT = 0,
    CK_PATH = 1,
    CK_SERVERNAME = 2,
    CK_ADDRESS = 3,
    CK_MODE = 4,   // one of a few words
    CK_SECONDS = 5,
    CK_FAMILY = 6,   // numbered family
    CK_SIZE = 7,     // digits with K/M/G/T, or a percentage with "%"
    CK_NUMBER = 8,
};

struct ConfigurableRow {
    const char *flags;
    const char *name;
    const char *env;
    const char *def;
    int kind;
};

class Configurables {
public:
    static constexpr int Count = 73;
    static constexpr int FamilyMax = 500;

    static const ConfigurableRow &Row(int i);
    // The row of a name: by exact name, else the first family whose name
    // less its "." begins the name and is followed by 1 to 500. Null when
    // none.
    static const ConfigurableRow *Find(const StrPtr &name);
    static bool IsKnown(const StrPtr &name) { return Find(name) != nullptr; }
};

// TrackThresholds::Exceeds(level, measure, value): whether a measured value
// reaches the threshold of the measure at a track level. Levels below 0
// track nothing; levels 0 and 1 track everything; higher levels report
// only larger values. The level is clamped to -1..5.
enum TrackMeasure {
    TM_FATAL_ERRORS = 0,
    TM_FAILED_PASSWORDS = 1,
    TM_ELAPSED_MS = 2,
    TM_CPU_MS = 3,
    TM_REMOTE_LAPSE_MS = 4,
    TM_REMOTE_ROWS = 5,
    TM_ROWS_READ = 6,
    TM_ROWS_WRITTEN = 7,
    TM_ROWS_SCANNED = 8,
    TM_SHARED_LOCK_WAIT_MS = 9,
    TM_EXCL_LOCK_WAIT_MS = 10,
    TM_LOCK_RETRIES = 11,
    TM_SHARED_LOCK_HOLD_MS = 12,
    TM_EXCL_LOCK_HOLD_MS = 13,
    TM_PAGES_IN = 14,
    TM_PAGES_OUT = 15,
    TM_PAGES_CACHED = 16,
    TM_NET_BYTES_IN = 17,
    TM_NET_BYTES_OUT = 18,
    TM_FILES_SENT = 19,
    TM_FILES_RECEIVED = 20,
    TM_MEMORY_KB = 21,
    TM_PEEK_COUNT = 22,
    TM_TRIGGER_MS = 23,
    TM_FILES_CACHED = 24,
    TM_FILES_GIVEN_UP = 25,
    TM_COUNT = 26,
};

class TrackThresholds {
public:
    static bool Exceeds(int level, int measure, int64_t value);
    // The threshold itself (INT64_MAX: never reached).
    static int64_t Threshold(int level, int measure);
};
