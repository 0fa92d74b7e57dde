// GraphPackObjects: the pack-objects command's data side. It writes the
// pack of a commitish (everything its includes reach that its excludes
// do not) into a new temporary file that stays after the write, for the
// command to stream and then remove.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DmCommitish;
class DmFileArgs;
class DmServices;

class GraphPackObjects {
public:
    // archive: the repository's archive location as the command resolved
    // it. The commitish stays the caller's.
    GraphPackObjects(Dm *dm, DmServices *services, DmFileArgs *args, const StrPtr &archive, const StrPtr &repo,
                     DmCommitish *commitish, Error *e);
    ~GraphPackObjects();
    GraphPackObjects(const GraphPackObjects &) = delete;
    GraphPackObjects &operator=(const GraphPackObjects &) = delete;

    // path names the temporary file as soon as it exists (also when the
    // write then fails); name is the pack's name on success.
    void Write(StrBuf &path, StrBuf &name, Error *e);
    // Records copied as stored in the last write (deltas among them).
    int RawCopies() const { return rawCopies; }

private:
    Dm *dm;
    DmServices *services;
    DmFileArgs *args;
    StrBuf repo, archive, checkedArchive;
    DmCommitish *commitish;
    int rawCopies = 0;
};
