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

// The kept rows in key order. Without allUsers only the values that apply
// to the caller (its own, its groups', everybody's), and of one name the
// first of those in key order: highest sequence, then everybody before
// user before group. The rows are copied under a read lock.
void DmPropertyList(Dm *dm, const DmCaller &caller, const DmPropertyQuery &q, std::vector<DmrProperty> &out, Error *e);
