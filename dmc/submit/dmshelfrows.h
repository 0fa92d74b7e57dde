// The rows of a shelf as the shelve and unshelve data procedures read
// them: a shelf fetched from the commit server exists only as the rows its
// fetch captured in the environment; any other shelf is in the tables.
#pragma once

#include <algorithm>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dmscan.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

// Calls visit(row) for the rows of table (t when nothing is captured)
// whose key column begins with prefix, in that column's order, until
// visit returns false.
template <class Row, class Visit>
void DmShelfScan(DbLockSet &ls, int table, DbTable *t, StrBuf Row::*field, const StrPtr &prefix, Visit &&visit,
                 Error *e) {
    DbArray *cap = ls.Capture(table);
    if (!cap) {
        DmScanPrefix(t, field, prefix, visit, e);
        return;
    }
    std::vector<Row> rows;
    for (int i = 0; i < cap->Count(); i++) {
        const Row &r = *static_cast<const Row *>(cap->Get(i));
        if (!StrPtr::SCompareN(prefix, r.*field)) rows.push_back(r);
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [field](const Row &a, const Row &b) { return StrPtr::SCompare(a.*field, b.*field) < 0; });
    for (Row &r : rows)
        if (!visit(r)) return;
}

// The shelved revision of r's key (db.revsh's whole key) into r.
inline bool DmShelvedRev(DbLockSet &ls, DbTable *t, DmrRev &r) {
    DbArray *cap = ls.Capture(TBL_REVSH);
    if (!cap) {
        Error ge;
        return t->Get(&r, &ge) != 0;
    }
    for (int i = 0; i < cap->Count(); i++) {
        const DmrRev &v = *static_cast<const DmrRev *>(cap->Get(i));
        if (!StrPtr::SCompare(v.REdfile, r.REdfile) && v.RErev == r.RErev && v.REtype == r.REtype &&
            v.REaction == r.REaction && v.REchange == r.REchange) {
            r = v;
            return true;
        }
    }
    return false;
}
