// Small predicates shared by the submit procedure's files.
#pragma once

#include "schema/dmrrows.h"
#include "schema/vocabactions.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbTable;

namespace DmSubmitInt {

inline bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

// Archive types whose revisions are stored whole, one file per revision:
// the +S bit, or the storage codes 4 and 6.
inline bool StoredWhole(int atype) {
    int storage = atype & 0xf;
    return (atype & 0x80) || storage == 4 || storage == 6;
}

// The head revision of a file: live heads in db.revhx, deleted ones in
// db.revdx; in a task stream (tx set) the newer of that and the task
// stream's head. False when the file has none.
bool Head(DbTable *hx, DbTable *dx, DbTable *tx, const StrPtr &dfile, DmrRev &out, Error *e);

}   // namespace DmSubmitInt
