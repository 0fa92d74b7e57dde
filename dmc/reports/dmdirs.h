// DmDirsData: the immediate subdirectories of one argument pattern, from
// the head revisions below it (one read per directory), split into those
// the user may see and those hidden by protections or the path map.
#pragma once

#include <string>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class DbPipe;
class DmFileArgs;

class DmDirsData {
public:
    // files: the bundle holding the argument with "/..."; dirs: with
    // "///...".
    DmDirsData(DmFileArgs &files, DmFileArgs &dirs, bool clientView, bool includeDeleted, bool ignoreChangeView,
               Error *e);
    const StrBuf *Next() { return next < shown.size() ? &shown[next++] : nullptr; }
    bool Empty() const { return shown.empty(); }

private:
    std::vector<StrBuf> shown, hidden;
    size_t next = 0;
};
