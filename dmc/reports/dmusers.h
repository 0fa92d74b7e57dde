// DmUsersData: the users listing's rows from db.user, from db.user.rp (the
// users local to a replica), or both merged by name in key order with the
// db.user.rp row in place of a db.user row of the same name; selected by
// type and a name pattern, up to a maximum.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"

class Dm;

struct DmUsersQuery {
    const StrPtr *pattern = nullptr;
    int max = 0;       // 0: no maximum
    int sources = 1;   // bit 1 db.user, bit 2 db.user.rp
    int type = 3;      // 3 any type, else that UStype only
};

class DmUsersData {
public:
    DmUsersData(Dm *dm, const DmUsersQuery &q, Error *e);
    const DmrUser *Next() { return next < rows.size() ? &rows[next++] : nullptr; }
    bool Empty() const { return rows.empty(); }

private:
    std::vector<DmrUser> rows;
    size_t next = 0;
};
