// The start of a workspace walk.
#include "server/files/walkstart.h"

#include "map/viewmap.h"
#include "schema/vocabnames.h"

// Encodes cwd as a file name, checks its length only, then validates it as a one-entry map; each
// step needs the earlier ones to succeed.
bool CheckWalkStart(const StrPtr &cwd, Error *e) {
    StrBuf start;
    DmvSetFileNameEncoded(start, cwd, e);
    if (!e->Test()) DmvValidateName(start, VN_LENGTH_ONLY, e);
    if (!e->Test()) {
        ViewMap walk;
        walk.Insert(start, StrRef(""));
        walk.ValidateSide(0, e);
    }
    return !e->Test();
}
