// DmReopenData: the data side of reopen for one file argument. The
// constructor reads the workspace's opened rows under the argument, each
// with the workspace's own lock row of the file, under one set of read
// locks, and computes for every file its new opened row and what changes:
// the changelist, the type, the user (a takeover) and the character set.
// It writes nothing.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"

class DmFileArgs;

struct DmpReopen {
    enum Changes { Change = 0x1, Type = 0x2, User = 0x4, Charset = 0x8, Refused = 0x10 };
    DmrWorking work;
    DmrLocks locks;
    DmrWorking next;
    int changes = 0;
};

class DmReopenData {
public:
    // fileType 0xffff: none; charset -1: left as it is. typeMerge: the
    // client's api level is above 60. On failure (locks, tables out of
    // sync) the error is set and no row is kept.
    DmReopenData(DmFileArgs *args, int changeGiven, int change, int fileType, int charset, int typeMerge, Error *e);

    DmpReopen *NextResult() { return next < results.size() ? &results[next++] : nullptr; }
    // The row's messages; returns its changes. typeFull: the type in its
    // full form (api levels above 78).
    static int Message(const DmpReopen &row, int typeFull, Error *msg);
    // The warning of an argument that selected nothing.
    void EmptyResult(const StrPtr &arg, Error *e);

private:
    std::vector<DmpReopen> results;
    size_t next = 0;
};
