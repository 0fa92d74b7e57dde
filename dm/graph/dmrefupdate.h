// RefUpdate: one entry of a batch of reference changes (a push, a tag,
// a fork, a repository's deletion). The batch procedures are the Dm's
// (dm/dm.h); each entry carries its own outcome, and an entry whose
// error holds a warning or worse takes no further part.
#pragma once

#include "lbr/gitgraph.h"
#include "support/error.h"
#include "support/strbuf.h"

class StrDict;

struct RefUpdate {
    enum Flags { Force = 2, Create = 4, Delete = 8 };

    StrBuf name;         // full reference name
    GraphSha value;      // the new value; zero for a push's deletion
    GraphSha expected;   // what the caller requires now (its own check)
    int type = 0;        // reference type
    int flags = 0;
    Error error;

    bool Failed() const { return error.GetSeverity() >= E_WARN; }
    // The outcome of an applied entry: tagged ("ref", "sha", "action"),
    // else one info message into e.
    void Report(StrDict *out, bool tagged, Error *e) const;
};
