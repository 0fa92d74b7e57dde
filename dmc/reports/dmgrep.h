// DmGrepData: the revisions grep searches for one file argument, read
// under one lock set and kept, so that archives are read afterwards with
// no table lock held. Deleted-like revisions are never searched.
#pragma once

#include <memory>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"

class DbLockSet;
class DbPipe;
class DmFileArgs;

class DmGrepData {
public:
    // all: every revision within the limits, not only the newest;
    // binaryAsText: binary revisions too.
    DmGrepData(DmFileArgs &args, bool all, bool binaryAsText, Error *e);
    ~DmGrepData();

    // The next row, or null at the end.
    const DmrRev *Next();
    // Without rows: the pipe's reason (no text files), else "no such file(s)".
    void NoRows(const StrPtr *arg, Error *e);

private:
    std::vector<DmrRev> revs;
    size_t next = 0;
    std::unique_ptr<DbLockSet> ls;   // before the pipe, which reads through it
    std::unique_ptr<DbPipe> pipe;
    const ErrorId *mapEmpty = nullptr;
};
