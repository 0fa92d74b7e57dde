// DmGroupsData: the groups listing's rows from db.group, sorted by group:
// every group, the groups a member belongs to (with -i also through any
// chain of subgroups), or the rows of one group (verbose); by member kind.
//
// Without detailed output (a tagged client above api 56) each group comes
// once. A maximum counts rows, but in quick-maximum mode (detailed output
// with no name given) it counts groups: every member of the first groups.
#pragma once

#include <vector>

#include "db/dbarray.h"
#include "schema/dmrrows.h"
#include "support/error.h"

class Dm;

struct DmGroupsQuery {
    const StrPtr *member = nullptr;                          // the groups of this user or group
    const StrPtr *group = nullptr;                           // the rows of this group
    bool subgroups = false, users = false, owners = false;   // -g, -u, -o
    bool indirect = false;                                   // -i
    bool detailed = false;
    int max = 0;
};

class DmGroupsData {
public:
    DmGroupsData(Dm *dm, const DmGroupsQuery &q, Error *e);
    const DmrGroup *Next() { return next < rows.size() ? &rows[next++] : nullptr; }
    // Whether the row's member exists: as a group, else as a user.
    bool IsValid(const DmrGroup &row, bool asGroup) const;

private:
    Dm *dm;
    DbArray all;
    std::vector<DmrGroup> rows;
    size_t next = 0;
};
