// DmCstatData: which changes a client has, needs, or has only in part,
// from each file's newest revision within the argument and the revision
// in the client's have list. Read into memory as (change, state) pairs;
// Next folds the pairs of each change.
#pragma once

#include <cstdint>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class DmFileArgs;
class EntityLocks;

struct DmpCstatResult {
    enum { HAVE = 0, NEED = 1, PARTIAL = 2 };
    int32_t change = 0;
    int32_t state = HAVE;
};

class DmCstatData {
public:
    // locks: the command's, for the client's shared "clientEntity" lock,
    // or null.
    DmCstatData(DmFileArgs &args, EntityLocks *locks, Error *e);

    // One row per change, in ascending change order.
    const DmpCstatResult *Next();
    void NoRows(const StrPtr &arg, Error *e);

private:
    std::vector<DmpCstatResult> results;
    size_t next = 0;
    DmpCstatResult folded;
    const ErrorId *reason = nullptr;
};
