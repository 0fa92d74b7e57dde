// The property listing: which db.property rows a user sees.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"

class Dm;
class DmCaller;

struct DmPropertyQuery {
    const StrPtr *name = nullptr;       // a prefix: longer names that begin with it too
    const StrPtr *sequence = nullptr;   // only this sequence
    const StrPtr *user = nullptr;       // only this user's values
    const StrPtr *group = nullptr;      // only this group's values
    bool allUsers = false;              // every row, no precedence
};

// DmPropertyData: the kept rows in key order. Without allUsers only the
// values that apply to the caller (its own, its groups', everybody's), and
// of one name the first of those in key order: highest sequence, then
// everybody before user before group. The rows are copied under a read
// lock.
class DmPropertyData {
public:
    DmPropertyData(Dm *dm, const DmCaller &caller, const DmPropertyQuery &q, Error *e);
    const DmrProperty *Next() { return next < rows.size() ? &rows[next++] : nullptr; }
    bool Empty() const { return rows.empty(); }

private:
    std::vector<DmrProperty> rows;
    size_t next = 0;
};
