// Stream records (db.stream): reads, writes that keep or drop the cached
// change and status columns, the change of a submit, and walks up the
// hierarchy guarded against parent loops.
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

    // True with row filled when the stream exists. Missing: mode 0 quiet,
    // 1 "doesn't exist", 2 "unknown - use 'stream' command".
    static bool Get(Dm &dm, const StrPtr &name, DmrStream &row, int mode, Error *e);
    // The first stream at or above name that is not virtual.
    static bool ResolveVirtual(Dm &dm, const StrPtr &name, DmrStream &row, Error *e);
    // Writes the row, keeping the stored change and status columns while
    // the type stays; unchanged parent, title and type without force write
    // nothing (false).
    static bool Put(Dm &dm, DmrStream &row, bool force, Error *e);
    static void Delete(Dm &dm, const StrPtr &name, Error *e);
    // Records a submitted change and forgets the cached answers it spoils.
    static void SetChange(Dm &dm, const StrPtr &name, int change, Error *e);
    static void ResetStatus(Dm &dm, const StrPtr &name, bool alsoHigh, Error *e);
    // Stores the change and status columns unless another change was
    // recorded meanwhile.
    static void PutStatus(Dm &dm, const DmrStream &row, Error *e);
    // Checks that start's chain has no missing stream and does not lead
    // back to stream (which is to get start as its parent).
    static void CheckHierarchy(Dm &dm, const StrPtr &stream, const StrPtr &start, Error *e);
};
