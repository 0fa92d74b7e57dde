// DmDirsData: the immediate subdirectories of one argument pattern, from
// the head revisions below it or from the client's have list (one read
// per directory), split into those the user may see and those hidden by
// protections, the path map or the case pattern.
#pragma once

#include <string>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class DbPipe;
class DmFileArgs;
class EntityLocks;

struct DmDirsQuery {
    bool clientView = false;       // -C: inside the client view
    bool includeDeleted = false;   // -D: directories of deleted files too
    bool have = false;             // -H: from the client's have list
    bool ignoreChangeView = false;
    const StrPtr *stream = nullptr;        // -S: inside this stream's view
    EntityLocks *locks = nullptr;          // for the have list's client lock
    const StrPtr *casePattern = nullptr;   // -i: the lower-cased argument
};

class DmDirsData {
public:
    // files: the bundle holding the argument with "/..."; dirs: with
    // "///...".
    DmDirsData(DmFileArgs &files, DmFileArgs &dirs, const DmDirsQuery &q, Error *e);
    const StrBuf *Next() { return next < shown.size() ? &shown[next++] : nullptr; }
    bool Empty() const { return shown.empty(); }

private:
    std::vector<StrBuf> shown, hidden;
    size_t next = 0;
};
