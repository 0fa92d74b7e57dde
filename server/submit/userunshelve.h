// Unshelver: one unshelve of a shelved change into the caller's
// workspace, as "unshelve" runs it; resubmit and switch run it too.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class DmFileArgs;
class DmUnshelveData;
class Rh;

class Unshelver {
public:
    Unshelver(Rh *h, int argc, StrPtr *argv) : rh(h), argCount(argc), args(argv) {}
    void Run(Error *e);
    // Files the procedure could not restore.
    int FlaggedCount() const { return flagged; }

    const StrPtr *branch = nullptr, *stream = nullptr, *parent = nullptr;
    int targetGiven = 0, force = 0, doFiles = 1, doStream = 1, preview = 0, quiet = 0, bypass = 0;
    int target = 0, shelf = 0;

private:
    void Walk(DmUnshelveData &data, DmFileArgs &fileArgs, Error *e);
    void CheckDigests(DmUnshelveData &data);
    // A fetched shelf's revision copied under the copy change, content too.
    void CopyShelvedArchive(DmUnshelveData &data, Error *e);

    Rh *rh;
    int argCount;
    StrPtr *args;
    int flagged = 0;
    bool deleted = false, refusedExclusive = false;
    bool fetched = false;   // the shelf is held in memory, read from the commit server
};
